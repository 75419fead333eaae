#include "pcap/HttpCarving.h"

#include <utility>
#include <vector>

#include "pcap/Http.h"
#include "pcap/Http2Carving.h"
#include "pcap/Http2Frames.h"
#include "pcap/RangeFiles.h"
#include "pcap/Recycled.h"

namespace borvane::pcap {

bool HttpBuilt() {
  return true;
}

bool ZstdBuilt() {
#ifdef BORVANE_ZSTD
  return true;
#else
  return false;
#endif
}

namespace {

using Awaiting = std::vector<std::pair<std::uint64_t, std::unique_ptr<BodyCarve>>>;
class Reader;

}  // namespace

struct HttpShared {
  explicit HttpShared(Reader& of) : reader(of) {}
  Reader& reader;
  HttpExchanges exchanges;
  // What few connections need, made for the first: request bodies whose
  // records wait for their response's status, and how many files in pieces
  // had their first piece from it.
  struct Rare {
    Awaiting awaiting;
    std::uint64_t assembled = 0;
    std::unique_ptr<Http2Shared> http2;  // where it is HTTP/2
  };
  std::unique_ptr<Rare> rare;
  Rare& Few() {
    if (!rare) rare = std::make_unique<Rare>();
    return *rare;
  }
};

void HttpSharedDeleter::operator()(HttpShared* shared) const {
  delete shared;
}

namespace {

// The file a piece of `facts`'s is of, where its total is `total`; `flow`
// is the response's, from the server to the client.
FileKey KeyOf(const BodyFacts& facts, std::optional<std::uint64_t> total, const FlowFacts& flow) {
  FileKey key{facts.host, facts.target, total, {}, {}, {}, {}};
  for (const std::string& coding : facts.contentCoding)
    if (coding != "identity") key.coding.append(key.coding.empty() ? "" : ",").append(coding);
  if (facts.etag && StrongTag(*facts.etag)) {
    key.etag = *facts.etag;
    key.etag.erase(0, key.etag.find('"'));
    key.etag.erase(key.etag.rfind('"') + 1);
  } else {
    key.client = flow.dst;
    key.server = flow.src;
  }
  return key;
}

// A response body that is pieces of files: one, at its Content-Range, or
// the parts of a multipart/byteranges body, each at its own.
class BodyPieces final : public PartSink {
 public:
  BodyPieces(RangeFiles& files, const BodyFacts& facts, Origin& origin, std::uint64_t& assembled,
             std::uint64_t maxBody, std::map<std::string, std::uint64_t>& counts)
      : files_(files),
        key_(KeyOf(facts, std::nullopt, origin.Facts())),
        exchange_(facts.exchange),
        origin_(origin),
        assembled_(assembled),
        maxBody_(maxBody),
        counts_(counts) {
    if (facts.boundary) {
      parts_ = std::make_unique<ByteRangesParts>(*facts.boundary, *this);
    } else {
      PartBegin(facts.range);
    }
  }
  void Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from) {
    if (parts_) return parts_->Feed(bytes, from);
    PartBytes(bytes, from);
  }
  void Hole(std::uint64_t length) {
    if (!parts_) {
      if (piece_) files_.Skip(*piece_, length);
      return;
    }
    // A hole in the framing of parts: no part after it can be found.
    if (!parts_->Broken()) ++counts_["parts_cut"];
    parts_->Break();
  }
  void End() {
    if (parts_) return parts_->End();
    PartEnd();
  }

  void PartBegin(const std::optional<ByteRange>& range) override {
    if (!range) {
      ++counts_["parts_unreadable"];
    } else if (range->End() > maxBody_) {
      ++counts_["refused"];
    } else {
      FileKey key = key_;
      key.total = range->total;
      piece_ = files_.Begin(key, *range, origin_, exchange_,
                            [&] { return origin_.Flow() + "-r" + std::to_string(++assembled_); });
    }
  }
  void PartBytes(std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    if (piece_) files_.Bytes(*piece_, bytes, from);
  }
  void PartEnd() override {
    if (piece_) files_.End(*piece_);
    piece_.reset();
  }

 private:
  RangeFiles& files_;
  const FileKey key_;  // without its total, which each part says
  const std::uint64_t exchange_;
  Origin& origin_;
  std::uint64_t& assembled_;
  const std::uint64_t maxBody_;
  std::map<std::string, std::uint64_t>& counts_;
  std::optional<RangeFiles::Piece> piece_;
  std::unique_ptr<ByteRangesParts> parts_;
};

// A direction read as HTTP. How a body's record gets written:
//  - BodyBegin makes its carving; its bytes are carved as they come.
//  - BodyEnd ends it. A body that holds no image goes. One that does gets
//    its facts, and its record is written, unless it is a request body
//    whose response's status has not come: it waits in the connection's
//    `awaiting` until ResponseStatus (from the other direction) or the
//    request direction's end.
//  - The raw rest, where HTTP ends, is recorded at the direction's end.
class Bodies final : public HttpCarving, public Recycled<Bodies> {
 public:
  Bodies(Origin& origin, bool requests, HttpShared& shared)
      : origin_(origin), shared_(shared), messages_(requests, shared.exchanges, *this, Decoding()) {}

  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    messages_.Bytes(offset, bytes, from);
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override { messages_.Hole(offset, length); }
  void StreamEnds() override { messages_.StreamEnds(); }
  void End() override;

  void BodyBegin(const BodyFacts& facts, bool asItCame) override;
  bool BodyBytes(std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    if (pieces_) {
      pieces_->Bytes(bytes, from);
      return true;
    }
    body_->Bytes(body_->at, bytes, from);
    body_->at += bytes.size();
    return body_->Wants();
  }
  void BodyHole(std::uint64_t length) override {
    if (pieces_) return pieces_->Hole(length);
    body_->Hole(body_->at, length);
    body_->at += length;
  }
  void BodyEnd(const BodyFacts& facts) override;
  void ResponseStatus(std::uint64_t exchange, unsigned status) override;
  void RawFrom(std::uint64_t offset, std::uint64_t exchange, const std::string& why) override;
  void RawBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    raw_->Bytes(offset - raw_->at, bytes, from);
  }
  void RawHole(std::uint64_t offset, std::uint64_t length) override { raw_->Hole(offset - raw_->at, length); }

 private:
  HttpDecoding& Decoding() const;
  bool Resumable(const BodyFacts& facts) const;

  // A connection may hold its directions long: what they hold is kept small.
  Origin& origin_;
  HttpShared& shared_;
  HttpDirection messages_;
  std::unique_ptr<BodyCarve> body_;
  std::unique_ptr<BodyPieces> pieces_;  // in place of body_, for a body that is pieces of files
  std::unique_ptr<BodyCarve> raw_;      // its offsets count from where it took over
};

// A direction read as HTTP/2, as a connection's direction asks of HTTP.
class Http2Bodies final : public HttpCarving {
 public:
  explicit Http2Bodies(std::unique_ptr<Http2Reading> reading) : reading_(std::move(reading)) {}
  void Bytes(std::uint64_t, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    reading_->Bytes(bytes, from);
  }
  void Hole(std::uint64_t, std::uint64_t) override { reading_->Hole(); }
  void StreamEnds() override {}
  void End() override { reading_->End(); }

 private:
  // HTTP/1.x's messages come not here.
  void BodyBegin(const BodyFacts&, bool) override {}
  bool BodyBytes(std::span<const std::uint8_t>, const PacketRef&) override { return false; }
  void BodyHole(std::uint64_t) override {}
  void BodyEnd(const BodyFacts&) override {}
  void ResponseStatus(std::uint64_t, unsigned) override {}
  void RawFrom(std::uint64_t, std::uint64_t, const std::string&) override {}
  void RawBytes(std::uint64_t, std::span<const std::uint8_t>, const PacketRef&) override {}
  void RawHole(std::uint64_t, std::uint64_t) override {}

  std::unique_ptr<Http2Reading> reading_;
};

class Reader final : public HttpReading {
 public:
  Reader(const Options& options, const CarveContext& context, HeldMemory& held, FlowCounts& counts)
      : carving(context),
        undecoded(counts.undecoded),
        ranged(counts.ranges),
        dump(options.dump),
        decoding{options.maxBody, options.dump, DecoderSlots(options.maxDecoders, held), {}, 0, 0},
        ranges({options.maxBody, options.idle, options.dump}, context, held, counts.ranges, counts.undecoded,
               &decoding.excess),
        http2{context,
              options.maxBody,
              options.maxDecoders,
              options.dump,
              &decoding.excess,
              counts.http2,
              counts.undecoded,
              &held,
              0,
              {}} {}

  std::optional<bool> Begins(std::span<const std::uint8_t> head) const override {
    return HttpDirection::Begins(head);
  }
  std::unique_ptr<HttpCarving> Open(Origin& origin, bool requests, HttpSharedPtr& shared) override {
    if (!shared) shared.reset(new HttpShared(*this));
    return std::make_unique<Bodies>(origin, requests, *shared);
  }
  std::unique_ptr<HttpCarving> OpenHttp2(Origin& origin, bool client, HttpSharedPtr& shared) override {
    if (!shared) shared.reset(new HttpShared(*this));
    return std::make_unique<Http2Bodies>(pcap::OpenHttp2(http2, origin, client, shared->Few().http2));
  }
  void NotHttp(std::span<const std::uint8_t> first, bool midway) override {
    if (midway && LooksLikeFrames(first)) ++http2.counts["mid_connection"];
  }
  void Resume() override { decoding.Resume(); }
  void GiveWay() override {
    Http2GiveWay(http2);
    decoding.slots.GiveWay();
    Resume();
  }
  void Shed() override { ranges.Shed(); }
  void Tick(std::int64_t now) override { ranges.Tick(now); }
  void End() override { ranges.End(); }
  std::uint64_t Waited() const override { return decoding.slots.Waited(); }
  std::uint64_t Forgotten() const override { return decoding.forgotten; }

  const CarveContext& carving;
  std::map<std::string, std::uint64_t>& undecoded;
  std::map<std::string, std::uint64_t>& ranged;  // what files in pieces counted
  const bool dump;
  HttpDecoding decoding;
  RangeFiles ranges;
  Http2Context http2;
};

HttpDecoding& Bodies::Decoding() const {
  return shared_.reader.decoding;
}

void Bodies::BodyBegin(const BodyFacts& facts, bool asItCame) {
  Reader& reader = shared_.reader;
  if (facts.status == 206u && !facts.InPieces())
    ++reader.ranged[facts.refused ? "refused" : "unreadable"];  // carved as a body of its own
  if (facts.InPieces()) {
    pieces_ = std::make_unique<BodyPieces>(reader.ranges, facts, origin_, shared_.Few().assembled,
                                           reader.decoding.maxBody, reader.ranged);
    return;
  }
  body_ = std::make_unique<BodyCarve>(reader.carving, origin_, facts.exchange, false);
  if (asItCame) body_->AsItCame();
}

void Bodies::BodyEnd(const BodyFacts& facts) {
  // A coding left undone is counted, image or not: nothing unread is silent.
  for (const std::string& coding : facts.undecoded) ++shared_.reader.undecoded[coding];
  if (pieces_) {
    pieces_->End();
    pieces_.reset();
    return;
  }
  body_->End();
  if (!body_->HoldsImage()) {
    body_.reset();
    return;
  }
  body_->http = FactsJson(facts);
  if (facts.request && !facts.status && !shared_.reader.dump) {
    shared_.Few().awaiting.emplace_back(facts.exchange, std::move(body_));
    return;
  }
  // What ranges resuming it need is taken before the record, which lets
  // go of the carving's tracks.
  const bool resumable = Resumable(facts);
  const std::uint64_t start = resumable ? body_->ImageStart() : 0;
  const PacketRef first = resumable ? body_->FirstPacket() : PacketRef{};
  const PacketRef last = resumable ? body_->LastPacket() : PacketRef{};
  body_->Record();
  if (resumable)
    shared_.reader.ranges.Cut(KeyOf(facts, facts.length, origin_.Facts()), body_->Name() + ".pe.partial",
                              start, origin_.Flow(), facts.exchange, first, last);
  body_.reset();
}

bool Bodies::Resumable(const BodyFacts& facts) const {
  // A whole answer cut short, as it came, its image's bytes written
  // without a hole from its first to the cut (where the missing rest is
  // one): ranges of the same file may resume it.
  const Carve::Holes* holes = body_->HolesNoted();
  const bool holeBeforeCut = holes && holes->inImage && *holes->inImage < body_->at;
  const auto coded = std::find_if(facts.contentCoding.begin(), facts.contentCoding.end(),
                                  [](const std::string& coding) { return coding != "identity"; });
  return !facts.request && facts.status == 200u && facts.cut && facts.length && facts.undecoded.empty() &&
         coded == facts.contentCoding.end() && !body_->Complete() && !holeBeforeCut;
}

void Bodies::ResponseStatus(std::uint64_t exchange, unsigned status) {
  // The other direction's request body of that exchange learns its status.
  if (!shared_.rare) return;
  Awaiting& waiting = shared_.rare->awaiting;
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (it->first != exchange) continue;
    it->second->http["status"] = status;
    it->second->Record();
    waiting.erase(it);
    return;
  }
}

void Bodies::RawFrom(std::uint64_t offset, std::uint64_t exchange, const std::string& why) {
  // An h2c Upgrade, counted once, by its answer's side.
  if (why == kSwitchedToH2c && !messages_.Requests()) ++shared_.reader.http2.counts["h2c_upgrades"];
  raw_ = std::make_unique<BodyCarve>(shared_.reader.carving, origin_, exchange, true);
  raw_->at = offset;
  raw_->http = {{"exchange", exchange}, {"raw_from", offset}, {"why", why}};
}

void Bodies::End() {
  messages_.End();
  if (pieces_) {
    pieces_->End();
    pieces_.reset();
  }
  if (raw_) {
    raw_->End();
    raw_->Record();
    raw_.reset();
  }
  // Request bodies still waiting for their status, if this is the request
  // direction, are recorded without it.
  if (!messages_.Requests() || !shared_.rare) return;
  for (auto& [exchange, carve] : shared_.rare->awaiting) carve->Record();
  Awaiting().swap(shared_.rare->awaiting);
}

}  // namespace

std::unique_ptr<HttpReading> HttpReading::Make(const Options& options, const CarveContext& carving,
                                               HeldMemory& held, FlowCounts& counts) {
  return std::make_unique<Reader>(options, carving, held, counts);
}

}  // namespace borvane::pcap
