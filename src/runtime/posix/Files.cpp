// The POSIX side of the file streams: only POSIX code belongs here.
#include "runtime/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <thread>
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
// A search longer than this measures which way is faster for this file, on
// windows this far in.
constexpr std::uint64_t kMeasuredSearch = 24 * 1024 * 1024;
constexpr std::uint64_t kProbeOffset = 8 * 1024 * 1024;
constexpr std::uint64_t kProbeWindows = 3;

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

// ---- the search by reading ahead

// Reads a file front to back into a ring of buffers on a helper thread, so
// that copying the bytes out of the page cache and searching them overlap.
// The thread only reads: it owns no result and makes no decision, and the
// two counters are the whole hand-off.
class ReadAheadRing {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = 512 * 1024;

  struct Piece {
    std::uint64_t offset;
    std::span<const std::uint8_t> bytes;  // empty at the end
    int error;                            // errno of a failed read
  };

  ReadAheadRing(int fd, std::uint64_t from, std::uint64_t end)
      : fd_(fd), from_(from), end_(end), storage_(kSlots * kSlotSize), thread_([this] { Run(); }) {}
  ~ReadAheadRing() {
    stop_.store(true);
    consumed_.fetch_add(1);  // wakes a reader waiting for room
    consumed_.notify_all();
    thread_.join();
  }
  ReadAheadRing(const ReadAheadRing&) = delete;
  ReadAheadRing& operator=(const ReadAheadRing&) = delete;

  // The next piece, once it has been read; valid until Done().
  Piece Next() {
    for (std::uint64_t ready = produced_.load(); ready <= next_; ready = produced_.load())
      produced_.wait(ready);
    const Slot& slot = slots_[next_ % kSlots];
    return {slot.offset, std::span(storage_.data() + (next_ % kSlots) * kSlotSize, slot.length), slot.error};
  }
  void Done() {
    consumed_.store(++next_);
    consumed_.notify_one();
  }

 private:
  struct Slot {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    int error = 0;
  };

  void Run() {
    std::uint64_t pos = from_;
    for (std::uint64_t i = 0;; ++i) {
      for (std::uint64_t done = consumed_.load(); i - done >= kSlots; done = consumed_.load()) {
        if (stop_.load()) return;
        consumed_.wait(done);
      }
      if (stop_.load()) return;
      Slot& slot = slots_[i % kSlots];
      std::uint8_t* buffer = storage_.data() + (i % kSlots) * kSlotSize;
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kSlotSize, end_ - pos));
      const platform::ReadResult read = platform::ReadFully(fd_, pos, std::span(buffer, wanted));
      slot = {pos, read.error != 0 ? 0 : read.count, read.error};
      produced_.store(i + 1);
      produced_.notify_one();
      if (read.error != 0 || read.count == 0) return;  // an error, or the end (an empty piece says so)
      pos += read.count;
    }
  }

  int fd_;
  std::uint64_t from_;
  std::uint64_t end_;
  std::vector<std::uint8_t> storage_;
  Slot slots_[kSlots];
  std::uint64_t next_ = 0;  // the reader's next piece
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once everything above is ready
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
  // Mapping spares the copy that a read makes, and is fastest where the
  // page cache holds the file in large pieces (as read-ahead leaves it).
  // Where it holds small ones (as writing leaves it), each page costs a
  // fault, and reading ahead on a helper thread while searching is faster.
  // A long search times three mapped windows against a read of the same
  // length and goes on the way that was faster per byte. Where the file
  // cannot be mapped, or shrinks under the mapping, the search goes on by
  // reading.
  std::uint64_t pos = from;
  std::optional<std::uint64_t> found;
  // Searches [pos, to) mapped; true when the search is over: a hit, or a
  // window that failed, after which the rest of it is searched by reading.
  auto mapTo = [&](std::uint64_t to) {
    const MappedSearch mapped = SearchMapped(fd, scanner, pos, to);
    if (mapped.hit || mapped.resume < to) {
      found = mapped.hit ? mapped.hit : FindPairByReading(*this, scanner, mapped.resume, end, kReadPieceSize);
      return true;
    }
    pos = to;
    return false;
  };
  bool keepMapping = true;
  if (end - from > kMeasuredSearch) {
    // The first MiBs of a file read front to back come into the cache in
    // small pieces while read-ahead ramps up: they are searched mapped, and
    // the measuring starts further in.
    if (mapTo((from + kProbeOffset) / kMapWindow * kMapWindow)) return found;
    using Clock = std::chrono::steady_clock;
    const std::uint64_t probe = pos;
    const Clock::time_point start = Clock::now();
    if (mapTo(probe + kProbeWindows * kMapWindow)) return found;
    const std::chrono::duration<double> mapped = Clock::now() - start;
    std::vector<std::uint8_t> sample(ReadAheadRing::kSlots * ReadAheadRing::kSlotSize);
    const Clock::time_point readStart = Clock::now();
    const std::size_t got = ReadAt(pos, sample);
    const std::chrono::duration<double> read = Clock::now() - readStart;
    if (const auto hit = scanner.Scan(pos, std::span<const std::uint8_t>(sample.data(), got))) return hit;
    if (got < sample.size()) return std::nullopt;  // the file has shrunk
    // Per byte, mapping and searching against reading alone, which is what
    // the search costs when the two overlap.
    keepMapping =
        mapped.count() * static_cast<double>(got) <= read.count() * static_cast<double>(pos - probe);
    pos += got;
  }
  if (keepMapping) {
    mapTo(end);
    return found;
  }
  ReadAheadRing ring(fd, pos, end);
  for (;;) {
    const ReadAheadRing::Piece piece = ring.Next();
    if (piece.error != 0) RaiseReadError(piece.error);
    if (piece.bytes.empty()) return std::nullopt;  // the end, or the file has shrunk
    if (const auto hit = scanner.Scan(piece.offset, piece.bytes)) return hit;
    ring.Done();
  }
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
  // Any failure, and a copy of nothing, leaves the rest to the buffer, whose
  // read and write say which side failed, and whether the input has shrunk.
  if (rest.offset % PageSize() == written_ % PageSize()) {
    // Source and target sit at the same place within a page: copy_file_range
    // is fastest and may share blocks on file systems that can.
    while (rest.length > 0) {
      auto from = static_cast<off64_t>(rest.offset);
      const ssize_t copied =
          Sys().copy_file_range(in, &from, out, nullptr,
                                static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, 1u << 30)), 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied <= 0) return false;
      rest.offset += static_cast<std::uint64_t>(copied);
      rest.length -= static_cast<std::uint64_t>(copied);
      written_ += static_cast<std::uint64_t>(copied);
    }
    return true;
  }

  // From any other offset, splicing through a large pipe was measured faster.
  Pipe pipe;
  if (!pipe.Open()) return false;
  fcntl(pipe.write, F_SETPIPE_SZ, kSplicePipeSize);  // a smaller pipe still works
  while (rest.length > 0) {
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
      if (moved <= 0) {
        // What the pipe holds already goes out through a buffer, the rest after it.
        std::vector<std::uint8_t> bytes(held);
        for (std::size_t got = 0; got < held;) {
          const ssize_t n = Sys().read(pipe.read, bytes.data() + got, held - got);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) RaiseWriteError(n < 0 ? errno : EIO);
          got += static_cast<std::size_t>(n);
        }
        Write(bytes);
        return false;
      }
      held -= static_cast<std::size_t>(moved);
      written_ += static_cast<std::uint64_t>(moved);
    }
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
