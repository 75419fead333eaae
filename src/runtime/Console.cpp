#include "runtime/Console.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/Exceptions.h"

namespace borvane::runtime {

int WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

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

Console::Console(int fd) : fd_(fd), lineBuffered_(isatty(fd) == 1) {}

void Console::WriteLine(std::string_view text) {
  pending_ += text;
  pending_ += "\r\n";
  if (lineBuffered_ || pending_.size() >= kBlockSize) Flush();
}

void Console::Flush() {
  if (pending_.empty()) return;
  const int error = WriteAll(fd_, pending_);
  pending_.clear();
  if (error != 0) throw EInOutError(InOutErrorText(error));
}

}  // namespace borvane::runtime
