// The POSIX side of the file streams: only POSIX code belongs here.
#include "runtime/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <utility>
#include <vector>

#include "PairSearch.h"
#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::runtime {
namespace {

using platform::FileMessage;
using posix::Sys;

// The pipe that carries spliced pages: larger pipes were measured to copy
// faster, up to the largest an unprivileged process may ask for by default.
constexpr int kSplicePipeSize = 1024 * 1024;
// Mapped windows: as large as the page cache's large folios, which keeps the
// mapping cheap, and small enough to keep the resident size low.
constexpr std::uint64_t kMapWindow = 2 * 1024 * 1024;
// A search longer than this reads on two threads.
constexpr std::uint64_t kLongSearch = 24 * 1024 * 1024;

std::uint64_t PageSize() {
  static const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

int Fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

void CloseQuietly(std::intptr_t handle) noexcept {
  if (handle >= 0) Sys().close(Fd(handle));
}

// A file's change time, or nothing where it cannot be told.
using ChangeStamp = std::pair<time_t, long>;
std::optional<ChangeStamp> ChangeTime(int fd) {
  struct stat info {};
  if (Sys().fstat(fd, &info) != 0) return std::nullopt;
  return std::pair{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// ---- the mapped search

// A read from a mapping of a file that another process has truncated raises
// SIGBUS. While one window is searched, its bounds are here, and a fault
// inside them jumps back to the search, which goes on by reading. Only the
// search kernel runs while the jump is armed: it is noexcept, owns nothing
// and changes its state only after it has read its whole piece.
std::atomic<std::uintptr_t> g_windowBegin{0};
std::atomic<std::uintptr_t> g_windowEnd{0};
sigjmp_buf g_faultJump;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

void OnBusError(int signal, siginfo_t* info, void*) {
  // Only a fault the kernel raised (si_code > 0) has an address; a signal
  // that another process or raise() sent does not.
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0 && address >= g_windowBegin.load() && address < g_windowEnd.load())
    siglongjmp(g_faultJump, 1);
  // Not a fault of the window being searched: fail as the system would.
  // (These lines are not covered: the process they run in ends by the
  // signal before it can write a profile.)
  struct sigaction fallback {};           // not covered: see above
  fallback.sa_handler = SIG_DFL;          // not covered: see above
  sigaction(signal, &fallback, nullptr);  // not covered: see above
  raise(signal);                          // not covered: see above
}  // not covered: see above

// Installs the handler for one search and puts back whatever was there.
class BusErrorGuard {
 public:
  BusErrorGuard() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    // Not blocked while handled, so the jump out of the handler need not
    // restore the signal mask, and sigsetjmp need not save it.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_);
  }
  ~BusErrorGuard() { sigaction(SIGBUS, &previous_, nullptr); }
  BusErrorGuard(const BusErrorGuard&) = delete;
  BusErrorGuard& operator=(const BusErrorGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

// Searches one mapped window; false when reading it faulted, with `scanner`
// as it was before.
[[gnu::noinline]] bool ScanWindow(PairScanner& scanner, std::uint64_t offset,
                                  std::span<const std::uint8_t> window,
                                  std::optional<std::uint64_t>& hit) noexcept {
  if (sigsetjmp(g_faultJump, 0) != 0) {
    g_windowEnd.store(0);
    g_windowBegin.store(0);
    return false;
  }
  g_windowBegin.store(reinterpret_cast<std::uintptr_t>(window.data()));
  g_windowEnd.store(reinterpret_cast<std::uintptr_t>(window.data() + window.size()));
  hit = scanner.Scan(offset, window);
  g_windowEnd.store(0);
  g_windowBegin.store(0);
  return true;
}

struct MappedSearch {
  std::optional<std::uint64_t> hit;
  std::uint64_t resume;  // where a search by reading goes on, when there is no hit
};

MappedSearch SearchMapped(int fd, PairScanner& scanner, std::uint64_t pos, std::uint64_t end) {
  BusErrorGuard guard;
  while (pos < end) {
    const std::uint64_t windowStart = pos / kMapWindow * kMapWindow;
    const std::uint64_t windowEnd = std::min(windowStart + kMapWindow, end);
    const auto mapLength = static_cast<std::size_t>(windowEnd - windowStart);
    // The next window is asked for now, so that a file that is not in the
    // cache is read while this window is searched.
    posix_fadvise(fd, static_cast<off_t>(windowEnd), static_cast<off_t>(kMapWindow), POSIX_FADV_WILLNEED);
    void* map = Sys().mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(windowStart));
    if (map == MAP_FAILED) return {std::nullopt, pos};
    const std::span<const std::uint8_t> window(static_cast<const std::uint8_t*>(map) + (pos - windowStart),
                                               static_cast<std::size_t>(windowEnd - pos));
    std::optional<std::uint64_t> hit;
    const bool read = ScanWindow(scanner, pos, window, hit);
    munmap(map, mapLength);
    if (!read) return {std::nullopt, pos};  // the file shrank under the mapping
    if (hit) return {hit, pos};
    pos = windowEnd;
  }
  return {std::nullopt, end};
}

// ---- the search by reading, on two threads

// Lowers `value` to `to`, unless another thread has lowered it further.
void LowerTo(std::atomic<std::uint64_t>& value, std::uint64_t to) noexcept {
  std::uint64_t seen = value.load(std::memory_order_relaxed);
  do {
    if (seen <= to) return;
  } while (!value.compare_exchange_weak(seen, to, std::memory_order_relaxed));
}

// Searches a file by reading it on this thread and one helper at once. The
// two take blocks in file order from a shared counter and read and search
// each block through a buffer of their own: the copy out of the page cache
// then runs on two cores, and each searches bytes its own core has just
// copied. (A reader thread handing buffers to a searching one was slower than
// either alone: every byte crossed between the cores.) Each thread stops at
// the first thing it meets, a pair, a failed read or the end of a file that
// has shrunk, and takes no block that starts beyond what either has met; the
// earlier of the two is what a search front to back would have met first.
class BlockSearch {
 public:
  static constexpr std::uint64_t kBlock = 2 * 1024 * 1024;
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::uint64_t kNothing = UINT64_MAX;

  BlockSearch(int fd, std::uint8_t first, std::uint8_t second, std::uint64_t from, std::uint64_t end)
      : fd_(fd), first_(first), second_(second), from_(from), end_(end), buffers_(2 * kPiece) {}
  BlockSearch(const BlockSearch&) = delete;
  BlockSearch& operator=(const BlockSearch&) = delete;

  struct Met {
    std::uint64_t offset = kNothing;
    bool pair = false;  // a pair at `offset`; else a failed read (`error`) or the end there
    int error = 0;
  };

  // The first thing met: a pair, a failed read, or the end; nothing when
  // the helper thread could not be started, and then nothing was read.
  std::optional<Met> Run() {
    pthread_t helper{};
    if (Sys().pthread_create(&helper, nullptr, &BlockSearch::Help, this) != 0) return std::nullopt;
    const Met own = Search(std::span(buffers_.data(), kPiece));
    pthread_join(helper, nullptr);
    return helped_.offset < own.offset ? helped_ : own;
  }

 private:
  static void* Help(void* self) noexcept {
    auto& search = *static_cast<BlockSearch*>(self);
    search.helped_ = search.Search(std::span(search.buffers_.data() + kPiece, kPiece));
    return nullptr;
  }

  Met Search(std::span<std::uint8_t> buffer) noexcept {
    for (;;) {
      const std::uint64_t start = from_ + next_.fetch_add(1, std::memory_order_relaxed) * kBlock;
      if (start >= end_ || start >= firstMet_.load(std::memory_order_relaxed)) return {};
      // One byte past the block, for a pair across its end.
      const std::uint64_t stop = std::min(end_, start + kBlock + 1);
      PairScanner scanner(first_, second_);
      for (std::uint64_t pos = start; pos < stop;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop - pos));
        const platform::ReadResult read = platform::ReadFully(fd_, pos, buffer.first(wanted));
        Met met{pos, false, read.error};
        if (read.error == 0 && read.count > 0) {
          const auto hit = scanner.Scan(pos, buffer.first(read.count));
          if (!hit) {
            pos += read.count;
            continue;
          }
          met = {*hit, true, 0};
        }
        LowerTo(firstMet_, met.offset);
        return met;
      }
    }
  }

  int fd_;
  std::uint8_t first_;
  std::uint8_t second_;
  std::uint64_t from_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buffers_;   // a piece for each thread
  std::atomic<std::uint64_t> next_{0};  // the next block to take
  std::atomic<std::uint64_t> firstMet_{kNothing};
  Met helped_;  // what the helper met; read once it has been joined
};

// ---- opening an output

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

// Why an existing file may not become an output, or nothing.
const char* Refusal(const struct stat& info, FileIdentity input) {
  if (IdentityOf(info) == input) return "It is the input file";
  // Console text written after the carve would land over the carved bytes.
  struct {
    int fd;
    const char* refusal;
  } const streams[] = {{STDOUT_FILENO, "It is the standard output"},
                       {STDERR_FILENO, "It is the standard error"}};
  for (const auto& stream : streams) {
    struct stat standard {};
    if (Sys().fstat(stream.fd, &standard) == 0 && S_ISREG(standard.st_mode) &&
        IdentityOf(standard) == IdentityOf(info))
      return stream.refusal;
  }
  return nullptr;
}

// Opens `name` for writing without ever opening the input, or standard
// output's or standard error's file, for writing: an existing file is
// looked at through a descriptor that cannot write, compared, and only then
// reopened for writing through that same descriptor, so the file compared is
// the file written. A missing one is created new, and `created` says so.
// Returns the descriptor, or raises EFCreateError.
int OpenOutput(const std::string& name, FileIdentity input, bool& created) {
  auto fail = [&](const std::string& why) -> int { throw EFCreateError(FileMessage("create", name, why)); };
  for (int attempt = 0;; ++attempt) {
    Descriptor path(posix::OpenAboveStdio(name.c_str(), O_PATH));
    if (path.Get() < 0) {
      if (errno != ENOENT) fail(SystemErrorText(errno));
      const int made = posix::OpenAboveStdio(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
      created = made >= 0;
      if (created) return made;
      if (errno != EEXIST) fail(SystemErrorText(errno));
      if (attempt < 2) continue;  // made by another process meanwhile: look again
      // Still "missing" yet there: a symbolic link to a file that does not
      // exist, which an open for writing creates.
      Descriptor followed(posix::OpenAboveStdio(name.c_str(), O_RDWR | O_CREAT | O_NOCTTY, 0666));
      if (followed.Get() < 0) fail(SystemErrorText(errno));
      struct stat info {};
      if (Sys().fstat(followed.Get(), &info) != 0) fail(SystemErrorText(errno));
      if (const char* refusal = Refusal(info, input)) fail(refusal);
      return followed.Release();
    }

    struct stat info {};
    if (Sys().fstat(path.Get(), &info) != 0) fail(SystemErrorText(errno));
    if (const char* refusal = Refusal(info, input)) fail(refusal);

    const std::string self = "/proc/self/fd/" + std::to_string(path.Get());
    const int reopened = posix::OpenAboveStdio(self.c_str(), O_RDWR | O_NOCTTY);
    if (reopened >= 0) return reopened;
    if (errno != ENOENT) fail(SystemErrorText(errno));
    // No /proc: open the name itself, and keep it only if it is still the
    // file that was compared.
    Descriptor byName(posix::OpenAboveStdio(name.c_str(), O_RDWR | O_NOCTTY));
    if (byName.Get() < 0) fail(SystemErrorText(errno));
    struct stat now {};
    if (Sys().fstat(byName.Get(), &now) != 0) fail(SystemErrorText(errno));
    if (IdentityOf(now) == IdentityOf(info)) return byName.Release();
  }
}

}  // namespace

namespace platform {

ReadResult ReadFully(std::intptr_t handle, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        Sys().pread(Fd(handle), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {done, errno};
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return {done, 0};
}

int LostDataError() noexcept {
  return EIO;
}

}  // namespace platform

// ---- InputFile

InputFile::InputFile(const std::string& name) : name_(name) {
  // Reading evidence should not touch its access time; O_NOATIME is refused
  // for files the caller does not own, and then the plain open is used.
  int fd = posix::OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = posix::OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) throw EFOpenError(FileMessage("open", name, SystemErrorText(errno)));
  handle_ = fd;

  struct stat info {};
  int error = 0;
  if (Sys().fstat(fd, &info) != 0)
    error = errno;
  else if (S_ISDIR(info.st_mode))
    error = EISDIR;
  if (error != 0) {
    CloseQuietly(std::exchange(handle_, -1));
    throw EFOpenError(FileMessage("open", name, SystemErrorText(error)));
  }
  identity_ = IdentityOf(info);
  // A block device (a raw disk holding a capture) is read at offsets like a
  // regular file; its size is the device's.
  std::uint64_t deviceSize = 0;
  regular_ = S_ISREG(info.st_mode) || (S_ISBLK(info.st_mode) && ioctl(fd, BLKGETSIZE64, &deviceSize) == 0);
  size_ = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : deviceSize;
  // Read ahead generously; a small file is read at once anyway.
  if (regular_ && size_ > 1024 * 1024) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() {
  CloseQuietly(handle_);
}

std::size_t InputFile::ReadNext(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = Sys().read(Fd(handle_), out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) RaiseReadError(errno);
  }
}

std::optional<std::uint64_t> InputFile::FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                                 std::uint8_t second) const {
  if (from >= size_) return std::nullopt;
  const std::uint64_t end = from + std::min(limit, size_ - from);
  PairScanner scanner(first, second);
  const int fd = Fd(handle_);
  // A long search reads on two threads at once, which is the fastest way
  // whatever the page cache holds the file in. A short one maps, which spares
  // the thread and the copy; so does a long one whose helper thread cannot be
  // started. Where the file cannot be mapped, or shrinks under the mapping,
  // the search goes on by reading.
  std::uint64_t pos = from;
  if (end - from > kLongSearch) {
    // The first window is searched alone: the pair is often near the start,
    // after a protocol's headers, and then no thread is started.
    const std::uint64_t head = (from / kMapWindow + 1) * kMapWindow;
    const MappedSearch mapped = SearchMapped(fd, scanner, from, head);
    if (mapped.hit) return mapped.hit;
    if (mapped.resume < head) return FindPairByReading(*this, scanner, mapped.resume, end, kReadPieceSize);
    // The byte before `head` may begin a pair.
    BlockSearch search(fd, first, second, head - 1, end);
    if (const std::optional<BlockSearch::Met> met = search.Run()) {
      if (met->error != 0) RaiseReadError(met->error);
      return met->pair ? std::optional(met->offset) : std::nullopt;
    }
    pos = head;
  }
  const MappedSearch mapped = SearchMapped(fd, scanner, pos, end);
  if (mapped.hit || mapped.resume == end) return mapped.hit;
  return FindPairByReading(*this, scanner, mapped.resume, end, kReadPieceSize);
}

// ---- OutputFile

OutputFile::OutputFile(const std::string& name, FileIdentity input) : name_(name) {
  bool created = false;
  Descriptor fd(OpenOutput(name, input, created));
  const char* refusal = nullptr;
  int error = 0;
  struct stat info {};
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    error = errno;
  else if (!created && Sys().fstat(fd.Get(), &info) != 0)  // a file made just now is empty
    error = errno;
  // An empty file is left as it is: on ext4 a truncation to zero makes the
  // close start write-back of everything written since, which stalls the run.
  else if (info.st_size != 0 && Sys().ftruncate(fd.Get(), 0) != 0)
    error = errno;
  // The system's text for a lock held elsewhere does not say so.
  if (error == EWOULDBLOCK) refusal = "It is locked by another process";
  if (error != 0)
    throw EFCreateError(FileMessage("create", name, refusal != nullptr ? refusal : SystemErrorText(error)));
  handle_ = fd.Release();
}

OutputFile::~OutputFile() {
  CloseQuietly(handle_);
}

void OutputFile::Close() {
  const int fd = Fd(std::exchange(handle_, -1));
  // Never retried: Linux releases the descriptor even when close fails, and
  // an interrupted close has still closed it.
  if (fd >= 0 && Sys().close(fd) != 0 && errno != EINTR) RaiseWriteError(errno);
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (const int error = posix::WriteAll(Fd(handle_), bytes.data(), bytes.size()); error != 0)
    RaiseWriteError(error);
  written_ += bytes.size();
}

bool OutputFile::CopyInSystem(const InputFile& input, Range& rest) {
  const int in = Fd(input.handle_);
  const int out = Fd(handle_);
  // A kernel copy hands the input's own cached pages to the output, and
  // an input cut short meanwhile zeroes the rest of its last page on the way:
  // bytes it never held. So each copy is framed by the input's change time,
  // and one that a change overlapped is taken back, with the rest left to the
  // buffer, which copies what the input holds when it is read.
  struct Mark {
    Range rest;
    std::uint64_t written;
    std::optional<ChangeStamp> stamp;  // none: nothing copied after it is trusted
  };
  auto mark = [&] { return Mark{rest, written_, ChangeTime(in)}; };
  // True when what was copied since `before` stands; else it is taken back.
  auto kept = [&](const Mark& before) {
    if (before.stamp && before.stamp == ChangeTime(in)) return true;
    if (Sys().ftruncate(out, static_cast<off_t>(before.written)) != 0 ||
        lseek(out, static_cast<off_t>(before.written), SEEK_SET) < 0)
      RaiseWriteError(errno);
    rest = before.rest;
    written_ = before.written;
    return false;
  };
  // Any failure, and a copy of nothing, leaves the rest to the buffer, whose
  // read and write say which side failed, and whether the input has shrunk.
  if (rest.offset % PageSize() == written_ % PageSize()) {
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
      if (!kept(before)) return false;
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
      if (moved <= 0) return kept({before.rest, before.written, std::nullopt});
      held -= static_cast<std::size_t>(moved);
      written_ += static_cast<std::uint64_t>(moved);
    }
    if (!kept(before)) return false;
  }
  return true;
}

// ---- SpoolFile

SpoolFile::SpoolFile(const std::string& besideName) : besideName_(besideName) {
  const std::string folder = platform::FolderOf(besideName);
  int fd = posix::OpenAboveStdio(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a named one, removed at once.
    std::string name = folder + "/.borvane-spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
      fd = posix::MoveAboveStdio(fd);
    }
  }
  if (fd < 0) openError_ = errno;
  handle_ = fd;
}

SpoolFile::~SpoolFile() {
  CloseQuietly(handle_);
}

void SpoolFile::Append(std::span<const std::uint8_t> bytes) {
  if (const int error = posix::WriteAll(Fd(handle_), bytes.data(), bytes.size()); error != 0)
    RaiseWriteError(error);
  size_ += bytes.size();
}

}  // namespace borvane::runtime
