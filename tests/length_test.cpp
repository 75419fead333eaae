// Measuring an image from its headers.
#include <gtest/gtest.h>

#include "Parsing.h"
#include "TestSupport.h"

namespace borvane::test {
namespace {

std::uint32_t LengthOf(const Bytes& image) {
  MemoryCapture capture(image);
  HeaderReader reader(capture, 0);
  return ImageLength(reader, static_cast<std::uint64_t>(reader.ReadU32(60)) + 4);
}

struct LengthCase {
  const char* name;
  PeLayout layout;
  std::uint32_t length;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ImageLengthTest, SumsHeadersSectionsAndCertificate) {
  const LengthCase& c = GetParam();
  EXPECT_EQ(LengthOf(BuildImage(c.layout)), c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ImageLengthTest,
    ::testing::Values(
        LengthCase{"ThreeSections", {.SizeOfHeaders = 1024, .Sections = {4096, 512, 512}}, 6144},
        LengthCase{"NoSections", {.SizeOfHeaders = 1024, .CertificateSize = 100, .Sections = {}}, 1124},
        LengthCase{"Signed", {.SizeOfHeaders = 512, .CertificateSize = 0x1A8, .Sections = {512}}, 1448},
        LengthCase{"WrapsModulo2To32",
                   {.SizeOfHeaders = 0x200, .CertificateSize = 0x10, .Sections = {0xFFFFFF00u, 0x100}},
                   0x210},
        // A 224-byte header is read as PE32 whatever its Magic says.
        LengthCase{"Size224WithPlusMagic",
                   {.Magic = 0x20B, .SizeOfHeaders = 0x400, .CertificateSize = 7, .Sections = {0x200}},
                   0x607},
        LengthCase{"Pe32Plus",
                   {.SizeOfOptionalHeader = 240,
                    .Magic = 0x20B,
                    .SizeOfHeaders = 0x400,
                    .CertificateSize = 9,
                    .Sections = {0x200}},
                   0x609},
        LengthCase{"Size240Pe32",
                   {.SizeOfOptionalHeader = 240,
                    .Magic = 0x10B,
                    .SizeOfHeaders = 0x400,
                    .CertificateSize = 9,
                    .Sections = {0x200}},
                   0x609},
        LengthCase{"UnknownMagicUsesPe32",
                   {.SizeOfOptionalHeader = 200,
                    .Magic = 0x107,
                    .SizeOfHeaders = 0x300,
                    .CertificateSize = 5,
                    .Sections = {}},
                   0x305},
        LengthCase{"CertificateBeyondHeader",
                   {.SizeOfOptionalHeader = 140,
                    .Magic = 0x20B,
                    .SizeOfHeaders = 0x300,
                    .CertificateSize = 5,
                    .Sections = {0x10}},
                   0x310},
        LengthCase{"SizeOfHeadersCutByHeader",
                   {.SizeOfOptionalHeader = 62, .SizeOfHeaders = 0x300, .Sections = {0x10, 0x20}},
                   0x30},
        LengthCase{"NoOptionalHeader",
                   {.SizeOfOptionalHeader = 0, .SizeOfHeaders = 0x300, .Sections = {0x10, 0x20}},
                   0x30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageLength, PlantsFieldsWhereTheFormatSaysAndReadsNothingElse) {
  // Each used field is found at its own offset; any other byte leaves the length alone.
  Bytes image = BuildImage({.SizeOfHeaders = 0x1000, .CertificateSize = 0x30, .Sections = {0x100, 0x200}});
  const std::uint32_t length = LengthOf(image);
  ASSERT_EQ(length, 0x1330u);
  const std::size_t fileHeader = 0x84, optional = fileHeader + 20, sections = optional + 224;
  for (std::size_t i = 0; i < sections + 80; ++i) {
    const bool used = (i >= 60 && i < 64) || i == fileHeader + 2 || i == fileHeader + 3 ||
                      i == fileHeader + 16 || i == fileHeader + 17 ||
                      (i >= optional + 60 && i < optional + 64) ||
                      (i >= optional + 132 && i < optional + 136) ||
                      (i >= sections + 16 && i < sections + 20) || (i >= sections + 56 && i < sections + 60);
    if (used) continue;
    Bytes changed = image;
    changed[i] ^= 0x5A;
    EXPECT_EQ(LengthOf(changed), length) << "byte " << i;
  }
}

TEST(ImageLength, ReadsZeroPastTheEnd) {
  // The file header says 65535 sections, but the capture ends inside the table.
  PeLayout layout{.SizeOfHeaders = 0x100, .Sections = {0x20, 0x40}};
  Bytes image = BuildImage(layout);
  PutU16(image, 0x84 + 2, 0xFFFF);
  image.resize(0x84 + 20 + 224 + 40 + 16);  // the second section's SizeOfRawData is cut off
  EXPECT_EQ(LengthOf(image), 0x120u);

  image.resize(0x84 + 20 + 100);  // cut inside the optional header: SizeOfHeaders stays, nothing else
  EXPECT_EQ(LengthOf(image), 0x100u);
  image.resize(0x84 + 16);  // cut inside the file header: SizeOfOptionalHeader reads 0
  EXPECT_EQ(LengthOf(image), 0u);
}

TEST(ImageLength, LargeSectionTableIsReadInPieces) {
  // More section headers than one window of the reader holds.
  PeLayout layout{.SizeOfHeaders = 0x400, .Sections = std::vector<std::uint32_t>(65535, 3)};
  EXPECT_EQ(LengthOf(BuildImage(layout)), 0x400u + 3u * 65535u);
}

}  // namespace
}  // namespace borvane::test
