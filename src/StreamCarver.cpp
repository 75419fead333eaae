#include "StreamCarver.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "FileHeaders.h"
#include "PairSearch.h"
#include "Parsing.h"
#include "runtime/AlignedBuffer.h"
#include "runtime/Files.h"

namespace borvane {
namespace {

// A stream is read in pieces of runtime::kReadPieceSize, and the bytes of
// its image's headers are held in memory up to this bound, then spooled.
constexpr std::size_t kHeldInMemory = 1024 * 1024;

// The bytes of a stream from its "MZ" on, as far as they have been read:
// in memory up to a bound, then in a spool beside the ".pe" file. A spool
// that fails keeps what it holds, and the failure waits for the ".pe" file.
class HeldBytes final : public CaptureSource {
 public:
  explicit HeldBytes(const std::string& peName) : peName_(peName) {}

  void Append(std::span<const std::uint8_t> bytes) {
    received_ += bytes.size();
    const std::size_t inMemory = std::min(bytes.size(), kHeldInMemory - memory_.size());
    memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + static_cast<long>(inMemory));
    bytes = bytes.subspan(inMemory);
    if (bytes.empty()) return;
    if (!spool_) spool_.emplace(peName_);
    spool_->Append(bytes);
  }
  std::span<const std::uint8_t> Memory() const { return memory_; }
  // Every byte offered, whether it could be held or not.
  std::uint64_t Received() const { return received_; }
  bool Lost() const { return spool_ && spool_->Failed(); }
  const runtime::SpoolFile* Spool() const { return spool_ ? &*spool_ : nullptr; }

  // The bytes held: all that was received, unless the spool failed.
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
  std::uint64_t received_ = 0;
};

}  // namespace

// A spool failure (no room in the folder, no permission, the file-size
// limit) says nothing by itself: the stream is read on as if it had not
// happened, and only an output that needs the lost bytes fails, for the
// spool's reason, once it has been created and given what the spool holds.
// The errors and the status are then a file's for the same bytes. A full
// disk is the exception: the spool used up the room that a file's outputs
// would have had, so a stream can fail on a disk where the file would not.
void CarveStream(StreamSource& stream, runtime::FileIdentity input, const std::string& BaseName,
                 bool DumpData) {
  const runtime::AlignedBuffer buffer(runtime::kReadPieceSize);
  bool ended = false;
  auto next = [&]() -> std::span<const std::uint8_t> {
    const std::size_t got = ended ? 0 : stream.ReadNext(buffer);
    ended = got == 0;
    return buffer.First(got);
  };
  // Whatever is not carved is still read, so the writer is not cut off.
  auto drain = [&] {
    while (!next().empty()) {
    }
  };

  // Up to the first "MZ": with DumpData the bytes are spooled for ".pre".
  std::optional<runtime::SpoolFile> pre;
  auto keepPre = [&](std::span<const std::uint8_t> bytes) {
    if (!DumpData || bytes.empty()) return;
    if (!pre) pre.emplace(BaseName + ".pre");
    pre->Append(bytes);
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
    while (held.Received() < size) {
      const auto bytes = next();
      if (bytes.empty()) return;
      held.Append(bytes);
    }
  };

  // The signature is searched for as the bytes arrive, so a stub that holds
  // "PE" ends the search early, and a spool that failed does not hide it.
  holdAtLeast(kDosHeaderSize);
  const SignatureRule rule = [&] {
    HeaderReader dos(held, 0);
    return ReadSignatureRule(dos);
  }();
  const std::uint64_t limit = rule.SearchLimit();
  PairScanner pe('P', 'E');
  // All that is held so far is in memory: one piece and the "M".
  std::optional<std::uint64_t> signature = pe.Scan(
      0, held.Memory().first(static_cast<std::size_t>(std::min<std::uint64_t>(held.Memory().size(), limit))));
  while (!signature && held.Received() < limit) {
    const auto bytes = next();
    if (bytes.empty()) break;
    const std::uint64_t at = held.Received();
    held.Append(bytes);
    signature =
        pe.Scan(at, bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - at))));
  }
  if (!rule.Accepts(signature)) return drain();

  // The headers, wholly held (or all the stream has), then the length.
  const std::uint64_t fileHeader = rule.FileHeaderOffset();
  holdAtLeast(FileHeaderEnd(fileHeader));
  {
    HeaderReader headers(held, 0);
    holdAtLeast(HeaderExtent(headers, fileHeader));
  }
  if (held.Lost()) {
    // The headers' bytes that the spool lost cannot be measured: ".pe" is
    // given what is held and fails for the spool's reason.
    runtime::OutputFile out(BaseName + ".pe", input);
    held.CopyTo(out, 0, held.Size());
    held.Spool()->RaiseFailureAs(BaseName + ".pe");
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
    runtime::OutputFile out(BaseName + ".pre", input);
    if (pre) {
      // The spool may end in the "M" of an "MZ" split between two pieces.
      runtime::CopyByReading(*pre, out, 0, *m);
      pre->RaiseFailureAs(BaseName + ".pre");
    }
    out.Close();
  }
  runtime::OutputFile out(BaseName + ".post", input);
  if (length < held.Size()) held.CopyTo(out, length, held.Size() - length);
  out.Write(after);
  for (auto bytes = next(); !bytes.empty(); bytes = next()) out.Write(bytes);
  out.Close();
}

}  // namespace borvane
