#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

constexpr std::size_t kCopyBufferSize = 128 * 1024;
constexpr std::uint64_t kPageSize = 4096;

std::string FileMessage(const char* verb, const std::string& name, const std::string& text) {
  return std::string("Cannot ") + verb + " file \"" + AbsoluteName(name) + "\". " + text;
}

void CloseQuietly(int fd) noexcept {
  if (fd >= 0) close(fd);
}

}  // namespace

int OpenAboveStdio(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// ---- InputFile

InputFile::InputFile(const std::string& name) : name_(name) {
  // Reading evidence should not touch its access time; O_NOATIME is refused
  // for files the caller does not own, and then the plain open is used.
  fd_ = OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY | O_NOATIME);
  if (fd_ < 0 && errno == EPERM) fd_ = OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd_ < 0) throw EFOpenError(FileMessage("open", name, SystemErrorText(errno)));

  struct stat info {};
  int error = 0;
  if (fstat(fd_, &info) != 0) error = errno;
  else if (S_ISDIR(info.st_mode)) error = EISDIR;
  if (error != 0) {
    CloseQuietly(fd_);
    fd_ = -1;
    throw EFOpenError(FileMessage("open", name, SystemErrorText(error)));
  }
  identity_ = {info.st_dev, info.st_ino};
  regular_ = S_ISREG(info.st_mode);
  size_ = regular_ ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (regular_) posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() { CloseQuietly(fd_); }

void InputFile::RaiseReadError(int errorCode) const {
  throw EReadError(FileMessage("read", name_, SystemErrorText(errorCode)));
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(fd_, out.data() + done, wanted - done,
                              static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseReadError(errno);
    }
    if (got == 0) break;  // the file has shrunk since it was opened
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t InputFile::ReadNext(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) RaiseReadError(errno);
  }
}

// ---- OutputFile

OutputFile::OutputFile(const std::string& name, FileIdentity input) : name_(name) {
  // Opened without O_TRUNC: nothing is changed until the checks have passed.
  fd_ = OpenAboveStdio(name.c_str(), O_RDWR | O_CREAT | O_NOCTTY, 0666);
  if (fd_ < 0) throw EFCreateError(FileMessage("create", name, SystemErrorText(errno)));

  std::string refusal;
  struct stat info {};
  if (fstat(fd_, &info) != 0) refusal = SystemErrorText(errno);
  else if (FileIdentity{info.st_dev, info.st_ino} == input) refusal = "It is the input file";
  else if (flock(fd_, LOCK_EX | LOCK_NB) != 0) refusal = SystemErrorText(errno);
  else if (ftruncate(fd_, 0) != 0) refusal = SystemErrorText(errno);
  if (!refusal.empty()) {
    CloseQuietly(fd_);
    fd_ = -1;
    throw EFCreateError(FileMessage("create", name, refusal));
  }
}

OutputFile::~OutputFile() { CloseQuietly(fd_); }

void OutputFile::RaiseWriteError(int errorCode) const {
  throw EWriteError(FileMessage("write", name_, SystemErrorText(errorCode)));
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseWriteError(errno);
    }
    if (written == 0) RaiseWriteError(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    written_ += static_cast<std::uint64_t>(written);
  }
}

void OutputFile::CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length,
                          CopyMethod method) {
  length = offset < input.Size() ? std::min(length, input.Size() - offset) : 0;
  // The kernel copies fastest when source and target sit at the same place
  // within a page; from any other offset a buffered copy is faster.
  const bool kernelCopy = method == CopyMethod::kAuto && input.IsRegular() &&
                          offset % kPageSize == written_ % kPageSize;
  while (kernelCopy && length > 0) {
    auto from = static_cast<off_t>(offset);
    const ssize_t copied = copy_file_range(input.Fd(), &from, fd_, nullptr,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)), 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
      RaiseWriteError(errno);
    }
    if (copied == 0) return;  // the input has shrunk
    offset += static_cast<std::uint64_t>(copied);
    length -= static_cast<std::uint64_t>(copied);
    written_ += static_cast<std::uint64_t>(copied);
  }
  CopyThroughBuffer(input, offset, length);
}

void OutputFile::CopyThroughBuffer(const InputFile& input, std::uint64_t offset,
                                   std::uint64_t length) {
  if (length == 0) return;
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  while (length > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = input.ReadAt(offset, std::span(buffer.data(), chunk));
    if (got == 0) return;  // the input has shrunk
    Write(std::span(buffer.data(), got));
    offset += got;
    length -= got;
  }
}

}  // namespace borvane::runtime
