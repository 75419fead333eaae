// The vector kernels of the pair search must agree with a plain loop.
#include <gtest/gtest.h>

#include <random>

#include "PairSearch.h"
#include "TestSupport.h"

namespace borvane::test {
namespace {

std::size_t PlainFind(const Bytes& data, std::uint8_t first, std::uint8_t second) {
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == first && data[i + 1] == second) return i;
  }
  return data.size();
}

std::vector<std::pair<const char*, PairKernel>> Kernels() {
  const PairKernels k = AvailablePairKernels();
  std::vector<std::pair<const char*, PairKernel>> all = {{"portable", k.portable}, {"dispatch", FindPair}};
  if (k.sse2) all.emplace_back("sse2", k.sse2);
  if (k.avx2) all.emplace_back("avx2", k.avx2);
  return all;
}

void ExpectAllAgree(const Bytes& data, const std::string& what) {
  // Exact-size copies, so a read one past the end is caught by the sanitizers.
  const auto exact = std::make_unique<std::uint8_t[]>(data.size());
  std::copy(data.begin(), data.end(), exact.get());
  const std::size_t expected = PlainFind(data, 'M', 'Z');
  for (const auto& [name, kernel] : Kernels()) {
    EXPECT_EQ(kernel(exact.get(), data.size(), 'M', 'Z'), expected) << name << ": " << what;
  }
}

TEST(PairSearch, TrickyInputs) {
  for (std::size_t size : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 200, 1000}) {
    ExpectAllAgree(Bytes(size, 'M'), "all M, size " + std::to_string(size));
    ExpectAllAgree(Bytes(size, 'Z'), "all Z, size " + std::to_string(size));
    for (std::size_t at = 0; at + 1 < size; ++at) {
      Bytes data(size, 'M');
      data[at + 1] = 'Z';  // "MMZ": the match starts one before the Z
      ExpectAllAgree(data, "MZ at " + std::to_string(at) + " of " + std::to_string(size));
      Bytes alone(size, 0);
      alone[at] = 'M';
      alone[at + 1] = 'Z';
      ExpectAllAgree(alone, "lone MZ at " + std::to_string(at) + " of " + std::to_string(size));
    }
    Bytes trailingM(size, 0);
    if (size > 0) trailingM.back() = 'M';  // a first byte with nothing after it
    ExpectAllAgree(trailingM, "trailing M, size " + std::to_string(size));
  }
}

TEST(PairSearch, RandomDataAgainstPlainLoop) {
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t size = random() % 700;
    Bytes data(size);
    // A small alphabet makes matches, near misses and "MMZ" common.
    const char alphabet[] = "MZMZxM\0";
    for (auto& b : data) b = static_cast<std::uint8_t>(alphabet[random() % 7]);
    ExpectAllAgree(data, "round " + std::to_string(round));
  }
}

TEST(PairSearch, OtherPairsAndByteValues) {
  Bytes data(300, 0xFF);
  data[257] = 'P';
  data[258] = 'E';
  for (const auto& [name, kernel] : Kernels()) {
    EXPECT_EQ(kernel(data.data(), data.size(), 'P', 'E'), 257u) << name;
    EXPECT_EQ(kernel(data.data(), data.size(), 0xFF, 0xFF), 0u) << name;
    EXPECT_EQ(kernel(data.data(), data.size(), 'E', 'P'), data.size()) << name;
  }
}

}  // namespace
}  // namespace borvane::test
