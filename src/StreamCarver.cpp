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
class HeldImage final : public CaptureSource {
 public:
  HeldImage(const std::string& peName, runtime::DescriptorBudget* budget, std::size_t inMemory,
            const runtime::OutputFolder* folder)
      : peName_(peName), budget_(budget), folder_(folder), inMemoryBound_(inMemory) {}

  void Append(std::span<const std::uint8_t> bytes) {
    const std::uint64_t at = received_;
    received_ += bytes.size();
    if (at < headersEnd_ && received_ > headersFrom_) {
      const std::uint64_t from = std::max(at, headersFrom_);
      const std::uint64_t to = std::min(received_, headersEnd_);
      headers_.insert(headers_.end(), bytes.begin() + static_cast<long>(from - at),
                      bytes.begin() + static_cast<long>(to - at));
    }
    const std::size_t inMemory = std::min(bytes.size(), inMemoryBound_ - memory_.size());
    memory_.insert(memory_.end(), bytes.begin(), bytes.begin() + static_cast<long>(inMemory));
    bytes = bytes.subspan(inMemory);
    if (bytes.empty()) return;
    if (!spool_) spool_.emplace(peName_, budget_, folder_);
    spool_->Append(bytes);
  }
  // `length` bytes the stream lacks, which read as zero: in memory as
  // zeros, in the spool as a hole.
  void AppendHole(std::uint64_t length) {
    const std::uint64_t at = received_;
    received_ += length;
    if (at < headersEnd_ && received_ > headersFrom_)
      headers_.resize(headers_.size() + static_cast<std::size_t>(std::min(received_, headersEnd_) -
                                                                 std::max(at, headersFrom_)));
    const auto inMemory =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, inMemoryBound_ - memory_.size()));
    memory_.resize(memory_.size() + inMemory);
    length -= inMemory;
    if (length == 0) return;
    if (!spool_) spool_.emplace(peName_, budget_, folder_);
    spool_->AppendHole(length);
  }
  // From now on, the bytes from `from` that the headers can take are kept
  // in memory too (those that memory does not hold anyway). None has
  // arrived yet beyond memory's bound.
  void KeepHeadersFrom(std::uint64_t from) {
    headersFrom_ = std::max<std::uint64_t>(from, inMemoryBound_);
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
  // Raises the spool's failure as `name`'s where the spool lost any of the
  // bytes from `from` to `to`; returns where it lost none.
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
  // What memory holds is written from it; the rest comes from the spool,
  // its holes skipped, unless the spool lost some of it.
  void CopyTo(runtime::OutputFile& out, std::uint64_t offset, std::uint64_t length) const override {
    if (offset < memory_.size()) {
      const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(length, memory_.size() - offset));
      out.Write(std::span(memory_).subspan(static_cast<std::size_t>(offset), first));
      offset += first;
      length -= first;
    }
    if (length == 0 || !spool_) return;
    if (spool_->Failed()) return runtime::CopyByReading(*this, out, offset, length);
    spool_->CopyTo(out, offset - memory_.size(), length);
  }
  // Nothing held is needed any more: the image and what followed it are
  // written.
  void Release() {
    std::vector<std::uint8_t>().swap(memory_);
    std::vector<std::uint8_t>().swap(headers_);
    spool_.reset();
  }
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const override {
    if (from >= Size()) return std::nullopt;
    PairScanner scanner(first, second);
    return runtime::FindPairByReading(*this, scanner, from, from + std::min(limit, Size() - from),
                                      runtime::kReadPieceSize);
  }

 private:
  std::string peName_;
  runtime::DescriptorBudget* budget_;
  const runtime::OutputFolder* folder_;
  std::size_t inMemoryBound_;
  std::vector<std::uint8_t> memory_;
  std::optional<runtime::SpoolFile> spool_;
  std::uint64_t received_ = 0;
  std::vector<std::uint8_t> headers_;  // the bytes from headersFrom_ on, up to headersEnd_
  std::uint64_t headersFrom_ = UINT64_MAX;
  std::uint64_t headersEnd_ = 0;
};

}  // namespace

CarveNames CarveNames::From(const std::string& baseName) {
  return {baseName + ".pe", baseName + ".pre", baseName + ".post"};
}

// A spool failure (no room in the folder, no permission, the file-size
// limit) says nothing by itself: the stream is fed on as if it had not
// happened, and only an output that needs the lost bytes fails, for the
// spool's reason, once it has been created and given what the spool holds.
// The errors and the status are then a file's for the same bytes. A full
// disk is the exception: the spool used up the room that a file's outputs
// would have had, so a stream can fail on a disk where the file would not.
struct StreamCarver::State {
  enum class Step {
    kLead,        // looking for the first "MZ"
    kDosHeader,   // holding the DOS header
    kSignature,   // looking for the first "PE", as far as e_lfanew says
    kFileHeader,  // holding the file header
    kHeaders,     // holding the optional header and the section table
    kImage,       // writing ".pe"
    kPost,        // writing ".post"
    kDone,        // nothing more is written
  };

  State(std::span<const runtime::FileIdentity> in, CarveNames n, bool dump, runtime::DescriptorBudget* b,
        std::size_t heldInMemory, const runtime::OutputFolder* f)
      : input(in.begin(), in.end()),
        names(std::move(n)),
        dumpData(dump),
        budget(b),
        folder(f),
        held(names.Pe, b, heldInMemory, f) {}

  std::vector<runtime::FileIdentity> input;  // what no output may be
  CarveNames names;
  bool dumpData;
  runtime::DescriptorBudget* budget;
  const runtime::OutputFolder* folder;
  Step step = Step::kLead;

  PairScanner mz{'M', 'Z'};
  std::uint64_t pos = 0;  // stream offset of the next byte fed
  std::optional<std::uint64_t> m;
  std::optional<runtime::SpoolFile> pre;  // the bytes before the "MZ", with dumpData

  HeldImage held;  // the bytes from the "MZ" on, until the image is measured
  SignatureRule rule;
  PairScanner pe{'P', 'E'};
  std::optional<std::uint64_t> signature;
  std::uint64_t extent = 0;
  std::optional<std::uint64_t> length;
  std::optional<runtime::OutputFile> out;  // ".pe", then ".post"
  std::uint64_t written = 0;               // bytes of ".pe" written

  void KeepPre(std::span<const std::uint8_t> bytes) {
    if (!dumpData || bytes.empty()) return;
    if (!pre) pre.emplace(names.Pre, budget, folder);
    pre->Append(bytes);
  }

  // Takes what the current step needs of `bytes`; returns the rest.
  std::span<const std::uint8_t> Take(std::span<const std::uint8_t> bytes) {
    switch (step) {
      case Step::kLead: {
        m = mz.Scan(pos, bytes);
        if (!m) {
          KeepPre(bytes);
          return {};
        }
        if (*m < pos) {
          // The "M" ended the bytes before, which ".pre" already holds.
          static constexpr std::uint8_t kM[] = {'M'};
          held.Append(kM);
        } else {
          const auto lead = static_cast<std::size_t>(*m - pos);
          KeepPre(bytes.first(lead));
          bytes = bytes.subspan(lead);
        }
        step = Step::kDosHeader;
        return bytes;
      }
      case Step::kDosHeader: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(
            bytes.size(), kDosHeaderSize - std::min<std::uint64_t>(held.Received(), kDosHeaderSize)));
        held.Append(bytes.first(take));
        if (held.Received() >= kDosHeaderSize) ReadRule();
        return bytes.subspan(take);
      }
      case Step::kSignature: {
        // Held in pieces, so the copy of the headers stays small until
        // their end is known.
        const auto piece = bytes.first(std::min(bytes.size(), runtime::kReadPieceSize));
        const std::uint64_t at = held.Received();
        held.Append(piece);
        const std::uint64_t limit = rule.SearchLimit();
        if (at < limit)
          signature = pe.Scan(
              at, piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - at))));
        if (signature || held.Received() >= limit) Judge();
        return bytes.subspan(piece.size());
      }
      case Step::kFileHeader:
      case Step::kHeaders: {
        const auto piece = bytes.first(std::min(bytes.size(), runtime::kReadPieceSize));
        held.Append(piece);
        GoOnHolding();
        return bytes.subspan(piece.size());
      }
      case Step::kImage: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *length - written));
        out->Write(bytes.first(take));
        written += take;
        if (written == *length) ImageWritten();
        return bytes.subspan(take);
      }
      case Step::kPost: out->Write(bytes); return {};
      case Step::kDone: return {};
    }
    return {};
  }

  void ReadRule() {
    HeaderReader dos(held, 0);
    rule = ReadSignatureRule(dos);
    held.KeepHeadersFrom(rule.e_lfanew);
    // All that is held so far is in memory: the DOS header at most.
    signature = pe.Scan(0, held.Memory().first(static_cast<std::size_t>(
                               std::min<std::uint64_t>(held.Memory().size(), rule.SearchLimit()))));
    step = Step::kSignature;
    if (signature || held.Received() >= rule.SearchLimit()) Judge();
  }

  // The first "PE" was found, or cannot come any more.
  void Judge() {
    if (!rule.Accepts(signature)) {
      held.Release();
      pre.reset();
      step = Step::kDone;
      return;
    }
    step = Step::kFileHeader;
    GoOnHolding();
  }

  void GoOnHolding() {
    const std::uint64_t fileHeader = rule.FileHeaderOffset();
    if (step == Step::kFileHeader) {
      if (held.Received() < FileHeaderEnd(fileHeader)) return;
      HeaderReader headers(held, 0);
      extent = borvane::HeaderExtent(headers, fileHeader);
      held.HeadersEndAt(extent);
      step = Step::kHeaders;
    }
    if (held.Received() >= extent) Measure();
  }

  // The headers are wholly held (or all the stream has): the length, and
  // ".pe" with what is held.
  void Measure() {
    HeaderReader headers(held, 0);
    length = borvane::ImageLength(headers, rule.FileHeaderOffset());
    out.emplace(names.Pe, input, budget, folder);
    written = std::min(*length, held.Received());
    held.CopyTo(*out, 0, written);
    held.RaiseIfLost(0, written, names.Pe);
    step = Step::kImage;
    if (written == *length) ImageWritten();
  }

  // ".pe" is whole: closed, then with dumpData ".pre" and ".post", which
  // starts with what is held past the image.
  void ImageWritten() {
    out->Close();
    out.reset();
    if (!dumpData) {
      held.Release();
      step = Step::kDone;
      return;
    }
    {
      runtime::OutputFile before(names.Pre, input, budget, folder);
      if (pre) {
        // The spool may end in the "M" of an "MZ" split between two pieces.
        pre->CopyTo(before, 0, *m);
        pre->RaiseFailureAs(names.Pre);
      }
      before.Close();
    }
    pre.reset();
    out.emplace(names.Post, input, budget, folder);
    if (*length < held.Received()) {
      held.CopyTo(*out, *length, held.Received() - *length);
      held.RaiseIfLost(*length, held.Received(), names.Post);
    }
    held.Release();
    step = Step::kPost;
  }

  // Takes what the current step needs of a hole of `length` bytes, as
  // Take does of bytes; returns how many it took. Nothing is written for
  // them: a spool or an output skips them, and only the headers' steps
  // hold them, as zeros, as far as the headers reach.
  std::uint64_t TakeHole(std::uint64_t count) {
    switch (step) {
      case Step::kLead:
        if (dumpData) {
          if (!pre) pre.emplace(names.Pre, budget, folder);
          pre->AppendHole(count);
        }
        mz = PairScanner('M', 'Z');  // zeros end any pair
        return count;
      case Step::kDosHeader:
      case Step::kSignature:
      case Step::kFileHeader:
      case Step::kHeaders: {
        const std::uint64_t need = HeldNeeded();
        const std::uint64_t take = std::min(count, need);
        held.AppendHole(take);
        pe = PairScanner('P', 'E');
        if (step == Step::kDosHeader) {
          if (held.Received() >= kDosHeaderSize) ReadRule();
        } else if (step == Step::kSignature) {
          if (held.Received() >= rule.SearchLimit()) Judge();
        } else {
          GoOnHolding();
        }
        return take;
      }
      case Step::kImage: {
        const std::uint64_t take = std::min(count, *length - written);
        out->Skip(take);
        written += take;
        if (written == *length) ImageWritten();
        return take;
      }
      case Step::kPost: out->Skip(count); return count;
      case Step::kDone: return count;
    }
    return count;
  }
  // How many more bytes the step holding the headers takes before it
  // moves on.
  std::uint64_t HeldNeeded() const {
    const std::uint64_t until = step == Step::kDosHeader    ? kDosHeaderSize
                                : step == Step::kSignature  ? rule.SearchLimit()
                                : step == Step::kFileHeader ? FileHeaderEnd(rule.FileHeaderOffset())
                                                            : extent;
    return until > held.Received() ? until - held.Received() : 1;
  }

  void Hole(std::uint64_t count) {
    const std::uint64_t end = pos + count;
    while (count > 0 && step != Step::kDone) {
      const std::uint64_t taken = TakeHole(count);
      pos += taken;
      count -= taken;
    }
    pos = end;
  }

  void Feed(std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = pos + bytes.size();
    while (!bytes.empty() && step != Step::kDone) {
      const std::size_t before = bytes.size();
      bytes = Take(bytes);
      pos += before - bytes.size();
    }
    pos = end;
  }

  void End() {
    // A stream that ends while the headers are held is measured with what
    // it has: the bytes it lacks read as zero.
    if (step == Step::kDosHeader) ReadRule();
    if (step == Step::kSignature) Judge();
    if (step == Step::kFileHeader || step == Step::kHeaders) Measure();
    if (step == Step::kImage) ImageWritten();
    if (step == Step::kPost) {
      out->Close();
      out.reset();
    }
    step = Step::kDone;
  }
};

StreamCarver::StreamCarver(std::span<const runtime::FileIdentity> inputs, CarveNames names, bool dumpData,
                           runtime::DescriptorBudget* budget, std::size_t heldInMemory,
                           const runtime::OutputFolder* folder)
    : state_(std::make_unique<State>(inputs, std::move(names), dumpData, budget, heldInMemory, folder)) {}

StreamCarver::StreamCarver(const Maker& maker, bool dumpData) : maker_(&maker), dumpData_(dumpData) {}

StreamCarver::~StreamCarver() = default;

void StreamCarver::Make(std::uint64_t at) {
  Setup setup = maker_->Make();
  state_ = std::make_unique<State>(setup.inputs, std::move(setup.names), dumpData_, setup.budget,
                                   setup.heldInMemory, setup.folder);
  state_->pos = at;
  maker_ = nullptr;
}

void StreamCarver::StartAt(std::uint64_t offset) {
  if (maker_ != nullptr) {
    pos_ = offset;
    return;
  }
  if (state_) state_->pos = offset;
}

void StreamCarver::Feed(std::span<const std::uint8_t> bytes) {
  if (maker_ != nullptr) {
    if (dumpData_) {
      Make(pos_);
    } else {
      const auto m = mz_.Scan(pos_, bytes);
      if (!m) {
        pos_ += bytes.size();
        return;
      }
      Make(*m);
      if (*m < pos_) {
        static constexpr std::uint8_t kM[] = {'M'};  // the last byte fed before
        state_->Feed(kM);
      } else {
        bytes = bytes.subspan(static_cast<std::size_t>(*m - pos_));
      }
    }
  }
  if (state_) state_->Feed(bytes);
}

void StreamCarver::Hole(std::uint64_t length) {
  if (maker_ != nullptr) {
    if (!dumpData_) {
      mz_ = PairScanner('M', 'Z');  // zeros end any pair
      pos_ += length;
      return;
    }
    Make(pos_);
  }
  if (state_) state_->Hole(length);
}

void StreamCarver::End() {
  if (state_) state_->End();
}

void StreamCarver::Close() {
  state_.reset();
  maker_ = nullptr;
}

std::optional<std::uint64_t> StreamCarver::ImageStart() const {
  return !state_ || state_->step == State::Step::kLead ? std::nullopt : state_->m;
}

std::optional<std::uint64_t> StreamCarver::ImageLength() const {
  return state_ ? state_->length : std::nullopt;
}

std::uint64_t StreamCarver::HeaderExtent() const {
  return state_ && state_->length ? std::max(state_->extent, FileHeaderEnd(state_->rule.FileHeaderOffset()))
                                  : 0;
}

bool StreamCarver::ImageClosed() const {
  return state_ && state_->length &&
         (state_->step == State::Step::kPost || state_->step == State::Step::kDone);
}

bool StreamCarver::Decided() const {
  return state_ && state_->step == State::Step::kDone;
}

void CarveStream(StreamSource& stream, runtime::FileIdentity input, const std::string& baseName,
                 bool dumpData) {
  StreamCarver carver(input, CarveNames::From(baseName), dumpData);
  const runtime::AlignedBuffer buffer(runtime::kReadPieceSize);
  for (std::size_t got; (got = stream.ReadNext(buffer)) != 0;) carver.Feed(buffer.First(got));
  carver.End();
}

}  // namespace borvane
