// Carving real files with the built program: the bytes of every output, and
// every way a file or the console can fail.
#include "runtime/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Parsing.h"
#include "TestSupport.h"
#include "runtime/Exceptions.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

const Bytes kLead = ToBytes("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
const Bytes kImage =
    BuildImage({.SizeOfHeaders = 0x400, .CertificateSize = 0x88, .Sections = {0x1000, 0x600}});
const Bytes kTrail = ToBytes("HTTP/1.1 404 Not Found\r\n\r\n");
const Bytes kCapture = Concat({kLead, kImage, kTrail});

class CarveFiles : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(dir / "cap.raw", kCapture); }
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = dir.Path();
    return RunBorvane(args, options);
  }
  std::string Abs(const std::string& name) const { return (dir.Path() / name).string(); }
  void ExpectInputUnchanged() const { EXPECT_EQ(ReadFileBytes(dir / "cap.raw"), kCapture); }

  TempDir dir;
};

TEST_F(CarveFiles, WritesTheThreePartsExactly) {
  const RunResult run = Run({"/r", "cap.raw", "/d"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), kLead);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
  ExpectInputUnchanged();
}

TEST_F(CarveFiles, EmptyPartsAreStillWritten) {
  WriteFileBytes(dir / "cap.raw", kImage);
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);  // a PE file on its own is copied whole
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), Bytes{});
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, ExistingOutputsAreTruncated) {
  WriteFileBytes(dir / "cap.raw.pe", Bytes(100000, 'x'));
  WriteFileBytes(dir / "cap.raw.post", Bytes(100000, 'x'));
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
}

TEST_F(CarveFiles, NoImageWritesNothing) {
  WriteFileBytes(dir / "cap.raw", Concat({ToBytes("X-Id: MZ\r\n"), kImage}));
  const RunResult run = Run({"/r", "cap.raw", "/d"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"cap.raw"});
}

TEST_F(CarveFiles, ImageLongerThanTheCapture) {
  // A download cut short: ".pe" holds what there is, ".post" is empty.
  const Bytes cut(kCapture.begin(), kCapture.begin() + static_cast<long>(kLead.size() + 0x900));
  WriteFileBytes(dir / "cap.raw", cut);
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), Bytes(kImage.begin(), kImage.begin() + 0x900));
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, SectionTableCutShort) {
  // 65535 sections announced, the capture ends inside the table: the missing
  // headers read as zero and the image is measured from what is there.
  Bytes image = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x100}});
  PutU16(image, 0x84 + 2, 0xFFFF);
  image.resize(0x84 + 20 + 224 + 40 * 3 + 7);
  WriteFileBytes(dir / "cap.raw", Concat({kLead, image}));
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), image);  // 0x500 measured, cut at the end of the capture
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), kLead);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, NamesAreUsedAsTyped) {
  fs::create_directory(dir / "out dir");
  WriteFileBytes(dir / "Cap.RAW", kCapture);
  ASSERT_EQ(Run({"/r", "Cap.RAW", "/w", "out dir/x.y"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "out dir" / "x.y.pe"), kImage);
}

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

TEST_F(CarveFiles, ClosedStandardStreamsNeverReceiveTheOutputs) {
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
                                                "\". Resource temporarily unavailable."));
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

TEST(Copy, BufferedAndKernelCopiesAgree) {
  // Every offset class: page-aligned, unaligned, and a range that ends past the file.
  TempDir dir;
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  WriteFileBytes(dir / "in", data);
  runtime::InputFile input((dir / "in").string());
  for (auto method : {runtime::CopyMethod::kAuto, runtime::CopyMethod::kReadWrite}) {
    for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 300000},
                                  {4096, 150000},
                                  {4097, 150000},
                                  {1, 299999},
                                  {299990, 100},
                                  {300000, 5},
                                  {0, 0}}) {
      {
        runtime::OutputFile out((dir / "out").string(), input.Identity());
        out.CopyFrom(input, offset, length, method);
        out.CopyFrom(input, 7, 10, method);  // a second range after an unaligned first
      }
      const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(offset + length, data.size()));
      const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data.size()));
      Bytes expected(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end));
      expected.insert(expected.end(), data.begin() + 7, data.begin() + 17);
      EXPECT_EQ(ReadFileBytes(dir / "out"), expected) << offset << "+" << length;
    }
  }
}

}  // namespace
}  // namespace borvane::test

namespace borvane::test {
namespace {

// Sparse captures beyond 4 GiB: offsets must not be cut to 32 bits anywhere.
class LargeCapture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

  void Make(std::uint64_t size, std::uint64_t at, const Bytes& bytes) {
    const int fd = open((dir / "big.raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  std::optional<CarvePlan> Plan() {
    runtime::InputFile input((dir / "big.raw").string());
    return PlanCarve(FileCapture(input));
  }
  TempDir dir;
};

TEST_F(LargeCapture, ImageAbove4GiB) {
  const std::uint64_t at = k4G + 12345;
  Make(at + kImage.size() + 1000, at, kImage);
  EXPECT_EQ(Plan(), (CarvePlan{at, kImage.size(), 1000}));
  const RunResult run = RunBorvane({"/r", "big.raw"}, {.cwd = dir.Path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "big.raw.pe"), kImage);
}

TEST_F(LargeCapture, LfanewAtItsLargestValue) {
  // e_lfanew 2^32 - 1: the signature and the headers after it lie past 4 GiB.
  Bytes dos(64);
  dos[0] = 'M';
  dos[1] = 'Z';
  PutU32(dos, 60, 0xFFFFFFFFu);
  Bytes headers = ToBytes("PE");
  headers.resize(2 + 2 + 20 + 224 + 40);
  PutU16(headers, 4 + 2, 1);         // NumberOfSections
  PutU16(headers, 4 + 16, 224);      // SizeOfOptionalHeader
  PutU32(headers, 24 + 60, 0x1000);  // SizeOfHeaders
  PutU32(headers, 24 + 224 + 16, 0x20);
  Make(k4G + 4096, 0, dos);
  {
    const int fd = open((dir / "big.raw").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, headers.data(), headers.size(), static_cast<off_t>(k4G - 1)),
              static_cast<ssize_t>(headers.size()));
    close(fd);
  }
  EXPECT_EQ(Plan(), (CarvePlan{0, 0x1020, k4G + 4096 - 0x1020}));
}

}  // namespace
}  // namespace borvane::test

namespace borvane::test {
namespace {

// The mapped walk over a real file: its window edges, and a file that shrinks
// while it is mapped.
class MappedWalk : public ::testing::Test {
 protected:
  static constexpr std::size_t kWindow = 2 * 1024 * 1024;
  TempDir dir;
  fs::path path = dir / "cap.raw";
};

TEST_F(MappedWalk, MatchesAcrossWindowEdges) {
  for (std::size_t at : {kWindow - 1, kWindow, 2 * kWindow - 1, std::size_t{5}}) {
    Bytes bytes(2 * kWindow + 12345, 'M');
    bytes[at + 1] = 'Z';
    WriteFileBytes(path, bytes);
    runtime::InputFile input(path.string());
    const FileCapture capture(input);
    EXPECT_EQ(FindPairInCapture(capture, 0, bytes.size(), 'M', 'Z'), at) << at;
    EXPECT_EQ(FindPairInCapture(capture, 0, at + 1, 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(FindPairInCapture(capture, at + 1, bytes.size(), 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(FindPairInCapture(capture, 3, bytes.size(), 'M', 'Z'),
              at < 3 ? std::nullopt : std::optional(at));
  }
}

TEST_F(MappedWalk, ShrinkingFileEndsTheWalkInsteadOfTheProgram) {
  WriteFileBytes(path, Bytes(3 * kWindow, 'x'));
  runtime::InputFile input(path.string());
  int calls = 0;
  const auto walk = input.VisitMapped(0, 3 * kWindow, [&](std::span<const std::uint8_t> piece) {
    if (++calls == 1) {
      fs::resize_file(path, 1000);                        // another process truncates the capture
      volatile std::uint8_t beyond = piece[kWindow - 1];  // a page the file no longer has
      (void)beyond;
    }
    return false;
  });
  EXPECT_FALSE(walk.stopped);
  EXPECT_EQ(walk.end, 0u);  // the piece whose read failed counts as not offered
  EXPECT_EQ(calls, 1);

  // The search goes on through reads, which see what the file still holds.
  Bytes bytes(1000, 'x');
  bytes[500] = 'M';
  bytes[501] = 'Z';
  WriteFileBytes(path, Bytes(3 * kWindow, 'x'));
  runtime::InputFile again(path.string());
  fs::resize_file(path, 0);
  WriteFileBytes(path, bytes);
  EXPECT_EQ(FindPairInCapture(FileCapture(again), 0, 3 * kWindow, 'M', 'Z'), 500u);
}

}  // namespace
}  // namespace borvane::test

namespace borvane::test {
namespace {

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Another process changes the capture while borvane reads it: the run must
// end normally, and every output holds bytes the capture really had.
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
      EXPECT_TRUE(IsPrefix(*pe, kImage));
      EXPECT_TRUE(IsPrefix(Output("cap.raw.pre").value(), lead));
      EXPECT_TRUE(IsPrefix(Output("cap.raw.post").value(), trail));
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
