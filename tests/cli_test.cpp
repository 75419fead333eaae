// The program as a user runs it: golden console output, exit status and the
// files each argument list leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Screens.h"
#include "TestSupport.h"

namespace borvane::test {
namespace {

const std::string& kHelp = kHelpScreen;
const std::string& kVersion = kVersionScreen;

const std::string kTry = "Try /h for help\r\n";
const std::string kBadW = "invalid option after /w\r\n";
const std::string kBadR = "invalid option after /r\r\n";

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::vector<std::string> files;  // what the folder holds afterwards, besides cap.raw
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, PrintsExactlyAndCarvesWhatItShould) {
  const CliCase& c = GetParam();
  TempDir dir;
  WriteFileBytes(dir / "cap.raw",
                 Concat({ToBytes("GET / HTTP/1.1\r\n\r\n"), BuildImage({}), ToBytes("tail")}));

  const RunResult run = RunBorvane(c.args, {.cwd = dir.Path()});
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> expected = c.files;
  expected.push_back("cap.raw");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.List(), expected);
}

const std::vector<std::string> kPe = {"cap.raw.pe"};
const std::vector<std::string> kAll = {"cap.raw.pe", "cap.raw.post", "cap.raw.pre"};

INSTANTIATE_TEST_SUITE_P(
    Options, CliTest,
    ::testing::Values(
        CliCase{"NoArguments", {}, kTry, {}}, CliCase{"HelpShort", {"/h"}, kHelp, {}},
        CliCase{"HelpLong", {"/help"}, kHelp, {}}, CliCase{"HelpUpper", {"/HELP"}, kHelp, {}},
        CliCase{"HelpMixed", {"/hElP"}, kHelp, {}}, CliCase{"VersionShort", {"/v"}, kVersion, {}},
        CliCase{"VersionLong", {"/VERSION"}, kVersion, {}},
        CliCase{"VersionThenHelp", {"/v", "/h"}, kVersion + kHelp, {}},
        CliCase{"HelpTwice", {"/h", "/h"}, kHelp + kHelp, {}},
        CliCase{"HelpThenCarve", {"/h", "/r", "cap.raw"}, kHelp, kPe},
        CliCase{"ReadUpper", {"/R", "cap.raw"}, "", kPe}, CliCase{"ReadLong", {"/read", "cap.raw"}, "", kPe},
        CliCase{"ReadLast", {"/r"}, kBadR, {}}, CliCase{"ReadEmptyValue", {"/r", ""}, kBadR, {}},
        CliCase{"ReadTakesDumpAsValue", {"/r", "/d"}, kBadR, {}},
        CliCase{"WriteTakesReadAsValue", {"/w", "/r", "cap.raw"}, kBadW, {}},
        CliCase{"WriteLast", {"/r", "cap.raw", "/write"}, kBadW, kPe},
        CliCase{"WriteUnusableFallsBack", {"/r", "cap.raw", "/w", "/x"}, kBadW, kPe},
        CliCase{"WriteBase", {"/w", "out", "/r", "cap.raw"}, "", {"out.pe"}},
        CliCase{"WriteBaseDump", {"/w", "out", "/r", "cap.raw", "/d"}, "", {"out.pe", "out.post", "out.pre"}},
        CliCase{"DumpBefore", {"/d", "/r", "cap.raw"}, "", kAll},
        CliCase{"DumpAfterLong", {"/r", "cap.raw", "/DUMP"}, "", kAll},
        CliCase{"LaterEmptyWriteIsStored", {"/w", "o", "/r", "cap.raw", "/w"}, "", {".pe"}},
        CliCase{"BadReadTwice", {"/r", "/r", "/r"}, kBadR + kBadR, {}},
        CliCase{"BadThenGood", {"/r", "/x", "/r", "cap.raw"}, kBadR, kPe},
        CliCase{"NotOptions", {"/hx", "-h", "/read=cap.raw", "cap.raw", "/"}, "", {}},
        CliCase{"MessagesInOrder", {"/w", "/v", "/h", "/r"}, kBadW + kHelp + kBadR, {}},
        CliCase{"LastReadWins", {"/r", "missing.raw", "/r", "cap.raw"}, "", kPe}),
    [](const auto& info) { return std::string(info.param.name); });

class ReportTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string cwd = dir.Path().string();
};

TEST_F(ReportTest, MissingInput) {
  const RunResult run = RunBorvane({"/r", "missing.raw"}, {.cwd = dir.Path()});
  EXPECT_EQ(MaskAddress(run.err),
            ExpectedReport("EFOpenError", "Cannot open file \"" + AbsoluteIn(dir, "missing.raw") + "\". " +
                                              FileNotFoundText() + "."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST_F(ReportTest, ValueAfterGivenReadIsTakenAsIs) {
#ifdef _WIN32
  GTEST_SKIP() << "an empty argument cannot be passed on a Windows command line";
#endif
  // "/r" after a usable /r value: the empty name is opened, and fails as the folder.
  const RunResult run = RunBorvane({"/r", "cap.raw", "/r"}, {.cwd = dir.Path()});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(MaskAddress(run.err),
            ExpectedReport("EFOpenError", "Cannot open file \"" + cwd + "\". No such file or directory."));
  EXPECT_EQ(run.status, 1);
}

TEST_F(ReportTest, DirectoryAsInput) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows words this differently; the Windows tests check it";
#endif
  std::filesystem::create_directory(dir / "sub");
  const RunResult run = RunBorvane({"/r", "sub/../sub/./"}, {.cwd = dir.Path()});
  EXPECT_EQ(MaskAddress(run.err),
            ExpectedReport("EFOpenError", "Cannot open file \"" + cwd + "/sub\". Is a directory."));
  EXPECT_EQ(run.status, 1);
}

TEST_F(ReportTest, PendingOutputIsWrittenBeforeTheReport) {
  const RunResult run = RunBorvane({"/v", "/r", "missing.raw", "/w"}, {.cwd = dir.Path()});
  EXPECT_EQ(run.out, kVersion + kBadW);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("EFOpenError"), std::string::npos);
}

TEST_F(ReportTest, ReportShape) {
  // The address is eight upper-case hex digits; the module is the program's file name.
  const RunResult run = RunBorvane({"/r", "missing.raw"}, {.cwd = dir.Path()});
  const std::string module = std::regex_replace(kModuleName, std::regex("\\."), "\\.");
  EXPECT_TRUE(std::regex_match(run.err, std::regex("Exception EFOpenError in module " + module +
                                                   " at [0-9A-F]{8}\\.\r\n"
                                                   "[^\r\n]*\\.\r\n\r\n")))
      << run.err;
}

}  // namespace
}  // namespace borvane::test
