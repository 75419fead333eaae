#include "Parsing.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "FileHeaders.h"
#include "PairSearch.h"
#include "runtime/Files.h"

namespace borvane {
namespace {

constexpr std::size_t kStreamChunkSize = 1024 * 1024;

// Offsets within the optional header of the two fields the length needs.
constexpr std::uint64_t kSizeOfHeadersOffset = offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
constexpr std::uint64_t kSecurityEntry =
    IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY) + offsetof(IMAGE_DATA_DIRECTORY, Size);
constexpr std::uint64_t kCertificateSize32 =
    offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + kSecurityEntry;
constexpr std::uint64_t kCertificateSize64 =
    offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + kSecurityEntry;
static_assert(kSizeOfHeadersOffset == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
static_assert(kCertificateSize32 == 132 && kCertificateSize64 == 148);

std::vector<std::uint8_t> ReadToEnd(runtime::InputFile& input) {
  std::vector<std::uint8_t> bytes;
  try {
    for (;;) {
      const std::size_t filled = bytes.size();
      bytes.resize(filled + kStreamChunkSize);
      const std::size_t got = input.ReadNext(std::span(bytes.data() + filled, kStreamChunkSize));
      bytes.resize(filled + got);
      if (got == 0) return bytes;
    }
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
}

void CarveFrom(const CaptureSource& capture, const runtime::InputFile& input, const std::string& BaseName,
               bool DumpData) {
  const std::optional<CarvePlan> plan = PlanCarve(capture);
  if (!plan) return;
  // Each output is created, written and closed before the next is created.
  for (const OutputPart& part : PlanOutputs(*plan, BaseName, DumpData)) {
    runtime::OutputFile out(part.Name, input.Identity());
    capture.CopyTo(out, part.Offset, part.Length);
    out.Close();
  }
}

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

std::uint32_t ImageLength(HeaderReader& ImageData, std::uint64_t FileHeaderOffset) {
  const std::uint64_t fileHeader = FileHeaderOffset;
  const std::uint16_t NumberOfSections =
      ImageData.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
  const std::uint16_t SizeOfOptionalHeader =
      ImageData.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  const std::uint64_t optionalHeader = fileHeader + kFileHeaderSize;

  std::uint32_t SizeOfHeaders;
  std::uint32_t certificateSize;
  if (SizeOfOptionalHeader == kOptionalHeader32Size) {
    // The PE32 layout, whatever the Magic says.
    SizeOfHeaders = ImageData.ReadU32(optionalHeader + kSizeOfHeadersOffset);
    certificateSize = ImageData.ReadU32(optionalHeader + kCertificateSize32);
  } else {
    // Any other size: the layout that the Magic names, and no field that the
    // header's stated size does not hold wholly.
    auto field = [&](std::uint64_t offset, std::uint64_t width) -> std::uint32_t {
      if (offset + width > SizeOfOptionalHeader) return 0;
      return width == 2 ? ImageData.ReadU16(optionalHeader + offset)
                        : ImageData.ReadU32(optionalHeader + offset);
    };
    const std::uint32_t Magic = field(offsetof(IMAGE_OPTIONAL_HEADER32, Magic), 2);
    SizeOfHeaders = field(kSizeOfHeadersOffset, 4);
    certificateSize =
        field(Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? kCertificateSize64 : kCertificateSize32, 4);
  }

  std::uint32_t sum = 0;
  std::uint64_t section = optionalHeader + SizeOfOptionalHeader;
  for (unsigned i = 0; i < NumberOfSections; ++i, section += kSectionHeaderSize) {
    sum += ImageData.ReadU32(section + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
  }
  return sum + SizeOfHeaders + certificateSize;
}

// ---- finding the image

std::optional<CarvePlan> PlanCarve(const CaptureSource& capture) {
  const auto mz = capture.FindPair(0, std::numeric_limits<std::uint64_t>::max(), 'M', 'Z');
  if (!mz) return std::nullopt;

  HeaderReader ImageData(capture, *mz);
  const std::uint64_t e_lfanew = ImageData.ReadU32(offsetof(IMAGE_DOS_HEADER, e_lfanew));
  // The first "PE" from the "MZ" on must start at e_lfanew, so the search
  // need not look further than the two bytes there.
  const auto pe = capture.FindPair(*mz, e_lfanew + 2, 'P', 'E');
  if (!pe || *pe - *mz != e_lfanew) return std::nullopt;

  const std::uint64_t length = ImageLength(ImageData, e_lfanew + kSignatureSize);
  const std::uint64_t available = capture.Size() - *mz;
  CarvePlan plan;
  plan.ImageStart = *mz;
  plan.ImageSize = std::min(length, available);
  plan.PostSize = available - plan.ImageSize;
  return plan;
}

// ---- carving

std::vector<OutputPart> PlanOutputs(const CarvePlan& plan, const std::string& BaseName, bool DumpData) {
  std::vector<OutputPart> parts = {{BaseName + ".pe", plan.ImageStart, plan.ImageSize}};
  if (DumpData) {
    parts.push_back({BaseName + ".pre", 0, plan.ImageStart});
    parts.push_back({BaseName + ".post", plan.ImageStart + plan.ImageSize, plan.PostSize});
  }
  return parts;
}

void CarveImage(const std::string& InputFileName, const std::string& BaseName, bool DumpData) {
  runtime::InputFile input(InputFileName);
  if (input.IsRegular()) {
    CarveFrom(FileCapture(input), input, BaseName, DumpData);
  } else {
    // A pipe or device can be read only once, front to back.
    const std::vector<std::uint8_t> bytes = ReadToEnd(input);
    CarveFrom(MemoryCapture(bytes), input, BaseName, DumpData);
  }
}

}  // namespace borvane
