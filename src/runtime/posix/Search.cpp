// The POSIX side's search of a capture for two bytes: a short search maps
// the file, a long one reads it on two threads at once, and either goes on
// by reading where the other way fails.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <csignal>

#include "PairSearch.h"
#include "runtime/AlignedBuffer.h"
#include "runtime/Files.h"
#include "runtime/Platform.h"
#include "runtime/posix/Descriptors.h"

namespace borvane::runtime {
namespace {

using posix::Sys;

// Mapped windows: as large as the page cache's large folios, which keeps the
// mapping cheap, and small enough to keep the resident size low.
constexpr std::uint64_t kMapWindow = 2 * 1024 * 1024;
// A search longer than this reads on two threads.
constexpr std::uint64_t kLongSearch = 24 * 1024 * 1024;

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

  // `from` is where a page begins; `lastWasFirst` says whether the byte
  // before it was `first`.
  BlockSearch(int fd, std::uint8_t first, std::uint8_t second, std::uint64_t from, std::uint64_t end,
              bool lastWasFirst)
      : fd_(fd),
        first_(first),
        second_(second),
        from_(from),
        end_(end),
        lastWasFirst_(lastWasFirst),
        own_(kPiece + 1),
        helpers_(kPiece + 1) {}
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
    const Met own = Search(own_);
    pthread_join(helper, nullptr);
    return helped_.offset < own.offset ? helped_ : own;
  }

 private:
  static void* Help(void* self) noexcept {
    auto& search = *static_cast<BlockSearch*>(self);
    search.helped_ = search.Search(search.helpers_);
    return nullptr;
  }

  Met Search(std::span<std::uint8_t> buffer) noexcept {
    for (;;) {
      const std::uint64_t start = from_ + next_.fetch_add(1, std::memory_order_relaxed) * kBlock;
      if (start >= end_ || start >= firstMet_.load(std::memory_order_relaxed)) return {};
      // One byte past the block, for a pair across its end: the last piece
      // takes it, so that every read starts where a page does. (A copy out
      // of the page cache from another place in a page than the buffer's was
      // measured several times slower on AMD EPYC.)
      const std::uint64_t stop = std::min(end_, start + kBlock + 1);
      PairScanner scanner(first_, second_, start == from_ && lastWasFirst_);
      for (std::uint64_t pos = start; pos < stop;) {
        const auto wanted =
            static_cast<std::size_t>(stop - pos <= buffer.size() ? stop - pos : std::uint64_t{kPiece});
        const platform::ReadResult read = platform::ReadFully(fd_, pos, buffer.first(wanted));
        // What was read before a failure is searched first: the failure
        // counts only where it happened.
        const auto hit = scanner.Scan(pos, buffer.first(read.count));
        Met met{pos + read.count, false, read.error};
        if (hit) {
          met = {*hit, true, 0};
        } else if (read.error == 0 && read.count > 0) {
          pos += read.count;
          continue;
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
  bool lastWasFirst_;
  AlignedBuffer own_;                   // this thread's piece
  AlignedBuffer helpers_;               // the helper's
  std::atomic<std::uint64_t> next_{0};  // the next block to take
  std::atomic<std::uint64_t> firstMet_{kNothing};
  Met helped_;  // what the helper met; read once it has been joined
};

}  // namespace

std::optional<std::uint64_t> InputFile::FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                                 std::uint8_t second) const {
  if (from >= size_) return std::nullopt;
  const std::uint64_t end = from + std::min(limit, size_ - from);
  PairScanner scanner(first, second);
  const int fd = posix::Fd(handle_);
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
    // The blocks start where the first window ends; a pair across that
    // edge is found by the scanner's state.
    BlockSearch search(fd, first, second, head, end, scanner.LastWasFirst());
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

}  // namespace borvane::runtime
