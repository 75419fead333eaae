// A stream over bytes in memory, handed out in pieces of at most a given
// size, as a pipe might hand them out.
#pragma once

#include <algorithm>
#include <functional>
#include <limits>

#include "StreamCarver.h"
#include "TestSupport.h"

namespace borvane::test {

class MemoryStream final : public StreamSource {
 public:
  explicit MemoryStream(const Bytes& bytes, std::size_t piece = std::numeric_limits<std::size_t>::max(),
                        std::function<void(std::span<std::uint8_t>)> onRead = {})
      : bytes_(bytes), piece_(piece), onRead_(std::move(onRead)) {}
  std::size_t ReadNext(std::span<std::uint8_t> out) override {
    if (onRead_) onRead_(out);
    const std::size_t count = std::min({out.size(), piece_, bytes_.size() - read_});
    std::copy_n(bytes_.begin() + static_cast<long>(read_), count, out.begin());
    read_ += count;
    return count;
  }
  // How many bytes were read.
  std::size_t Read() const { return read_; }

 private:
  const Bytes& bytes_;
  std::size_t piece_;
  std::function<void(std::span<std::uint8_t>)> onRead_;
  std::size_t read_ = 0;
};

}  // namespace borvane::test
