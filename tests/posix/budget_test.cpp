// A descriptor budget: outputs and spools closed for now past the bound and
// reopened when they are used again, byte for byte, and only while their
// names still lead to the same files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(DescriptorBudget, ManyOutputsAndSpoolsThroughAFewHandles) {
  TempDir dir;
  runtime::DescriptorBudget budget(3);
  const int before = OpenDescriptors();
  std::vector<std::unique_ptr<runtime::OutputFile>> outputs;
  std::vector<std::unique_ptr<runtime::SpoolFile>> spools;
  for (int i = 0; i < 5; ++i) {
    outputs.push_back(std::make_unique<runtime::OutputFile>(
        (dir / ("o" + std::to_string(i))).string(), std::span<const runtime::FileIdentity>(), &budget));
    spools.push_back(std::make_unique<runtime::SpoolFile>((dir / "s").string(), &budget));
  }
  // Written in turns, so each is closed and reopened many times.
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 5; ++i) {
      const Bytes piece(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>('a' + round));
      outputs[static_cast<std::size_t>(i)]->Write(piece);
      spools[static_cast<std::size_t>(i)]->Append(piece);
      EXPECT_LE(budget.Open(), 3u);
      EXPECT_LE(OpenDescriptors() - before, 3);
    }
  for (int i = 0; i < 5; ++i) {
    Bytes expected;
    for (int round = 0; round < 20; ++round)
      expected.insert(expected.end(), 1000 + static_cast<std::size_t>(i),
                      static_cast<std::uint8_t>('a' + round));
    Bytes spooled(expected.size());
    EXPECT_EQ(spools[static_cast<std::size_t>(i)]->ReadAt(0, spooled), expected.size());
    EXPECT_EQ(spooled, expected);
    EXPECT_FALSE(spools[static_cast<std::size_t>(i)]->Failed());
    outputs[static_cast<std::size_t>(i)]->Close();
    EXPECT_EQ(ReadFileBytes(dir / ("o" + std::to_string(i))), expected);
  }
  spools.clear();
  outputs.clear();
  EXPECT_EQ(OpenDescriptors(), before);
  // The spools' names went with them.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"o0", "o1", "o2", "o3", "o4"}));
}

TEST(DescriptorBudget, WritesAreGatheredAndLargeOnesGoStraightThrough) {
  TempDir dir;
  runtime::DescriptorBudget budget(4);
  runtime::OutputFile out((dir / "o").string(), std::span<const runtime::FileIdentity>(), &budget);
  Bytes expected;
  for (const std::size_t size :
       {std::size_t{40000}, std::size_t{40000}, std::size_t{100000}, std::size_t{7}}) {
    const Bytes piece(size, static_cast<std::uint8_t>('a' + size % 26));
    out.Write(piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  out.Close();
  EXPECT_EQ(ReadFileBytes(dir / "o"), expected);
}

TEST(DescriptorBudget, AFileReplacedWhileClosedIsNotWritten) {
  TempDir dir;
  runtime::DescriptorBudget budget(1);
  runtime::OutputFile first((dir / "a").string(), std::span<const runtime::FileIdentity>(), &budget);
  first.Write(ToBytes("one"));
  runtime::OutputFile second((dir / "b").string(), std::span<const runtime::FileIdentity>(),
                             &budget);  // closes "a" for now
  WriteFileBytes(dir / "elsewhere", ToBytes("not ours"));
  fs::rename(dir / "elsewhere", dir / "a");
  try {
    first.Write(ToBytes("two"));
    ADD_FAILURE() << "nothing raised";
  } catch (const runtime::EWriteError& error) {
    EXPECT_NE(std::string(error.what()).find("Cannot write file"), std::string::npos);
  }
  EXPECT_EQ(ReadFileBytes(dir / "a"), ToBytes("not ours"));
}

TEST(DescriptorBudget, ASpoolThatCannotBeMadeOrReopenedFailsForItsOutput) {
  TempDir dir;
  runtime::DescriptorBudget budget(1);
  const runtime::SpoolFile missing((dir / "nodir" / "x").string(), &budget);
  EXPECT_TRUE(missing.Failed());
  try {
    missing.RaiseFailureAs("x.pre");
    ADD_FAILURE() << "nothing raised";
  } catch (const runtime::EFCreateError&) {
  }
  runtime::SpoolFile spool((dir / "x").string(), &budget);
  spool.Append(ToBytes("held"));
  runtime::OutputFile other((dir / "o").string(), std::span<const runtime::FileIdentity>(),
                            &budget);  // closes the spool for now
  // Its file replaced meanwhile: nothing more is appended, and its bytes
  // cannot be read back.
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    if (entry.path().filename().string().starts_with(".borvane-spool")) {
      WriteFileBytes(dir / "other", ToBytes("other"));
      fs::rename(dir / "other", entry.path());
    }
  spool.Append(ToBytes("more"));
  EXPECT_TRUE(spool.Failed());
  EXPECT_EQ(spool.Size(), 4u);
  Bytes back(4);
  try {
    spool.ReadAt(0, back);
    ADD_FAILURE() << "nothing raised";
  } catch (const runtime::EWriteError&) {
  }
}

}  // namespace
}  // namespace borvane::test
