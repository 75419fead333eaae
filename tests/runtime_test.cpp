// The runtime layer's wording of errors and names.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/Console.h"
#include "runtime/ErrorReport.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

TEST(NormalizePath, FoldsLikeAbspath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"},    {"/..", "/"},      {"/../x", "/x"}, {"//a//b", "//a/b"},
      {"///a", "/a"},        {"/a/b/../../..", "/"}, {"a/../..", ".."}, {"", "."},       {"/", "/"},
      {"/a/...", "/a/..."},  {"/x/..y/.", "/x/..y"}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(NormalizePath(path), expected) << path;
}

TEST(AbsoluteName, JoinsTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsoluteName("x/../y.pe"), NormalizePath(std::string(cwd) + "/y.pe"));
  EXPECT_EQ(AbsoluteName(""), NormalizePath(cwd));
  EXPECT_EQ(AbsoluteName("/q/./r"), "/q/r");
}

TEST(SystemErrorText, DropsTrailingStopsAndBlanks) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemErrorText(EFBIG), "File too large");
}

TEST(InOutErrorText, MapsTheKnownCodes) {
  const std::pair<int, const char*> cases[] = {{ENOENT, "File not found"},
                                               {EMFILE, "Too many open files"},
                                               {ENFILE, "Too many open files"},
                                               {EACCES, "File access denied"},
                                               {EPERM, "File access denied"},
                                               {ENOSPC, "Disk full"},
                                               {EDQUOT, "Disk full"},
                                               {EFBIG, "Disk full"},
                                               {EPIPE, "I/O error 32"},
                                               {EBADF, "I/O error 9"},
                                               {EIO, "I/O error 5"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(InOutErrorText(code), text) << code;
}

TEST(FormatErrorReport, ClosesTheMessageWithOneFullStop) {
  EXPECT_EQ(FormatErrorReport("EInOutError", "Disk full", "borvane", 0x1A2B),
            "Exception EInOutError in module borvane at 00001A2B.\r\nDisk full.\r\n\r\n");
  EXPECT_EQ(FormatErrorReport("E", "Done.", "m", 0xDEADBEEF),
            "Exception E in module m at DEADBEEF.\r\nDone.\r\n\r\n");
  EXPECT_EQ(FormatErrorReport("E", "", "m", 0), "Exception E in module m at 00000000.\r\n\r\n\r\n");
}

}  // namespace
}  // namespace borvane::runtime
