// The POSIX side of the error report: only POSIX code belongs here.
#include "runtime/ErrorReport.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string_view>

#include "runtime/Platform.h"
#include "runtime/posix/SystemCalls.h"

extern "C" char __executable_start;  // provided by the linker

namespace borvane::runtime {

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe becomes EPIPE on the write
  std::signal(SIGXFSZ, SIG_IGN);  // the file-size limit becomes EFBIG on the write
}

namespace platform {

void ModuleName(std::span<char> out) noexcept {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  std::string_view name = "borvane";
  if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
    name = std::string_view(path, static_cast<std::size_t>(length));
    // The kernel marks a program file that was replaced while it ran, as in
    // a package upgrade; the name is still the program's.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
    name = name.substr(name.rfind('/') + 1);
  }
  const std::size_t count = std::min(name.size(), out.size() - 1);
  std::memcpy(out.data(), name.data(), count);
  out[count] = '\0';
}

// The reporting code's offset in the program image, which fits the report's
// eight digits however the program was loaded.
std::uintptr_t ReportAddress() noexcept {
  return reinterpret_cast<std::uintptr_t>(&RunWithErrorReport) -
         reinterpret_cast<std::uintptr_t>(&__executable_start);
}

void WriteReport(std::span<char> report) noexcept {
  posix::WriteAll(STDERR_FILENO, report.data(), report.size());
}

}  // namespace platform
}  // namespace borvane::runtime
