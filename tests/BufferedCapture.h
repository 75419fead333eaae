// A capture in memory that is walked in buffered pieces, as captures that
// cannot be mapped are, so that searches meet piece edges.
#pragma once

#include "Parsing.h"

namespace borvane::test {

class BufferedCapture final : public CaptureSource {
 public:
  explicit BufferedCapture(std::span<const std::uint8_t> bytes) : memory_(bytes) {}
  std::uint64_t Size() const override { return memory_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return memory_.ReadAt(offset, out);
  }
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override {
    memory_.CopyTo(out, offset, length);
  }

 private:
  MemoryCapture memory_;
};

}  // namespace borvane::test
