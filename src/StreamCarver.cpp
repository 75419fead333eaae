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

// The most bytes from the "PE" on that the headers can take: the
// signature, the file header, the largest optional header and the largest
// section table.
constexpr std::uint64_t kLargestHeaders =
    kSignatureSize + kFileHeaderSize + 0xFFFF + std::uint64_t{0xFFFF} * kSectionHeaderSize;

// The bytes of a stream from its "MZ" on, as far as they have been read:
// in memory up to a bound, then in a spool beside the ".pe" file. The bytes
// the image's headers take are also kept in memory, so the image is measured
// whatever becomes of the spool. A spool that fails keeps what it holds, and
// the failure waits for the output that needs the bytes it lost.
class HeldBytes final : public CaptureSource {
 public:
  explicit HeldBytes(const std::string& peName) : peName_(peName) {}

  void Append(std::span<const std::uint8_t> bytes) {
    const std::uint64_t at = received_;
    received_ += bytes.size();
    if (at < headersEnd_ && received_ > headersFrom_) {
      const std::uint64_t from = std::max(at, headersFrom_);
      const std::uint64_t to = std::min(received_, headersEnd_);
      headers_.insert(headers_.end(), bytes.begin() + static_cast<long>(from - at),
                      bytes.begin() + static_cast<long>(to - at));
    }
    const std::size_t inMemory = std::min(bytes.size(), kHeldInMemory - memory_.size());
    memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + static_cast<long>(inMemory));
    bytes = bytes.subspan(inMemory);
    if (bytes.empty()) return;
    if (!spool_) spool_.emplace(peName_);
    spool_->Append(bytes);
  }
  // From now on, the bytes from `from` that the headers can take are kept
  // in memory too (those that memory does not hold anyway). None has
  // arrived yet beyond memory's bound.
  void KeepHeadersFrom(std::uint64_t from) {
    headersFrom_ = std::max<std::uint64_t>(from, kHeldInMemory);
    headersEnd_ = std::max(headersFrom_, from + kLargestHeaders);
  }
  // The headers end at `end`: nothing after it is kept twice.
  void HeadersEndAt(std::uint64_t end) {
    headersEnd_ = std::max(headersFrom_, std::min(headersEnd_, end));
    headers_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(headers_.size(), headersEnd_ - headersFrom_)));
  }
  std::span<const std::uint8_t> Memory() const { return memory_; }
  // Every byte received, whether the spool could hold it or not.
  std::uint64_t Received() const { return received_; }
  // Whether the spool lost any of the bytes from `from` to `to`. Returns
  // false where nothing was lost; raises the spool's failure as `name`'s
  // otherwise.
  void RaiseIfLost(std::uint64_t from, std::uint64_t to, const std::string& name) const {
    if (!spool_ || !spool_->Failed()) return;
    const std::uint64_t lostFrom = memory_.size() + spool_->Size();
    if (std::max(from, lostFrom) < to) spool_->RaiseFailureAs(name);
  }

  // The stream's size as far as it has been read; a byte that the spool
  // lost and the headers do not hold cannot be read.
  std::uint64_t Size() const override { return received_; }
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset < memory_.size()) return MemoryCapture(memory_).ReadAt(offset, out);
    if (offset >= headersFrom_ && offset - headersFrom_ < headers_.size())
      return MemoryCapture(headers_).ReadAt(offset - headersFrom_, out);
    if (!spool_) return 0;
    // Up to where the headers' copy starts, which the spool may lack.
    const std::uint64_t stop = offset < headersFrom_ ? headersFrom_ : UINT64_MAX;
    return spool_->ReadAt(
        offset - memory_.size(),
        out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), stop - offset))));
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
  std::vector<std::uint8_t> headers_;  // the bytes from headersFrom_ on, up to headersEnd_
  std::uint64_t headersFrom_ = UINT64_MAX;
  std::uint64_t headersEnd_ = 0;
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
  held.KeepHeadersFrom(rule.e_lfanew);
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
    const std::uint64_t extent = HeaderExtent(headers, fileHeader);
    held.HeadersEndAt(extent);
    holdAtLeast(extent);
  }
  HeaderReader headers(held, 0);
  const std::uint64_t length = ImageLength(headers, fileHeader);

  // ".pe": what is held, then the stream up to the image's end. Bytes read
  // past it are the first of ".post".
  std::vector<std::uint8_t> after;
  {
    runtime::OutputFile out(BaseName + ".pe", input);
    const std::uint64_t inHeld = std::min(length, held.Received());
    held.CopyTo(out, 0, inHeld);
    held.RaiseIfLost(0, inHeld, BaseName + ".pe");
    for (std::uint64_t written = inHeld; written < length;) {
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
  if (length < held.Received()) {
    held.CopyTo(out, length, held.Received() - length);
    held.RaiseIfLost(length, held.Received(), BaseName + ".post");
  }
  out.Write(after);
  for (auto bytes = next(); !bytes.empty(); bytes = next()) out.Write(bytes);
  out.Close();
}

}  // namespace borvane
