#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

// The buffer of the copy where the kernel refuses to copy: measured fastest
// for copies from offsets that are not page-aligned, ahead of larger ones.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::uint64_t kPageSize = 4096;
// The pipe that carries spliced pages: larger pipes were measured to copy
// faster, up to the largest an unprivileged process may ask for by default.
constexpr int kSplicePipeSize = 1024 * 1024;
// Mapped pieces: as large as the page cache's large folios, which keeps the
// mapping cheap, and small enough to keep the resident size low.
constexpr std::uint64_t kMapWindow = 2 * 1024 * 1024;

std::string FileMessage(const char* verb, const std::string& name, const std::string& text) {
  return std::string("Cannot ") + verb + " file \"" + AbsoluteName(name) + "\". " + text;
}

void CloseQuietly(int fd) noexcept {
  if (fd >= 0) close(fd);
}

// A read from a mapping of a file that another process has truncated raises
// SIGBUS. While a mapped piece is visited, the signal jumps back to the walk,
// which then ends early instead of the program.
thread_local sigjmp_buf* t_busErrorJump = nullptr;

void OnBusError(int signal) {
  if (t_busErrorJump != nullptr) siglongjmp(*t_busErrorJump, 1);
  std::signal(signal, SIG_DFL);  // not ours: fail as the system would
  std::raise(signal);
}

class BusErrorGuard {
 public:
  BusErrorGuard() {
    struct sigaction action {};
    action.sa_handler = OnBusError;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_);
  }
  ~BusErrorGuard() { sigaction(SIGBUS, &previous_, nullptr); }
  BusErrorGuard(const BusErrorGuard&) = delete;
  BusErrorGuard& operator=(const BusErrorGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

// The two ends of a pipe, closed when it goes.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read = MoveAboveStdio(ends[0]);
    write = MoveAboveStdio(ends[1]);
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Open() const { return read >= 0 && write >= 0; }
};

bool KernelRefused(int errorCode) {
  return errorCode == EXDEV || errorCode == EINVAL || errorCode == ENOSYS || errorCode == EOPNOTSUPP;
}

// Visits one mapped piece; false when the mapping faulted.
bool VisitGuarded(const InputFile::PieceVisitor& visit, std::span<const std::uint8_t> piece, bool& stop) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    t_busErrorJump = nullptr;
    return false;
  }
  t_busErrorJump = &jump;
  stop = visit(piece);
  t_busErrorJump = nullptr;
  return true;
}

}  // namespace

int MoveAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

int WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int OpenAboveStdio(const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return MoveAboveStdio(fd);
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
  if (fstat(fd_, &info) != 0)
    error = errno;
  else if (S_ISDIR(info.st_mode))
    error = EISDIR;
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

InputFile::~InputFile() {
  CloseQuietly(fd_);
}

void InputFile::RaiseReadError(int errorCode) const {
  throw EReadError(FileMessage("read", name_, SystemErrorText(errorCode)));
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(fd_, out.data() + done, wanted - done, static_cast<off_t>(offset + done));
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

InputFile::MappedWalk InputFile::VisitMapped(std::uint64_t offset, std::uint64_t length,
                                             const PieceVisitor& visit) const {
  const std::uint64_t end = offset < size_ ? offset + std::min(length, size_ - offset) : offset;
  BusErrorGuard guard;
  for (std::uint64_t pos = offset; pos < end;) {
    const std::uint64_t windowStart = pos / kMapWindow * kMapWindow;
    const std::uint64_t windowEnd = std::min(windowStart + kMapWindow, end);
    const auto mapLength = static_cast<std::size_t>(windowEnd - windowStart);
    void* map = mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(windowStart));
    if (map == MAP_FAILED) return {false, pos};
    const std::span<const std::uint8_t> piece(static_cast<const std::uint8_t*>(map) + (pos - windowStart),
                                              static_cast<std::size_t>(windowEnd - pos));
    bool stop = false;
    const bool visited = VisitGuarded(visit, piece, stop);
    munmap(map, mapLength);
    if (!visited) return {false, pos};
    if (stop) return {true, pos};
    pos = windowEnd;
  }
  return {false, end};
}

// ---- OutputFile

OutputFile::OutputFile(const std::string& name, FileIdentity input) : name_(name) {
  // Opened without O_TRUNC: nothing is changed until the checks have passed.
  fd_ = OpenAboveStdio(name.c_str(), O_RDWR | O_CREAT | O_NOCTTY, 0666);
  if (fd_ < 0) throw EFCreateError(FileMessage("create", name, SystemErrorText(errno)));

  std::string refusal;
  struct stat info {};
  if (fstat(fd_, &info) != 0)
    refusal = SystemErrorText(errno);
  else if (FileIdentity{info.st_dev, info.st_ino} == input)
    refusal = "It is the input file";
  else if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
    refusal = SystemErrorText(errno);
  // An empty file is left as it is: on ext4 a truncation to zero makes the
  // close start write-back of everything written since, which stalls the run.
  else if (info.st_size != 0 && ftruncate(fd_, 0) != 0)
    refusal = SystemErrorText(errno);
  if (!refusal.empty()) {
    CloseQuietly(fd_);
    fd_ = -1;
    throw EFCreateError(FileMessage("create", name, refusal));
  }
}

OutputFile::~OutputFile() {
  CloseQuietly(fd_);
}

void OutputFile::RaiseWriteError(int errorCode) const {
  throw EWriteError(FileMessage("write", name_, SystemErrorText(errorCode)));
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (const int error = WriteAll(fd_, bytes.data(), bytes.size()); error != 0) RaiseWriteError(error);
  written_ += bytes.size();
}

void OutputFile::CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length,
                          CopyMethod method) {
  Range rest{offset, offset < input.Size() ? std::min(length, input.Size() - offset) : 0};
  if (method == CopyMethod::kAuto && input.IsRegular()) {
    // copy_file_range is fastest, and may share the blocks on file systems
    // that can, when source and target sit at the same place within a page;
    // from any other offset splicing through a large pipe was measured faster.
    const bool samePlaceInPage = offset % kPageSize == written_ % kPageSize;
    if (samePlaceInPage ? CopyInKernel(input, rest) : CopyBySplice(input, rest)) return;
  }
  CopyThroughBuffer(input, rest.offset, rest.length);
}

bool OutputFile::CopyInKernel(const InputFile& input, Range& rest) {
  while (rest.length > 0) {
    auto from = static_cast<off_t>(rest.offset);
    const ssize_t copied =
        copy_file_range(input.Fd(), &from, fd_, nullptr,
                        static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, 1u << 30)), 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (KernelRefused(errno)) return false;
      RaiseWriteError(errno);
    }
    if (copied == 0) return true;  // the input has shrunk
    rest.offset += static_cast<std::uint64_t>(copied);
    rest.length -= static_cast<std::uint64_t>(copied);
    written_ += static_cast<std::uint64_t>(copied);
  }
  return true;
}

bool OutputFile::CopyBySplice(const InputFile& input, Range& rest) {
  Pipe pipe;
  if (!pipe.Open()) return false;
  fcntl(pipe.write, F_SETPIPE_SZ, kSplicePipeSize);  // a smaller pipe still works
  while (rest.length > 0) {
    auto from = static_cast<loff_t>(rest.offset);
    const ssize_t in = splice(input.Fd(), &from, pipe.write, nullptr,
                              static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, kSplicePipeSize)),
                              SPLICE_F_MOVE | SPLICE_F_MORE);
    if (in < 0) {
      if (errno == EINTR) continue;
      if (KernelRefused(errno)) return false;
      input.RaiseReadError(errno);
    }
    if (in == 0) return true;  // the input has shrunk
    for (auto pending = static_cast<std::size_t>(in); pending > 0;) {
      const ssize_t out = splice(pipe.read, nullptr, fd_, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && KernelRefused(errno)) {
        // What is in the pipe already goes out through a buffer, the rest after it.
        std::vector<std::uint8_t> held(pending);
        std::size_t got = 0;
        while (got < pending) {
          const ssize_t n = ::read(pipe.read, held.data() + got, pending - got);
          if (n <= 0) RaiseWriteError(n < 0 ? errno : EIO);
          got += static_cast<std::size_t>(n);
        }
        Write(held);
        rest.offset += static_cast<std::uint64_t>(in);
        rest.length -= static_cast<std::uint64_t>(in);
        return false;
      }
      if (out <= 0) RaiseWriteError(out < 0 ? errno : EIO);
      pending -= static_cast<std::size_t>(out);
      written_ += static_cast<std::uint64_t>(out);
    }
    rest.offset += static_cast<std::uint64_t>(in);
    rest.length -= static_cast<std::uint64_t>(in);
  }
  return true;
}

void OutputFile::CopyThroughBuffer(const InputFile& input, std::uint64_t offset, std::uint64_t length) {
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
