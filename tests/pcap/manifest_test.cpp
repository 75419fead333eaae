// The manifest on a disk that fills, or that fails at close: a record that
// cannot be written whole is taken back, so the file stays whole lines of
// JSON, and the failure is said. The trace program's files are opened and
// closed through the runtime's system calls, which these tests fail.
#include "pcap/Manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"
#include "pcap/Trace.h"
#include "runtime/Files.h"
#include "runtime/SystemText.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::test {
namespace {

using runtime::posix::RealSystemCalls;
using runtime::posix::Sys;

struct RealCallsBack {
  ~RealCallsBack() { Sys() = RealSystemCalls(); }
};

TEST(Manifest, ARecordThatDoesNotFitIsTakenBack) {
  TempDir dir;
  const RealCallsBack restore;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::Manifest manifest(folder);
  manifest.Write({{"type", "image"}, {"n", 1}});
  // The disk fills in the middle of the next line: part of it is written,
  // then the rest is refused.
  Sys().write = [](int fd, const void* bytes, std::size_t size) -> ssize_t {
    static bool first = true;
    if (!std::exchange(first, false)) {
      errno = ENOSPC;
      return -1;
    }
    return RealSystemCalls().write(fd, bytes, size / 2);
  };
  try {
    manifest.Write({{"type", "image"}, {"n", 2}, {"padding", std::string(400, 'x')}});
    ADD_FAILURE() << "nothing raised";
  } catch (const pcap::ManifestError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write file \"" + (dir / "manifest.jsonl").string() + "\". " +
                                             runtime::SystemErrorText(ENOSPC));
  }
  Sys() = RealSystemCalls();
  EXPECT_EQ(ReadFileBytes(dir / "manifest.jsonl"), ToBytes("{\"type\":\"image\",\"n\":1}\n"));
  // Once there is room again, the next record follows the last whole one.
  manifest.Write({{"type", "summary"}});
  manifest.Sync();
  manifest.Close();
  EXPECT_EQ(ReadFileBytes(dir / "manifest.jsonl"),
            ToBytes("{\"type\":\"image\",\"n\":1}\n{\"type\":\"summary\"}\n"));
}

// What the system reports when the manifest is closed (an NFS server's
// late write error, EIO) is raised: the run must not end as if it were
// whole.
TEST(Manifest, AFailureAtCloseIsRaised) {
  TempDir dir;
  const RealCallsBack restore;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::Manifest manifest(folder);
  manifest.Write({{"type", "summary"}});
  Sys().close = [](int fd) {
    RealSystemCalls().close(fd);
    errno = EIO;
    return -1;
  };
  try {
    manifest.Close();
    ADD_FAILURE() << "nothing raised";
  } catch (const pcap::ManifestError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write file \"" + (dir / "manifest.jsonl").string() + "\". " +
                                             runtime::SystemErrorText(EIO));
  }
}

// A trace the system will not open is said by its name and the system's
// words, before anything is written.
TEST(Manifest, ATraceTheSystemWillNotOpenIsSaid) {
  TempDir dir;
  const RealCallsBack restore;
  WriteFileBytes(dir / "t.pcap", ToBytes("not read"));
  Sys().open = [](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  const std::string name = (dir / "t.pcap").string();
  try {
    pcap::TraceFile trace(name, std::nullopt);
    ADD_FAILURE() << "opened";
  } catch (const pcap::TraceError& error) {
    EXPECT_EQ(std::string(error.what()), name + ": " + runtime::SystemErrorText(EACCES));
  }
}

}  // namespace
}  // namespace borvane::test
