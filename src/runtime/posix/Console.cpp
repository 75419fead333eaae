// The POSIX side of the console: only POSIX code belongs here.
#include <unistd.h>

#include <cerrno>

#include "runtime/Platform.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::runtime {
namespace {

int Descriptor(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

std::string InOutErrorText(int errorCode) {
  switch (errorCode) {
    case ENOENT: return "File not found";
    case EMFILE:
    case ENFILE: return "Too many open files";
    case EACCES:
    case EPERM: return "File access denied";
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return "Disk full";
    default: return "I/O error " + std::to_string(errorCode);
  }
}

namespace platform {

bool IsTerminal(StandardStream stream) noexcept {
  return isatty(Descriptor(stream)) == 1;
}

int WriteStandard(StandardStream stream, const char* data, std::size_t size) noexcept {
  return posix::WriteAll(Descriptor(stream), data, size);
}

}  // namespace platform
}  // namespace borvane::runtime
