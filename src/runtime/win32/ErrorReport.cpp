// The Win32 side of the error report: only Win32 code belongs here.
#include "runtime/ErrorReport.h"

#include <windows.h>

#include <cstring>
#include <string_view>

#include "runtime/Platform.h"

namespace borvane::runtime {

void PrepareProcess() {
  // No dialog boxes for failing drives or crashes: this is a console tool
  // that scripts run.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

namespace platform {

void ModuleName(std::span<char> out) noexcept {
  char path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string_view name = "borvane.exe";
  if (length > 0 && length < sizeof path) {
    name = std::string_view(path, length);
    name = name.substr(name.find_last_of("\\/") + 1);
  }
  const std::size_t count = std::min(name.size(), out.size() - 1);
  std::memcpy(out.data(), name.data(), count);
  out[count] = '\0';
}

// The reporting code's offset in the program image.
std::uintptr_t ReportAddress() noexcept {
  return reinterpret_cast<std::uintptr_t>(&RunWithErrorReport) -
         reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

void WriteReport(std::span<char> report) noexcept {
  // File names in the message are in the ANSI code page; the console shows OEM.
  CharToOemBuffA(report.data(), report.data(), static_cast<DWORD>(report.size()));
  WriteStandard(StandardStream::kError, report.data(), report.size());
}

}  // namespace platform
}  // namespace borvane::runtime
