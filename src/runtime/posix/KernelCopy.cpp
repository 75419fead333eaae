// The POSIX side's copy from the capture to an output inside the kernel:
// copy_file_range where both offsets sit at the same place within a page,
// splice through a pipe from any other, each piece kept only if no change of
// the capture can have reached it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "runtime/AlignedBuffer.h"
#include "runtime/Files.h"
#include "runtime/posix/Descriptors.h"

namespace borvane::runtime {
namespace {

using posix::Descriptor;
using posix::Sys;

// The pipe that carries spliced pages: larger pipes were measured to copy
// faster, up to the largest an unprivileged process may ask for by default.
constexpr int kSplicePipeSize = 1024 * 1024;

// The two ends of a pipe, closed when it goes.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read = posix::MoveAboveStdio(ends[0]);
    write = posix::MoveAboveStdio(ends[1]);
  }
  ~Pipe() {
    if (read >= 0) Sys().close(read);
    if (write >= 0) Sys().close(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Open() const { return read >= 0 && write >= 0; }
};

// File systems where a change can come from another machine, which inotify
// never hears of.
bool ChangesGoUnheard(int fd) {
  struct statfs info {};
  if (Sys().fstatfs(fd, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x65735546:  // FUSE
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
      return true;
    default: return false;
  }
}

// Hears of every change to the capture's contents or size while a kernel
// copy is under way. A kernel copy hands the capture's own cached pages on,
// and a truncation meanwhile zeroes the rest of the page it ends in, in the
// pages a pipe already holds as well: bytes the capture never held. The
// change time cannot tell (file systems with one-second times, and older
// kernels, leave it unchanged across a truncation and a rewrite); inotify
// does, as the truncation queues its event after it has zeroed the page.
// Its limit: a write through another process's mapping of the capture
// raises no event, and so goes unheard here as everywhere.
class ChangeWatch {
 public:
  explicit ChangeWatch(int input) : fd_(-1) {
    if (ChangesGoUnheard(input)) return;
    Descriptor watch(posix::MoveAboveStdio(Sys().inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
    if (watch.Get() < 0) return;
    // Through the descriptor, so the file watched is the file copied.
    const std::string self = "/proc/self/fd/" + std::to_string(input);
    if (Sys().inotify_add_watch(watch.Get(), self.c_str(), IN_MODIFY | IN_ATTRIB) < 0) return;
    fd_ = watch.Release();
  }
  ~ChangeWatch() { posix::CloseQuietly(fd_); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  bool Usable() const { return fd_ >= 0; }
  // Whether anything was heard since the last call; an event of any kind
  // counts (a change, the watch's end, a queue that overflowed), and so does
  // a watch that cannot be read.
  bool Heard() const {
    alignas(AlignedBuffer::kAlignment) char events[4096];  // as every read from the system
    bool heard = false;
    for (;;) {
      const ssize_t got = Sys().read(fd_, events, sizeof events);
      if (got > 0) {
        heard = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return heard || got == 0 || errno != EAGAIN;
    }
  }

 private:
  int fd_;
};

}  // namespace

bool OutputFile::CopyInSystem(const InputFile& input, Range& rest) {
  const int in = posix::Fd(input.handle_);
  const int out = posix::Fd(handle_);
  // Where no change could be heard, the whole copy goes through the buffer,
  // which copies what the input holds when it is read.
  const ChangeWatch watch(in);
  if (!watch.Usable()) return false;
  struct Mark {
    Range rest;
    std::uint64_t written;
  };
  // True when what was copied since `before` stands: nothing was heard,
  // and then the input still reaches the piece's end. Else it is taken back.
  auto kept = [&](const Mark& before, bool trusted) {
    struct stat info {};
    if (trusted && !watch.Heard() && Sys().fstat(in, &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) >= rest.offset)
      return true;
    if (Sys().ftruncate(out, static_cast<off_t>(before.written)) != 0 ||
        lseek(out, static_cast<off_t>(before.written), SEEK_SET) < 0)
      RaiseWriteError(errno);
    rest = before.rest;
    written_ = before.written;
    return false;
  };
  // Anything heard before a piece starts does not touch the piece.
  auto mark = [&] {
    (void)watch.Heard();
    return Mark{rest, written_};
  };
  // Any failure, and a copy of nothing, leaves the rest to the buffer, whose
  // read and write say which side failed, and whether the input has shrunk.
  if (rest.offset % posix::PageSize() == written_ % posix::PageSize()) {
    // Source and target sit at the same place within a page: copy_file_range
    // is fastest and may share blocks on file systems that can.
    while (rest.length > 0) {
      const Mark before = mark();
      auto from = static_cast<off64_t>(rest.offset);
      const ssize_t count =
          Sys().copy_file_range(in, &from, out, nullptr,
                                static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, 1u << 30)), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      rest.offset += static_cast<std::uint64_t>(count);
      rest.length -= static_cast<std::uint64_t>(count);
      written_ += static_cast<std::uint64_t>(count);
      if (!kept(before, true)) return false;
    }
    return true;
  }

  // From any other offset, splicing through a large pipe was measured faster.
  Pipe pipe;
  if (!pipe.Open()) return false;
  fcntl(pipe.write, F_SETPIPE_SZ, kSplicePipeSize);  // a smaller pipe still works
  while (rest.length > 0) {
    const Mark before = mark();
    auto from = static_cast<off64_t>(rest.offset);
    const ssize_t inPipe =
        Sys().splice(in, &from, pipe.write, nullptr,
                     static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, kSplicePipeSize)),
                     SPLICE_F_MOVE | SPLICE_F_MORE);
    if (inPipe < 0 && errno == EINTR) continue;
    if (inPipe <= 0) return false;
    rest.offset += static_cast<std::uint64_t>(inPipe);
    rest.length -= static_cast<std::uint64_t>(inPipe);
    for (auto held = static_cast<std::size_t>(inPipe); held > 0;) {
      const ssize_t moved =
          Sys().splice(pipe.read, nullptr, out, nullptr, held, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (moved < 0 && errno == EINTR) continue;
      // What this piece put out is taken back, and what the pipe holds is
      // dropped with it: the buffer copies the piece again.
      if (moved <= 0) return kept(before, false);
      held -= static_cast<std::size_t>(moved);
      written_ += static_cast<std::uint64_t>(moved);
    }
    if (!kept(before, true)) return false;
  }
  return true;
}

}  // namespace borvane::runtime
