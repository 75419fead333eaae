// The one kind of buffer that bytes are read into from the system. It starts
// on a page boundary: the kernel's copy into a buffer that is not aligned to
// a cache line was measured about five times slower on some CPUs (AMD EPYC),
// which made a cached search two to three times slower than dd there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace borvane::runtime {

class AlignedBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  AlignedBuffer() = default;
  // Raises std::bad_alloc, which the report shows as EOutOfMemory.
  explicit AlignedBuffer(std::size_t size)
      : bytes_(size == 0 ? nullptr
                         : static_cast<std::uint8_t*>(::operator new (size, std::align_val_t{kAlignment}))),
        size_(size) {}

  std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> Span() const noexcept { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> First(std::size_t count) const noexcept { return {bytes_.get(), count}; }
  operator std::span<std::uint8_t>() const noexcept { return Span(); }
  std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_.get()[i]; }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept {
      ::operator delete (bytes, std::align_val_t{kAlignment});
    }
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::size_t size_ = 0;
};

}  // namespace borvane::runtime
