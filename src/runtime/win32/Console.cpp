// The Win32 side of the console: only Win32 code belongs here.
#include <windows.h>

#include "runtime/Platform.h"
#include "runtime/win32/WriteAll.h"

namespace borvane::runtime {
namespace {

HANDLE StandardHandle(StandardStream stream) {
  return GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

std::string InOutErrorText(int errorCode) {
  switch (errorCode) {
    case ERROR_FILE_NOT_FOUND: return "File not found";
    case ERROR_PATH_NOT_FOUND: return "Invalid filename";
    case ERROR_TOO_MANY_OPEN_FILES: return "Too many open files";
    case ERROR_ACCESS_DENIED: return "File access denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "Disk full";
    default: return "I/O error " + std::to_string(errorCode);
  }
}

namespace platform {

bool IsTerminal(StandardStream stream) noexcept {
  return GetFileType(StandardHandle(stream)) == FILE_TYPE_CHAR;
}

int WriteStandard(StandardStream stream, const char* data, std::size_t size) noexcept {
  const HANDLE handle = StandardHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  return win32::WriteAll(handle, data, size);
}

}  // namespace platform
}  // namespace borvane::runtime
