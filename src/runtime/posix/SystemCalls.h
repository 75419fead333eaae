// The POSIX side of the runtime: only POSIX code belongs in this folder.
//
// Every system call through which the runtime reads, writes, copies, maps,
// locks, watches or starts a thread goes through this table, so that tests can replace one and
// make any error path run on demand. The program itself never changes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>

namespace borvane::runtime::posix {

struct SystemCalls {
  int (*open)(const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* data, std::size_t size);
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fstat)(int fd, struct stat* info);
  int (*ftruncate)(int fd, off_t length);
  ssize_t (*copy_file_range)(int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                             unsigned flags);
  ssize_t (*splice)(int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size, unsigned flags);
  void* (*mmap)(void* address, std::size_t size, int protection, int flags, int fd, off_t offset);
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                        void* argument);
  int (*flock)(int fd, int operation);
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* name, std::uint32_t mask);
  int (*fstatfs)(int fd, struct statfs* info);
  ssize_t (*readlink)(const char* name, char* target, std::size_t size);
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*fsync)(int fd);
  int (*sync_file_range)(int fd, off64_t offset, off64_t size, unsigned flags);
  int (*syncfs)(int fd);
};

// The table in use: the system's own calls unless a test replaced one.
SystemCalls& Sys();
// The system's own calls, for a test that wraps one.
const SystemCalls& RealSystemCalls();

// Writes all `size` bytes to `fd`, going on after partial writes and EINTR,
// and waiting for a descriptor that another process left non-blocking.
// Returns 0, or the errno of the call that failed.
int WriteAll(int fd, const void* data, std::size_t size) noexcept;

// Opens like openat(2) in the folder `folder`, never returning one of the
// standard descriptors.
int OpenAtAboveStdio(int folder, const char* name, int flags, mode_t mode = 0);
// Opens like open(2), but never returns one of the standard descriptors 0 to
// 2, so console text cannot land in a file when one of them was closed.
int OpenAboveStdio(const char* name, int flags, mode_t mode = 0);
// `fd` itself if it is above 2; otherwise a copy above 2, and `fd` is closed.
int MoveAboveStdio(int fd);

}  // namespace borvane::runtime::posix
