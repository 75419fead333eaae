// The manifest on a disk that fills: a record that cannot be written whole
// is taken back, so the file stays whole lines of JSON, and the failure is
// said.
#include "pcap/Manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "TestSupport.h"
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

}  // namespace
}  // namespace borvane::test
