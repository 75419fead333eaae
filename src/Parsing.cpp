#include "Parsing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "FileHeaders.h"
#include "PairSearch.h"
#include "runtime/Files.h"

namespace borvane {
namespace {

// Offsets within the optional header of the two fields the length needs.
constexpr std::uint64_t kSizeOfHeadersOffset = offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
constexpr std::uint64_t kSecurityEntry =
    IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY) + offsetof(IMAGE_DATA_DIRECTORY, Size);
constexpr std::uint64_t kCertificateSizeOffset32 =
    offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + kSecurityEntry;
constexpr std::uint64_t kCertificateSizeOffset64 =
    offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + kSecurityEntry;
static_assert(kSizeOfHeadersOffset == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
static_assert(kCertificateSizeOffset32 == 132 && kCertificateSizeOffset64 == 148);

}  // namespace

// ---- capture sources

std::size_t MemoryCapture::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= bytes_.size()) return 0;
  const auto at = static_cast<std::size_t>(offset);  // below the size, so it fits
  const std::size_t count = std::min(out.size(), bytes_.size() - at);
  std::memcpy(out.data(), bytes_.data() + at, count);
  return count;
}

void MemoryCapture::CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const {
  if (offset >= bytes_.size()) return;
  const auto at = static_cast<std::size_t>(offset);
  out.Write(
      bytes_.subspan(at, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size() - at))));
}

std::uint64_t FileCapture::Size() const {
  return file_.Size();
}

std::size_t FileCapture::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return file_.ReadAt(offset, out);
}

void FileCapture::CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const {
  out.CopyFrom(file_, offset, length);
}

std::optional<std::uint64_t> MemoryCapture::FindPair(std::uint64_t from, std::uint64_t limit,
                                                     std::uint8_t first, std::uint8_t second) const {
  if (from >= bytes_.size()) return std::nullopt;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes_.size() - from));
  const std::uint8_t* data = bytes_.data() + static_cast<std::size_t>(from);
  const std::size_t hit = borvane::FindPair(data, count, first, second);
  if (hit == count) return std::nullopt;
  return from + hit;
}

std::optional<std::uint64_t> FileCapture::FindPair(std::uint64_t from, std::uint64_t limit,
                                                   std::uint8_t first, std::uint8_t second) const {
  return file_.FindPair(from, limit, first, second);
}

// ---- header fields

HeaderReader::HeaderReader(const CaptureSource& capture, std::uint64_t start)
    : capture_(capture),
      start_(start),
      // No larger than the bytes there are from `start` on.
      window_(static_cast<std::size_t>(
          std::min<std::uint64_t>(kWindowSize, start < capture.Size() ? capture.Size() - start : 0))) {}

std::uint8_t HeaderReader::ByteAt(std::uint64_t offset) {
  if (offset < windowOffset_ || offset - windowOffset_ >= windowFilled_) {
    // Header offsets stay below 2^33, so start_ + offset cannot wrap.
    if (start_ + offset >= capture_.Size()) return 0;
    windowOffset_ = offset;
    windowFilled_ = capture_.ReadAt(start_ + offset, window_);
    if (windowFilled_ == 0) return 0;  // the capture ends earlier than it said
  }
  return window_[static_cast<std::size_t>(offset - windowOffset_)];
}

std::uint16_t HeaderReader::ReadU16(std::uint64_t offset) {
  return static_cast<std::uint16_t>(ByteAt(offset) | ByteAt(offset + 1) << 8);
}

std::uint32_t HeaderReader::ReadU32(std::uint64_t offset) {
  return static_cast<std::uint32_t>(ReadU16(offset)) | static_cast<std::uint32_t>(ReadU16(offset + 2)) << 16;
}

// ---- image length

std::uint64_t FileHeaderEnd(std::uint64_t fileHeaderOffset) {
  return fileHeaderOffset + kFileHeaderSize;
}

std::uint64_t HeaderExtent(HeaderReader& imageData, std::uint64_t fileHeaderOffset) {
  const std::uint64_t sections =
      imageData.ReadU16(fileHeaderOffset + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  const std::uint64_t optional =
      imageData.ReadU16(fileHeaderOffset + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  return FileHeaderEnd(fileHeaderOffset) + optional + sections * kSectionHeaderSize;
}

namespace {

// The two fields of the optional header the length needs, by the layout
// its stated size and Magic give.
struct OptionalFields {
  std::uint32_t SizeOfHeaders;
  std::uint32_t certificateSize;
  bool pe32Plus;
};

OptionalFields ReadOptionalFields(HeaderReader& imageData, std::uint64_t fileHeader) {
  const std::uint16_t SizeOfOptionalHeader =
      imageData.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  const std::uint64_t optionalHeader = FileHeaderEnd(fileHeader);
  if (SizeOfOptionalHeader == kOptionalHeader32Size) {
    // The PE32 layout, whatever the Magic says.
    return {imageData.ReadU32(optionalHeader + kSizeOfHeadersOffset),
            imageData.ReadU32(optionalHeader + kCertificateSizeOffset32), false};
  }
  // Any other size: the layout that the Magic names, and no field that the
  // header's stated size does not hold wholly.
  auto field = [&](std::uint64_t offset, std::uint64_t width) -> std::uint32_t {
    if (offset + width > SizeOfOptionalHeader) return 0;
    return width == 2 ? imageData.ReadU16(optionalHeader + offset)
                      : imageData.ReadU32(optionalHeader + offset);
  };
  const bool pe32Plus = field(offsetof(IMAGE_OPTIONAL_HEADER32, Magic), 2) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  return {field(kSizeOfHeadersOffset, 4),
          field(pe32Plus ? kCertificateSizeOffset64 : kCertificateSizeOffset32, 4), pe32Plus};
}

}  // namespace

std::uint32_t ImageLength(HeaderReader& imageData, std::uint64_t fileHeaderOffset) {
  const std::uint64_t fileHeader = fileHeaderOffset;
  const std::uint16_t NumberOfSections =
      imageData.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  const std::uint16_t SizeOfOptionalHeader =
      imageData.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  const OptionalFields fields = ReadOptionalFields(imageData, fileHeader);

  std::uint32_t sum = 0;
  std::uint64_t section = FileHeaderEnd(fileHeader) + SizeOfOptionalHeader;
  for (unsigned i = 0; i < NumberOfSections; ++i, section += kSectionHeaderSize) {
    sum += imageData.ReadU32(section + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
  }
  return sum + fields.SizeOfHeaders + fields.certificateSize;
}

ImageFacts ReadImageFacts(HeaderReader& imageData, std::uint64_t fileHeaderOffset) {
  const OptionalFields fields = ReadOptionalFields(imageData, fileHeaderOffset);
  return {imageData.ReadU16(fileHeaderOffset + offsetof(IMAGE_FILE_HEADER, Machine)), fields.pe32Plus,
          fields.certificateSize};
}

// ---- finding the image

SignatureRule ReadSignatureRule(HeaderReader& imageData) {
  return {imageData.ReadU32(offsetof(IMAGE_DOS_HEADER, e_lfanew))};
}

std::uint64_t SignatureRule::FileHeaderOffset() const {
  return e_lfanew + kSignatureSize;
}

std::optional<CarvePlan> PlanCarve(const CaptureSource& capture) {
  const auto mz = capture.FindPair(0, std::numeric_limits<std::uint64_t>::max(), 'M', 'Z');
  if (!mz) return std::nullopt;

  HeaderReader imageData(capture, *mz);
  const SignatureRule rule = ReadSignatureRule(imageData);
  const auto pe = capture.FindPair(*mz, rule.SearchLimit(), 'P', 'E');
  if (!rule.Accepts(pe ? std::optional(*pe - *mz) : std::nullopt)) return std::nullopt;

  const std::uint64_t length = ImageLength(imageData, rule.FileHeaderOffset());
  const std::uint64_t available = capture.Size() - *mz;
  CarvePlan plan;
  plan.ImageStart = *mz;
  plan.ImageSize = std::min(length, available);
  plan.PostSize = available - plan.ImageSize;
  return plan;
}

// ---- carving

std::vector<OutputPart> PlanOutputs(const CarvePlan& plan, const std::string& baseName, bool dumpData) {
  std::vector<OutputPart> parts = {{baseName + ".pe", plan.ImageStart, plan.ImageSize}};
  if (dumpData) {
    parts.push_back({baseName + ".pre", 0, plan.ImageStart});
    parts.push_back({baseName + ".post", plan.ImageStart + plan.ImageSize, plan.PostSize});
  }
  return parts;
}

}  // namespace borvane
