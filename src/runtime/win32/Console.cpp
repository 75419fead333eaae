// The Win32 side of the console: only Win32 code belongs here.
#include <windows.h>

#include "runtime/Platform.h"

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
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr)) return static_cast<int>(GetLastError());
    // Fewer bytes than asked, with no error, is how a full disk shows.
    if (written < chunk) return ERROR_DISK_FULL;
    data += written;
    size -= written;
  }
  return 0;
}

}  // namespace platform
}  // namespace borvane::runtime
