// Files put together from pieces: the first copy of each byte wins, holes
// are given as holes, conflicts are counted, many files share one spool,
// and what the index holds is counted and given back.
#include "pcap/Assembly.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::test {
namespace {

using pcap::Assembly;

// The file as it is given: its bytes, "<N>" for each hole of N bytes.
struct Collected final : pcap::AssembledSink {
  std::string text;
  std::uint64_t next = 0;  // where the next call must start
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
    EXPECT_EQ(offset, next);
    text.append(bytes.begin(), bytes.end());
    next += bytes.size();
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override {
    EXPECT_EQ(offset, next);
    text += "<" + std::to_string(length) + ">";
    next += length;
  }
};

std::span<const std::uint8_t> Of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Assembly, PiecesInAnyOrderMakeTheFileTheirFirstCopiesMake) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::HeldMemory held{0, 1 << 20};
  const struct {
    const char* rule;
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
    std::uint64_t size;
    std::string file;
    std::uint64_t conflicts;
  } cases[] = {
      {"in order", {{0, "abc"}, {3, "def"}}, 6, "abcdef", 0},
      {"backwards", {{3, "def"}, {0, "abc"}}, 6, "abcdef", 0},
      {"a hole between, and one at the end", {{0, "ab"}, {4, "ef"}}, 8, "ab<2>ef<2>", 0},
      {"a hole at the start", {{5, "xyz"}}, 8, "<5>xyz", 0},
      {"overlapping the same bytes", {{0, "abcd"}, {2, "cdef"}}, 6, "abcdef", 0},
      {"a later copy that differs loses, and counts", {{0, "abcd"}, {1, "XcYe"}}, 5, "abcde", 2},
      {"a copy over two runs and the gap between", {{0, "ab"}, {4, "ef"}, {1, "BcdE"}}, 6, "abcdef", 2},
      {"bytes past the size are not given", {{0, "abcdef"}}, 4, "abcd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Assembly assembly("x", nullptr, &folder, held);
    const Assembly::FileId file = assembly.Open();
    for (const auto& [offset, bytes] : c.pieces) assembly.Piece(file, offset, Of(bytes), {});
    EXPECT_EQ(assembly.Conflicts(file), c.conflicts);
    Collected out;
    assembly.Finish(file, c.size, out, "x.pe");
    EXPECT_EQ(out.text, c.file);
    EXPECT_EQ(out.next, c.size);
    EXPECT_EQ(held.used, 0u) << "the index is given back";
  }
}

// Files interleaved piece by piece share one spool: one file in the
// folder while they are held, none after.
TEST(Assembly, ManyFilesShareOneSpool) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  runtime::DescriptorBudget budget(8);
  pcap::HeldMemory held{0, 1 << 20};
  {
    Assembly assembly("spool", &budget, &folder, held);
    std::vector<Assembly::FileId> files;
    for (int i = 0; i < 100; ++i) files.push_back(assembly.Open());
    for (std::uint64_t piece = 0; piece < 4; ++piece)
      for (std::size_t i = 0; i < files.size(); ++i)
        assembly.Piece(files[i], piece * 3, Of(std::to_string(i % 10) + "--"), {});
    EXPECT_EQ(dir.List().size(), 1u);
    EXPECT_GT(held.used, 0u);
    EXPECT_EQ(assembly.Oldest(), files[0]);
    for (std::size_t i = 0; i < files.size(); ++i) {
      Collected out;
      assembly.Finish(files[i], 12, out, "f.pe");
      const std::string piece = std::to_string(i % 10) + "--";
      EXPECT_EQ(out.text, piece + piece + piece + piece);
    }
    EXPECT_EQ(assembly.Count(), 0u);
  }
  EXPECT_EQ(held.used, 0u);
  EXPECT_TRUE(dir.List().empty()) << "the spool is removed with the assembly";
}

// Pieces are written to the spool in batches: a run that lies partly in
// the spool and partly in the batch not yet written reads back whole, and
// a later copy over it is compared byte by byte across the two.
TEST(Assembly, ARunAcrossABatchReadsBackWhole) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::HeldMemory held{0, 1 << 30};
  Assembly assembly("x", nullptr, &folder, held);
  const Assembly::FileId file = assembly.Open();
  std::string bytes(300 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const std::size_t cut = 200 * 1024;
  assembly.Piece(file, 0, Of(bytes.substr(0, cut)), {});
  assembly.Piece(file, cut, Of(bytes.substr(cut)), {});  // the first is written, this one waits
  std::string copy = bytes.substr(cut - 1000, 2000);
  copy[10] ^= 1;
  copy[1990] ^= 1;
  assembly.Piece(file, cut - 1000, Of(copy), {});
  EXPECT_EQ(assembly.Conflicts(file), 2u);
  Collected out;
  assembly.Finish(file, bytes.size(), out, "x.pe");
  EXPECT_TRUE(out.text == bytes);
  EXPECT_EQ(held.used, 0u);
}

// A spool that cannot be made loses no byte silently: the file's carving
// fails for the spool's reason, and nothing of it is given.
TEST(Assembly, ASpoolThatCannotBeMadeFailsTheFile) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::HeldMemory held{0, 1 << 20};
  using runtime::posix::RealSystemCalls;
  using runtime::posix::Sys;
  Sys().open = [](const char*, int, mode_t) {
    errno = ENOSPC;
    return -1;
  };
  Assembly assembly("x", nullptr, &folder, held);
  Sys() = RealSystemCalls();
  const Assembly::FileId file = assembly.Open();
  assembly.Piece(file, 0, Of("MZ"), {});
  Collected out;
  EXPECT_THROW(assembly.Finish(file, 2, out, "x.pe"), runtime::EFCreateError);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(held.used, 0u);
}

// A file no one wants any more (an SMB WRITE refused) goes without a word,
// even from a spool that failed.
TEST(Assembly, AForgottenFileGoesUnreadWhateverTheSpool) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::HeldMemory held{0, 1 << 20};
  using runtime::posix::RealSystemCalls;
  using runtime::posix::Sys;
  Sys().open = [](const char*, int, mode_t) {
    errno = ENOSPC;
    return -1;
  };
  Assembly assembly("x", nullptr, &folder, held);
  Sys() = RealSystemCalls();
  const Assembly::FileId kept = assembly.Open(), forgotten = assembly.Open();
  assembly.Piece(forgotten, 0, Of("MZ"), {});
  EXPECT_NO_THROW(assembly.Forget(forgotten));
  EXPECT_EQ(assembly.Count(), 1u);
  Collected out;
  EXPECT_THROW(assembly.Finish(kept, 2, out, "x.pe"), runtime::EFCreateError);
  EXPECT_EQ(held.used, 0u);
}

}  // namespace
}  // namespace borvane::test
