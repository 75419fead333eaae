// The POSIX side's searches where the system misbehaves: mappings refused
// or cut short, helper threads refused, reads that fail, and the order in
// which two threads meet things.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "posix/SystemCallsTest.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {

// ---- the mapped search

constexpr std::size_t kWindow = 2 * 1024 * 1024;

TEST_F(SystemCallsTest, MappedSearchMatchesAcrossWindowEdges) {
  for (std::size_t at : {kWindow - 1, kWindow, 2 * kWindow - 1, std::size_t{5}}) {
    Bytes bytes(2 * kWindow + 12345, 'M');
    bytes[at + 1] = 'Z';
    WriteFileBytes(in, bytes);
    runtime::InputFile input(in.string());
    EXPECT_EQ(input.FindPair(0, bytes.size(), 'M', 'Z'), at) << at;
    EXPECT_EQ(input.FindPair(0, at + 1, 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(input.FindPair(at + 1, bytes.size(), 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(input.FindPair(3, bytes.size(), 'M', 'Z'), at < 3 ? std::nullopt : std::optional(at));
  }
}

TEST_F(SystemCallsTest, SearchByReadingWhereMappingIsRefused) {
  // Pairs at the read pieces' edges, and across them.
  for (std::size_t at : {std::size_t{65535}, std::size_t{65536}, std::size_t{131071}, 3 * kWindow - 2}) {
    Bytes bytes(3 * kWindow, 'M');
    bytes[at + 1] = 'Z';
    WriteFileBytes(in, bytes);
    Sys().mmap = [](void*, std::size_t, int, int, int, off_t) -> void* {
      ++g_script.calls["mmap"];
      errno = ENODEV;
      return MAP_FAILED;
    };
    runtime::InputFile input(in.string());
    EXPECT_EQ(input.FindPair(0, bytes.size(), 'M', 'Z'), at) << at;
    EXPECT_EQ(input.FindPair(0, at + 1, 'M', 'Z'), std::nullopt) << at;
  }
  EXPECT_GT(Calls("mmap"), 0);
}

TEST_F(SystemCallsTest, AFileThatShrinksUnderTheMappingIsSearchedAsFarAsItGoes) {
  // The file is cut short right after its second window is mapped; reading
  // that window faults, and the search goes on by reading what is left.
  Bytes bytes(3 * kWindow, 'x');
  bytes[kWindow + 500] = 'M';
  bytes[kWindow + 501] = 'Z';
  bytes[2 * kWindow + 10] = 'M';  // past the cut: gone
  bytes[2 * kWindow + 11] = 'Z';
  for (const bool pairBeforeCut : {true, false}) {
    SCOPED_TRACE(pairBeforeCut);
    if (!pairBeforeCut) bytes[kWindow + 501] = 'z';
    WriteFileBytes(in, bytes);
    g_script.truncateAfterMap = in.string();
    g_script.calls.clear();
    Sys().mmap = [](void* address, std::size_t size, int protection, int flags, int fd,
                    off_t offset) -> void* {
      void* map = RealSystemCalls().mmap(address, size, protection, flags, fd, offset);
      if (++g_script.calls["mmap"] == 2) (void)!truncate(g_script.truncateAfterMap.c_str(), kWindow + 4096);
      return map;
    };
    Sys().pread = [](int fd, void* data, std::size_t size, off_t offset) -> ssize_t {
      ++g_script.calls["pread"];
      return RealSystemCalls().pread(fd, data, size, offset);
    };
    runtime::InputFile input(in.string());
    EXPECT_EQ(input.FindPair(0, bytes.size(), 'M', 'Z'),
              pairBeforeCut ? std::optional<std::uint64_t>(kWindow + 500) : std::nullopt);
    EXPECT_EQ(Calls("mmap"), 2);
    // A pair in the pages that are left is found before the fault; without
    // one, the rest was read, not mapped.
    if (!pairBeforeCut) EXPECT_GT(Calls("pread"), 0);
  }
}

// A long search reads on two threads, each taking the next 2 MiB block; the
// first thing met in file order is the answer, whichever thread met it.
class LongSearch : public SystemCallsTest {
 protected:
  static constexpr std::size_t kSize = 40 << 20;
  // The replaced calls run on two threads: what they share is atomic.
  static inline std::atomic<int> reads{0};
  // A read that reaches this offset stops short there, and one that starts
  // there fails with EIO, as at a bad page.
  static inline std::atomic<std::uint64_t> failAt{UINT64_MAX};
  static inline std::atomic<std::uint64_t> slowBefore{0};  // reads before this offset wait first
  static inline std::atomic<int> maps{0};
  static inline std::atomic<int> starts{0};  // helper threads started
  static inline std::mutex threadsLock;
  static inline std::set<std::thread::id> threads;
  static inline std::thread::id testThread;
  static inline std::atomic<bool> helperRead{false};
  static inline std::atomic<bool> mainRead{false};
  static inline std::atomic<bool> helperWaitsForMain{false};
  static inline std::atomic<bool> helperEntered{false};
  // Reads whose file offset and buffer do not share their place in a page.
  static inline std::atomic<int> misplaced{0};

  // The helper takes the first block: the search goes on only once the
  // helper has read.
  void HelperFirst() {
    Sys().pthread_create = [](pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                              void* argument) {
      helperRead = false;
      ++starts;
      const int started = RealSystemCalls().pthread_create(thread, attributes, run, argument);
      while (started == 0 && !helperRead) std::this_thread::yield();
      return started;
    };
  }

  void SetUp() override {
    SystemCallsTest::SetUp();
    reads = 0;
    failAt = UINT64_MAX;
    slowBefore = 0;
    mainRead = false;
    helperWaitsForMain = false;
    misplaced = 0;
    maps = 0;
    starts = 0;
    threads.clear();
    testThread = std::this_thread::get_id();
    Sys().pread = [](int fd, void* data, std::size_t size, off_t offset) -> ssize_t {
      ++reads;
      {
        const std::lock_guard lock(threadsLock);
        threads.insert(std::this_thread::get_id());
      }
      if (std::this_thread::get_id() == testThread) {
        // Reads only once the helper holds a block of its own, so it cannot
        // take every block first.
        while (helperWaitsForMain && !helperEntered) std::this_thread::yield();
        mainRead = true;
      } else {
        helperRead = true;
        helperEntered = true;
        // Holds its block until this thread has read one of its own.
        while (helperWaitsForMain && !mainRead) std::this_thread::yield();
      }
      const auto at = static_cast<std::uint64_t>(offset);
      if (at % 4096 != reinterpret_cast<std::uintptr_t>(data) % 4096) ++misplaced;
      if (at < slowBefore) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (at == failAt) {
        errno = EIO;
        return -1;
      }
      if (at < failAt && failAt < at + size) size = static_cast<std::size_t>(failAt - at);
      return RealSystemCalls().pread(fd, data, size, offset);
    };
    Sys().mmap = [](void* address, std::size_t size, int protection, int flags, int fd,
                    off_t offset) -> void* {
      ++maps;
      return RealSystemCalls().mmap(address, size, protection, flags, fd, offset);
    };
    Sys().pthread_create = [](pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                              void* argument) {
      ++starts;
      return RealSystemCalls().pthread_create(thread, attributes, run, argument);
    };
  }
  static std::optional<std::uint64_t> At(std::size_t at) {
    return at < kSize ? std::optional<std::uint64_t>(at) : std::nullopt;
  }
};

TEST_F(LongSearch, TwoThreadsFindWhatOneSearchFinds) {
  constexpr std::size_t kBlock = kWindow;
  constexpr std::size_t kPiece = 256 << 10;
  // In the first window (searched alone), across its end, across a piece
  // edge, across block edges (where both threads read the pair's bytes), in
  // the last block, and nowhere.
  for (const std::size_t at : {std::size_t{100}, kBlock - 1, kBlock + kPiece - 2, kBlock, 2 * kBlock - 2,
                               2 * kBlock - 1, 7 * kBlock + 3, kSize - 2, kSize}) {
    SCOPED_TRACE(at);
    Bytes bytes(kSize, 'M');
    if (at < kSize) bytes[at + 1] = 'Z';
    WriteFileBytes(in, bytes);
    runtime::InputFile input(in.string());
    maps = 0;
    starts = 0;
    EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), At(at));
    EXPECT_EQ(input.FindPair(7, kSize - 7, 'M', 'Z'), At(at));  // from inside a window
    // Each maps its first window only, and starts the helper only when the
    // pair is not in it.
    EXPECT_EQ(maps, 2);
    EXPECT_EQ(starts, at < kBlock - 1 ? 0 : 2);
    EXPECT_EQ(input.FindPair(0, std::min(at + 1, kSize), 'M', 'Z'), std::nullopt);  // short of the pair
  }
  // Both threads read: this thread waits until the helper holds a block,
  // and the helper holds it until this thread has read, so neither can take
  // every block first, however the two are scheduled.
  helperWaitsForMain = true;
  mainRead = false;
  helperEntered = false;
  threads.clear();
  runtime::InputFile input(in.string());
  EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), std::nullopt);
  EXPECT_EQ(threads.size(), 2u);
  // Every read starts where a page does, in the file as in the buffer.
  EXPECT_EQ(misplaced, 0);
}

TEST_F(LongSearch, BytesReadBeforeAFailedReadAreSearchedOnEveryPath) {
  // A bad page after the pair, and one before it: the pair is found, or
  // the failure is the answer, whichever way the search goes.
  constexpr std::size_t kPair = (4 << 20) + 1000;
  const std::string readError = "EReadError: Cannot read file \"" + in.string() + "\". Input/output error";
  struct Case {
    const char* path;
    std::uint64_t failure;
    bool helper;
    bool map;
  };
  for (const Case& c : {Case{"two threads", (4 << 20) + (100 << 10), true, true},
                        Case{"mapped", (4 << 20) + (100 << 10), false, true},
                        // The pair and the failure in one piece of a search by reading.
                        Case{"read", (4 << 20) + 30000, false, false},
                        Case{"read, from the first window on", (4 << 20) + 30000, true, false}}) {
    SCOPED_TRACE(c.path);
    Bytes bytes(kSize, 'x');
    bytes[kPair] = 'M';
    bytes[kPair + 1] = 'Z';
    WriteFileBytes(in, bytes);
    if (!c.helper)
      Sys().pthread_create = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
        return EAGAIN;
      };
    if (!c.map)
      Sys().mmap = [](void*, std::size_t, int, int, int, off_t) -> void* {
        errno = ENOMEM;
        return MAP_FAILED;
      };
    for (const bool pairFirst : {true, false}) {
      failAt = pairFirst ? c.failure : kPair - 5000;
      runtime::InputFile input(in.string());
      if (pairFirst)
        EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), kPair);
      else if (c.map && !c.helper)
        EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), kPair) << "a mapping reads no page through pread";
      else
        EXPECT_EQ(MessageOf([&] { input.FindPair(0, kSize, 'M', 'Z'); }), readError);
    }
    failAt = UINT64_MAX;
  }
}

TEST_F(LongSearch, TheFirstThingMetInFileOrderIsTheAnswer) {
  // A pair and a failed read, each way round. The helper takes the first
  // block after the first window and is slow in it, so this thread meets the
  // later of the two first.
  const std::string readError = "EReadError: Cannot read file \"" + in.string() + "\". Input/output error";
  struct Case {
    std::size_t pair;
    std::uint64_t failure;
    bool pairWins;
  };
  for (const Case& c :
       {Case{3 << 20, 5 << 20, true}, Case{5 << 20, 3 << 20, false}, Case{(5 << 20) + 1, 5 << 20, false},
        Case{30 << 20, 3 << 20, false}, Case{3 << 20, 30 << 20, true}, Case{100, 5 << 20, true}}) {
    SCOPED_TRACE(c.pair);
    Bytes bytes(kSize, 'x');
    bytes[c.pair] = 'M';
    bytes[c.pair + 1] = 'Z';
    WriteFileBytes(in, bytes);
    runtime::InputFile input(in.string());
    failAt = c.failure;
    slowBefore = 2 * kWindow - 1;  // the helper's block
    HelperFirst();
    if (c.pairWins)
      EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), c.pair);
    else
      EXPECT_EQ(MessageOf([&] { input.FindPair(0, kSize, 'M', 'Z'); }), readError);
  }
}

TEST_F(LongSearch, AFileCutShortEndsTheSearchWhereItEnds) {
  Bytes bytes(kSize, 'x');
  bytes[(18 << 20) + 3] = 'M';
  bytes[(18 << 20) + 4] = 'Z';
  bytes[(30 << 20)] = 'M';  // past the cut: gone
  bytes[(30 << 20) + 1] = 'Z';
  for (const bool pairBeforeCut : {true, false}) {
    if (!pairBeforeCut) bytes[(18 << 20) + 4] = 'z';
    WriteFileBytes(in, bytes);
    runtime::InputFile input(in.string());
    fs::resize_file(in, 20 << 20);
    EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'),
              pairBeforeCut ? std::optional<std::uint64_t>((18 << 20) + 3) : std::nullopt);
  }
}

TEST_F(LongSearch, InterruptedReadsAreRetried) {
  Sys().pread = [](int fd, void* data, std::size_t size, off_t offset) -> ssize_t {
    if (++reads <= 5) {
      errno = EINTR;
      return -1;
    }
    return RealSystemCalls().pread(fd, data, size, offset);
  };
  Bytes bytes(kSize, 'x');
  bytes[kSize - 2] = 'M';
  bytes[kSize - 1] = 'Z';
  WriteFileBytes(in, bytes);
  runtime::InputFile input(in.string());
  EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), kSize - 2);
}

TEST_F(LongSearch, WithoutAHelperThreadTheSearchMapsAndThenReads) {
  Sys().pthread_create = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  Bytes bytes(kSize, 'x');
  bytes[kSize / 2] = 'M';
  bytes[kSize / 2 + 1] = 'Z';
  WriteFileBytes(in, bytes);
  {
    runtime::InputFile input(in.string());
    EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), kSize / 2);
    EXPECT_GT(maps, 1);
    EXPECT_EQ(reads, 0);
  }
  // And where the file cannot be mapped either, it is read.
  Sys().mmap = [](void*, std::size_t, int, int, int, off_t) -> void* {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  runtime::InputFile input(in.string());
  EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), kSize / 2);
  EXPECT_GT(reads, 0);
}

TEST_F(SystemCallsTest, ABusErrorFromElsewhereIsNotTakenForAShrinkingFile) {
  WriteFileBytes(in, Bytes(kWindow, 'x'));
  // A SIGBUS sent while the search runs is not a fault of its window: the
  // program ends by it, as it would without the handler.
  EXPECT_EXIT(
      {
        Sys().mmap = [](void* address, std::size_t size, int protection, int flags, int fd,
                        off_t offset) -> void* {
          raise(SIGBUS);
          return RealSystemCalls().mmap(address, size, protection, flags, fd, offset);
        };
        runtime::InputFile input(in.string());
        input.FindPair(0, kWindow, 'M', 'Z');
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace borvane::test
