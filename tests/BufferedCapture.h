// A capture in memory that is searched in small pieces, as a file that cannot
// be mapped is read, so that searches meet piece edges.
#pragma once

#include <algorithm>

#include "PairSearch.h"
#include "Parsing.h"
#include "runtime/Files.h"

namespace borvane::test {

class BufferedCapture final : public CaptureSource {
 public:
  static constexpr std::size_t kPieceSize = runtime::kReadPieceSize;

  explicit BufferedCapture(std::span<const std::uint8_t> bytes) : memory_(bytes) {}
  std::uint64_t Size() const override { return memory_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return memory_.ReadAt(offset, out);
  }
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override {
    memory_.CopyTo(out, offset, length);
  }
  // The search by reading that files which cannot be mapped get.
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override {
    if (from >= Size()) return std::nullopt;
    PairScanner scanner(first, second);
    return runtime::FindPairByReading(memory_, scanner, from,
                                      from + std::min<std::uint64_t>(limit, Size() - from), kPieceSize);
  }

 private:
  MemoryCapture memory_;
};

}  // namespace borvane::test
