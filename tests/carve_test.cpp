// Finding the image and planning the three outputs, on crafted captures.
#include <gtest/gtest.h>

#include <limits>

#include "BufferedCapture.h"
#include "Parsing.h"
#include "TestSupport.h"

namespace borvane::test {
namespace {

std::optional<CarvePlan> Plan(const Bytes& capture) {
  return PlanCarve(MemoryCapture(capture));
}

const Bytes kImage = BuildImage({});  // 0x200 + 0x400 + 0x200 bytes, back to back
const std::uint64_t kLength = LayoutLength({});
const Bytes kEmptyImage = BuildImage({.SizeOfHeaders = 0, .Sections = {}});  // measures 0 bytes
const Bytes kWrappingImage =
    BuildImage({.SizeOfHeaders = 0x100, .Sections = {0xFFFFFFF0u, 0x20}});  // measures 0x110

Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
  if (bytes.size() <= offset) bytes.resize(offset + 1);
  bytes[offset] = value;
  return bytes;
}

struct PlanCase {
  const char* name;
  Bytes capture;
  std::optional<CarvePlan> plan;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, FindsOnlyTheFirstCandidate) {
  EXPECT_EQ(Plan(GetParam().capture), GetParam().plan);
}

Bytes ImageWithLfanew(std::uint32_t e_lfanew) {
  Bytes image = kImage;
  PutU32(image, 60, e_lfanew);
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    Captures, PlanTest,
    ::testing::Values(
        PlanCase{"Empty", {}, std::nullopt}, PlanCase{"OneByte", ToBytes("M"), std::nullopt},
        PlanCase{"LowerCaseLetters", Concat({ToBytes("mz Mz mZ"), Bytes(100)}), std::nullopt},
        PlanCase{"StartsWithImage", kImage, CarvePlan{0, kLength, 0}},
        PlanCase{"ImageAfterTextAndBeforeMore",
                 Concat({ToBytes("HTTP/1.1 200 OK\r\n\r\n"), kImage, ToBytes("next")}),
                 CarvePlan{19, kLength, 4}},
        PlanCase{"TripleM", Concat({ToBytes("MM"), kImage}), CarvePlan{2, kLength, 0}},
        PlanCase{"PairAcrossNothing", Concat({ToBytes("M Z"), kImage}), CarvePlan{3, kLength, 0}},
        PlanCase{"EarlierMZFailsTheCheck", Concat({ToBytes("Host: MZ.example\r\n\r\n"), kImage}),
                 std::nullopt},
        PlanCase{"PEInStubBeforeSignature", WithByte(WithByte(kImage, 0x50, 'P'), 0x51, 'E'), std::nullopt},
        PlanCase{"PEOneByteEarly", WithByte(WithByte(kImage, 0x7F, 'P'), 0x80, 'E'), std::nullopt},
        PlanCase{"PPEAtSignature", WithByte(kImage, 0x7F, 'P'), CarvePlan{0, kLength, 0}},
        PlanCase{"LfanewZero", ImageWithLfanew(0), std::nullopt},
        PlanCase{
            "LfanewAtLastByte",
            WithByte(ImageWithLfanew(static_cast<std::uint32_t>(kImage.size() - 1)), kImage.size() - 1, 'P'),
            std::nullopt},
        PlanCase{"LfanewPastEnd", ImageWithLfanew(0x10000), std::nullopt},
        PlanCase{"LfanewMax", ImageWithLfanew(std::numeric_limits<std::uint32_t>::max()), std::nullopt},
        PlanCase{"ShortDosHeaderReadsZero", ToBytes("xxMZ"), std::nullopt},
        PlanCase{"LengthZero", Concat({ToBytes("ab"), kEmptyImage, ToBytes("cd")}),
                 CarvePlan{2, 0, kEmptyImage.size() + 2}},
        PlanCase{"CutShortInsideImage", Bytes(kImage.begin(), kImage.end() - 100),
                 CarvePlan{0, kImage.size() - 100, 0}},
        PlanCase{"LengthWrapsToSmall", kWrappingImage, CarvePlan{0, 0x110, kWrappingImage.size() - 0x110}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanCarve, SignatureMayBeTheLastTwoBytes) {
  // A capture that ends right after "PE": the image is accepted and measured as
  // having zero-filled headers, so its length is 0.
  Bytes capture = Bytes(kImage.begin(), kImage.begin() + 0x82);
  EXPECT_EQ(Plan(capture), (CarvePlan{0, 0, 0x82}));
}

TEST(PlanCarve, PartsAreTheWholeCaptureInOrder) {
  const Bytes capture = Concat({ToBytes("lead"), kImage, ToBytes("trail")});
  const auto plan = Plan(capture);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->ImageStart + plan->ImageSize + plan->PostSize, capture.size());
  const auto image = capture.begin() + static_cast<long>(plan->ImageStart);
  EXPECT_EQ(Bytes(image, image + static_cast<long>(plan->ImageSize)), kImage);
}

TEST(PairScanner, MatchesAcrossPieceEdges) {
  // The search in pieces: a pair split between two must be found.
  constexpr std::size_t kPiece = BufferedCapture::kPieceSize;
  for (std::size_t at : {kPiece - 1, kPiece, 2 * kPiece - 1}) {
    Bytes bytes(3 * kPiece, 'M');
    bytes[at + 1] = 'Z';
    const BufferedCapture capture(bytes);
    EXPECT_EQ(capture.FindPair(0, bytes.size(), 'M', 'Z'), at) << at;
    EXPECT_EQ(capture.FindPair(0, at + 1, 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(capture.FindPair(at + 1, bytes.size(), 'M', 'Z'), std::nullopt) << at;
    EXPECT_EQ(PlanCarve(capture), PlanCarve(MemoryCapture(bytes))) << at;
  }
}

}  // namespace
}  // namespace borvane::test
