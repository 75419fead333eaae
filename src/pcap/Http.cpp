#include "pcap/Http.h"

#include <http_parser.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "pcap/Coding.h"

namespace borvane::pcap {
namespace {

// Bytes after a request with Upgrade, held until its answer says whether
// they are still HTTP; a client waits for that answer, so few come.
constexpr std::size_t kHeldForAnswer = 1024 * 1024;

// Why the rest of a connection is not HTTP, after a message that switched
// it: a 101, or a 2xx to CONNECT that opened a tunnel.
const char* SwitchedWhy(const BodyFacts& answer) {
  if (answer.method == "CONNECT") return "tunnelled";
  // HTTP/2 after an Upgrade is not read: said, and counted.
  return answer.h2c ? kSwitchedToH2c : "switched protocols";
}

}  // namespace

struct Callbacks {
  static HttpDirection& Of(http_parser* parser) { return *static_cast<HttpDirection*>(parser->data); }
  static HttpMessage& M(http_parser* parser) { return *Of(parser).message_; }

  static int MessageBegin(http_parser* parser) {
    auto& self = Of(parser);
    self.message_ = std::make_unique<HttpMessage>();
    self.message_->start = self.nextStart_;
    return 0;
  }
  static int Url(http_parser* parser, const char* at, std::size_t length) {
    M(parser).Target(at, length);
    return 0;
  }
  static int HeaderField(http_parser* parser, const char* at, std::size_t length) {
    M(parser).Field(at, length);
    return 0;
  }
  static int HeaderValue(http_parser* parser, const char* at, std::size_t length) {
    M(parser).Value(at, length);
    return 0;
  }
  static int HeadersComplete(http_parser* parser) {
    M(parser).Commit();
    const int result = static_cast<int>(Of(parser).HeadersComplete());
    http_parser_pause(parser, 1);  // so the caller learns where the headers end
    return result;
  }
  static int Body(http_parser* parser, const char* at, std::size_t length) {
    Of(parser).BodyData(std::span(reinterpret_cast<const std::uint8_t*>(at), length));
    return 0;
  }
  static int MessageComplete(http_parser* parser) {
    http_parser_pause(parser, 1);  // so the caller learns where the message ends
    return 0;
  }

  static const http_parser_settings& Settings() {
    static const http_parser_settings settings = [] {
      http_parser_settings s{};
      s.on_message_begin = MessageBegin;
      s.on_url = Url;
      s.on_header_field = HeaderField;
      s.on_header_value = HeaderValue;
      s.on_headers_complete = HeadersComplete;
      s.on_body = Body;
      s.on_message_complete = MessageComplete;
      return s;
    }();
    return settings;
  }
};

std::optional<bool> HttpDirection::Begins(std::span<const std::uint8_t> head) {
  static constexpr char kStatus[] = "HTTP/1.";
  const std::size_t status = std::min(head.size(), sizeof kStatus - 1);
  if (std::memcmp(head.data(), kStatus, status) == 0) {
    if (head.size() < 9) return std::nullopt;
    return (head[7] == '0' || head[7] == '1') && head[8] == ' ';
  }
  // A method http-parser knows, then a space.
  std::size_t token = 0;
  while (token < head.size() && token < 24 && (std::isupper(head[token]) || head[token] == '-')) ++token;
  if (token == head.size() && token < 24) return std::nullopt;
  if (token == 0 || head[token] != ' ') return false;
  for (int m = 0;; ++m) {
    const char* name = http_method_str(static_cast<http_method>(m));
    if (std::strcmp(name, "<unknown>") == 0) return false;
    if (std::strlen(name) == token && std::memcmp(name, head.data(), token) == 0) return true;
  }
}

void HttpDecoding::Resume() {
  for (;;) {
    if (HttpDirection* granted = slots.Granted()) {
      granted->Resume();
    } else if (!woken.empty()) {
      HttpDirection* next = woken.back();
      woken.pop_back();
      next->Wake();
    } else {
      return;
    }
  }
}

HttpDirection::HttpDirection(bool requests, HttpExchanges& exchanges, HttpSink& sink, HttpDecoding& decoding)
    : exchanges_(exchanges), sink_(sink), decoding_(decoding), requests_(requests) {
  Restart();
  (requests_ ? exchanges_.requestSide : exchanges_.responseSide) = this;
}

HttpDirection::~HttpDirection() {
  if (requests_) RequestsOver();
  if (exchanges_.responseSide == this) exchanges_.responseSide = nullptr;
  std::erase(decoding_.woken, this);
  decoding_.slots.Held(-static_cast<std::int64_t>(charged_));
  if (phase_ == Phase::kAwaitingDecoder) decoding_.slots.Leave(*this);
  if (decoder_) decoding_.slots.Give();
}

void HttpDirection::Restart() {
  parser_ = std::make_unique<http_parser>();
  http_parser_init(parser_.get(), requests_ ? HTTP_REQUEST : HTTP_RESPONSE);
  parser_->data = this;
  // Both Content-Length and chunked: chunked wins (RFC 9112 6.3), and the
  // record says so.
  parser_->allow_chunked_length = 1;
}

void HttpDirection::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  end_ = offset + bytes.size();
  switch (phase_) {
    case Phase::kMessages: return Execute({bytes, offset, &from, {}});
    case Phase::kRaw: return sink_.RawBytes(offset, bytes, from);
    case Phase::kAwaitingDecoder: break;
    case Phase::kAwaitingRequest:
      if (!decoding_.slots.Fits(bytes.size())) {
        // Held too long: the response goes on without its request.
        unpaired_ = true;
        Wake();
        return Bytes(offset, bytes, from);
      }
      break;
    case Phase::kAwaitingAnswer:
      if (held_->bytes.size() + bytes.size() > kHeldForAnswer || !decoding_.slots.Fits(bytes.size())) {
        // No answer came in time, or room to wait for it: what follows is
        // taken as HTTP again.
        Answered(false, nullptr, 0);
        return Bytes(offset, bytes, from);
      }
      break;
  }
  held_->Add(bytes, from);
  Recharge();
}

void HttpDirection::Execute(const Piece& piece) {
  piece_ = &piece;
  struct Done {
    const Piece*& piece;
    ~Done() { piece = nullptr; }
  } done{piece_};
  if (!parser_) Restart();
  std::uint64_t offset = piece.at;
  std::span<const std::uint8_t> bytes = piece.bytes;
  while (!bytes.empty() && phase_ == Phase::kMessages) {
    const std::size_t used = http_parser_execute(parser_.get(), &Callbacks::Settings(),
                                                 reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto error = HTTP_PARSER_ERRNO(parser_.get());
    if (error == HPE_PAUSED) {
      http_parser_pause(parser_.get(), 0);
      if (phase_ == Phase::kAwaitingRequest) {
        HoldForRequest(piece);
        return;
      }
      if (message_ && !message_->headersDone) {
        // Paused at the headers' end: their last byte is the next to parse
        // again, so they end one past it.
        message_->headersDone = true;
        message_->facts.rawStart = offset + used + 1;
        keeping_ = false;
        kept_ = {};
        if (phase_ == Phase::kAwaitingDecoder) {
          // Its body waits for a decoder, and the rest of the stream with it.
          Hold(Phase::kAwaitingDecoder, offset + used, piece);
          return;
        }
        offset += used;
        bytes = bytes.subspan(used);
        continue;
      }
      MessageComplete(offset + used);
      offset += used;
      bytes = bytes.subspan(used);
      if (requests_ && phase_ == Phase::kMessages && parser_->upgrade) {
        // A request with Upgrade, or a CONNECT: what follows waits for
        // the answer, which says whether it is still HTTP.
        Hold(Phase::kAwaitingAnswer, offset, piece);
        return;
      }
      continue;
    }
    if (error != HPE_OK) {
      const bool inHead = !message_ || !message_->headersDone;
      GoRaw(inHead ? keptAt_ : offset + used, std::string("not HTTP: ") + http_errno_description(error));
      return;
    }
    offset += used;
    bytes = bytes.subspan(used);
  }
  // Between messages the parser holds nothing a new one would not: it goes
  // until the next message. After a message that ends the connection it
  // stays: built strict, http-parser refuses what follows.
  if (!message_ && phase_ == Phase::kMessages && http_should_keep_alive(parser_.get())) parser_.reset();
  // A message whose headers go on past this piece: its bytes so far are
  // kept, from its first byte on. Most headers come whole in one piece,
  // and then nothing is copied.
  if (keeping_ && !piece.holeEnd && phase_ != Phase::kRaw) {
    const std::uint64_t start = std::max(keptAt_, piece.at);
    if (start < piece.at + piece.bytes.size())
      kept_.insert(kept_.end(), piece.bytes.begin() + static_cast<long>(start - piece.at), piece.bytes.end());
  }
}

HttpDirection::AfterHeaders HttpDirection::HeadersComplete() {
  HttpMessage& m = *message_;
  m.dechunked = (parser_->flags & F_CHUNKED) != 0;
  BodyFacts& facts = m.facts;
  facts.request = requests_;
  const auto& transfer = facts.transferCoding;
  facts.clAndTe = m.contentLength && std::find(transfer.begin(), transfer.end(), "chunked") != transfer.end();
  if (requests_) {
    const char* method = http_method_str(static_cast<http_method>(parser_->method));
    facts.method = method;
    facts.exchange = m.exchange = ++exchanges_.requests;
    exchanges_.waiting.push_back(
        {method, facts.host, facts.target, parser_->upgrade != 0, facts.truncated, m.exchange});
    if (exchanges_.waiting.size() > HttpExchanges::kMostWaiting) {
      // Requests no response answers (a capture of the client's side alone)
      // are let go, the oldest first, and counted; a late response to one
      // is unpaired, and keeps its number.
      exchanges_.waiting.erase(exchanges_.waiting.begin());
      ++decoding_.forgotten;
    }
    if (exchanges_.responseSide != nullptr && exchanges_.responseSide->AwaitsRequest(m.exchange))
      decoding_.woken.push_back(exchanges_.responseSide);
    TakeDecoder();
    return AfterHeaders::kBody;
  }
  const unsigned status = parser_->status_code;
  facts.status = status;
  if (status / 100 == 1 && status != 101) {
    return AfterHeaders::kNoBody;  // an interim response answers nothing yet
  }
  // Response N answers request N. Until that has been parsed, the response
  // waits, as long as the request direction can still give it.
  const std::uint64_t n = exchanges_.responses + 1;
  auto& waiting = exchanges_.waiting;
  const auto it = std::find_if(waiting.begin(), waiting.end(),
                               [&](const HttpExchanges::Request& r) { return r.exchange == n; });
  if (it == waiting.end() && n > exchanges_.requests && !unpaired_ && exchanges_.requestSide != nullptr &&
      !piece_->holeEnd && CanHold()) {
    phase_ = Phase::kAwaitingRequest;
    return AfterHeaders::kBody;  // parsed again from its first byte once it is known
  }
  std::optional<HttpExchanges::Request> request;
  if (it != waiting.end()) {
    request = std::move(*it);
    // Requests before it that no response answered are forgotten with it.
    waiting.erase(waiting.begin(), it + 1);
    if (waiting.empty()) waiting = {};  // most connections ask one at a time
  }
  exchanges_.responses = n;
  unpaired_ = false;
  facts.exchange = m.exchange = n;
  facts.paired = request.has_value();
  facts.method = request ? request->method : "GET";
  if (request) {
    facts.host = std::move(request->host);
    facts.target = std::move(request->target);
    facts.truncated = request->truncated;
  }
  sink_.ResponseStatus(m.exchange, status);
  m.switches = status == 101 || (facts.method == "CONNECT" && status / 100 == 2);
  if (request && request->upgrade && exchanges_.requestSide != nullptr)
    exchanges_.requestSide->Answered(m.switches, SwitchedWhy(facts), m.exchange);
  if (m.switches) {
    return AfterHeaders::kNoBodyNorMessages;
  }
  if (facts.method == "HEAD" || status == 204 || status == 304) return AfterHeaders::kNoBody;
  if (m.contentLength && !m.dechunked) facts.length = parser_->content_length;
  if (status == 206) {
    // A piece of a file, or parts of it. One that would end past what a
    // body may write is refused, so no write lands at a huge offset: it is
    // carved as a body of its own.
    if (facts.contentRange) facts.range = ParseContentRange(*facts.contentRange);
    if (facts.range) {
      facts.refused = facts.range->End() > decoding_.maxBody;
    } else if (facts.contentType) {
      facts.boundary = ByteRangesBoundary(*facts.contentType);
    }
  }
  TakeDecoder();
  return AfterHeaders::kBody;
}

// While no decoder is free, the parse stops at the headers' end.
void HttpDirection::TakeDecoder() {
  const bool chunked = (parser_->flags & F_CHUNKED) != 0;
  const std::uint64_t length = parser_->content_length;
  // A request with neither length nor chunked has no body; a response is
  // read to the close.
  const bool body = chunked || (length != 0 && (length != ULLONG_MAX || !requests_));
  if (!body || message_->CodingsToUndo().empty()) return;
  if (decoding_.slots.Take(*this)) {
    decoder_ = true;
  } else {
    phase_ = Phase::kAwaitingDecoder;
  }
}

void HttpDirection::Resume() {
  if (phase_ != Phase::kAwaitingDecoder) return;
  decoder_ = true;
  Replay(Unhold());
}

void HttpDirection::Replay(std::unique_ptr<HeldBytes> held) {
  held->Replay([this](std::uint64_t offset, std::span<const std::uint8_t> piece, const PacketRef& from) {
    Bytes(offset, piece, from);
  });
}

void HttpDirection::BodyData(std::span<const std::uint8_t> bytes) {
  HttpMessage& m = *message_;
  if (!m.body) {
    m.body = true;
    m.decoder.emplace(
        m.CodingsToUndo(), decoding_.maxBody,
        [this](std::span<const std::uint8_t> out) {
          if (message_->wanted) message_->wanted = sink_.BodyBytes(out, *piece_->from);
          return message_->wanted || decoding_.keepDecoding;
        },
        &decoding_.excess);
    sink_.BodyBegin(m.facts, !m.decoder->Undecoded().empty());
  }
  if (piece_->holeEnd) {
    // A hole in a body not coded reads as zeros; in coded data it ends
    // the body's decoding there.
    if (m.CodingsToUndo().empty()) {
      if (m.wanted) sink_.BodyHole(bytes.size());
    } else if (!m.decoder->Done()) {
      m.decoder->Finish();
      if (!m.facts.fault) m.facts.fault = "a hole in the coded data";
    }
    return;
  }
  m.decoder->Feed(bytes);
}

void HttpDirection::EndBody(std::uint64_t end) {
  HttpMessage& m = *message_;
  if (std::exchange(decoder_, false)) decoding_.slots.Give();
  if (!m.body) return;
  if (!m.facts.fault) {
    m.decoder->Finish();
    m.facts.fault = m.decoder->Fault();
  }
  m.facts.undecoded = m.decoder->Undecoded();
  m.facts.stopped = m.decoder->Stopped();
  m.facts.rawEnd = end;
  m.body = false;
  sink_.BodyEnd(m.facts);
}

void HttpDirection::MessageComplete(std::uint64_t end) {
  EndBody(end);
  const bool switches = message_->switches;
  const std::uint64_t exchange = message_->exchange;
  const char* why = SwitchedWhy(message_->facts);
  message_.reset();
  nextStart_ = end;
  // The next message's bytes are kept from its first byte on.
  keeping_ = true;
  keptAt_ = end;
  kept_ = {};
  if (switches) GoRaw(end, why, exchange);
}

void HttpDirection::GoRaw(std::uint64_t offset, const std::string& why,
                          std::optional<std::uint64_t> exchange) {
  if (phase_ == Phase::kRaw) return;
  std::uint64_t n = 0;
  if (exchange) {
    n = *exchange;
  } else if (message_ && message_->exchange != 0) {
    n = message_->exchange;
  } else {
    n = (requests_ ? exchanges_.requests : exchanges_.responses) + 1;
  }
  if (message_) {
    EndBody(offset);
    message_.reset();
  }
  EndMessages();
  const Piece& piece = *piece_;
  if (piece.holeEnd) {
    // A hole in the framing: the rest is raw from the hole's end.
    sink_.RawFrom(*piece.holeEnd, n, why);
    return;
  }
  sink_.RawFrom(offset, n, why);
  if (offset < piece.at) {
    // The kept bytes before this piece, then the piece.
    if (const auto kept = Kept(offset, piece.at)) sink_.RawBytes(offset, *kept, *piece.from);
    sink_.RawBytes(piece.at, piece.bytes, *piece.from);
  } else if (offset < piece.at + piece.bytes.size()) {
    sink_.RawBytes(offset, piece.bytes.subspan(static_cast<std::size_t>(offset - piece.at)), *piece.from);
  }
  kept_ = {};
}

void HttpDirection::Hole(std::uint64_t offset, std::uint64_t length) {
  end_ = offset + length;
  switch (phase_) {
    case Phase::kMessages: break;
    case Phase::kRaw: return sink_.RawHole(offset, length);
    case Phase::kAwaitingDecoder:
      // Held bytes cannot wait across a hole: the body is decoded now.
      decoding_.slots.Force(*this);
      Resume();
      return Hole(offset, length);
    case Phase::kAwaitingAnswer:
      // No answer can be waited for across a hole: what waited is HTTP again.
      Answered(false, nullptr, 0);
      return Hole(offset, length);
    case Phase::kAwaitingRequest:
      // Nor a request: the response goes on without it.
      unpaired_ = true;
      Wake();
      return Hole(offset, length);
  }
  static const std::array<std::uint8_t, 64 * 1024> kZeros{};
  static const PacketRef kNone{};
  if (!message_ || !message_->headersDone) {
    // A hole in a message's headers (a snapshot length cuts them, or the
    // message starts in it) leaves the message unframed: the rest is raw
    // from its first byte, as where its headers fail.
    const std::uint64_t start = message_ ? message_->start : offset;
    const std::uint64_t n = message_ && message_->exchange != 0
                                ? message_->exchange
                                : (requests_ ? exchanges_.requests : exchanges_.responses) + 1;
    message_.reset();
    EndMessages();
    sink_.RawFrom(start, n, "hole in the headers");
    if (const auto kept = Kept(start, offset); start < offset && keeping_ && kept)
      sink_.RawBytes(start, *kept, kNone);
    kept_ = {};
    sink_.RawHole(offset, length);
    return;
  }
  const std::uint64_t holeEnd = offset + length;
  // Kept bytes cannot be replayed across a hole.
  kept_ = {};
  keptAt_ = holeEnd;
  while (offset < holeEnd && phase_ != Phase::kRaw) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), holeEnd - offset));
    Execute({std::span(kZeros.data(), size), offset, &kNone, holeEnd});
    offset += size;
  }
}

void HttpDirection::Answered(bool switched, const char* why, std::uint64_t exchange) {
  if (phase_ != Phase::kAwaitingAnswer) return;
  std::unique_ptr<HeldBytes> held = Unhold();
  if (switched) {
    EndMessages();
    sink_.RawFrom(held->offset, exchange, why);
  } else {
    // Declined: the request parser starts again, on what waited.
    Restart();
    nextStart_ = keptAt_ = held->offset;
    keeping_ = true;
    kept_ = {};
  }
  Replay(std::move(held));
}

void HttpDirection::End() {
  if (requests_) RequestsOver();
  if (phase_ == Phase::kAwaitingRequest) {
    unpaired_ = true;
    Wake();
  }
  if (phase_ == Phase::kAwaitingDecoder) {
    decoding_.slots.Force(*this);
    Resume();
  }
  if (phase_ == Phase::kAwaitingAnswer) Answered(false, nullptr, 0);
  if (phase_ == Phase::kRaw || !message_) return;
  // A response read to the connection's close ends here.
  static const PacketRef kNone{};
  const Piece piece{{}, end_, &kNone, {}};
  piece_ = &piece;
  http_parser_execute(parser_.get(), &Callbacks::Settings(), nullptr, 0);
  if (HTTP_PARSER_ERRNO(parser_.get()) == HPE_PAUSED) http_parser_pause(parser_.get(), 0);
  if (message_ && message_->headersDone && !message_->body) {
    if (std::exchange(decoder_, false)) decoding_.slots.Give();
    message_.reset();
  } else if (message_) {
    // Cut short: the body ends where the stream does, before the end its
    // length said, if it has one.
    if (message_->contentLength && !message_->dechunked) message_->facts.cut = true;
    EndBody(end_);
    message_.reset();
  }
  piece_ = nullptr;
}

bool HttpDirection::AwaitsRequest(std::uint64_t n) const {
  return phase_ == Phase::kAwaitingRequest && n == exchanges_.responses + 1;
}

void HttpDirection::RequestsOver() {
  // It is no longer the side requests come from.
  if (exchanges_.requestSide != this) return;
  exchanges_.requestSide = nullptr;
  HttpDirection* response = exchanges_.responseSide;
  if (response != nullptr && response->phase_ == Phase::kAwaitingRequest) decoding_.woken.push_back(response);
}

void HttpDirection::StreamEnds() {
  if (requests_) RequestsOver();
}

// Whether the message being parsed can be held from its first byte: the
// bytes of it before this piece were kept.
bool HttpDirection::CanHold() const {
  const std::uint64_t start = message_->start;
  const Piece& piece = *piece_;
  return start >= piece.at || (keeping_ && Kept(start, piece.at));
}

std::optional<std::span<const std::uint8_t>> HttpDirection::Kept(std::uint64_t from, std::uint64_t to) const {
  if (from < keptAt_ || to - keptAt_ > kept_.size()) return std::nullopt;
  return std::span<const std::uint8_t>(kept_).subspan(static_cast<std::size_t>(from - keptAt_),
                                                      static_cast<std::size_t>(to - from));
}

void HttpDirection::HoldForRequest(const Piece& piece) {
  const std::uint64_t start = message_->start;
  auto held = std::make_unique<HeldBytes>(HeldBytes{start, {}, {}});
  if (start < piece.at) {
    held->Add(*Kept(start, piece.at), *piece.from);
    held->Add(piece.bytes, *piece.from);
  } else {
    held->Add(piece.bytes.subspan(static_cast<std::size_t>(start - piece.at)), *piece.from);
  }
  message_.reset();
  parser_.reset();
  keeping_ = true;
  keptAt_ = start;
  kept_ = {};
  held_ = std::move(held);
  Recharge();
}

void HttpDirection::Hold(Phase phase, std::uint64_t from, const Piece& piece) {
  phase_ = phase;
  held_ = std::make_unique<HeldBytes>(HeldBytes{from, {}, {}});
  const auto rest = piece.bytes.subspan(static_cast<std::size_t>(from - piece.at));
  if (!rest.empty()) held_->Add(rest, *piece.from);
  Recharge();
}

std::unique_ptr<HeldBytes> HttpDirection::Unhold() {
  phase_ = Phase::kMessages;
  std::unique_ptr<HeldBytes> held = std::move(held_);
  Recharge();
  return held;
}

void HttpDirection::EndMessages() {
  phase_ = Phase::kRaw;
  parser_.reset();
  if (requests_) RequestsOver();
}

void HttpDirection::Wake() {
  if (phase_ != Phase::kAwaitingRequest) return;
  Replay(Unhold());
}

void HttpDirection::Recharge() {
  const std::uint64_t now = held_ ? Allocation(sizeof(HeldBytes)) + held_->Memory() : 0;
  decoding_.slots.Held(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(charged_));
  charged_ = now;
}

}  // namespace borvane::pcap
