// Every refusal and error path of the POSIX side's copies and outputs,
// reached on demand by replacing the system calls they make.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "CarveFile.h"
#include "MemoryStream.h"
#include "Parsing.h"
#include "StreamCarver.h"
#include "posix/SystemCallsTest.h"
#include "runtime/AlignedBuffer.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {

// ---- copies

TEST_F(SystemCallsTest, KernelAndBufferCopiesAgreeAtEveryKindOfOffset) {
  const Bytes data = MakeInput(300000);
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, 300000}, {4096, 150000}, {4097, 150000}, {1, 299999}, {299990, 100}, {300000, 5}, {0, 0}};
  for (const bool refused : {false, true}) {
    Sys() = RealSystemCalls();
    if (refused) RefuseKernelCopies(EXDEV);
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
  g_script.copyChunk = 100000;
  ScriptKernelCopies();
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
  g_script.copiesMoveNothing = true;
  ScriptKernelCopies();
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
  g_script.failCall = "kernel copies";
  ScriptKernelCopies();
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
  RefuseKernelCopies(EIO);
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

TEST_F(SystemCallsTest, AReadThatFailsPartWayGivesItsBytesAndThenTheFailure) {
  const Bytes data = MakeInput(100000);
  // The bytes before a bad page come back; the next read meets it.
  Sys().pread = [](int fd, void* bytes, std::size_t size, off_t offset) -> ssize_t {
    if (offset >= 4096) {
      errno = EIO;
      return -1;
    }
    return RealSystemCalls().pread(
        fd, bytes, std::min<std::size_t>(size, 4096 - static_cast<std::size_t>(offset)), offset);
  };
  const std::string expected = "EReadError: Cannot read file \"" + in.string() + "\". Input/output error";
  {
    runtime::InputFile input(in.string());
    Bytes got(10000);
    EXPECT_EQ(input.ReadAt(0, got), 4096u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4096), Slice(data, 0, 4096));
    EXPECT_EQ(MessageOf([&] { input.ReadAt(0, got); }), expected);
  }
  // A small capture, read at once, fails the run before anything is written.
  EXPECT_EQ(MessageOf([&] { CarveImage(in.string(), (dir / "x").string(), true); }), expected);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in"});
}

TEST_F(SystemCallsTest, AFailingWriteIsAWriteErrorAfterTheKernelCopy) {
  const Bytes data = MakeInput(300000);
  Fail(ENOSPC);
  Sys().write = [](int, const void*, std::size_t) -> ssize_t {
    FailNow("write");
    return -1;
  };
  RefuseKernelCopies(ENOSPC);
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
  // As on a file system with one-second times: the truncation and the
  // rewrite leave the change time as it was.
  Sys().fstat = [](int fd, struct stat* info) {
    const int result = RealSystemCalls().fstat(fd, info);
    info->st_ctim = {1, 0};
    return result;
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
  // Where the input's size cannot be told after a piece, the piece is not
  // trusted either.
  Fail(EIO, 1);  // the input's own look at open succeeds
  Sys().fstat = [](int fd, struct stat* info) {
    return FailNow("fstat") ? -1 : RealSystemCalls().fstat(fd, info);
  };
  g_script.calls.clear();
  fs::remove(out);
  EXPECT_EQ(Copy(3, 250000), Slice(data, 3, 250000));
  EXPECT_EQ(Calls("ftruncate"), 1);
}

// Where no change to the input could be heard during a kernel copy, the
// whole copy goes through the buffer.
TEST_F(SystemCallsTest, WithoutAWatchEveryCopyGoesThroughTheBuffer) {
  const Bytes data = MakeInput(300000);
  struct Case {
    const char* name;
    void (*arrange)();
  };
  const Case cases[] = {
      {"no inotify", [] { Sys().inotify_init1 = [](int) { return errno = EMFILE, -1; }; }},
      {"no watch (no /proc, or its limit)",
       [] { Sys().inotify_add_watch = [](int, const char*, std::uint32_t) { return errno = ENOSPC, -1; }; }},
      {"NFS",
       [] {
         Sys().fstatfs = [](int, struct statfs* info) {
           info->f_type = 0x6969;
           return 0;
         };
       }},
      {"FUSE",
       [] {
         Sys().fstatfs = [](int, struct statfs* info) {
           info->f_type = 0x65735546;
           return 0;
         };
       }},
      {"file system unknown", [] { Sys().fstatfs = [](int, struct statfs*) { return errno = ENOSYS, -1; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sys() = RealSystemCalls();
    c.arrange();
    ScriptKernelCopies();
    for (const std::uint64_t start : {0, 3}) {
      g_script.calls.clear();
      EXPECT_EQ(Copy(start, 250000), Slice(data, start, 250000));
      EXPECT_EQ(Calls("copy_file_range") + Calls("splice in") + Calls("splice out"), 0);
    }
  }
}

// What the watch hears after a piece takes the piece back: an event, a
// watch that cannot be read, or an input that no longer reaches the piece's
// end. Interrupted reads of the watch are retried.
TEST_F(SystemCallsTest, WhatTheWatchHearsTakesThePieceBack) {
  const Bytes data = MakeInput(300000);
  static int watch;
  static std::uint64_t inode;
  static int scenario;
  struct stat info {};
  ASSERT_EQ(stat(in.c_str(), &info), 0);
  inode = info.st_ino;
  Sys().inotify_init1 = [](int flags) { return watch = RealSystemCalls().inotify_init1(flags); };
  Sys().read = [](int fd, void* bytes, std::size_t size) -> ssize_t {
    if (fd != watch) return RealSystemCalls().read(fd, bytes, size);
    const int n = g_script.calls["watch read"]++;
    // The first read drains the watch before the first piece; the second
    // is the look after it.
    if (scenario == 0 && n == 1) {
      inotify_event event{};
      event.mask = IN_MODIFY;
      std::memcpy(bytes, &event, sizeof event);
      return sizeof event;
    }
    if (scenario == 1 && n == 1) return errno = EIO, -1;
    if (scenario == 2 && n < 3) return errno = EINTR, -1;
    return RealSystemCalls().read(fd, bytes, size);
  };
  Sys().fstat = [](int fd, struct stat* info) {
    const int result = RealSystemCalls().fstat(fd, info);
    if (scenario == 3 && info->st_ino == inode && g_script.calls["ftruncate"] == 0 &&
        (g_script.calls["copy_file_range"] > 0 || g_script.calls["splice in"] > 0))
      info->st_size = 10;
    return result;
  };
  Sys().ftruncate = [](int fd, off_t length) {
    ++g_script.calls["ftruncate"];
    return RealSystemCalls().ftruncate(fd, length);
  };
  ScriptKernelCopies();
  for (scenario = 0; scenario < 4; ++scenario) {
    for (const std::uint64_t start : {0, 3}) {
      SCOPED_TRACE(std::to_string(scenario) + " from " + std::to_string(start));
      fs::remove(out);
      g_script.calls.clear();
      EXPECT_EQ(Copy(start, 250000), Slice(data, start, 250000));
      EXPECT_EQ(Calls("ftruncate"), scenario == 2 ? 0 : 1);
    }
  }
}

// Every read from the system lands at the start of a page-aligned buffer:
// the small capture's one read, the searches, the copy loop, a stream's
// pieces and the spool's reads. (The kernel's copy into a buffer that is not
// aligned to a cache line is several times slower on some CPUs.)
TEST_F(SystemCallsTest, EveryReadLandsOnAPageBoundary) {
  static std::vector<std::uintptr_t> misaligned;
  misaligned.clear();
  auto check = [](const void* data) {
    if (reinterpret_cast<std::uintptr_t>(data) % runtime::AlignedBuffer::kAlignment != 0)
      misaligned.push_back(reinterpret_cast<std::uintptr_t>(data));
  };
  static decltype(check) checker = check;
  Sys().pread = [](int fd, void* data, std::size_t size, off_t offset) -> ssize_t {
    checker(data);
    ++g_script.calls["pread"];
    return RealSystemCalls().pread(fd, data, size, offset);
  };
  Sys().read = [](int fd, void* data, std::size_t size) -> ssize_t {
    if (fd > STDERR_FILENO) checker(data);
    return RealSystemCalls().read(fd, data, size);
  };
  // No kernel copies and no mappings: every byte is read.
  RefuseKernelCopies(EXDEV);
  Sys().mmap = [](void*, std::size_t, int, int, int, off_t) -> void* { return errno = ENOMEM, MAP_FAILED; };
  const Bytes small = Concat({ToBytes("lead"), BuildImage({}), ToBytes("trail")});
  const Bytes large = Concat({Bytes(40 << 20, 'a'), BuildImage({}), Bytes(100000, 'b')});
  for (const Bytes* capture : {&small, &large}) {
    WriteFileBytes(in, *capture);
    CarveImage(in.string(), (dir / "file").string(), true);
    EXPECT_EQ(ReadFileBytes(dir / "file.post"),
              Slice(*capture, capture->size() - (capture == &small ? 5 : 100000), 100000));
  }
  // The long search on two threads reads as well.
  Sys().mmap = RealSystemCalls().mmap;
  CarveImage(in.string(), (dir / "threads").string(), false);
  // A stream, with a lead long enough to be spooled and read back.
  MemoryStream source(large, runtime::kReadPieceSize,
                      [](std::span<std::uint8_t> out) { checker(out.data()); });
  CarveStream(source, runtime::FileIdentity(), (dir / "stream").string(), true);
  EXPECT_EQ(fs::file_size(dir / "stream.pre"), 40u << 20);
  EXPECT_GT(Calls("pread"), 600);
  EXPECT_EQ(misaligned, std::vector<std::uintptr_t>{});
}

// Under a budget, writes are gathered: a failure when they go out is the
// write error of the file, at its close or when it was closed for now.
TEST_F(SystemCallsTest, GatheredWritesThatFailAreWriteErrors) {
  Fail(ENOSPC);
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (fd <= STDERR_FILENO || g_script.failCall != "write") return RealSystemCalls().write(fd, bytes, size);
    FailNow("write");
    return -1;
  };
  const std::string full = "EWriteError: Cannot write file \"" + out.string() + "\". No space left on device";
  runtime::DescriptorBudget budget(1);
  {
    runtime::OutputFile output(out.string(), std::span<const runtime::FileIdentity>(), &budget);
    output.Write(ToBytes("gathered"));
    g_script.failCall = "write";
    EXPECT_EQ(MessageOf([&] { output.Close(); }), full);
  }
  g_script.failCall.clear();
  runtime::OutputFile first(out.string(), std::span<const runtime::FileIdentity>(), &budget);
  first.Write(ToBytes("gathered"));
  g_script.failCall = "write";
  runtime::OutputFile second((dir / "other").string(), std::span<const runtime::FileIdentity>(),
                             &budget);  // closes the first for now
  g_script.failCall.clear();
  EXPECT_EQ(MessageOf([&] { first.Write(ToBytes("more")); }), full);
}

// ---- opening outputs

// Only a lock held elsewhere refuses an output; a file system that cannot
// lock gets its output unlocked. A file made and then refused is removed.
TEST_F(SystemCallsTest, OnlyALockHeldElsewhereRefusesTheOutput) {
  const Bytes data = MakeInput(1000);
  for (const int error : {EWOULDBLOCK, ENOLCK, EOPNOTSUPP, ENOSYS, EINTR}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(strerrorname_np(error)) + (existing ? ", existing" : ", new"));
      fs::remove(out);
      if (existing) WriteFileBytes(out, ToBytes("kept"));
      Sys() = RealSystemCalls();
      g_script.calls.clear();
      Fail(error, 0, 1);
      Sys().flock = [](int fd, int operation) {
        return FailNow("flock") ? -1 : RealSystemCalls().flock(fd, operation);
      };
      if (error == EWOULDBLOCK) {
        EXPECT_EQ(MessageOf([&] { Copy(0, 1000); }), "EFCreateError: Cannot create file \"" + out.string() +
                                                         "\". It is locked by another process");
        EXPECT_EQ(fs::exists(out), existing);
        if (existing) EXPECT_EQ(ReadFileBytes(out), ToBytes("kept"));
      } else {
        EXPECT_EQ(Copy(0, 1000), data);
        EXPECT_EQ(Calls("flock"), error == EINTR ? 2 : 1);
      }
    }
  }
}

// The input is never opened for writing on any path: without /proc an
// existing output is refused, since its name might meanwhile lead to the
// input; a symbolic link to a missing file has its target created new.
TEST_F(SystemCallsTest, OutputsAreNeverOpenedByNameForWriting) {
  const Bytes data = MakeInput(1000);
  static std::vector<std::string> writeOpens;  // opens for writing of a file that may exist
  writeOpens.clear();
  Sys().open = [](const char* name, int flags, mode_t mode) {
    if (std::string_view(name).starts_with("/proc/")) return errno = ENOENT, -1;
    if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_EXCL) == 0) writeOpens.push_back(name);
    return RealSystemCalls().open(name, flags, mode);
  };
  WriteFileBytes(out, ToBytes("kept"));
  EXPECT_EQ(MessageOf([&] { Copy(0, 1000); }),
            "EFCreateError: Cannot create file \"" + out.string() +
                "\". It exists, and without /proc it cannot be reopened safely");
  EXPECT_EQ(ReadFileBytes(out), ToBytes("kept"));
  fs::remove(out);
  EXPECT_EQ(Copy(0, 1000), data);  // a new file needs no /proc

  // Links to missing files, relative, absolute and in a chain.
  fs::create_directory(dir / "sub");
  fs::create_symlink("target", dir / "sub" / "relative");
  fs::create_symlink(dir / "absolute-target", dir / "absolute");
  fs::create_symlink("chained", dir / "first");
  fs::create_symlink("chain-target", dir / "chained");
  for (const char* link : {"sub/relative", "absolute", "first"}) {
    SCOPED_TRACE(link);
    runtime::InputFile input(in.string());
    runtime::OutputFile output((dir / link).string(), input.Identity());
    output.CopyFrom(input, 0, 1000);
    output.Close();
    EXPECT_EQ(ReadFileBytes(dir / link), data);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "sub" / "target"));
  EXPECT_TRUE(fs::is_regular_file(dir / "absolute-target"));
  EXPECT_TRUE(fs::is_regular_file(dir / "chain-target"));
  EXPECT_EQ(writeOpens, std::vector<std::string>{});

  // A name that is missing whenever it is looked at, and there whenever it
  // is created, is given up on.
  Sys().open = [](const char* name, int flags, mode_t mode) {
    if ((flags & O_PATH) != 0) return errno = ENOENT, -1;
    if ((flags & O_EXCL) != 0) return errno = EEXIST, -1;
    return RealSystemCalls().open(name, flags, mode);
  };
  EXPECT_EQ(
      MessageOf([&] { runtime::OutputFile output((dir / "flicker").string(), runtime::FileIdentity()); }),
      "EFCreateError: Cannot create file \"" + (dir / "flicker").string() +
          "\". It kept changing while it was opened");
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
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), runtime::FileIdentity()); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Input/output error");
  // Once the output is open for writing, too.
  Sys().fstat = [](int fd, struct stat* info) {
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return RealSystemCalls().fstat(fd, info);
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), runtime::FileIdentity()); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Input/output error");
  Sys() = RealSystemCalls();
  Sys().ftruncate = [](int, off_t) {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(MessageOf([&] { runtime::OutputFile output(out.string(), runtime::FileIdentity()); }),
            "EFCreateError: Cannot create file \"" + out.string() + "\". Operation not permitted");
  EXPECT_EQ(ReadFileBytes(out), ToBytes("old bytes"));
}

}  // namespace
}  // namespace borvane::test
