// Finding the first place where two given bytes stand one after the other.
// This is the carver's hot loop: the bytes before the first "MZ" can be
// gigabytes, so the search runs on vector registers where the CPU has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace borvane {

// Offset of the first i with data[i] == first and data[i + 1] == second, or
// `size` when there is none.
std::size_t FindPair(const std::uint8_t* data, std::size_t size, std::uint8_t first, std::uint8_t second);

// The kernels behind FindPair, for tests and benchmarks. A kernel that this
// build or CPU lacks is null.
using PairKernel = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t, std::uint8_t);
struct PairKernels {
  PairKernel portable;
  PairKernel sse2;
  PairKernel avx2;
};
PairKernels AvailablePairKernels();

}  // namespace borvane
