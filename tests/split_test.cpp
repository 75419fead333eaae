// Splitting a command line that arrives as one string, as on Windows.
#include <gtest/gtest.h>

#include "borvane.h"

namespace borvane::test {
namespace {

struct SplitCase {
  const char* name;
  std::string line;
  std::vector<std::string> args;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// 0x81 stands for the lead byte of a double-byte character.
bool LeadByte(unsigned char c) {
  return c == 0x81;
}

TEST_P(SplitTest, SplitsByTheSystemRule) {
  EXPECT_EQ(SplitCommandLine(GetParam().line, LeadByte), GetParam().args);
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SplitTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}}, SplitCase{"OnlyTheProgram", "borvane.exe", {}},
        SplitCase{"Plain", "borvane.exe /r cap.raw /d", {"/r", "cap.raw", "/d"}},
        SplitCase{"AllControlBytesAreBlanks", "p\t/h\x01/v\r\n\x1f /d \x20", {"/h", "/v", "/d"}},
        SplitCase{"QuotedProgramName", "\"C:\\Program Files\\borvane.exe\" /h", {"/h"}},
        SplitCase{"QuotedBlanksStay", "p /r \"cap file.raw\"", {"/r", "cap file.raw"}},
        SplitCase{"QuotesInMidArgument", "p a\"b c\"d", {"ab cd"}},
        SplitCase{"QuotesRunToTheEnd", "p /w \"out dir\\x", {"/w", "out dir\\x"}},
        SplitCase{"BackslashIsOrdinary", "p a\\\"b c\" d", {"a\\b c", "d"}},
        SplitCase{"UncPath", "p \\\\server\\share\\cap.raw", {"\\\\server\\share\\cap.raw"}},
        SplitCase{"EmptyQuotesAreDropped", "p \"\" /h \"\"\"\" /v \"\"", {"/h", "/v"}},
        SplitCase{"EmptyQuotesBeforeTheProgram", "\"\" p /h", {"/h"}},
        SplitCase{"QuotesJoinParts", "p /r\"\" cap\"\".raw \"a\"b\"c\"", {"/r", "cap.raw", "abc"}},
        SplitCase{"LoneQuoteAtTheEnd", "p /h \"", {"/h"}},
        SplitCase{"LeadByteTakesAQuote", "p \x81\" x", {"\x81\"", "x"}},
        SplitCase{"LeadByteTakesABlank", "p a\x81 b", {"a\x81 b"}},
        SplitCase{"LeadByteInQuotes", "p \"\x81\"x\" y", {"\x81\"x", "y"}},
        SplitCase{"LeadByteAtTheEnd", "p a\x81", {"a\x81"}},
        SplitCase{"HighBytesAreNotBlanks", "p caf\xe9 \xa0x", {"caf\xe9", "\xa0x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitCommandLine, WithoutLeadBytesEveryByteStandsAlone) {
  EXPECT_EQ(SplitCommandLine("p \x81\" x\"", [](unsigned char) { return false; }), Args{"\x81 x"});
}

}  // namespace
}  // namespace borvane::test
