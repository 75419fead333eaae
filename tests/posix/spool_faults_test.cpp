// The spool of a stream where the system misbehaves, and the holes of a
// stream, which the spool and the outputs skip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "MemoryStream.h"
#include "StreamCarver.h"
#include "posix/SystemCallsTest.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {

// ---- the spool of a stream

class Spool : public SystemCallsTest {
 protected:
  // A stream of a long lead, an image and a trail, carved with /d into the folder.
  void Carve() {
    MemoryStream source(capture);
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

// A stream with holes before its image (into the spool, then ".pre") and
// after it (".post"), fed as the trace program feeds one, under a budget
// of one handle, so the spool and the outputs close and reopen each other
// as they copy.
class Holes : public SystemCallsTest {
 protected:
  void Carve(std::size_t handles) {
    runtime::DescriptorBudget budget(handles);
    StreamCarver carver(std::span<const runtime::FileIdentity>(), CarveNames::From((dir / "s").string()),
                        true, &budget, 4096);
    carver.Feed(ToBytes("lead"));
    carver.Hole(kHole);
    carver.Feed(ToBytes("more"));
    carver.Hole(kHole);
    carver.Feed(image);
    carver.Hole(kHole);
    carver.Feed(ToBytes("trail"));
    carver.Hole(kHole);
    carver.End();
  }
  // Bytes of the file that are allocated on the disk.
  static std::uint64_t Allocated(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
  }
  static constexpr std::uint64_t kHole = 8ull << 20;
  const Bytes image = BuildImage({});
};

TEST_F(Holes, TakeNoRoomAndReadAsZeros) {
  for (std::size_t handles : {1, 16}) {
    SCOPED_TRACE(handles);
    Carve(handles);
    const Bytes zeros(kHole, 0);
    EXPECT_EQ(ReadFileBytes(dir / "s.pre"), Concat({ToBytes("lead"), zeros, ToBytes("more"), zeros}));
    EXPECT_EQ(ReadFileBytes(dir / "s.pe"), image);
    EXPECT_EQ(ReadFileBytes(dir / "s.post"), Concat({zeros, ToBytes("trail"), zeros}));
    EXPECT_LT(Allocated(dir / "s.pre") + Allocated(dir / "s.post"), 1u << 20);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"s.pe", "s.post", "s.pre"}));
    for (const char* name : {"s.pe", "s.pre", "s.post"}) fs::remove(dir / name);
  }
}

// A file system that cannot make a file longer: the spool's hole fails as
// ".pre"'s, an output's as its own.
TEST_F(Holes, ThatCannotBeMadeFailAsWritesDo) {
  Fail(EFBIG);
  Sys().ftruncate = [](int fd, off_t length) {
    return FailNow("ftruncate") ? -1 : RealSystemCalls().ftruncate(fd, length);
  };
  EXPECT_EQ(MessageOf([&] { Carve(16); }),
            "EWriteError: Cannot write file \"" + (dir / "s.pre").string() + "\". File too large");
  for (const char* name : {"s.pe", "s.pre"}) fs::remove(dir / name);
  g_script.calls.clear();
  Fail(EFBIG, 4);  // the spool's two holes are made, and ".pre"'s; the first of ".post" fails
  EXPECT_EQ(MessageOf([&] { Carve(16); }),
            "EWriteError: Cannot write file \"" + (dir / "s.post").string() + "\". File too large");
}

}  // namespace
}  // namespace borvane::test
