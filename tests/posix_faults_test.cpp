// Every refusal and error path of the POSIX runtime, reached on demand by
// replacing the system calls it makes.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "Parsing.h"
#include "StreamCarver.h"
#include "TestSupport.h"
#include "runtime/Console.h"
#include "runtime/ErrorReport.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;
using runtime::posix::RealSystemCalls;
using runtime::posix::Sys;

// The report as written by this test program, under the program's name.
std::string AsProgram(std::string report) {
  const std::string module = " in module borvane_tests at ";
  if (const auto at = report.find(module); at != std::string::npos)
    report.replace(at, module.size(), " in module borvane at ");
  return MaskAddress(report);
}

// What the replaced calls do, set by each test. Plain globals, since the
// table holds plain function pointers.
struct Script {
  std::map<std::string, int> calls;  // how often each replaced call ran
  int failWith = 0;                  // the errno a failing call sets
  int failAfter = 0;                 // calls that succeed before the failures start
  int failures = 1 << 30;            // how many calls fail, then succeed again
  std::string failCall;              // which call fails, where the test chooses one
  std::string truncateAfterMap;      // a file to cut short right after it is mapped
  std::string written;               // what a replaced console write received
  std::vector<std::size_t> writeSizes;
};
Script g_script;

// Whether the call named `name` is to fail now; counts it.
bool FailNow(const char* name) {
  const int n = g_script.calls[name]++;
  if (n < g_script.failAfter || n >= g_script.failAfter + g_script.failures) return false;
  errno = g_script.failWith;
  return true;
}

class SystemCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_script = Script{}; }
  void TearDown() override { Sys() = RealSystemCalls(); }

  void Fail(int errorCode, int after = 0, int times = 1 << 30) {
    g_script.failWith = errorCode;
    g_script.failAfter = after;
    g_script.failures = times;
  }
  int Calls(const char* name) { return g_script.calls[name]; }

  // A file of `size` bytes that are different at every offset.
  Bytes MakeInput(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    WriteFileBytes(in, data);
    return data;
  }
  static Bytes Slice(const Bytes& data, std::uint64_t offset, std::uint64_t length) {
    const auto begin = static_cast<long>(std::min<std::uint64_t>(offset, data.size()));
    const auto end = static_cast<long>(std::min<std::uint64_t>(offset + length, data.size()));
    return Bytes(data.begin() + begin, data.begin() + end);
  }
  // Copies one range into a new output and returns what it holds.
  Bytes Copy(std::uint64_t offset, std::uint64_t length) {
    runtime::InputFile input(in.string());
    runtime::OutputFile output(out.string(), input.Identity());
    output.CopyFrom(input, offset, length);
    output.Close();
    return ReadFileBytes(out);
  }

  TempDir dir;
  fs::path in = dir / "in";
  fs::path out = dir / "out";
};

// ---- copies

TEST_F(SystemCallsTest, KernelAndBufferCopiesAgreeAtEveryKindOfOffset) {
  const Bytes data = MakeInput(300000);
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, 300000}, {4096, 150000}, {4097, 150000}, {1, 299999}, {299990, 100}, {300000, 5}, {0, 0}};
  for (const bool refused : {false, true}) {
    Sys() = RealSystemCalls();
    if (refused) {
      Fail(EXDEV);
      Sys().copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
        FailNow("copy_file_range");
        return -1;
      };
      Sys().splice = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
        FailNow("splice");
        return -1;
      };
    }
    for (const auto& [offset, length] : ranges) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length) + (refused ? " buffered" : ""));
      runtime::InputFile input(in.string());
      {
        runtime::OutputFile output(out.string(), input.Identity());
        output.CopyFrom(input, offset, length);
        output.CopyFrom(input, 7, 10);  // a second range after an unaligned first
        output.Close();
      }
      EXPECT_EQ(ReadFileBytes(out), Concat({Slice(data, offset, length), Slice(data, 7, 10)}));
    }
  }
}

// Each way the kernel refuses, on each of its three calls: the rest goes
// through the buffer and the output is still exact.
struct Refusal {
  const char* call;     // "copy_file_range", "splice in" or "splice out"
  std::uint64_t start;  // page-aligned starts use copy_file_range, others splice
};

class Refusals : public SystemCallsTest,
                 public ::testing::WithParamInterface<std::tuple<Refusal, int /*errno*/, int /*after*/>> {};

TEST_P(Refusals, TheBufferTakesOverWithoutLosingAByte) {
  const auto& [refusal, errorCode, after] = GetParam();
  const Bytes data = MakeInput(3 << 20);
  Fail(errorCode, after);
  g_script.failCall = refusal.call;
  Sys().copy_file_range = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                             unsigned flags) -> ssize_t {
    if (g_script.failCall == "copy_file_range" && FailNow("copy_file_range")) return -1;
    return RealSystemCalls().copy_file_range(in, inOffset, out, outOffset,
                                             std::min<std::size_t>(size, 100000), flags);
  };
  Sys().splice = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                    unsigned flags) -> ssize_t {
    const bool intoPipe = inOffset != nullptr;
    if (g_script.failCall == (intoPipe ? "splice in" : "splice out") &&
        FailNow(intoPipe ? "splice in" : "splice out"))
      return -1;
    return RealSystemCalls().splice(in, inOffset, out, outOffset, size, flags);
  };
  EXPECT_EQ(Copy(refusal.start, 2 << 20), Slice(data, refusal.start, 2 << 20));
  EXPECT_GT(Calls(refusal.call), after);
}

INSTANTIATE_TEST_SUITE_P(Posix, Refusals,
                         ::testing::Combine(::testing::Values(Refusal{"copy_file_range", 4096},
                                                              Refusal{"splice in", 100},
                                                              Refusal{"splice out", 100}),
                                            ::testing::Values(EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EIO),
                                            ::testing::Values(0, 1)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).call;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name + "_" + std::to_string(std::get<1>(info.param)) + "_after_" +
                                  std::to_string(std::get<2>(info.param));
                         });

TEST_F(SystemCallsTest, ACopyOfNothingIsCheckedByReading) {
  // Some file systems answer copy_file_range and splice with 0 without having
  // shrunk; the read that follows finds the bytes still there.
  const Bytes data = MakeInput(200000);
  Sys().copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t { return 0; };
  Sys().splice = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t { return 0; };
  EXPECT_EQ(Copy(0, 200000), data);
  EXPECT_EQ(Copy(3, 150000), Slice(data, 3, 150000));
}

TEST_F(SystemCallsTest, EveryCallIsRetriedAfterAnInterruption) {
  const Bytes data = MakeInput(200000);
  Fail(EINTR, 0, 2);
  Sys().open = [](const char* name, int flags, mode_t mode) {
    return FailNow("open") ? -1 : RealSystemCalls().open(name, flags, mode);
  };
  Sys().pread = [](int fd, void* bytes, std::size_t size, off_t offset) -> ssize_t {
    return FailNow("pread") ? -1 : RealSystemCalls().pread(fd, bytes, size, offset);
  };
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    return FailNow("write") ? -1 : RealSystemCalls().write(fd, bytes, size);
  };
  Sys().copy_file_range = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                             unsigned flags) -> ssize_t {
    return FailNow("copy_file_range")
               ? -1
               : RealSystemCalls().copy_file_range(in, inOffset, out, outOffset, size, flags);
  };
  Sys().splice = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                    unsigned flags) -> ssize_t {
    return FailNow(inOffset ? "splice in" : "splice out")
               ? -1
               : RealSystemCalls().splice(in, inOffset, out, outOffset, size, flags);
  };
  EXPECT_EQ(Copy(0, 100000), Slice(data, 0, 100000));
  EXPECT_EQ(Copy(5, 100000), Slice(data, 5, 100000));
  {
    runtime::InputFile input(in.string());
    Bytes got(1000);
    EXPECT_EQ(input.ReadAt(10, got), 1000u);
    EXPECT_EQ(got, Slice(data, 10, 1000));
    runtime::OutputFile output(out.string(), input.Identity());
    output.Write(got);
    output.Close();
  }
  EXPECT_EQ(ReadFileBytes(out), Slice(data, 10, 1000));
  for (const char* call : {"open", "pread", "write", "copy_file_range", "splice in", "splice out"})
    EXPECT_GT(Calls(call), 2) << call;

  // A stream read is retried too.
  Sys() = RealSystemCalls();
  g_script.calls.clear();
  Sys().read = [](int fd, void* bytes, std::size_t size) -> ssize_t {
    return FailNow("read") ? -1 : RealSystemCalls().read(fd, bytes, size);
  };
  runtime::InputFile input(in.string());
  Bytes got(10);
  EXPECT_EQ(input.ReadNext(got), 10u);
  EXPECT_EQ(got, Slice(data, 0, 10));
}

TEST_F(SystemCallsTest, ShortWritesAreContinued) {
  MakeInput(100);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    ++g_script.calls["write"];
    return RealSystemCalls().write(fd, bytes, std::min<std::size_t>(size, 7));
  };
  const Bytes data = ToBytes("a run of bytes longer than seven");
  runtime::InputFile input(in.string());
  runtime::OutputFile output(out.string(), input.Identity());
  output.Write(data);
  output.Close();
  EXPECT_EQ(ReadFileBytes(out), data);
  EXPECT_EQ(Calls("write"), 5);
}

// ---- errors, and the side they are reported for

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const runtime::Exception& error) {
    return std::string(error.ClassName()) + ": " + error.what();
  }
  return "nothing raised";
}

TEST_F(SystemCallsTest, AFailingReadIsAReadErrorOnEveryPath) {
  MakeInput(300000);
  Fail(EIO);
  Sys().pread = [](int, void*, std::size_t, off_t) -> ssize_t {
    FailNow("pread");
    return -1;
  };
  Sys().mmap = [](void*, std::size_t, int, int, int, off_t) -> void* { return MAP_FAILED; };
  const std::string expected = "EReadError: Cannot read file \"" + in.string() + "\". Input/output error";
  runtime::InputFile input(in.string());
  Bytes got(10);
  EXPECT_EQ(MessageOf([&] { input.ReadAt(0, got); }), expected);
  EXPECT_EQ(MessageOf([&] { input.FindPair(0, 300000, 'M', 'Z'); }), expected);
  // The kernel copy fails for the input's side: the buffer's read tells.
  Sys().copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
    errno = EIO;
    return -1;
  };
  Sys().splice = Sys().copy_file_range;
  for (const std::uint64_t offset : {0, 3}) {
    runtime::OutputFile output(out.string(), input.Identity());
    EXPECT_EQ(MessageOf([&] { output.CopyFrom(input, offset, 1000); }), expected) << offset;
  }
  Sys().read = [](int, void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { input.ReadNext(got); }), expected);
}

TEST_F(SystemCallsTest, AFailingWriteIsAWriteErrorAfterTheKernelCopy) {
  const Bytes data = MakeInput(300000);
  Fail(ENOSPC);
  Sys().write = [](int, const void*, std::size_t) -> ssize_t {
    FailNow("write");
    return -1;
  };
  Sys().copy_file_range = [](int, off64_t*, int, off64_t*, std::size_t, unsigned) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  Sys().splice = Sys().copy_file_range;
  const std::string expected =
      "EWriteError: Cannot write file \"" + out.string() + "\". No space left on device";
  runtime::InputFile input(in.string());
  for (const std::uint64_t offset : {0, 3}) {
    runtime::OutputFile output(out.string(), input.Identity());
    EXPECT_EQ(MessageOf([&] { output.CopyFrom(input, offset, 1000); }), expected) << offset;
  }
  // A write that makes no progress is an error too, not a loop.
  Sys().write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  runtime::OutputFile output(out.string(), input.Identity());
  EXPECT_EQ(MessageOf([&] { output.Write(data); }),
            "EWriteError: Cannot write file \"" + out.string() + "\". Input/output error");
}

TEST_F(SystemCallsTest, WhenSplicingOutFailsThePieceIsCopiedAgainThroughTheBuffer) {
  const Bytes data = MakeInput(300000);
  Sys().splice = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                    unsigned flags) -> ssize_t {
    // Half a piece goes out, then the file refuses the rest.
    if (inOffset == nullptr && g_script.calls["splice out"]++ == 0) size /= 2;
    if (inOffset == nullptr && g_script.calls["splice out"] == 2) {
      errno = EINVAL;
      return -1;
    }
    return RealSystemCalls().splice(in, inOffset, out, outOffset, size, flags);
  };
  EXPECT_EQ(Copy(3, 200000), Slice(data, 3, 200000));
  EXPECT_EQ(Calls("splice out"), 2);
  // And when what was put out cannot be taken back, that is the write error.
  g_script.calls.clear();
  fs::remove(out);
  Sys().ftruncate = [](int, off_t) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { Copy(3, 200000); }),
            "EWriteError: Cannot write file \"" + out.string() + "\". Input/output error");
}

// Another process cuts the input short and writes it again while a kernel
// copy is under way. The truncation zeroes the rest of the page it ends in,
// in the pages the pipe holds as well: the copy is taken back and done again
// through the buffer.
TEST_F(SystemCallsTest, AnInputChangedDuringAKernelCopyIsCopiedAgain) {
  const Bytes data = MakeInput(300000);
  static Bytes whole;
  static std::string name;
  whole = data;
  name = in.string();
  static constexpr auto cut = [] { (void)!truncate(name.c_str(), 100000 + 123); };
  static constexpr auto writeAgain = [] {
    const int fd = open(name.c_str(), O_WRONLY);
    (void)!pwrite(fd, whole.data(), whole.size(), 0);
    close(fd);
  };
  Sys().ftruncate = [](int fd, off_t length) {
    ++g_script.calls["ftruncate"];
    return RealSystemCalls().ftruncate(fd, length);
  };
  Sys().copy_file_range = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                             unsigned flags) -> ssize_t {
    const ssize_t count = RealSystemCalls().copy_file_range(in, inOffset, out, outOffset, size, flags);
    if (g_script.calls["copy_file_range"]++ == 0) {
      cut();
      writeAgain();
    }
    return count;
  };
  Sys().splice = [](int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t size,
                    unsigned flags) -> ssize_t {
    // Cut short once the first piece is in the pipe; whole again once it is out.
    const char* call = inOffset != nullptr ? "splice in" : "splice out";
    const ssize_t count = RealSystemCalls().splice(in, inOffset, out, outOffset, size, flags);
    if (g_script.calls[call]++ == 0) (inOffset != nullptr ? cut : writeAgain)();
    return count;
  };
  for (const std::uint64_t start : {0, 3}) {  // copy_file_range, splice
    SCOPED_TRACE(start);
    g_script.calls.clear();
    fs::remove(out);
    EXPECT_EQ(Copy(start, 250000), Slice(data, start, 250000));
    EXPECT_EQ(Calls("ftruncate"), 1);
  }
  // Where the change time cannot be told, the copy is not trusted either.
  Fail(EIO, 1);  // the input's own look at open succeeds
  Sys().fstat = [](int fd, struct stat* info) {
    return FailNow("fstat") ? -1 : RealSystemCalls().fstat(fd, info);
  };
  g_script.calls.clear();
  fs::remove(out);
  EXPECT_EQ(Copy(3, 250000), Slice(data, 3, 250000));
  EXPECT_EQ(Calls("ftruncate"), 1);
}

TEST_F(SystemCallsTest, CloseReportsWhatTheFileSystemReportsAtClose) {
  MakeInput(10);
  for (const int errorCode : {EIO, ENOSPC, EDQUOT}) {
    Sys() = RealSystemCalls();
    g_script.calls.clear();
    Fail(errorCode);
    Sys().close = [](int fd) {
      RealSystemCalls().close(fd);  // the descriptor is gone either way
      return FailNow("close") ? -1 : 0;
    };
    runtime::InputFile input(in.string());
    runtime::OutputFile output(out.string(), input.Identity());
    output.Write(ToBytes("x"));
    g_script.calls.clear();
    EXPECT_EQ(MessageOf([&] { output.Close(); }),
              "EWriteError: Cannot write file \"" + out.string() + "\". " + std::strerror(errorCode));
    EXPECT_EQ(Calls("close"), 1);  // never retried
  }
  // An interrupted close has closed: no error, no second close.
  Sys() = RealSystemCalls();
  g_script.calls.clear();
  Fail(EINTR);
  Sys().close = [](int fd) {
    RealSystemCalls().close(fd);
    return FailNow("close") ? -1 : 0;
  };
  runtime::InputFile input(in.string());
  runtime::OutputFile output(out.string(), input.Identity());
  g_script.calls.clear();
  EXPECT_EQ(MessageOf([&] { output.Close(); }), "nothing raised");
  EXPECT_EQ(Calls("close"), 1);
}

TEST_F(SystemCallsTest, TheDestructorClosesQuietlyOnTheWayOutOfAnError) {
  MakeInput(10);
  Fail(EIO);
  Sys().close = [](int fd) {
    RealSystemCalls().close(fd);
    return FailNow("close") ? -1 : 0;
  };
  runtime::InputFile input(in.string());
  EXPECT_EQ(MessageOf([&] {
              runtime::OutputFile output(out.string(), input.Identity());
              g_script.calls.clear();
              throw runtime::EReadError("first");
            }),
            "EReadError: first");
  EXPECT_EQ(Calls("close"), 1);
}

TEST_F(SystemCallsTest, FilesThatCannotBeLookedAtOrTruncatedAreReported) {
  MakeInput(10);
  WriteFileBytes(out, ToBytes("old bytes"));
  Sys().fstat = [](int, struct stat*) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { runtime::InputFile input(in.string()); }),
            "EFOpenError: Cannot open file \"" + in.string() + "\". Input/output error");
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), {}); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Input/output error");
  // Once the output is open for writing, too.
  Sys().fstat = [](int fd, struct stat* info) {
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return RealSystemCalls().fstat(fd, info);
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), {}); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Input/output error");
  Sys() = RealSystemCalls();
  Sys().ftruncate = [](int, off_t) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), {}); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Operation not permitted");
  EXPECT_EQ(ReadFileBytes(out), ToBytes("old bytes"));
}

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
  static inline std::atomic<std::uint64_t> failAt{UINT64_MAX};  // a read over this offset fails with EIO
  static inline std::atomic<std::uint64_t> slowBefore{0};       // reads before this offset wait first
  static inline std::atomic<int> maps{0};
  static inline std::atomic<int> starts{0};  // helper threads started
  static inline std::mutex threadsLock;
  static inline std::set<std::thread::id> threads;
  static inline std::thread::id testThread;
  static inline std::atomic<bool> helperRead{false};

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
      if (std::this_thread::get_id() != testThread) helperRead = true;
      const auto at = static_cast<std::uint64_t>(offset);
      if (at < slowBefore) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (at <= failAt && failAt < at + size) {
        errno = EIO;
        return -1;
      }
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
  HelperFirst();
  threads.clear();
  runtime::InputFile input(in.string());
  EXPECT_EQ(input.FindPair(0, kSize, 'M', 'Z'), std::nullopt);
  EXPECT_EQ(threads.size(), 2u);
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

// ---- the spool of a stream

class Spool : public SystemCallsTest {
 protected:
  // A stream of a long lead, an image and a trail, carved with /d into the folder.
  void Carve() {
    struct Source final : StreamSource {
      explicit Source(const Bytes& bytes) : bytes_(bytes) {}
      std::size_t ReadNext(std::span<std::uint8_t> out) override {
        const std::size_t count = std::min(out.size(), bytes_.size() - read_);
        std::copy_n(bytes_.begin() + static_cast<long>(read_), count, out.begin());
        read_ += count;
        return count;
      }
      const Bytes& bytes_;
      std::size_t read_ = 0;
    } source(capture);
    CarveStream(source, runtime::FileIdentity(), (dir / "s").string(), true);
  }
  const Bytes lead = Bytes(3 << 20, 'a');
  const Bytes image = BuildImage({});
  const Bytes capture = Concat({lead, image, ToBytes("trail")});
};

TEST_F(Spool, WithoutUnnamedFilesANamedOneIsRemovedAtOnce) {
  Sys().open = [](const char* name, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      ++g_script.calls["O_TMPFILE"];
      errno = EOPNOTSUPP;
      return -1;
    }
    return RealSystemCalls().open(name, flags, mode);
  };
  Carve();
  EXPECT_EQ(Calls("O_TMPFILE"), 1);
  EXPECT_EQ(ReadFileBytes(dir / "s.pre"), lead);
  EXPECT_EQ(ReadFileBytes(dir / "s.pe"), image);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"s.pe", "s.post", "s.pre"}));
}

TEST_F(Spool, FailuresAreTheOutputsFailures) {
  Fail(ENOSPC);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd <= STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
    FailNow("write");
    return -1;
  };
  // The spool's failure waits for ".pre"; ".pe", written first, fails first,
  // as it would for a file.
  const std::string pre = (dir / "s.pre").string();
  EXPECT_EQ(MessageOf([&] { Carve(); }),
            "EWriteError: Cannot write file \"" + (dir / "s.pe").string() + "\". No space left on device");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"s.pe"});
  // Only the spool fails: ".pre" gets what it holds, and the spool's error.
  Sys() = RealSystemCalls();
  g_script.calls.clear();
  Fail(ENOSPC, 2);  // two pieces reach the spool
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    struct stat info {};
    // The spool is the one file without a name.
    if (fd <= STDERR_FILENO || fstat(fd, &info) != 0 || info.st_nlink != 0 || !FailNow("write"))
      return RealSystemCalls().write(fd, bytes, size);
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { Carve(); }),
            "EWriteError: Cannot write file \"" + pre + "\". No space left on device");
  EXPECT_EQ(ReadFileBytes(dir / "s.pe"), image);
  EXPECT_EQ(ReadFileBytes(dir / "s.pre"), Bytes(2 * runtime::kReadPieceSize, 'a'));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"s.pe", "s.pre"}));

  // Reading the spool back fails: the bytes for ".pre" are lost.
  Sys() = RealSystemCalls();
  Fail(EIO);
  Sys().pread = [](int, void*, std::size_t, off_t) -> ssize_t {
    FailNow("pread");
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { Carve(); }),
            "EWriteError: Cannot write file \"" + pre + "\". Input/output error");
  EXPECT_EQ(ReadFileBytes(dir / "s.pe"), image);
  // Or finds less than was written.
  Sys().pread = [](int, void*, std::size_t, off_t) -> ssize_t { return 0; };
  EXPECT_EQ(MessageOf([&] { Carve(); }),
            "EWriteError: Cannot write file \"" + pre + "\". Input/output error");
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

// ---- the console

TEST_F(SystemCallsTest, ANonBlockingStreamIsWaitedForNotFailed) {
  for (const auto stream : {runtime::StandardStream::kOutput, runtime::StandardStream::kError}) {
    g_script = Script{};
    Fail(EAGAIN, 0, 3);
    Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
      if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
      if (FailNow("write")) return -1;
      g_script.written.append(static_cast<const char*>(bytes), size);
      return static_cast<ssize_t>(size);
    };
    Sys().poll = [](pollfd* fds, nfds_t, int timeout) {
      EXPECT_EQ(fds[0].events, POLLOUT);
      EXPECT_EQ(timeout, -1);
      if (++g_script.calls["poll"] == 1) {  // a wait that is interrupted is waited again
        errno = EINTR;
        return -1;
      }
      fds[0].revents = POLLOUT;
      return 1;
    };
    if (stream == runtime::StandardStream::kOutput) {
      runtime::Console console(stream);
      console.WriteLine("line");
      console.Flush();
      EXPECT_EQ(g_script.written, "line\r\n");
    } else {
      runtime::Console console;
      EXPECT_EQ(runtime::RunWithErrorReport(console, [] { throw runtime::EFOpenError("Cannot open"); }), 1);
      EXPECT_EQ(AsProgram(g_script.written), ExpectedReport("EFOpenError", "Cannot open."));
    }
    EXPECT_EQ(Calls("poll"), 3);
  }
}

TEST_F(SystemCallsTest, WaitingThatFailsIsAnError) {
  Fail(EAGAIN);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    FailNow("write");
    return -1;
  };
  Sys().poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  runtime::Console console;
  console.WriteLine("x");
  EXPECT_EQ(MessageOf([&] { console.Flush(); }), "EInOutError: I/O error 12");
}

TEST_F(SystemCallsTest, ATerminalGetsEachLineAsItEnds) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(slave, STDOUT_FILENO), STDOUT_FILENO);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.writeSizes.push_back(size);
    return static_cast<ssize_t>(size);
  };
  {
    runtime::Console console;
    console.WriteLine("first");
    console.WriteLine("");
    console.WriteLine("third line");
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(slave);
  close(master);
  EXPECT_EQ(g_script.writeSizes, (std::vector<std::size_t>{7, 2, 12}));
}

TEST_F(SystemCallsTest, AFileOrPipeGetsBlocks) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDOUT_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.writeSizes.push_back(size);
    return static_cast<ssize_t>(size);
  };
  TempDir io;
  const int savedStdout = dup(STDOUT_FILENO);
  const int file = open((io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  {
    runtime::Console console;
    for (int i = 0; i < 1000; ++i) console.WriteLine("0123456789");  // 12 bytes a line
    console.Flush();
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(file);
  // Written as soon as 4 KiB are pending: 342 lines, twice, then the rest.
  EXPECT_EQ(g_script.writeSizes, (std::vector<std::size_t>{4104, 4104, 3792}));
}

// ---- the top-level report

TEST_F(SystemCallsTest, TheErrorThatEndedTheRunIsReportedWhenPendingOutputFailsToo) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd == STDOUT_FILENO) {
      errno = ENOSPC;
      return -1;
    }
    if (fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.written.append(static_cast<const char*>(bytes), size);
    return static_cast<ssize_t>(size);
  };
  runtime::Console console;
  EXPECT_EQ(runtime::RunWithErrorReport(console,
                                        [&] {
                                          console.WriteLine("pending");
                                          throw runtime::EFOpenError("Cannot open file \"x\". Gone");
                                        }),
            1);
  EXPECT_EQ(AsProgram(g_script.written), ExpectedReport("EFOpenError", "Cannot open file \"x\". Gone."));
}

TEST_F(SystemCallsTest, EveryKindOfErrorGetsAReport) {
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd != STDERR_FILENO) return RealSystemCalls().write(fd, bytes, size);
    g_script.written.append(static_cast<const char*>(bytes), size);
    return static_cast<ssize_t>(size);
  };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw runtime::EWriteError("Cannot write file \"x\". Disk full"); },
       ExpectedReport("EWriteError", "Cannot write file \"x\". Disk full.")},
      {[] { throw std::bad_alloc(); }, ExpectedReport("EOutOfMemory", "Out of memory.")},
      {[] { throw std::length_error("vector::_M_default_append"); },
       ExpectedReport("std::length_error", "vector::_M_default_append.")},
      {[] { throw 42; }, ExpectedReport("Exception", "")},
  };
  for (const auto& [body, expected] : cases) {
    g_script.written.clear();
    runtime::Console console;
    EXPECT_EQ(runtime::RunWithErrorReport(console, body), 1);
    EXPECT_EQ(AsProgram(g_script.written), expected);
  }
}

}  // namespace
}  // namespace borvane::test
#else
#include <gtest/gtest.h>
TEST(PosixFaults, All) {
  GTEST_SKIP() << "the table of system calls is the POSIX side's seam";
}
#endif
