#include "runtime/Console.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::runtime {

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
  const int error = WriteAll(fd_, pending_.data(), pending_.size());
  pending_.clear();
  if (error != 0) throw EInOutError(InOutErrorText(error));
}

}  // namespace borvane::runtime
