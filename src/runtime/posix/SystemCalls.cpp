#include "runtime/posix/SystemCalls.h"

#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace borvane::runtime::posix {
namespace {

const SystemCalls kReal = {
    [](const char* name, int flags, mode_t mode) { return ::open(name, flags, mode); },
    ::close,
    ::read,
    ::pread,
    ::write,
    ::fstat,
    ::ftruncate,
    ::copy_file_range,
    ::splice,
    ::mmap,
    ::poll,
    ::pthread_create,
    ::flock,
    ::inotify_init1,
    ::inotify_add_watch,
    ::fstatfs,
    ::readlink,
    [](int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); },
    ::renameat2,
    ::linkat,
    ::fsync,
    ::sync_file_range,
    ::syncfs,
};

SystemCalls g_inUse = kReal;

}  // namespace

SystemCalls& Sys() {
  return g_inUse;
}

const SystemCalls& RealSystemCalls() {
  return kReal;
}

int WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = Sys().write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The descriptor is shared with whoever made it non-blocking, so it
        // stays as it is; wait until the reader has made room.
        pollfd ready{fd, POLLOUT, 0};
        if (Sys().poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int MoveAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

int OpenAboveStdio(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = Sys().open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return MoveAboveStdio(fd);
}

int OpenAtAboveStdio(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = Sys().openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return MoveAboveStdio(fd);
}

}  // namespace borvane::runtime::posix
