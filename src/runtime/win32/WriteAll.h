// The Win32 side's one write loop, for the console, the outputs and the
// spool. Only the Win32 side includes this.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace borvane::runtime::win32 {

// The most one ReadFile or WriteFile is asked for: its count is a DWORD.
inline constexpr std::size_t kLargestTransfer = 0x40000000;

// Writes all `size` bytes to `handle`, at `offset` where one is given (the
// file pointer is left alone then), going on after partial writes. Returns 0,
// or the system's code for the error that stopped it. Fewer bytes than asked
// with no error is how a full disk shows, and is reported as one.
inline int WriteAll(HANDLE handle, const void* data, std::size_t size,
                    std::optional<std::uint64_t> offset = std::nullopt) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const auto chunk = static_cast<DWORD>(std::min(size, kLargestTransfer));
    OVERLAPPED where{};
    if (offset) {
      where.Offset = static_cast<DWORD>(*offset);
      where.OffsetHigh = static_cast<DWORD>(*offset >> 32);
    }
    DWORD written = 0;
    if (!WriteFile(handle, bytes, chunk, &written, offset ? &where : nullptr))
      return static_cast<int>(GetLastError());
    if (written < chunk) return ERROR_DISK_FULL;
    bytes += written;
    size -= written;
    if (offset) *offset += written;
  }
  return 0;
}

}  // namespace borvane::runtime::win32
