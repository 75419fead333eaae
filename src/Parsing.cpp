#include "Parsing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "FileHeaders.h"
#include "PairSearch.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"

namespace borvane {
namespace {

// A stream is read in pieces of runtime::kReadPieceSize, and the bytes of
// its image's headers are held in memory up to this bound, then spooled.
constexpr std::size_t kHeldInMemory = 1024 * 1024;
// A capture up to this size is read whole with one read: for the many small
// streams of a busy trace, start-up and system calls are the cost, and
// mapping, searching in windows and copying in the kernel only add to them.
constexpr std::uint64_t kSmallCapture = 256 * 1024;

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

// The bytes of a stream from its "MZ" on, as far as they have been read:
// in memory up to a bound, then in a spool beside the ".pe" file.
class HeldBytes final : public CaptureSource {
 public:
  explicit HeldBytes(const std::string& peName) : peName_(peName) {}

  void Append(std::span<const std::uint8_t> bytes) {
    const std::size_t inMemory = std::min(bytes.size(), kHeldInMemory - memory_.size());
    memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + static_cast<long>(inMemory));
    bytes = bytes.subspan(inMemory);
    if (!bytes.empty()) {
      if (!spool_) {
        spool_.emplace(peName_);
        if (spool_->OpenError() != 0)
          throw runtime::EFCreateError(runtime::platform::FileMessage(
              "create", peName_, runtime::SystemErrorText(spool_->OpenError())));
      }
      spool_->Append(bytes);
    }
  }
  std::span<const std::uint8_t> Memory() const { return memory_; }

  std::uint64_t Size() const override { return memory_.size() + (spool_ ? spool_->Size() : 0); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // The memory part, then the spooled part, in one read.
    const std::size_t fromMemory = MemoryCapture(memory_).ReadAt(offset, out);
    if (!spool_ || fromMemory == out.size()) return fromMemory;
    const std::uint64_t inSpool = offset + fromMemory - memory_.size();
    return fromMemory + spool_->ReadAt(inSpool, out.subspan(fromMemory));
  }
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override {
    runtime::CopyByReading(*this, out, offset, length);
  }
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override {
    if (from >= Size()) return std::nullopt;
    PairScanner scanner(first, second);
    return FindPairByReading(*this, scanner, from, from + std::min(limit, Size() - from),
                             runtime::kReadPieceSize);
  }

 private:
  std::string peName_;
  std::vector<std::uint8_t> memory_;
  std::optional<runtime::SpoolFile> spool_;
};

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

void CarveStream(StreamSource& stream, runtime::FileIdentity input, const std::string& BaseName,
                 bool DumpData) {
  std::vector<std::uint8_t> buffer(runtime::kReadPieceSize);
  bool ended = false;
  auto next = [&]() -> std::span<const std::uint8_t> {
    const std::size_t got = ended ? 0 : stream.ReadNext(buffer);
    ended = got == 0;
    return {buffer.data(), got};
  };
  // Whatever is not carved is still read, so the writer is not cut off.
  auto drain = [&] {
    while (!next().empty()) {
    }
  };

  // Up to the first "MZ": with DumpData the bytes are spooled for ".pre".
  // A spool that cannot be made is reported only when there is an image to
  // write, at the file that would fail: ".pe" if it cannot be made either.
  std::optional<runtime::SpoolFile> pre;
  int preError = 0;
  auto keepPre = [&](std::span<const std::uint8_t> bytes) {
    if (!DumpData || preError != 0 || bytes.empty()) return;
    if (!pre) pre.emplace(BaseName + ".pre");
    preError = pre->OpenError();
    if (preError == 0) pre->Append(bytes);
  };
  PairScanner mz('M', 'Z');
  HeldBytes held(BaseName + ".pe");
  std::uint64_t pos = 0;
  std::optional<std::uint64_t> m;
  while (!m) {
    const auto bytes = next();
    if (bytes.empty()) return;  // no "MZ": nothing is written
    m = mz.Scan(pos, bytes);
    if (!m) {
      keepPre(bytes);
      pos += bytes.size();
    } else if (*m < pos) {
      static constexpr std::uint8_t kM[] = {'M'};  // the last byte of the piece before, already kept
      held.Append(kM);
      held.Append(bytes);
    } else {
      keepPre(bytes.first(static_cast<std::size_t>(*m - pos)));
      held.Append(bytes.subspan(static_cast<std::size_t>(*m - pos)));
    }
  }
  auto holdAtLeast = [&](std::uint64_t size) {
    while (held.Size() < size) {
      const auto bytes = next();
      if (bytes.empty()) return;
      held.Append(bytes);
    }
  };

  // The first "PE" from the "MZ" on must start at e_lfanew: searched as
  // the bytes arrive, so a stub that holds "PE" ends the search early.
  holdAtLeast(kDosHeaderSize);
  const std::uint64_t e_lfanew = HeaderReader(held, 0).ReadU32(offsetof(IMAGE_DOS_HEADER, e_lfanew));
  const std::uint64_t limit = e_lfanew + 2;
  PairScanner pe('P', 'E');
  // All that is held so far is in memory: one piece and the "M".
  std::optional<std::uint64_t> signature = pe.Scan(
      0, held.Memory().first(static_cast<std::size_t>(std::min<std::uint64_t>(held.Memory().size(), limit))));
  while (!signature && held.Size() < limit) {
    const auto bytes = next();
    if (bytes.empty()) break;
    const std::uint64_t at = held.Size();
    held.Append(bytes);
    signature =
        pe.Scan(at, bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - at))));
  }
  if (!signature || *signature != e_lfanew) return drain();

  // The headers, wholly held (or all the stream has), then the length.
  const std::uint64_t fileHeader = e_lfanew + kSignatureSize;
  holdAtLeast(fileHeader + kFileHeaderSize);
  {
    HeaderReader headers(held, 0);
    const std::uint64_t sections =
        headers.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
    const std::uint64_t optional =
        headers.ReadU16(fileHeader + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    holdAtLeast(fileHeader + kFileHeaderSize + optional + sections * kSectionHeaderSize);
  }
  HeaderReader headers(held, 0);
  const std::uint64_t length = ImageLength(headers, fileHeader);

  // ".pe": what is held, then the stream up to the image's end. Bytes read
  // past it are the first of ".post".
  std::vector<std::uint8_t> after;
  {
    runtime::OutputFile out(BaseName + ".pe", input);
    held.CopyTo(out, 0, std::min(length, held.Size()));
    for (std::uint64_t written = std::min(length, held.Size()); written < length;) {
      const auto bytes = next();
      if (bytes.empty()) break;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - written));
      out.Write(bytes.first(take));
      written += take;
      after.assign(bytes.begin() + static_cast<long>(take), bytes.end());
    }
    out.Close();
  }
  if (!DumpData) return drain();
  {
    // A spool that could not be made: the ".pre" file fails for its reason
    // (where ".pe" could be made in the same folder).
    if (preError != 0)
      throw runtime::EFCreateError(
          runtime::platform::FileMessage("create", BaseName + ".pre", runtime::SystemErrorText(preError)));
    runtime::OutputFile out(BaseName + ".pre", input);
    if (pre) runtime::CopyByReading(*pre, out, 0, *m);
    out.Close();
  }
  runtime::OutputFile out(BaseName + ".post", input);
  if (length < held.Size()) held.CopyTo(out, length, held.Size() - length);
  out.Write(after);
  for (auto bytes = next(); !bytes.empty(); bytes = next()) out.Write(bytes);
  out.Close();
}

void CarveImage(const std::string& InputFileName, const std::string& BaseName, bool DumpData) {
  runtime::InputFile input(InputFileName);
  if (input.IsRegular() && input.Size() <= kSmallCapture) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(input.Size()));
    bytes.resize(input.ReadAt(0, bytes));  // fewer where the file has shrunk
    CarveFrom(MemoryCapture(bytes), input, BaseName, DumpData);
  } else if (input.IsRegular()) {
    CarveFrom(FileCapture(input), input, BaseName, DumpData);
  } else {
    // A pipe or character device can be read only once, front to back.
    struct Stream final : StreamSource {
      explicit Stream(runtime::InputFile& from) : file(from) {}
      std::size_t ReadNext(std::span<std::uint8_t> out) override { return file.ReadNext(out); }
      runtime::InputFile& file;
    } stream(input);
    CarveStream(stream, input.Identity(), BaseName, DumpData);
  }
}

}  // namespace borvane
