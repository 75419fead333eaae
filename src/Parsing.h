// Finding, measuring and carving the first PE image of a capture.
//
// The work is split in two: PlanCarve decides from the capture's bytes which
// ranges go to which output, reading only what it must; CarveImage
// (CarveFile.h) opens the files and copies those ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/AlignedBuffer.h"

namespace borvane {

namespace runtime {
class FileIdentity;
class InputFile;
class OutputFile;
}  // namespace runtime

// The bytes of a capture, read at offsets.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to out.size() bytes from `offset`; fewer only where the capture ends.
  virtual std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Appends `length` bytes from `offset` to `out`.
  virtual void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const = 0;
  // The offset of the first pair `first`, `second` that lies wholly within
  // the `limit` bytes from `from`, or none.
  virtual std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                                std::uint8_t second) const = 0;
};

// A capture held in memory (a stream read to its end, or a test's bytes).
class MemoryCapture final : public CaptureSource {
 public:
  explicit MemoryCapture(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override;
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A capture read from a regular file, as far as the carver needs it.
class FileCapture final : public CaptureSource {
 public:
  explicit FileCapture(const runtime::InputFile& file) : file_(file) {}
  std::uint64_t Size() const override;
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override;
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override;

 private:
  const runtime::InputFile& file_;
};

// Little-endian header fields of the image that starts at `start` in the
// capture. Offsets are counted from that start; bytes past the end of the
// capture read as zero. Reads go through one window of at most 64 KiB, so walking the
// section table touches the capture in bounded pieces.
class HeaderReader {
 public:
  static constexpr std::size_t kWindowSize = 64 * 1024;

  HeaderReader(const CaptureSource& capture, std::uint64_t start);
  std::uint16_t ReadU16(std::uint64_t offset);
  std::uint32_t ReadU32(std::uint64_t offset);

 private:
  std::uint8_t ByteAt(std::uint64_t offset);

  const CaptureSource& capture_;
  std::uint64_t start_;
  runtime::AlignedBuffer window_;
  std::uint64_t windowOffset_ = 0;  // offset from start_ of window_[0]
  std::size_t windowFilled_ = 0;
};

// The rule that accepts an image: the first "PE" from the "MZ" on must start
// exactly at the DOS header's e_lfanew, so a search for it need look no
// further than the two bytes there. Offsets count from the "MZ".
struct SignatureRule {
  std::uint64_t e_lfanew = 0;
  // How far from the "MZ" the search for the first "PE" goes.
  std::uint64_t SearchLimit() const { return e_lfanew + 2; }
  bool Accepts(std::optional<std::uint64_t> firstPE) const { return firstPE && *firstPE == e_lfanew; }
  // Where IMAGE_FILE_HEADER starts, after the signature.
  std::uint64_t FileHeaderOffset() const;
};
SignatureRule ReadSignatureRule(HeaderReader& imageData);

// The image's length in bytes, counted from its "MZ": the header size, the raw
// sizes of all sections and the certificate table, summed modulo 2^32.
// `fileHeaderOffset` is where IMAGE_FILE_HEADER starts in `imageData`.
std::uint32_t ImageLength(HeaderReader& imageData, std::uint64_t fileHeaderOffset);

// What the headers say of the image besides its length, read by the rules
// ImageLength follows.
struct ImageFacts {
  std::uint16_t Machine = 0;
  bool Pe32Plus = false;  // the PE32+ layout was read
  std::uint32_t CertificateSize = 0;
};
ImageFacts ReadImageFacts(HeaderReader& imageData, std::uint64_t fileHeaderOffset);

// How many bytes from the "MZ" ImageLength reads: the file header, the
// optional header as long as it says, and the section table. The first
// needs only the file header's bytes, whose size is the second.
std::uint64_t HeaderExtent(HeaderReader& imageData, std::uint64_t fileHeaderOffset);
std::uint64_t FileHeaderEnd(std::uint64_t fileHeaderOffset);

// Where the outputs come from: ".pre" is the capture before ImageStart, ".pe"
// the ImageSize bytes from there, ".post" the PostSize bytes after it. The
// three together are the whole capture.
struct CarvePlan {
  std::uint64_t ImageStart = 0;
  std::uint64_t ImageSize = 0;
  std::uint64_t PostSize = 0;
  bool operator==(const CarvePlan&) const = default;
};

// The plan for the first "MZ" of the capture, if the first "PE" after it
// stands where its DOS header says; none otherwise. A measured length that
// runs past the capture is cut at its end.
std::optional<CarvePlan> PlanCarve(const CaptureSource& capture);

// One output file: its name and the range of the capture it holds.
struct OutputPart {
  std::string Name;
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};

// The files an accepted image gives, in the order they are written: ".pe",
// then with `dumpData` ".pre" and ".post".
std::vector<OutputPart> PlanOutputs(const CarvePlan& plan, const std::string& baseName, bool dumpData);

}  // namespace borvane
