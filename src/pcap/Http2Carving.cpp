#include "pcap/Http2Carving.h"

#include <nghttp2/nghttp2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "pcap/Coding.h"
#include "pcap/Http2Frames.h"
#include "pcap/HttpMessage.h"

namespace borvane::pcap {
namespace {

// Streams open at once in a connection, whatever its settings say.
constexpr std::size_t kMostStreams = 1000;
// Streams skipped past that bound, remembered until they end: so many at most.
constexpr std::size_t kMostSkipped = 4096;
// A header block's fields are kept up to this many bytes, inflated.
constexpr std::size_t kMostFields = 64 * 1024;
// The most a header table may take, whatever a peer advertises.
constexpr std::size_t kMostTable = 64 * 1024;
constexpr std::uint16_t kHeaderTableSize = 1, kMaxFrameSize = 5;

struct InflaterFree {
  void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};

}  // namespace

// One direction of an HTTP/2 connection: its frames, its header blocks,
// each stream's body.
class Http2Direction final : public Http2Reading, private FrameSink {
 public:
  Http2Direction(Http2Context& context, Origin& origin, bool client, Http2Shared& shared)
      : context_(context), origin_(origin), client_(client), shared_(shared), frames_(*this, client) {
    shared_.sides[client ? 0 : 1] = this;
    RaiseTable(shared_.tables[client ? 1 : 0]);  // what the peer advertised before this side's first byte
  }
  ~Http2Direction() override {
    EndStreams();
    shared_.sides[client_ ? 0 : 1] = nullptr;
    // Uploads whose answer will not come now are recorded without its status.
    if (shared_.sides[0] == nullptr && shared_.sides[1] == nullptr) shared_.RecordAwaiting();
  }

  void Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    if (!frames_.Broken()) frames_.Bytes(bytes, from);
    if (frames_.Broken() && !std::exchange(brokenSaid_, true)) ++context_.counts["framing_broken"];
  }
  // A hole in the frames: no frame after it can be found.
  void Hole() override {
    if (!std::exchange(brokenSaid_, true)) ++context_.counts["lost_sync"];
    EndStreams();
  }
  void End() override {
    EndStreams();
    // The server's direction is over: no status is coming.
    if (!client_) shared_.RecordAwaiting();
  }

  // The peer advertised a header table this large: this direction's
  // inflater may use it (never less than it had: the blocks' own updates
  // shrink it).
  void RaiseTable(std::uint32_t size) {
    const std::size_t limit = std::min<std::size_t>(size, kMostTable);
    if (limit <= table_) return;
    table_ = limit;
    if (inflater_) nghttp2_hd_inflate_change_table_size(inflater_.get(), table_);
  }

 private:
  struct Stream {
    BodyFacts facts;
    bool final = false;    // its final response headers (or the request's) have come
    bool decoder = false;  // it holds one of the run's decoders
    bool waits = false;    // for a decoder, its bytes held
    bool ended = false;    // its end came while it waited
    std::unique_ptr<HeldBytes> held;
    std::uint64_t charged = 0;  // what its held bytes count in the run's held memory
    std::unique_ptr<BodyCarve> carve;
    std::unique_ptr<BodyDecoder> decode;
    std::uint64_t data = 0;
  };

  // What the frames hold.
  void Data(std::uint32_t id, std::span<const std::uint8_t> bytes, const PacketRef& from) override;
  void Fragment(std::uint32_t id, std::span<const std::uint8_t> bytes) override;
  void FrameEnd(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                std::span<const std::uint8_t> control) override;

  void Inflate(std::span<const std::uint8_t> in, bool final);
  void BlockEnd(std::uint32_t id, bool endStream);
  Stream* Open(std::uint32_t id);
  void EndStream(std::uint32_t id);
  void EndStreams();
  static std::vector<std::string> Codings(const Stream& stream);
  void Charge(Stream& stream);
  void StartDecoder(std::uint32_t id, Stream& stream);

 public:
  // A decoder is free for waiting stream `id`: false where it waits no more.
  bool Grant(std::uint32_t id);

 private:
  Http2Context& context_;
  Origin& origin_;
  const bool client_;
  Http2Shared& shared_;
  Http2Frames frames_;
  std::unique_ptr<nghttp2_hd_inflater, InflaterFree> inflater_;
  std::size_t table_ = 4096;         // the header table's limit: the protocol's default, raised by SETTINGS
  bool lost_ = false;                // a header block failed: every later one is lost
  std::set<std::uint32_t> skipped_;  // streams past the bound, not ended yet
  bool brokenSaid_ = false;
  PacketRef last_{};  // the packet that brought the DATA being decoded
  // The header block being read: its stream, its frame type, its fields.
  std::uint32_t blockStream_ = 0;
  std::uint8_t blockType_ = 0;
  bool blockEndStream_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::size_t fieldBytes_ = 0;
  bool fieldsDropped_ = false;
  std::map<std::uint32_t, Stream> streams_;
};

void Http2Direction::Inflate(std::span<const std::uint8_t> in, bool final) {
  if (lost_) return;
  if (!inflater_) {
    nghttp2_hd_inflater* made = nullptr;
    if (nghttp2_hd_inflate_new(&made) != 0) {
      lost_ = true;
      return;
    }
    inflater_.reset(made);
    nghttp2_hd_inflate_change_table_size(made, table_);
  }
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    const auto used =
        nghttp2_hd_inflate_hd2(inflater_.get(), &field, &flags, in.data(), in.size(), final ? 1 : 0);
    if (used < 0) {
      // Its errors are for good: every later block of this direction is lost.
      lost_ = true;
      ++context_.counts["headers_lost"];
      return;
    }
    in = in.subspan(static_cast<std::size_t>(used));
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fieldBytes_ += field.namelen + field.valuelen;
      if (fieldBytes_ <= kMostFields) {
        fields_.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                             std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
      } else if (!std::exchange(fieldsDropped_, true)) {
        ++context_.counts["headers_too_long"];
      }
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater_.get());
      return;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && in.empty()) return;
  }
}

void Http2Direction::Fragment(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  blockStream_ = id;
  Inflate(bytes, false);
}

Http2Direction::Stream* Http2Direction::Open(std::uint32_t id) {
  if (const auto known = streams_.find(id); known != streams_.end()) return &known->second;
  // A stream skipped stays skipped to its end, however many close meanwhile.
  if (skipped_.contains(id)) return nullptr;
  if (streams_.size() >= kMostStreams) {
    ++context_.counts["streams_skipped"];
    if (skipped_.size() >= kMostSkipped) skipped_.erase(skipped_.begin());
    skipped_.insert(id);
    return nullptr;
  }
  Stream& stream = streams_[id];
  stream.facts.request = client_;
  stream.facts.exchange = id;
  stream.facts.paired = false;
  stream.facts.method = "GET";
  return &stream;
}

void Http2Direction::BlockEnd(std::uint32_t id, bool endStream) {
  Inflate({}, true);
  std::vector<std::pair<std::string, std::string>> fields = std::exchange(fields_, {});
  fieldBytes_ = 0;
  fieldsDropped_ = false;
  if (blockType_ == kH2PushPromise) {
    ++context_.counts["pushed"];  // read for its header block alone
    return;
  }
  Stream* stream = Open(id);
  if (stream == nullptr) return;
  BodyFacts& facts = stream->facts;
  auto field = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : fields)
      if (key == name) return &value;
    return nullptr;
  };
  if (!stream->final) {
    if (client_) {
      if (const auto* method = field(":method")) facts.method = *method;
      if (const auto* host = field(":authority")) facts.host = *host;
      if (const auto* path = field(":path")) facts.target = *path;
      stream->final = true;
      if (shared_.requests.size() >= kMostStreams) shared_.requests.erase(shared_.requests.begin());
      shared_.requests[id] = {facts.method, facts.host, facts.target};
    } else if (const auto* status = field(":status")) {
      const unsigned code = static_cast<unsigned>(std::strtoul(status->c_str(), nullptr, 10));
      // 1xx answers come before the final one, and answer nothing yet.
      if (code / 100 != 1) {
        facts.status = code;
        stream->final = true;
        // Ranges over HTTP/2 are not put together yet: carved on their own, and counted.
        if (code == 206) ++context_.counts["ranges"];
        if (const auto request = shared_.requests.find(id); request != shared_.requests.end()) {
          facts.method = request->second.method;
          facts.host = request->second.host;
          facts.target = request->second.target;
          facts.paired = true;
          shared_.requests.erase(request);
        }
        // The request body of this stream learns its status.
        if (const auto body = shared_.awaiting.find(id); body != shared_.awaiting.end()) {
          body->second->http["status"] = code;
          body->second->Record();
          shared_.awaiting.erase(body);
        }
      }
    }
    if (stream->final) {
      if (const auto* type = field("content-type")) facts.contentType = *type;
      for (const auto& [key, value] : fields)
        if (key == "content-encoding") ListCodings(value, facts.contentCoding);
    }
  }
  // Else trailers: read, and their END_STREAM ends the body.
  if (endStream) EndStream(id);
}

void Http2Direction::Data(std::uint32_t id, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  Stream* stream = Open(id);
  if (stream == nullptr) return;
  if (!stream->carve) {
    // A body without headers (they were lost) still goes on by its stream.
    stream->carve = std::make_unique<BodyCarve>(context_.carving, origin_, id, false, 's');
    if (!Codings(*stream).empty()) {
      if (context_.decoding < context_.maxDecoders) {
        StartDecoder(id, *stream);
      } else {
        // No decoder is free: the stream waits on its own, its bytes held,
        // and the other streams go on.
        stream->waits = true;
        stream->held = std::make_unique<HeldBytes>(HeldBytes{0, {}, {}});
        context_.waiting.emplace_back(this, id);
        ++context_.counts["decoder_waits"];
      }
    }
  }
  stream->data += bytes.size();
  if (stream->waits) {
    stream->held->Add(bytes, from);
    Charge(*stream);
    if (context_.held->Over()) Http2GiveWay(context_);  // may grant this very stream
    return;
  }
  if (stream->decode) {
    last_ = from;
    stream->decode->Feed(bytes);
    return;
  }
  BodyCarve& carve = *stream->carve;
  carve.Bytes(carve.at, bytes, from);
  carve.at += bytes.size();
}

std::vector<std::string> Http2Direction::Codings(const Stream& stream) {
  std::vector<std::string> codings;
  for (const std::string& coding : stream.facts.contentCoding)
    if (coding != "identity") codings.push_back(coding);
  return codings;
}

void Http2Direction::Charge(Stream& stream) {
  const std::uint64_t now = stream.held ? stream.held->Memory() : 0;
  context_.held->used += now;
  context_.held->used -= stream.charged;
  stream.charged = now;
}

void Http2Direction::StartDecoder(std::uint32_t id, Stream& stream) {
  stream.decoder = true;
  ++context_.decoding;
  BodyCarve& carve = *stream.carve;
  stream.decode = std::make_unique<BodyDecoder>(
      Codings(stream), context_.maxBody,
      [this, &carve](std::span<const std::uint8_t> out) {
        carve.Bytes(carve.at, out, last_);
        carve.at += out.size();
        return carve.Wants() || context_.dump;
      },
      context_.excess);
  if (!std::exchange(stream.waits, false)) return;
  // What it held while it waited goes to its decoder.
  const std::unique_ptr<HeldBytes> held = std::move(stream.held);
  Charge(stream);
  held->Replay([&](std::uint64_t, std::span<const std::uint8_t> piece, const PacketRef& from) {
    last_ = from;
    stream.decode->Feed(piece);
  });
  if (stream.ended) EndStream(id);
}

bool Http2Direction::Grant(std::uint32_t id) {
  const auto node = streams_.find(id);
  if (node == streams_.end() || !node->second.waits) return false;
  StartDecoder(id, node->second);
  return true;
}

void Http2Next(Http2Context& context) {
  while (context.decoding < context.maxDecoders && !context.waiting.empty()) {
    const auto [direction, id] = context.waiting.front();
    context.waiting.pop_front();
    direction->Grant(id);
  }
}

void Http2GiveWay(Http2Context& context) {
  // Each waiting stream is decoded now, beyond the decoders' limit: it loses nothing.
  while (!context.waiting.empty()) {
    const auto [direction, id] = context.waiting.front();
    context.waiting.pop_front();
    direction->Grant(id);
  }
}

void Http2Direction::FrameEnd(std::uint8_t type, std::uint8_t flags, std::uint32_t id,
                              std::span<const std::uint8_t> control) {
  // A frame longer than its receiver takes is counted, and read all the same.
  if (frames_.Length() > shared_.frames[client_ ? 1 : 0]) ++context_.counts["frames_over_limit"];
  // A control frame too long to hold is passed over, and counted.
  if (control.empty() && frames_.Length() > Http2Frames::kMostControl && type != kH2Data &&
      type != kH2Headers && type != kH2PushPromise && type != kH2Continuation)
    ++context_.counts["control_passed_over"];
  switch (type) {
    case kH2Headers:
    case kH2PushPromise:
      blockType_ = type;
      blockStream_ = id;
      blockEndStream_ = type == kH2Headers && (flags & kH2EndStream) != 0;
      if ((flags & kH2EndHeaders) != 0) BlockEnd(id, blockEndStream_);
      return;
    case kH2Continuation:
      if ((flags & kH2EndHeaders) != 0) BlockEnd(blockStream_, blockEndStream_);
      return;
    case kH2Data:
      if ((flags & kH2EndStream) != 0) EndStream(id);
      return;
    case kH2RstStream: EndStream(id); return;  // a body cut short stays partial
    case kH2Settings:
      if ((flags & 0x1) != 0) return;  // an acknowledgement
      // This side's table size is what the peer's inflater may use.
      for (std::size_t at = 0; at + 6 <= control.size(); at += 6) {
        const auto setting = static_cast<unsigned>(control[at] << 8 | control[at + 1]);
        const std::uint32_t value = std::uint32_t{control[at + 2]} << 24 |
                                    std::uint32_t{control[at + 3]} << 16 |
                                    std::uint32_t{control[at + 4]} << 8 | control[at + 5];
        if (setting == kMaxFrameSize) shared_.frames[client_ ? 0 : 1] = value;
        if (setting == kHeaderTableSize) {
          std::uint32_t& largest = shared_.tables[client_ ? 0 : 1];
          largest = std::max(largest, value);
          if (Http2Direction* peer = shared_.sides[client_ ? 1 : 0]) peer->RaiseTable(value);
        }
      }
      return;
    default: return;  // PRIORITY, PING, GOAWAY, WINDOW_UPDATE, and types not known
  }
}

void Http2Direction::EndStream(std::uint32_t id) {
  const auto node = streams_.find(id);
  if (node == streams_.end()) {
    skipped_.erase(id);
    return;
  }
  if (node->second.waits) {
    node->second.ended = true;  // ended once it has its decoder
    return;
  }
  Stream stream = std::move(node->second);
  streams_.erase(node);
  if (stream.decoder) {
    --context_.decoding;
    Http2Next(context_);
  }
  if (!stream.carve) return;
  BodyFacts& facts = stream.facts;
  if (stream.decode) {
    stream.decode->Finish();
    facts.fault = stream.decode->Fault();
    facts.undecoded = stream.decode->Undecoded();
    facts.stopped = stream.decode->Stopped();
    if (!facts.undecoded.empty()) stream.carve->AsItCame();
  }
  for (const std::string& coding : facts.undecoded) ++context_.undecoded[coding];
  facts.rawStart = 0;
  facts.rawEnd = stream.data;
  stream.carve->End();
  if (!stream.carve->HoldsImage()) return;
  Json http = FactsJson(facts);
  http.erase("exchange");
  http.erase("cl_and_te");
  http["version"] = "2";
  http["stream"] = id;
  if (lost_) http["headers_lost"] = true;
  stream.carve->http = std::move(http);
  if (client_ && !context_.dump && shared_.sides[1] != nullptr) {
    // An upload's record says the answer's status: it waits for it.
    if (shared_.awaiting.size() >= kMostStreams) shared_.RecordAwaiting();
    shared_.awaiting[id] = std::move(stream.carve);
    return;
  }
  stream.carve->Record();
}

void Http2Shared::RecordAwaiting() {
  for (auto& [id, carve] : awaiting) carve->Record();
  awaiting.clear();
}

void Http2Direction::EndStreams() {
  // Streams still waiting for a decoder are decoded now: the direction is over.
  std::erase_if(context_.waiting, [this](const auto& waiting) { return waiting.first == this; });
  for (auto& [id, stream] : streams_) stream.ended = true;
  while (!streams_.empty()) {
    const std::uint32_t id = streams_.begin()->first;
    Stream& stream = streams_.begin()->second;
    if (stream.waits) {
      StartDecoder(id, stream);  // ends it, as it has ended
    } else {
      EndStream(id);
    }
  }
}

std::unique_ptr<Http2Reading> OpenHttp2(Http2Context& context, Origin& origin, bool client,
                                        std::unique_ptr<Http2Shared>& shared) {
  if (!shared) shared = std::make_unique<Http2Shared>();
  return std::make_unique<Http2Direction>(context, origin, client, *shared);
}

}  // namespace borvane::pcap
