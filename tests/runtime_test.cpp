// The runtime layer's wording of errors and names.
#include <gtest/gtest.h>

#include <string>

#include "runtime/AlignedBuffer.h"
#include "runtime/Console.h"
#include "runtime/ErrorReport.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

TEST(AlignedBuffer, StartsOnAPageBoundary) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{17}, std::size_t{65536}, std::size_t{262145}}) {
    const AlignedBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % AlignedBuffer::kAlignment, 0u) << size;
    EXPECT_EQ(buffer.Span().size(), size);
    buffer[size - 1] = 7;  // every byte is there
  }
  EXPECT_TRUE(AlignedBuffer(0).empty());
  EXPECT_EQ(AlignedBuffer(0).data(), nullptr);
}

TEST(NormalizePath, FoldsLikeAbspath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"},    {"/..", "/"},      {"/../x", "/x"}, {"//a//b", "//a/b"},
      {"///a", "/a"},        {"/a/b/../../..", "/"}, {"a/../..", ".."}, {"", "."},       {"/", "/"},
      {"/a/...", "/a/..."},  {"/x/..y/.", "/x/..y"}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(NormalizePath(path), expected) << path;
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
