// The Win32 side as a user meets it: raw command lines, the report in the
// console's code page, the case-insensitive and linked names of Windows,
// sharing violations and the system's own texts.
#include <windows.h>
//
#include <gtest/gtest.h>

#include "CarveFiles.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

class Win32 : public CarveFiles {
 protected:
  RunResult Raw(const std::string& arguments) {
    return RunCommandLine("\"" + ProgramPath() + "\"" + arguments, {.cwd = dir.Path()});
  }
  std::string CreateReport(const std::string& file, const std::string& reason) {
    return ExpectedReport("EFCreateError", "Cannot create file \"" + Abs(file) + "\". " + reason + ".");
  }
};

TEST_F(Win32, RawCommandLinesAreSplitByTheSystemRule) {
  const std::string help = Run({"/h"}).out;
  const std::string version = Run({"/v"}).out;
  ASSERT_NE(help, "");
  struct Case {
    const char* line;
    std::string out;
    std::vector<std::string> files;
  };
  WriteFileBytes(dir / "cap file.raw", kCapture);
  const Case cases[] = {
      {" \"/h\"", help, {}},
      {"\t/h\x01/v", help + version, {}},
      {" \"\" /v \"\"", version, {}},
      {" /r \"\"", "invalid option after /r\r\n", {}},
      {" /r\"\" cap.r\"\"aw /d", "", {"cap.raw.pe", "cap.raw.post", "cap.raw.pre"}},
      {" /r \"cap file.raw\"", "", {"cap file.raw.pe"}},
      {" /r cap\" \"file.raw /w o\" \"x", "", {"o x.pe"}},
      // No escape: the backslash stays, and the quote opens a run to the end.
      {" /w out\\\" /r cap.raw", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult run = Raw(c.line);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected = c.files;
    expected.insert(expected.end(), {"cap file.raw", "cap.raw"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
    for (const std::string& file : c.files) fs::remove(dir / file);
  }
}

TEST_F(Win32, TheReportIsInTheConsolesCodePage) {
  // "café.raw" in the ANSI code page 1252 is "caf\x82.raw" in the OEM code page 437.
  const RunResult run = Run({"/r", "caf\xe9.raw"});
  // (The folder's name is ASCII, so only the file's own name changes.)
  std::string name = Abs("caf.raw");
  name.insert(name.size() - 4, "\x82");
  EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EFOpenError", "Cannot open file \"" + name + "\". " +
                                                                    SystemText(ERROR_FILE_NOT_FOUND) + "."));
  EXPECT_EQ(run.status, 1);
}

TEST_F(Win32, SystemTextsAndAbsoluteNames) {
  fs::create_directory(dir / "sub");
  RunResult run = Run({"/r", "sub"});
  EXPECT_EQ(MaskAddress(run.err), ExpectedReport("EFOpenError", "Cannot open file \"" + Abs("sub") + "\". " +
                                                                    SystemText(ERROR_ACCESS_DENIED) + "."));
  run = Run({"/r", "cap.raw", "/w", "nodir\\out"});
  EXPECT_EQ(MaskAddress(run.err), CreateReport("nodir\\out.pe", SystemText(ERROR_PATH_NOT_FOUND)));
  EXPECT_EQ(run.status, 1);
  run = Run({"/r", "cap.raw", "/w", "sub/../o"});  // either slash, folded as Windows folds it
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "o.pe"), kImage);
}

TEST_F(Win32, TheInputByAnotherCaseOrAHardLinkIsRefused) {
  fs::rename(dir / "cap.raw", dir / "x.pe");
  WriteFileBytes(dir / "cap.raw", kCapture);
  RunResult run = Run({"/r", "x.pe", "/w", "X"});
  EXPECT_EQ(MaskAddress(run.err), CreateReport("X.pe", "It is the input file"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "x.pe"), kCapture);

  ASSERT_TRUE(
      CreateHardLinkA((dir / "link.post").string().c_str(), (dir / "cap.raw").string().c_str(), nullptr));
  run = Run({"/r", "cap.raw", "/w", "link", "/d"});
  EXPECT_EQ(MaskAddress(run.err), CreateReport("link.post", "It is the input file"));
  EXPECT_EQ(ReadFileBytes(dir / "link.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "link.pre"), kLead);
  ExpectInputUnchanged();
}

TEST_F(Win32, AnOutputHeldOpenElsewhereIsNotCreated) {
  WriteFileBytes(dir / "cap.raw.pe", ToBytes("kept"));
  const HANDLE held = CreateFileA((dir / "cap.raw.pe").string().c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const RunResult run = Run({"/r", "cap.raw"});
  CloseHandle(held);
  EXPECT_EQ(MaskAddress(run.err), CreateReport("cap.raw.pe", SystemText(ERROR_SHARING_VIOLATION)));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), ToBytes("kept"));
}

TEST_F(Win32, AnOutputThatIsAStandardStreamIsRefused) {
  const RunResult run = Run({"/h", "/r", "cap.raw"}, {.stdoutPath = dir / "cap.raw.pe"});
  EXPECT_EQ(MaskAddress(run.err), CreateReport("cap.raw.pe", "It is the standard output"));
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), ToBytes(Run({"/h"}).out));
}

TEST_F(Win32, AClosedPipeIsAnInOutError) {
  HANDLE read = nullptr, write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  CloseHandle(read);
  const RunResult run = Run({"/h"}, {.stdoutHandle = write});
  CloseHandle(write);
  EXPECT_EQ(run.status, 1);
  const std::string text = MaskAddress(run.err);
  // A closed pipe is ERROR_NO_DATA (232) or ERROR_BROKEN_PIPE (109).
  EXPECT_TRUE(text == ExpectedReport("EInOutError", "I/O error 232.") ||
              text == ExpectedReport("EInOutError", "I/O error 109."))
      << text;
}

}  // namespace
}  // namespace borvane::test
