// What the carving tests share: a capture of an HTTP reply around an image,
// and a folder to carve it in.
#pragma once

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace borvane::test {

inline const Bytes kLead = ToBytes("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
inline const Bytes kImage =
    BuildImage({.SizeOfHeaders = 0x400, .CertificateSize = 0x88, .Sections = {0x1000, 0x600}});
inline const Bytes kTrail = ToBytes("HTTP/1.1 404 Not Found\r\n\r\n");
inline const Bytes kCapture = Concat({kLead, kImage, kTrail});

class CarveFiles : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(dir / "cap.raw", kCapture); }
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = dir.Path();
    return RunBorvane(args, options);
  }
  // The name that messages show for `name` in the folder.
  std::string Abs(const std::string& name) const { return AbsoluteIn(dir, name); }
  void ExpectInputUnchanged() const { EXPECT_EQ(ReadFileBytes(dir / "cap.raw"), kCapture); }

  TempDir dir;
};

}  // namespace borvane::test
