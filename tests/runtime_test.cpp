// The runtime layer's wording of errors and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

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

TEST(AbsoluteName, WorksInADirectoryOfAnyLengthAndInOneThatIsGone) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  const std::filesystem::path top = std::filesystem::temp_directory_path() / "borvane-long-cwd";
  std::filesystem::remove_all(top);
  std::filesystem::create_directory(top);
  ASSERT_EQ(chdir(top.c_str()), 0);
  std::string expected = top.string();
  const std::string part(200, 'd');
  for (int i = 0; i < 25; ++i) {  // deeper than one 4 KiB buffer holds
    ASSERT_EQ(mkdir(part.c_str(), 0700), 0);
    ASSERT_EQ(chdir(part.c_str()), 0);
    expected += "/" + part;
  }
  EXPECT_EQ(AbsoluteName("x.pe"), expected + "/x.pe");
  // A current directory that was removed has no name: the name stays as given.
  ASSERT_EQ(mkdir("gone", 0700), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir("../gone"), 0);
  EXPECT_EQ(AbsoluteName("x.pe"), "x.pe");
  ASSERT_EQ(chdir(saved), 0);
  std::filesystem::remove_all(top);
}

TEST(TrimSystemText, DropsTrailingStopsBlanksAndControls) {
  const std::pair<const char*, const char*> cases[] = {
      {"The system cannot find the file specified.\r\n", "The system cannot find the file specified"},
      {"No such file or directory", "No such file or directory"},
      {"Odd text. . \t\x7f", "Odd text"},
      {"v1.2 ok", "v1.2 ok"},
      {" .\r\n", ""},
      {"", ""}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(TrimSystemText(text), expected) << text;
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

std::string Format(std::string_view className, std::string_view message, std::string_view module,
                   std::uintptr_t address, std::size_t room = 4096) {
  std::string out(room, '\0');
  out.resize(FormatErrorReport(out, className, message, module, address));
  return out;
}

TEST(FormatErrorReport, ClosesTheMessageWithOneFullStop) {
  EXPECT_EQ(Format("EInOutError", "Disk full", "borvane", 0x1A2B),
            "Exception EInOutError in module borvane at 00001A2B.\r\nDisk full.\r\n\r\n");
  EXPECT_EQ(Format("E", "Done.", "m", 0xDEADBEEF), "Exception E in module m at DEADBEEF.\r\nDone.\r\n\r\n");
  EXPECT_EQ(Format("E", "", "m", 0), "Exception E in module m at 00000000.\r\n\r\n\r\n");
}

TEST(FormatErrorReport, KeepsTheLowEightDigitsAndCutsToTheRoom) {
  EXPECT_EQ(Format("E", "x", "m", static_cast<std::uintptr_t>(0xFFFFFFFFu)),
            "Exception E in module m at FFFFFFFF.\r\nx.\r\n\r\n");
  EXPECT_EQ(Format("EFOpenError", "long", "borvane", 1, 20), "Exception EFOpenErro");
}

}  // namespace
}  // namespace borvane::runtime
