// Carving with the built program where POSIX decides what happens: every
// way a file or the console can fail, other processes at work on the
// capture, other users, watchers and terminals.
#include "runtime/Files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "CarveFiles.h"
#include "Parsing.h"
#include "runtime/Exceptions.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

TEST_F(CarveFiles, ReadsAFifoToItsEnd) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY);
    for (std::size_t done = 0; fd >= 0 && done < kCapture.size();) {
      const ssize_t n =
          write(fd, kCapture.data() + done, std::min<std::size_t>(1000, kCapture.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const RunResult run = Run({"/r", "fifo", "/d"});
  writer.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "fifo.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "fifo.pre"), kLead);
  EXPECT_EQ(ReadFileBytes(dir / "fifo.post"), kTrail);
}

TEST_F(CarveFiles, AStreamIsCarvedInConstantMemory) {
  if (UnderWrapper()) GTEST_SKIP() << "512 MiB through a FIFO take minutes under a wrapper";
  // 256 MiB before the image and after it, through a FIFO: far more than the
  // program may hold. (The peak counts the test program's own pages, which
  // the child shares until it starts the program, hence the generous bound.)
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Bytes filler(1 << 20, 'x');
  std::thread writer([&] {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY);
    auto put = [&](const Bytes& bytes) {
      return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    bool ok = true;
    for (int i = 0; i < 256 && ok; ++i) ok = put(filler);
    ok = ok && put(kImage);
    for (int i = 0; i < 256 && ok; ++i) ok = put(filler);
    close(fd);
  });
  const RunResult run = Run({"/r", "fifo", "/d"});
  writer.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "fifo.pe"), kImage);
  EXPECT_EQ(fs::file_size(dir / "fifo.pre"), 256u << 20);
  EXPECT_EQ(fs::file_size(dir / "fifo.post"), 256u << 20);
  EXPECT_LT(run.peakKiB, 128 * 1024);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cap.raw", "fifo", "fifo.pe", "fifo.post", "fifo.pre"}));
}

TEST_F(CarveFiles, ClosedStandardStreamsNeverReceiveTheOutputs) {
  if (UnderWrapper()) GTEST_SKIP() << "a wrapper such as valgrind holds descriptors of its own";
  for (const RunOptions& options :
       {RunOptions{.closeStdout = true}, RunOptions{.closeStderr = true},
        RunOptions{.closeStdin = true, .closeStdout = true, .closeStderr = true}}) {
    const RunResult run = Run({"/r", "cap.raw", "/d"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
    EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), kLead);
    EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
  }
  // A message for a closed stdout fails, and is reported, after the files are written.
  RunOptions options;
  options.closeStdin = options.closeStdout = true;
  const RunResult run = Run({"/r", "cap.raw", "/w", "/x"}, options);
  EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EInOutError", "I/O error 9."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
}

struct CreateFailure {
  const char* name;
  std::function<void(const TempDir&)> arrange;
  std::vector<std::string> args;
  std::string file;                  // the output that cannot be created
  std::string reason;                // the system's text
  std::vector<std::string> written;  // outputs that were written before it
};

void PrintTo(const CreateFailure& c, std::ostream* os) {
  *os << c.name;
}

class CreateFailures : public CarveFiles, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFailures, AreReportedAndLeaveTheInputAlone) {
  const CreateFailure& c = GetParam();
  c.arrange(dir);
  const auto before = fs::last_write_time(dir / "cap.raw");
  const RunResult run = Run(c.args);
  EXPECT_EQ(MaskAddress(run.err),
            ExpectedReport("EFCreateError", "Cannot create file \"" + Abs(c.file) + "\". " + c.reason + "."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ExpectInputUnchanged();
  EXPECT_EQ(fs::last_write_time(dir / "cap.raw"), before);
  for (const std::string& name : c.written) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

void Nothing(const TempDir&) {}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CreateFailures,
    ::testing::Values(CreateFailure{"MissingFolder",
                                    Nothing,
                                    {"/r", "cap.raw", "/w", "nodir/out"},
                                    "nodir/out.pe",
                                    "No such file or directory",
                                    {}},
                      CreateFailure{"NameIsADirectory",
                                    [](const TempDir& d) { fs::create_directory(d / "cap.raw.pre"); },
                                    {"/r", "cap.raw", "/d"},
                                    "cap.raw.pre",
                                    "Is a directory",
                                    {"cap.raw.pe"}},
                      CreateFailure{"OutputIsInputByName",
                                    [](const TempDir& d) {
                                      fs::rename(d / "cap.raw", d / "x.pre");
                                      fs::create_symlink("x.pre", d / "cap.raw");
                                    },
                                    {"/r", "x.pre", "/w", "x", "/d"},
                                    "x.pre",
                                    "It is the input file",
                                    {"x.pe"}},
                      CreateFailure{
                          "OutputIsInputByHardLink",
                          [](const TempDir& d) { fs::create_hard_link(d / "cap.raw", d / "o.post"); },
                          {"/r", "cap.raw", "/w", "o", "/d"},
                          "o.post",
                          "It is the input file",
                          {"o.pe", "o.pre"}},
                      CreateFailure{"OutputIsInputBySymlink",
                                    [](const TempDir& d) { fs::create_symlink("cap.raw", d / "o.pe"); },
                                    {"/r", "cap.raw", "/w", "o"},
                                    "o.pe",
                                    "It is the input file",
                                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CarveFiles, LockedOutputIsNotCreated) {
  WriteFileBytes(dir / "cap.raw.pe", ToBytes("kept"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open((dir / "cap.raw.pe").c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const RunResult run = Run({"/r", "cap.raw"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(MaskAddress(run.err),
            ExpectedReport("EFCreateError", "Cannot create file \"" + Abs("cap.raw.pe") +
                                                "\". It is locked by another process."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), ToBytes("kept"));
}

TEST_F(CarveFiles, FileSizeLimitInEachOutput) {
  // Each output in turn is the first to pass the limit; those before it stay whole.
  struct Limit {
    std::string file;
    std::uint64_t bytes;
    std::vector<std::string> whole;
  };
  const Bytes lead(20000, 'a'), trail(30000, 'b');
  WriteFileBytes(dir / "cap.raw", Concat({lead, kImage, trail}));
  for (const Limit& limit : {Limit{"cap.raw.pe", 4096, {}}, Limit{"cap.raw.pre", 8192, {"cap.raw.pe"}},
                             Limit{"cap.raw.post", 24576, {"cap.raw.pe", "cap.raw.pre"}}}) {
    SCOPED_TRACE(limit.file);
    for (const char* name : {"cap.raw.pe", "cap.raw.pre", "cap.raw.post"}) fs::remove(dir / name);
    const RunResult run = Run({"/r", "cap.raw", "/d"}, {.fileSizeLimit = limit.bytes});
    EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EWriteError", "Cannot write file \"" + Abs(limit.file) +
                                                                      "\". File too large."));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.signal, 0);
    if (!limit.whole.empty()) EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
    if (limit.whole.size() > 1) EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), lead);
    EXPECT_EQ(fs::file_size(dir / limit.file), limit.bytes);
  }
}

TEST(Console, DiskFullIsReportedForLongAndShortOutput) {
  TempDir dir;
  // Many screens fail while the run goes on; one message fails only when it is written out at the end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>(200, "/h"), std::vector<std::string>{}}) {
    const RunResult run = RunBorvane(args, {.cwd = dir.Path(), .stdoutPath = "/dev/full"});
    EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EInOutError", "Disk full."));
    EXPECT_EQ(run.status, 1);
  }
}

TEST(Console, ClosedPipeIsAnErrorNotASignal) {
  TempDir dir;
  const RunResult run = RunBorvane({"/h"}, {.cwd = dir.Path(), .inChild = [] {
                                              int fds[2];
                                              if (pipe(fds) != 0) _exit(127);
                                              close(fds[0]);
                                              dup2(fds[1], STDOUT_FILENO);
                                              close(fds[1]);
                                            }});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EInOutError", "I/O error 32."));
  EXPECT_EQ(run.status, 1);
}

TEST(Console, AbortedWriteStopsTheRunBeforeCarving) {
  TempDir dir;
  WriteFileBytes(dir / "cap.raw", kCapture);
  std::vector<std::string> args(200, "/v");
  args.insert(args.end(), {"/r", "cap.raw"});
  const RunResult run = RunBorvane(args, {.cwd = dir.Path(), .stdoutPath = "/dev/full"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"cap.raw"});
}
}  // namespace
}  // namespace borvane::test

namespace borvane::test {
namespace {

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Like IsPrefix, but a byte may also be 0: a read that races a truncation
// may be shown the zeros the kernel writes over the cut page, read(2) as much
// as a kernel copy. (A kernel copy that a truncation overlaps is tested on its
// own, through the system-call table.)
bool IsPrefixOrZeroed(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.begin(),
                    [](std::uint8_t got, std::uint8_t held) { return got == held || got == 0; });
}

// Another process changes the capture while borvane reads it: the run must
// end normally, and every output holds bytes the capture really had (or, cut
// short, the zeros the kernel showed for a moment).
class ChangingCapture : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(dir / "cap.raw", Concat({lead, kImage, trail})); }
  std::optional<Bytes> Output(const char* name) {
    if (!fs::exists(dir / name)) return std::nullopt;
    return ReadFileBytes(dir / name);
  }
  TempDir dir;
  const Bytes lead = Bytes(3 << 20, 'a');
  const Bytes trail = Bytes(8 << 20, 'b');
};

TEST_F(ChangingCapture, TruncatedWhileRead) {
  const Bytes whole = Concat({lead, kImage, trail});
  const std::jthread other([&](std::stop_token stop) {
    const int fd = open((dir / "cap.raw").c_str(), O_WRONLY);
    for (std::uint64_t round = 0; !stop.stop_requested(); ++round) {
      (void)!ftruncate(fd, static_cast<off_t>((round * 7919) % whole.size()));
      (void)!pwrite(fd, whole.data(), whole.size(), 0);
    }
    close(fd);
  });
  for (int run = 0; run < 20; ++run) {
    const RunResult result = RunBorvane({"/r", "cap.raw", "/d"}, {.cwd = dir.Path()});
    ASSERT_EQ(result.signal, 0);
    ASSERT_EQ(result.status, 0) << result.err;
    if (const auto pe = Output("cap.raw.pe")) {
      EXPECT_TRUE(IsPrefixOrZeroed(*pe, kImage));
      EXPECT_TRUE(IsPrefixOrZeroed(Output("cap.raw.pre").value(), lead));
      EXPECT_TRUE(IsPrefixOrZeroed(Output("cap.raw.post").value(), trail));
    }
    for (const char* name : {"cap.raw.pe", "cap.raw.pre", "cap.raw.post"}) fs::remove(dir / name);
  }
}

TEST_F(ChangingCapture, AppendedToWhileRead) {
  const Bytes more(64 << 10, 'c');
  for (int run = 0; run < 10; ++run) {
    fs::resize_file(dir / "cap.raw", lead.size() + kImage.size() + trail.size());
    RunResult result;
    {
      // At most 8 MiB more per run, so the file stays small however slow the run is.
      const std::jthread other([&](std::stop_token stop) {
        const int fd = open((dir / "cap.raw").c_str(), O_WRONLY | O_APPEND);
        for (int i = 0; i < 128 && !stop.stop_requested(); ++i) (void)!write(fd, more.data(), more.size());
        close(fd);
      });
      result = RunBorvane({"/r", "cap.raw", "/d"}, {.cwd = dir.Path()});
    }
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Output("cap.raw.pe"), kImage);
    EXPECT_EQ(Output("cap.raw.pre"), lead);
    const Bytes post = Output("cap.raw.post").value();
    ASSERT_GE(post.size(), trail.size());
    EXPECT_TRUE(IsPrefix(trail, post));
    EXPECT_TRUE(std::all_of(post.begin() + static_cast<long>(trail.size()), post.end(),
                            [](auto b) { return b == 'c'; }));
  }
}

// Carving from evidence changes neither its bytes nor its timestamps.
TEST(Evidence, InputBytesAndTimesAreUntouched) {
  TempDir dir;
  const fs::path input = dir / "cap.raw";
  WriteFileBytes(input, kCapture);
  WriteFileBytes(dir / "noimage.raw", ToBytes("no image here"));
  fs::create_hard_link(input, dir / "link.pe");
  const std::vector<std::vector<std::string>> runs = {{"/r", "cap.raw"},
                                                      {"/r", "cap.raw", "/d"},
                                                      {"/r", "cap.raw", "/w", "nodir/x"},
                                                      {"/r", "cap.raw", "/w", "link"},
                                                      {"/r", "noimage.raw"},
                                                      {"/h", "/r", "cap.raw", "/v"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[args.size() - 1]);
    // An access time older than the modification time is one a plain read would update.
    const timespec times[2] = {{1000000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    RunBorvane(args, {.cwd = dir.Path()});
    struct stat after {};
    ASSERT_EQ(stat(input.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(ReadFileBytes(input), kCapture);
  }
}

}  // namespace
}  // namespace borvane::test

namespace borvane::test {
namespace {

// Promises that hold where tests rarely look: another user, a watcher of the
// evidence, a parent that left a stream non-blocking, console text sent to a
// file the run is about to write, a terminal.
class Promises : public CarveFiles {
 protected:
  std::string ReportFor(const std::string& file, const std::string& reason) {
    return ExpectedReport("EFCreateError", "Cannot create file \"" + Abs(file) + "\". " + reason + ".");
  }
};

constexpr uid_t kNobody = 65534;

void BecomeNobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    _exit(126);
}

TEST_F(Promises, AReadOnlyInputOfAnotherUserIsRefusedAsTheInput) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  fs::permissions(dir.Path(), fs::perms::all);
  fs::permissions(dir / "cap.raw", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_hard_link(dir / "cap.raw", dir / "o.pe");
  // The built program may sit where the other user cannot reach it (a
  // checkout in a private folder): that user runs a copy from a folder open
  // to all.
  TempDir bin;
  fs::permissions(bin.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(BORVANE_EXE, bin / "borvane");
  RunResult run = Run({"/r", "cap.raw", "/w", "o"}, {.inChild = BecomeNobody, .program = bin / "borvane"});
  EXPECT_EQ(MaskAddress(run.err), ReportFor("o.pe", "It is the input file"));
  EXPECT_EQ(run.status, 1);
  ExpectInputUnchanged();

  // The same user carves it as anybody would.
  run = Run({"/r", "cap.raw", "/d"}, {.inChild = BecomeNobody, .program = bin / "borvane"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
  EXPECT_EQ(fs::status(dir / "cap.raw.pe").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(Promises, TheInputIsNeverOpenedForWriting) {
  // A watcher of the evidence sees it opened, but never written nor closed after writing.
  fs::create_hard_link(dir / "cap.raw", dir / "link.pe");
  fs::create_symlink("cap.raw", dir / "sym.pe");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (dir / "cap.raw").c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB), 0);
  for (const char* base : {"link", "sym"}) {
    const RunResult run = Run({"/r", "cap.raw", "/w", base});
    EXPECT_EQ(MaskAddress(run.err), ReportFor(std::string(base) + ".pe", "It is the input file"));
  }
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the input was opened for writing";
  close(watch);
  ExpectInputUnchanged();
}

TEST_F(Promises, ANonBlockingStandardOutputWithALateReaderGetsEverything) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[65536];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  std::vector<std::string> args(200, "/h");
  args.insert(args.end(), {"/r", "cap.raw", "/d"});
  const int writeEnd = ends[1];
  const RunResult run =
      Run(args, {.stdoutPath = "/dev/null", .inChild = [writeEnd] {
                   dup2(writeEnd, STDOUT_FILENO);
                   fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
                 }});
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string help = Run({"/h"}).out;
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += help;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
}

TEST_F(Promises, AnOutputThatIsAStandardStreamIsRefused) {
  // "borvane /h /r cap.raw > cap.raw.pe": the help text would land over the image.
  RunResult run = Run({"/h", "/r", "cap.raw"}, {.stdoutPath = dir / "cap.raw.pe"});
  EXPECT_EQ(MaskAddress(run.err), ReportFor("cap.raw.pe", "It is the standard output"));
  EXPECT_EQ(run.status, 1);
  const std::string help = Run({"/h"}).out;
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), ToBytes(help));

  // "2> o.post": the report would land over the bytes after the image.
  run = Run({"/r", "cap.raw", "/w", "o", "/d"}, {.stderrPath = dir / "o.post"});
  EXPECT_EQ(run.status, 1);
  const Bytes report = ReadFileBytes(dir / "o.post");
  EXPECT_EQ(MaskAddress(std::string(report.begin(), report.end())),
            ReportFor("o.post", "It is the standard error"));
  EXPECT_EQ(ReadFileBytes(dir / "o.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "o.pre"), kLead);
  ExpectInputUnchanged();

  // Streams sent to other files, or to devices, are no reason to refuse.
  fs::remove(dir / "cap.raw.pe");
  run = Run({"/r", "cap.raw"}, {.stdoutPath = "/dev/null"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
}

TEST_F(Promises, AProgramFileReplacedWhileItRunsKeepsItsName) {
  // As in a package upgrade: the program's file is removed while it runs
  // (here, while it waits for a FIFO's writer), then it reports an error.
  fs::copy_file(BORVANE_EXE, dir / "carver");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY);  // waits for the program to open it
    fs::remove(dir / "carver");
    (void)!write(fd, kCapture.data(), kCapture.size());
    close(fd);
  });
  const RunResult run = Run({"/r", "fifo", "/w", "nodir/x"}, {.program = dir / "carver"});
  writer.join();
  EXPECT_EQ(MaskAddress(run.err),
            "Exception EFCreateError in module carver at XXXXXXXX.\r\nCannot create file \"" +
                Abs("nodir/x.pe") + "\". No such file or directory.\r\n\r\n");
}

TEST_F(Promises, ATerminalReceivesTheBytesUnchanged) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // no CR added before LF: what arrives is what was written
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  const RunResult run =
      Run({"/v", "/h"}, {.stdoutPath = "/dev/null", .inChild = [slave] { dup2(slave, STDOUT_FILENO); }});
  EXPECT_EQ(run.status, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  close(slave);
  close(master);
  EXPECT_EQ(received, Run({"/v", "/h"}).out);
}

// A stream gives the same errors and status as a file of the same bytes,
// whatever becomes of the spool that holds what it cannot give twice.
struct StreamAndFileCase {
  const char* name;
  Bytes (*capture)();             // made when the case runs: the cases are copied often
  std::vector<std::string> args;  // after "/r c.raw"
  std::optional<std::uint64_t> fileSizeLimit;
  bool asNobody = false;
  std::function<void(const fs::path&)> arrange = [](const fs::path&) {};
};

void PrintTo(const StreamAndFileCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamAndFile : public ::testing::TestWithParam<StreamAndFileCase> {
 protected:
  // Runs the program on the capture as a file or through a FIFO, in a
  // folder of its own; the folder's name is masked in the report.
  RunResult Carve(const TempDir& dir, bool fifo) {
    const StreamAndFileCase& c = GetParam();
    const Bytes capture = c.capture();
    fs::permissions(dir.Path(), fs::perms::all);
    c.arrange(dir.Path());
    const fs::path input = dir / "c.raw";
    std::thread writer;
    if (fifo) {
      EXPECT_EQ(mkfifo(input.c_str(), 0666), 0);
      writer = std::thread([&] {
        // A reader that ends early makes the write fail, not the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int fd = open(input.c_str(), O_WRONLY);
        for (std::size_t done = 0; fd >= 0 && done < capture.size();) {
          const ssize_t n = write(fd, capture.data() + done, capture.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        close(fd);
      });
    } else {
      WriteFileBytes(input, capture);
      fs::permissions(input, fs::perms::all);
    }
    TempDir bin;
    fs::permissions(bin.Path(), fs::perms::all);
    fs::copy_file(BORVANE_EXE, bin / "borvane");
    std::vector<std::string> args = {"/r", "c.raw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options{.cwd = dir.Path(), .fileSizeLimit = c.fileSizeLimit, .program = bin / "borvane"};
    if (c.asNobody) options.inChild = BecomeNobody;
    RunResult run = RunBorvane(args, options);
    if (writer.joinable()) writer.join();
    for (std::size_t at; (at = run.err.find(dir.Path().string())) != std::string::npos;)
      run.err.replace(at, dir.Path().string().size(), "DIR");
    return run;
  }
  // Every file under the folder but the input, with its size.
  static std::map<std::string, std::uintmax_t> Outputs(const TempDir& dir) {
    std::map<std::string, std::uintmax_t> outputs;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
      if (entry.is_regular_file() && entry.path().filename() != "c.raw")
        outputs[fs::relative(entry.path(), dir.Path()).string()] = entry.file_size();
    return outputs;
  }
};

TEST_P(StreamAndFile, GiveTheSameErrorsAndStatus) {
  if (GetParam().asNobody && geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir asFile, asStream;
  const RunResult file = Carve(asFile, false);
  const RunResult stream = Carve(asStream, true);
  EXPECT_EQ(MaskAddress(stream.err), MaskAddress(file.err));
  EXPECT_EQ(stream.status, file.status);
  EXPECT_EQ(stream.out, file.out);
  // The same files; where a write failed, its output may hold less.
  std::map<std::string, std::uintmax_t> fileOutputs = Outputs(asFile), streamOutputs = Outputs(asStream);
  if (file.status != 0)
    for (auto* outputs : {&fileOutputs, &streamOutputs})
      for (auto& [name, size] : *outputs) size = 0;
  EXPECT_EQ(streamOutputs, fileOutputs);
}

Bytes FarSignatureWithoutOne() {
  Bytes bytes = ToBytes("MZ");
  PutU32(bytes, 60, 0x180000);
  return Concat({bytes, Bytes(2 << 20, 'a')});
}

Bytes LongLead() {
  return Bytes(3 << 20, 'a');
}
Bytes LongLeadAndImage() {
  return Concat({LongLead(), kImage});
}
Bytes LongLeadImageAndTrail() {
  return Concat({LongLead(), kImage, kTrail});
}
Bytes FarSignature() {
  return Concat({ToBytes("x"), BuildImage({.e_lfanew = 3 << 20, .Sections = {0x200}})});
}

void ReadOnlyFolder(const fs::path& dir) {
  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
}

INSTANTIATE_TEST_SUITE_P(
    Spool, StreamAndFile,
    ::testing::Values(
        StreamAndFileCase{"FarSignatureMissingFolder", FarSignatureWithoutOne, {"/w", "nodir/x"}},
        StreamAndFileCase{"LongLeadWithoutImageOverTheSizeLimit", LongLead, {"/d"}, 1 << 20},
        StreamAndFileCase{"LongLeadMissingFolder", LongLeadAndImage, {"/w", "nodir/x", "/d"}},
        StreamAndFileCase{"LongLeadOverTheSizeLimit", LongLeadImageAndTrail, {"/d"}, 1 << 20},
        StreamAndFileCase{"FarSignatureOverTheSizeLimit", FarSignature, {"/d"}, 1 << 20},
        StreamAndFileCase{"LongLeadFolderRefused",
                          LongLeadAndImage,
                          {"/w", "ro/x", "/d"},
                          std::nullopt,
                          true,
                          ReadOnlyFolder},
        StreamAndFileCase{"FarSignatureFolderRefused",
                          FarSignatureWithoutOne,
                          {"/w", "ro/x"},
                          std::nullopt,
                          true,
                          ReadOnlyFolder}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace borvane::test
