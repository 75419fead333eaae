// Finding the first place where two given bytes stand one after the other.
// This is the carver's hot loop: the bytes before the first "MZ" can be
// gigabytes, so the search runs on vector registers where the CPU has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace borvane {

// Offset of the first i with data[i] == first and data[i + 1] == second, or
// `size` when there is none.
std::size_t FindPair(const std::uint8_t* data, std::size_t size, std::uint8_t first, std::uint8_t second);

// Finds the first pair in a run of bytes that arrives in consecutive pieces,
// a pair split between two pieces included. Scan changes the scanner only
// once it has read its whole piece, so a piece whose reading was cut off (a
// mapping that faulted) may be offered again from its start.
class PairScanner {
 public:
  // `lastWasFirst`: the byte before the first piece was `first`.
  PairScanner(std::uint8_t first, std::uint8_t second, bool lastWasFirst = false) noexcept
      : first_(first), second_(second), lastWasFirst_(lastWasFirst) {}

  // The offset of the first pair, counted like `offset`, the offset of
  // piece[0]; none while it has not been seen.
  std::optional<std::uint64_t> Scan(std::uint64_t offset, std::span<const std::uint8_t> piece) noexcept {
    if (piece.empty()) return std::nullopt;
    if (lastWasFirst_ && piece[0] == second_) return offset - 1;
    const std::size_t hit = FindPair(piece.data(), piece.size(), first_, second_);
    if (hit != piece.size()) return offset + hit;
    lastWasFirst_ = piece.back() == first_;
    return std::nullopt;
  }
  // Whether the last byte scanned was `first`: a pair may begin there.
  bool LastWasFirst() const noexcept { return lastWasFirst_; }

 private:
  std::uint8_t first_;
  std::uint8_t second_;
  bool lastWasFirst_ = false;  // the last byte of the piece before was `first_`
};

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
