// The POSIX side's wording of errors and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "runtime/Console.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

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

}  // namespace
}  // namespace borvane::runtime
