// What each side of the runtime (posix/, win32/) provides to the portable
// part of the runtime. Nothing outside src/runtime includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/Console.h"

namespace borvane::runtime::platform {

// Whether the stream is a terminal (a console on Windows).
bool IsTerminal(StandardStream stream) noexcept;
// Writes all `size` bytes to the stream, waiting where it is not ready.
// Returns 0, or the system's code for the error that stopped it.
int WriteStandard(StandardStream stream, const char* data, std::size_t size) noexcept;

// The program file's name without its folder, as a NUL-terminated string in
// `out`; cut to fit.
void ModuleName(std::span<char> out) noexcept;
// The code address that the error report shows.
std::uintptr_t ReportAddress() noexcept;
// Writes a formatted report to standard error, in the console's code page.
void WriteReport(std::span<char> report) noexcept;

}  // namespace borvane::runtime::platform

#include <string>

namespace borvane::runtime::platform {

// Reads into all of `out` from `offset` of the file behind `handle`, going on
// after short reads and interruptions. `count` is less than out.size() only
// where the file ends, or where a read failed with the system's code `error`.
struct ReadResult {
  std::size_t count;
  int error;
};
ReadResult ReadFully(std::intptr_t handle, std::uint64_t offset, std::span<std::uint8_t> out) noexcept;
// The system's code for bytes that should be there and are not.
int LostDataError() noexcept;

// The folder that `name` is in, as a name to open: "." when it has none.
std::string FolderOf(const std::string& name);

}  // namespace borvane::runtime::platform
