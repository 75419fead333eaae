// What the POSIX side's files share: descriptors that close themselves, a
// file's identity and the page size. Only the POSIX side includes this.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "runtime/Files.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::runtime::posix {

inline int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

inline void CloseQuietly(std::intptr_t handle) noexcept {
  if (handle >= 0) Sys().close(Fd(handle));
}

inline std::uint64_t PageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

inline FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A descriptor that closes itself unless it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { CloseQuietly(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace borvane::runtime::posix
