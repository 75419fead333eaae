// A capture in memory that is searched in small pieces, as a file that cannot
// be mapped is read, so that searches meet piece edges.
#pragma once

#include <algorithm>

#include "PairSearch.h"
#include "Parsing.h"

namespace borvane::test {

class BufferedCapture final : public CaptureSource {
 public:
  static constexpr std::size_t kPieceSize = 64 * 1024;

  explicit BufferedCapture(std::span<const std::uint8_t> bytes) : bytes_(bytes), memory_(bytes) {}
  std::uint64_t Size() const override { return memory_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return memory_.ReadAt(offset, out);
  }
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override {
    memory_.CopyTo(out, offset, length);
  }
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override {
    if (from >= bytes_.size()) return std::nullopt;
    const std::uint64_t end = from + std::min<std::uint64_t>(limit, bytes_.size() - from);
    PairScanner scanner(first, second);
    for (std::uint64_t pos = from; pos < end; pos += kPieceSize) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, end - pos));
      if (const auto hit = scanner.Scan(pos, bytes_.subspan(static_cast<std::size_t>(pos), count)))
        return hit;
    }
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  MemoryCapture memory_;
};

}  // namespace borvane::test
