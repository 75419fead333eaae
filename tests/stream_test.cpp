// Carving a stream, read once in pieces of any size: the same files and bytes
// as carving the same capture from a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "MemoryStream.h"
#include "Parsing.h"
#include "StreamCarver.h"
#include "TestSupport.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;

using PiecewiseStream = MemoryStream;

Bytes Slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

struct StreamCase {
  const char* name;
  Bytes capture;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

const Bytes kImage =
    BuildImage({.SizeOfHeaders = 0x400, .CertificateSize = 0x88, .Sections = {0x1000, 0x600}});

Bytes WithPair(Bytes bytes, std::size_t at, const char* pair) {
  bytes[at] = static_cast<std::uint8_t>(pair[0]);
  bytes[at + 1] = static_cast<std::uint8_t>(pair[1]);
  return bytes;
}

Bytes CutSectionTable() {
  Bytes image = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x100}});
  PutU16(image, 0x84 + 2, 0xFFFF);
  image.resize(0x84 + 20 + 224 + 40 * 3 + 7);
  return image;
}

TEST_P(StreamTest, GivesWhatTheFileGives) {
  const Bytes& capture = GetParam().capture;
  const std::optional<CarvePlan> plan = PlanCarve(MemoryCapture(capture));
  for (const std::size_t piece :
       {std::size_t{1} << 20, std::size_t{65536}, std::size_t{4096}, std::size_t{7}}) {
    if (piece < 4096 && capture.size() > (1u << 20)) continue;  // slow, and nothing new
    for (const bool dump : {false, true}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + (dump ? ", /d" : ""));
      TempDir dir;
      PiecewiseStream stream(capture, piece);
      CarveStream(stream, runtime::FileIdentity(), (dir / "s").string(), dump);
      EXPECT_EQ(stream.Read(), capture.size()) << "the stream was not read to its end";
      if (!plan) {
        EXPECT_EQ(dir.List(), std::vector<std::string>{});
        continue;
      }
      EXPECT_EQ(ReadFileBytes(dir / "s.pe"), Slice(capture, plan->ImageStart, plan->ImageSize));
      if (!dump) {
        EXPECT_EQ(dir.List(), std::vector<std::string>{"s.pe"});
        continue;
      }
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"s.pe", "s.post", "s.pre"}));
      EXPECT_EQ(ReadFileBytes(dir / "s.pre"), Slice(capture, 0, plan->ImageStart));
      EXPECT_EQ(ReadFileBytes(dir / "s.post"),
                Slice(capture, plan->ImageStart + plan->ImageSize, plan->PostSize));
    }
  }
}

// Fed in pieces with a hole in them, a stream gives what the same stream
// with zeros in the hole gives; what is decided stays decided.
TEST_P(StreamTest, AHoleReadsAsZeros) {
  const Bytes& capture = GetParam().capture;
  for (const auto [at, size] :
       {std::pair<std::size_t, std::size_t>{0, 1}, {3, 100}, {70, 5000}, {20000, 70000}}) {
    if (at >= capture.size()) continue;
    const std::size_t hole = std::min(size, capture.size() - at);
    SCOPED_TRACE(std::to_string(at) + "+" + std::to_string(hole));
    Bytes zeroed = capture;
    std::fill_n(zeroed.begin() + static_cast<long>(at), hole, 0);
    TempDir fed, whole;
    {
      StreamCarver carver(runtime::FileIdentity(), CarveNames::From((fed / "s").string()), true);
      carver.Feed(std::span(capture).first(at));
      carver.Hole(hole);
      carver.Feed(std::span(capture).subspan(at + hole));
      carver.End();
      EXPECT_TRUE(carver.Decided());
    }
    PiecewiseStream stream(zeroed, 4096);
    CarveStream(stream, runtime::FileIdentity(), (whole / "s").string(), true);
    EXPECT_EQ(fed.List(), whole.List());
    for (const std::string& name : whole.List())
      EXPECT_EQ(ReadFileBytes(fed / name), ReadFileBytes(whole / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, StreamTest,
    ::testing::Values(
        StreamCase{"Empty", {}}, StreamCase{"NoImage", ToBytes("GET / HTTP/1.1\r\n\r\nno image here")},
        StreamCase{"LeadImageTrail", Concat({ToBytes("HTTP/1.1 200 OK\r\n\r\n"), kImage, ToBytes("next")})},
        StreamCase{"StartsWithImage", kImage}, StreamCase{"LoneM", ToBytes("M")},
        // The "MZ" split between two pieces of 4096 and of 65536 bytes.
        StreamCase{"PairAcrossPieces", Concat({Bytes(65535, 'a'), kImage, Bytes(5000, 'b')})},
        StreamCase{"LongLeadIsSpooled", Concat({Bytes(3 << 20, 'a'), kImage, Bytes(70000, 'b')})},
        StreamCase{
            "FarSignatureIsSpooled",
            Concat({ToBytes("lead"), BuildImage({.e_lfanew = 3 << 20, .Sections = {0x200}}), ToBytes("t")})},
        StreamCase{"PEInTheStub", WithPair(Concat({ToBytes("x"), kImage, Bytes(100000)}), 0x41, "PE")},
        StreamCase{"EarlierMZFails", Concat({ToBytes("Host: MZ\r\n\r\n"), kImage})},
        StreamCase{"SignaturePastTheEnd", Bytes(kImage.begin(), kImage.begin() + 0x81)},
        StreamCase{"CutShortInsideTheImage",
                   Concat({ToBytes("ab"), Bytes(kImage.begin(), kImage.end() - 100)})},
        StreamCase{"SectionTableCutShort", Concat({ToBytes("lead"), CutSectionTable()})},
        StreamCase{"LengthZero", Concat({ToBytes("ab"), BuildImage({.SizeOfHeaders = 0, .Sections = {}}),
                                         Bytes(200000, 'c')})},
        StreamCase{"ImageLongerThanOnePiece",
                   Concat({ToBytes("l"), BuildImage({.SizeOfHeaders = 0x400, .Sections = {300000, 5}}),
                           Bytes(9, 'z')})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, AMissingFolderIsTheImagesError) {
  TempDir dir;
  const Bytes capture = Concat({ToBytes("lead"), kImage});
  PiecewiseStream stream(capture, 65536);
  try {
    CarveStream(stream, runtime::FileIdentity(), (dir / "nodir" / "s").string(), true);
    ADD_FAILURE() << "nothing raised";
  } catch (const runtime::EFCreateError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot create file \"" +
                                             AbsoluteIn(dir, (fs::path("nodir") / "s.pe").string()) + "\". " +
                                             PathNotFoundText());
  }
  // With no image nothing is created, and nothing is said.
  const Bytes none = ToBytes("no image here");
  PiecewiseStream quiet(none, 65536);
  CarveStream(quiet, runtime::FileIdentity(), (dir / "nodir" / "s").string(), true);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

}  // namespace
}  // namespace borvane::test
