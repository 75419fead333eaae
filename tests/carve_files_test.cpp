// Carving real files with the built program: the bytes of every output, on
// every platform.
#include <gtest/gtest.h>

#include <fstream>

#include "CarveFiles.h"
#include "Parsing.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

TEST_F(CarveFiles, WritesTheThreePartsExactly) {
  const RunResult run = Run({"/r", "cap.raw", "/d"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), kLead);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
  ExpectInputUnchanged();
}

TEST_F(CarveFiles, EmptyPartsAreStillWritten) {
  WriteFileBytes(dir / "cap.raw", kImage);
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);  // a PE file on its own is copied whole
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), Bytes{});
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, ExistingOutputsAreTruncated) {
  WriteFileBytes(dir / "cap.raw.pe", Bytes(100000, 'x'));
  WriteFileBytes(dir / "cap.raw.post", Bytes(100000, 'x'));
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), kImage);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), kTrail);
}

TEST_F(CarveFiles, NoImageWritesNothing) {
  WriteFileBytes(dir / "cap.raw", Concat({ToBytes("X-Id: MZ\r\n"), kImage}));
  const RunResult run = Run({"/r", "cap.raw", "/d"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"cap.raw"});
}

TEST_F(CarveFiles, ImageLongerThanTheCapture) {
  // A download cut short: ".pe" holds what there is, ".post" is empty.
  const Bytes cut(kCapture.begin(), kCapture.begin() + static_cast<long>(kLead.size() + 0x900));
  WriteFileBytes(dir / "cap.raw", cut);
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), Bytes(kImage.begin(), kImage.begin() + 0x900));
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, SectionTableCutShort) {
  // 65535 sections announced, the capture ends inside the table: the missing
  // headers read as zero and the image is measured from what is there.
  Bytes image = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x100}});
  PutU16(image, 0x84 + 2, 0xFFFF);
  image.resize(0x84 + 20 + 224 + 40 * 3 + 7);
  WriteFileBytes(dir / "cap.raw", Concat({kLead, image}));
  ASSERT_EQ(Run({"/r", "cap.raw", "/d"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pe"), image);  // 0x500 measured, cut at the end of the capture
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.pre"), kLead);
  EXPECT_EQ(ReadFileBytes(dir / "cap.raw.post"), Bytes{});
}

TEST_F(CarveFiles, NamesAreUsedAsTyped) {
  fs::create_directory(dir / "out dir");
  WriteFileBytes(dir / "Cap.RAW", kCapture);
  ASSERT_EQ(Run({"/r", "Cap.RAW", "/w", "out dir/x.y"}).status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "out dir" / "x.y.pe"), kImage);
}

// Sparse captures beyond 4 GiB: offsets must not be cut to 32 bits anywhere.
class LargeCapture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

  // A sparse file of `size` bytes with `bytes` at `at`.
  void Make(std::uint64_t size, std::uint64_t at, const Bytes& bytes) {
    WriteFileBytes(dir / "big.raw", {});
    fs::resize_file(dir / "big.raw", size);
    WriteAt(at, bytes);
  }
  void WriteAt(std::uint64_t at, const Bytes& bytes) {
    std::fstream file(dir / "big.raw", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }
  std::optional<CarvePlan> Plan() {
    runtime::InputFile input((dir / "big.raw").string());
    return PlanCarve(FileCapture(input));
  }
  TempDir dir;
};

TEST_F(LargeCapture, ImageAbove4GiB) {
  if (UnderWrapper()) GTEST_SKIP() << "captures beyond 4 GiB take minutes under a wrapper";
  const std::uint64_t at = k4G + 12345;
  Make(at + kImage.size() + 1000, at, kImage);
  EXPECT_EQ(Plan(), (CarvePlan{at, kImage.size(), 1000}));
  const RunResult run = RunBorvane({"/r", "big.raw"}, {.cwd = dir.Path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir / "big.raw.pe"), kImage);
}

TEST_F(LargeCapture, LfanewAtItsLargestValue) {
  if (UnderWrapper()) GTEST_SKIP() << "captures beyond 4 GiB take minutes under a wrapper";
  // e_lfanew 2^32 - 1: the signature and the headers after it lie past 4 GiB.
  Bytes dos(64);
  dos[0] = 'M';
  dos[1] = 'Z';
  PutU32(dos, 60, 0xFFFFFFFFu);
  Bytes headers = ToBytes("PE");
  headers.resize(2 + 2 + 20 + 224 + 40);
  PutU16(headers, 4 + 2, 1);         // NumberOfSections
  PutU16(headers, 4 + 16, 224);      // SizeOfOptionalHeader
  PutU32(headers, 24 + 60, 0x1000);  // SizeOfHeaders
  PutU32(headers, 24 + 224 + 16, 0x20);
  Make(k4G + 4096, 0, dos);
  WriteAt(k4G - 1, headers);
  EXPECT_EQ(Plan(), (CarvePlan{0, 0x1020, k4G + 4096 - 0x1020}));
}

}  // namespace
}  // namespace borvane::test
