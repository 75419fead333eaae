#include "pcap/FlowTable.h"

#include <cstdio>
#include <iostream>
#include <random>

#include "FileHeaders.h"
#include "PairSearch.h"
#include "Parsing.h"
#include "StreamCarver.h"
#ifdef BORVANE_HTTP
#include "pcap/Http.h"
#endif
#include "runtime/Exceptions.h"
#include "runtime/SystemText.h"

namespace borvane::pcap {
namespace {

std::string Port(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%05u", port);
  return text;
}

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Whether the endpoint (a, aport) comes before (b, bport): the addresses
// byte by byte, then IPv4 before IPv6, then the ports. The conversation's
// first endpoint is the one that comes first.
bool Before(const Address& a, std::uint16_t aport, const Address& b, std::uint16_t bport) {
  for (std::size_t at = 0; at < a.bytes.size(); at += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.bytes.data() + at, 8);
    std::memcpy(&y, b.bytes.data() + at, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);  // big-endian order is byte order
  }
  return std::tie(a.v6, aport) < std::tie(b.v6, bport);
}

// A key for the conversation table's hash, from the system's random source.
std::array<std::uint64_t, 2> RandomKey() {
  std::array<std::uint64_t, 2> key{};
  std::random_device source;
  for (std::uint64_t& word : key) word = std::uint64_t{source()} << 32 | source();
  return key;
}

// What a direction's carver holds in memory while it measures an image;
// the rest waits in a spool.
constexpr std::size_t kHeldPerDirection = 64 * 1024;
// The packets remembered between an "MZ" and the image's length, for the
// manifest's last packet: past this, the oldest are forgotten.
constexpr std::size_t kPacketsRemembered = 256;
// The holes a record lists; past them it gives only their count and bytes.
constexpr std::size_t kHolesListed = 1000;
// How long, in trace time, a pair whose connections are over stays in the
// table to take its last packets (the ACKs of FINs, retransmitted FINs).
constexpr std::int64_t kPairLinger = 2;

// Blocks of one type's size, let go and kept to be used again: a busy trace
// opens and closes connections by the thousand a second, and the allocator
// spends more on taking and freeing such a block (it merges it with its
// neighbours) than a short connection's packets cost. A type derived from
// T, of another size, is allocated as usual. At most kKept blocks wait.
// Under ASan (g++ says so by a macro, clang by a feature) each block is its
// own, for it to watch.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BORVANE_ASAN 1
#endif
#endif
template <typename T>
class Recycled {
 public:
#if !defined(__SANITIZE_ADDRESS__) && !defined(BORVANE_ASAN)
  static void* operator new(std::size_t size) {
    std::vector<void*>& spare = Spare().blocks;
    if (size != sizeof(T) || spare.empty()) return ::operator new(size);
    void* block = spare.back();
    spare.pop_back();
    return block;
  }
  static void operator delete(void* block, std::size_t size) {
    std::vector<void*>& spare = Spare().blocks;
    if (size == sizeof(T) && spare.size() < kKept) return spare.push_back(block);
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kKept = 4096;
  struct Blocks {
    std::vector<void*> blocks;
    ~Blocks() {
      for (void* block : blocks) ::operator delete(block);
    }
  };
  static Blocks& Spare() {
    static Blocks spare;
    return spare;
  }
#endif
};

}  // namespace

// One stream's carving: the first "MZ" of the bytes fed, the image measured
// and written as borvane carves a stream, and what the manifest record needs
// to know of it. A direction's whole stream is one; so is each HTTP body.
struct FlowTable::Carve : Recycled<FlowTable::Carve> {
  explicit Carve(Direction& of) : direction(of) {}
  virtual ~Carve() = default;
  Carve(const Carve&) = delete;
  Carve& operator=(const Carve&) = delete;

  Direction& direction;
  // The outputs' name in DIR, without ".pe": the direction's flow, or a
  // body's name.
  virtual std::string Name() const;
  // The record's "http" object, for a body; null for none.
  virtual Json Http() const { return nullptr; }

  // Without -d nothing is carved before an "MZ": until one comes, the
  // stream keeps only this scanner, and no carver.
  PairScanner mz{'M', 'Z'};
  bool recorded = false;
  bool settled = false;     // whether the image is whole is decided
  bool complete = false;    // its image is whole, and named ".pe"
  bool asItCame = false;    // a body with codings left undone: never the served file
  bool decided = false;     // its carver is done and gone
  bool ended = false;       // its stream is over: nothing more is carved
  bool holdRecord = false;  // its record waits for Record(): a body's facts come at its end
  std::unique_ptr<StreamCarver> carver;
  std::uint64_t received = 0;  // the stream offset reached
  // The holes up to the image's end, for its record: the first listed,
  // all counted. None is noted once the record can no longer change. Made
  // at the first: most streams have none.
  struct Holes {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lastEnd = 0;
    std::optional<std::uint64_t> inImage;  // where the first hole from the "MZ" on starts
  };
  std::unique_ptr<Holes> holes;
  std::optional<PacketRef> lastPacket;
  std::optional<std::pair<std::uint64_t, PacketRef>> previous;  // the bytes passed on last, before an "MZ"
  // The packets that brought the image's first and last bytes, once a
  // carver runs.
  struct ImageTrack {
    std::vector<std::pair<std::uint64_t, PacketRef>> sinceImage;  // from the "MZ" until the length is known
    std::optional<PacketRef> first, last;
  };
  std::unique_ptr<ImageTrack> track;

  FlowTable& Owner() const;
  // Whether more bytes can change nothing: the image is written and
  // recorded, or the stream is over.
  bool Done() const { return decided || ended; }

  void Start(std::uint64_t at) {
    const std::string base = Name();
    carver = std::make_unique<StreamCarver>(
        Owner().inputs_, CarveNames{base + ".pe.partial", base + ".pre", base + ".post"},
        Owner().options_.dump, &Owner().budget_, kHeldPerDirection, Owner().folder_);
    carver->StartAt(at);
    track = std::make_unique<ImageTrack>();
  }

  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
    received = offset + bytes.size();
    lastPacket = from;
    if (decided || ended) return;
    Guarded([&] { Carry(offset, bytes, from); });
  }
  void Carry(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
    if (!carver) {
      if (Owner().options_.dump) {
        Start(offset);
      } else {
        const auto m = mz.Scan(offset, bytes);
        if (!m) {
          previous = {offset, from};
          return;
        }
        Start(*m);
        if (*m < offset) {
          static constexpr std::uint8_t kM[] = {'M'};  // the last byte passed on before
          carver->Feed(kM);
        } else {
          bytes = bytes.subspan(static_cast<std::size_t>(*m - offset));
        }
      }
    }
    const bool closed = carver->ImageClosed();
    carver->Feed(bytes);
    Track(offset, from);
    if (!closed && carver->ImageClosed()) ImageClosed();
    LetGo();
  }

  void Hole(std::uint64_t offset, std::uint64_t length) {
    received = offset + length;
    if (decided || ended) return;
    if (!carver || !carver->ImageLength() || offset < Reach()) NoteHole(offset, length);
    Guarded([&] { CarryHole(offset, length); });
  }
  // A hole adjacent to the last is the same hole, longer.
  void NoteHole(std::uint64_t offset, std::uint64_t length) {
    if (!holes) holes = std::make_unique<Holes>();
    Holes& h = *holes;
    if (carver && carver->ImageStart() && !h.inImage) h.inImage = offset;
    h.bytes += length;
    const bool adjacent = h.total > 0 && offset == h.lastEnd;
    h.lastEnd = offset + length;
    if (adjacent) {
      if (h.listed.size() == h.total) h.listed.back().second += length;
      return;
    }
    ++h.total;
    if (h.listed.size() < kHolesListed) h.listed.emplace_back(offset, length);
  }
  void CarryHole(std::uint64_t offset, std::uint64_t length) {
    if (!carver) {
      if (!Owner().options_.dump) {
        mz = PairScanner('M', 'Z');  // zeros end any pair
        return;
      }
      Start(offset);
    }
    const bool closed = carver->ImageClosed();
    carver->Hole(length);
    if (!closed && carver->ImageClosed()) ImageClosed();
    LetGo();
  }

  // Once the carver can change no output, and its image (if any) is
  // recorded, it goes: only the first "MZ" of a stream is ever tried.
  void LetGo() {
    if (!carver->Decided() || (carver->ImageLength() && !recorded)) return;
    carver.reset();
    track.reset();
    decided = true;
  }

  // Finds the packets that brought the image's first and last bytes. Until
  // the length is known, the packets since the "MZ" are kept: the headers
  // held may reach past the image's end.
  void Track(std::uint64_t offset, const PacketRef& from) {
    const auto start = carver->ImageStart();
    if (!start) {
      previous = {offset, from};
      return;
    }
    auto& [sinceImage, imageFirst, imageLast] = *track;
    if (!imageFirst) {
      // The "M" may have ended the bytes before.
      const bool before = *start < offset && previous;
      if (before) sinceImage.push_back(*previous);
      imageFirst = before ? previous->second : from;
    }
    if (imageLast) return;
    if (sinceImage.size() == kPacketsRemembered) sinceImage.erase(sinceImage.begin());
    sinceImage.emplace_back(offset, from);
    const auto length = carver->ImageLength();
    if (!length) return;
    const std::uint64_t last = *start + (*length == 0 ? 0 : *length - 1);
    if (last < received)
      for (const auto& [at, packet] : sinceImage)
        if (at <= last) imageLast = packet;
    sinceImage.clear();
  }

  // How far from the stream's start the image's measure reaches: its
  // length, or its headers where they reach further (a length read from
  // zeros may be 0).
  std::uint64_t Reach() const {
    return *carver->ImageStart() + std::max<std::uint64_t>(*carver->ImageLength(), carver->HeaderExtent());
  }
  // Whether the image is whole: every byte of its headers and of its
  // length came, with no hole among them.
  bool Complete() const {
    const auto start = carver->ImageStart();
    if (asItCame || !start || !carver->ImageLength()) return false;
    const std::uint64_t reach = Reach();
    return received >= reach && !(holes && holes->inImage && *holes->inImage < reach);
  }
  // Whether a byte that gives the length (the headers, to the section
  // table's end) lay in a hole: then the length was read from zeros.
  bool LengthFromHoles() const {
    return holes && holes->inImage && *holes->inImage < *carver->ImageStart() + carver->HeaderExtent();
  }

  // The image's file is closed: whether it is whole is decided here, once,
  // and a whole one takes its final name. The record names what is on disk.
  void Settle() {
    if (std::exchange(settled, true)) return;
    complete = Complete();
    if (complete) Owner().folder_->RenameNew(Name() + ".pe.partial", Name() + ".pe");
  }

  void ImageClosed() {
    Settle();
    if (!Owner().options_.dump && !holdRecord) Owner().ImageRecord(*this);
  }

  void End() {
    if (std::exchange(ended, true)) return;
    if (!carver) return;
    Guarded([&] {
      carver->End();
      if (carver->ImageLength()) {
        // The stream ended inside the image: its missing tail is a hole.
        if (const std::uint64_t reach = Reach(); received < reach) {
          NoteHole(received, reach - received);
          received = reach;
        }
        Settle();
      }
      if (holdRecord) return;  // Record() follows
      if (carver->ImageLength() && !recorded) Owner().ImageRecord(*this);
      carver.reset();
      track.reset();
    });
  }

  // A held record is written, where there is an image.
  void Record() {
    holdRecord = false;
    Guarded([&] {
      if (carver && carver->ImageLength() && !recorded && (ended || carver->ImageClosed()))
        Owner().ImageRecord(*this);
      if (ended) {
        carver.reset();
        track.reset();
      }
    });
  }

  // Runs one step of the carving; a file error ends this image's carving
  // alone, said on standard error, and the capture goes on.
  template <typename Step>
  void Guarded(Step&& step) {
    try {
      step();
    } catch (const runtime::Exception& error) {
      carver.reset();
      track.reset();
      decided = true;
      recorded = true;
      Owner().ImageFailed(error);
    }
  }
};

// One direction of a connection: its reassembler, and the carving of its
// stream: as one, or, where it is HTTP, body by body.
struct FlowTable::Direction final : StreamSink {
  Direction(FlowTable& owner, Connection& of) : capture(owner), connection(of) {}
  ~Direction() override;

  FlowTable& capture;
  Connection& connection;
  std::uint8_t side = 0;  // 0: from the conversation's first endpoint
  enum class Mode : std::uint8_t { kUndecided, kWhole, kHttp } mode = Mode::kUndecided;
  bool ended = false;  // its stream is over: nothing more is carved
  Reassembler reassembler{*this};
  // Made once the mode is known: a connection holds two directions for as
  // long as it lasts, and most of them are one or the other.
  std::unique_ptr<Carve> whole;     // the stream, carved as one
  std::unique_ptr<HttpState> http;  // its messages
  // Its first bytes, while too few have come to tell whether it is HTTP: a
  // request line may come a byte a segment. At most 24 are needed.
  std::unique_ptr<HeldBytes> head;
  std::uint64_t heldCounted = 0;  // this direction's share of the capture's held bytes
  std::uint64_t gapSince = 0;     // the packet count when its gap opened; 0 while it has none

  const Conversation& Of() const;
  Address Src() const;
  Address Dst() const;
  std::uint16_t Sport() const;
  std::uint16_t Dport() const;
  // SRC.SPORT-DST.DPORT[--VLAN...][cK], the outputs' name in DIR: every
  // VLAN ID, outer first, as the conversation's key holds them all.
  std::string Flow() const;

  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override;
  void Hole(std::uint64_t offset, std::uint64_t length) override;
  void End();
  void Replay();
  Carve& Whole() {
    if (!whole) whole = std::make_unique<Carve>(*this);
    return *whole;
  }
};

struct FlowTable::Connection : Recycled<FlowTable::Connection> {
  Connection(FlowTable& capture, Conversation& of, std::uint64_t n, std::uint64_t packet)
      : conversation(of),
        number(n),
        firstPacket(packet),
        directions{Direction(capture, *this), Direction(capture, *this)} {
    directions[1].side = 1;
  }
  Conversation& conversation;
  std::uint64_t number;
  std::uint64_t firstPacket;
#ifdef BORVANE_HTTP
  // Once a direction is HTTP: before the directions, which it outlives.
  std::unique_ptr<HttpExchanges> exchanges;
#endif
  Direction directions[2];  // from the conversation's first endpoint, and to it
  std::optional<std::uint32_t> isn[2];
  // What each side last said of its receive window: the ACK number and the
  // window it advertised, and its SYN's window scale.
  std::uint32_t lastAck[2] = {0, 0};
  std::uint16_t window[2] = {0, 0};
  std::int8_t scale[2] = {-1, -1};
  bool acked[2] = {false, false};    // that side has sent an ACK
  std::int8_t rstFrom = -1;          // the side whose RST was taken
  bool bareSyn[2] = {false, false};  // a SYN without ACK came from that side
  bool spoke[2] = {false, false};    // any segment came from that side
  bool fin[2] = {false, false};
  bool rst = false;
  std::int64_t last = 0;
  bool Ended() const {
    return rst || (fin[0] && fin[1]);
  }
  bool Over() const {
    return directions[0].ended && directions[1].ended;
  }
};

struct FlowTable::Conversation {
  // Its VLAN IDs and endpoints are read back from its key, which holds
  // them all: a pair stays in the table for as long as it is active.
  ConversationKey key{};
  Address AddressOf(int side) const {
    Address address;
    std::memcpy(address.bytes.data(), &key.words[static_cast<std::size_t>(2 + 2 * side)],
                address.bytes.size());
    address.v6 = (key.words[0] >> (56 + side) & 1) != 0;
    return address;
  }
  std::uint16_t PortOf(int side) const { return static_cast<std::uint16_t>(key.words[1] >> (16 * side)); }
  std::vector<std::uint16_t> Vlans() const {
    std::vector<std::uint16_t> vlans;
    for (std::uint64_t i = 0; i < (key.words[0] & 0xFF); ++i)
      vlans.push_back(static_cast<std::uint16_t>(key.words[0] >> (8 + 12 * i) & 0x0FFF));
    return vlans;
  }
  std::uint64_t connections = 0;
  std::unique_ptr<Connection> current;
  bool ended = false;   // its last connection is over: only a SYN starts another
  bool carved = false;  // an image came out of it, under its name
  std::list<Conversation>::iterator activity;
  std::int64_t last = 0;
  // A SYN with another sequence number, waiting to be confirmed.
  struct Pending {
    Segment segment;
    std::vector<std::uint8_t> payload;
    PacketRef at;
  };
  std::unique_ptr<Pending> pending;
};

std::string FlowTable::Carve::Name() const {
  return direction.Flow();
}
FlowTable& FlowTable::Carve::Owner() const {
  return direction.capture;
}

const FlowTable::Conversation& FlowTable::Direction::Of() const {
  return connection.conversation;
}
Address FlowTable::Direction::Src() const {
  return Of().AddressOf(side);
}
Address FlowTable::Direction::Dst() const {
  return Of().AddressOf(1 - side);
}
std::uint16_t FlowTable::Direction::Sport() const {
  return Of().PortOf(side);
}
std::uint16_t FlowTable::Direction::Dport() const {
  return Of().PortOf(1 - side);
}

std::string FlowTable::Direction::Flow() const {
  // Appended piece by piece: g++ 12 warns wrongly of a literal before a
  // string (its bug 105651).
  std::string flow;
  flow.append(NameOf(Src())).append(".").append(Port(Sport()));
  flow.append("-").append(NameOf(Dst())).append(".").append(Port(Dport()));
  for (const std::uint16_t vlan : Of().Vlans()) flow.append("--").append(std::to_string(vlan));
  if (connection.number > 1) flow.append("c").append(std::to_string(connection.number - 1));
  return flow;
}

bool ZstdBuilt() {
#ifdef BORVANE_ZSTD
  return true;
#else
  return false;
#endif
}

#ifdef BORVANE_HTTP
bool HttpBuilt() {
  return true;
}

namespace {

Json TextList(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(TextValue(text));
  return list;
}

Json FactsJson(const BodyFacts& facts) {
  Json http;
  http["method"] = TextValue(facts.method);
  http["host"] = TextValue(facts.host);
  http["target"] = TextValue(facts.target);
  http["status"] = facts.status ? Json(*facts.status) : Json(nullptr);
  http["content_type"] = facts.contentType ? TextValue(*facts.contentType) : Json(nullptr);
  std::vector<std::string> content, transfer;
  for (const auto& coding : facts.contentCoding)
    if (coding != "identity") content.push_back(coding);
  for (const auto& coding : facts.transferCoding)
    if (coding != "identity") transfer.push_back(coding);
  http["content_coding"] = TextList(content);
  http["transfer_coding"] = TextList(transfer);
  http["exchange"] = facts.exchange;
  http["paired"] = facts.paired;
  http["cl_and_te"] = facts.clAndTe;
  http["raw_range"] = {facts.rawStart, facts.rawEnd};
  if (!facts.undecoded.empty()) http["undecoded"] = TextList(facts.undecoded);
  if (facts.truncated) http["truncated"] = true;
  if (facts.fault) http["fault"] = *facts.fault;
  if (facts.stopped != nullptr) http["stopped"] = facts.stopped;
  return http;
}

}  // namespace
#else
bool HttpBuilt() {
  return false;
}
#endif

// A body's carving, or the raw rest of a direction that stopped being HTTP:
// named after its exchange, its record held until its message is read.
struct FlowTable::BodyCarve final : Carve {
  BodyCarve(Direction& of, std::uint64_t n, bool rest) : Carve(of), exchange(n), raw(rest) {
    holdRecord = true;
  }
  std::uint64_t exchange;
  bool raw;              // the raw rest of the direction, not a body
  Json http;             // what the record says of it, once known
  std::uint64_t at = 0;  // the next offset in the body; for the raw rest, the stream offset it starts at
  // Made when they are asked for: most bodies hold no image.
  std::string Name() const override {
    std::string name = direction.Flow();
    name.append("-m").append(std::to_string(exchange));
    if (raw) name.append("-raw");
    return name;
  }
  Json Http() const override { return http; }
  bool HoldsImage() const { return carver && carver->ImageLength(); }
};

#ifdef BORVANE_HTTP
// A direction read as HTTP: its messages' bodies, each carved on its own,
// and the raw rest where HTTP ends.
struct FlowTable::HttpState final : HttpSink, Recycled<FlowTable::HttpState> {
  HttpState(Direction& of, bool requests)
      : direction(of), messages(requests, Exchanges(of), *this, *of.capture.decoding_) {}

  static HttpExchanges& Exchanges(Direction& of) {
    auto& exchanges = of.connection.exchanges;
    if (!exchanges) exchanges = std::make_unique<HttpExchanges>();
    return *exchanges;
  }

  Direction& direction;
  HttpDirection messages;
  std::unique_ptr<BodyCarve> body;
  std::unique_ptr<BodyCarve> raw;  // its offsets count from where it took over
  // Request bodies whose records wait for their response's status.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<BodyCarve>>> awaiting;

  void BodyBegin(std::uint64_t exchange, bool asItCame) override {
    body = std::make_unique<BodyCarve>(direction, exchange, false);
    body->asItCame = asItCame;
  }
  bool BodyBytes(std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    body->Bytes(body->at, bytes, from);
    body->at += bytes.size();
    return !(body->carver ? body->carver->Decided() : body->decided);
  }
  void BodyHole(std::uint64_t length) override {
    body->Hole(body->at, length);
    body->at += length;
  }
  void BodyEnd(const BodyFacts& facts) override {
    // A coding left undone is counted, image or not: nothing unread is silent.
    for (const std::string& coding : facts.undecoded) ++direction.capture.counts_.undecoded[coding];
    body->End();
    if (!body->HoldsImage()) {
      body.reset();
      return;
    }
    body->http = FactsJson(facts);
    if (facts.request && !facts.status && !direction.capture.options_.dump) {
      awaiting.emplace_back(facts.exchange, std::move(body));
      return;
    }
    body->Record();
    body.reset();
  }
  void ResponseStatus(std::uint64_t exchange, unsigned status) override {
    // The other direction's request body of that exchange learns its status.
    auto& other = direction.connection.directions[1 - direction.side];
    if (!other.http) return;
    auto& waiting = other.http->awaiting;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->first != exchange) continue;
      it->second->http["status"] = status;
      it->second->Record();
      waiting.erase(it);
      return;
    }
  }
  void RawFrom(std::uint64_t offset, std::uint64_t exchange, const std::string& why) override {
    raw = std::make_unique<BodyCarve>(direction, exchange, true);
    raw->at = offset;
    raw->http = {{"exchange", exchange}, {"raw_from", offset}, {"why", why}};
  }
  void RawBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    raw->Bytes(offset - raw->at, bytes, from);
  }
  void RawHole(std::uint64_t offset, std::uint64_t length) override { raw->Hole(offset - raw->at, length); }

  void End() {
    messages.End();
    if (raw) {
      raw->End();
      raw->Record();
      raw.reset();
    }
    for (auto& [exchange, carve] : awaiting) carve->Record();
    awaiting.clear();
  }
};
#else
struct FlowTable::HttpState {
  void End() {}
};
struct HttpDecoding {};
#endif

FlowTable::Direction::~Direction() = default;

// A direction is HTTP where its stream begins with a request or status
// line; until enough bytes have come to tell, they wait in its head.
void FlowTable::Direction::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                               const PacketRef& from) {
  if (mode == Mode::kUndecided) {
#ifdef BORVANE_HTTP
    if (!capture.options_.http) {
      mode = Mode::kWhole;
    } else {
      if (head) head->Add(bytes, from);
      const std::span<const std::uint8_t> first = head ? std::span<const std::uint8_t>(head->bytes) : bytes;
      const auto begins = HttpDirection::Begins(first);
      if (!begins) {
        if (!head) {
          head = std::make_unique<HeldBytes>(HeldBytes{offset, {}, {}});
          head->Add(bytes, from);
        }
        return;
      }
      if (*begins) {
        mode = Mode::kHttp;
        const bool requests = first.size() < 5 || std::memcmp(first.data(), "HTTP/", 5) != 0;
        http = std::make_unique<HttpState>(*this, requests);
      } else {
        mode = Mode::kWhole;
      }
      if (head) return Replay();
    }
#else
    mode = Mode::kWhole;
#endif
  }
  if (mode == Mode::kWhole) return Whole().Bytes(offset, bytes, from);
#ifdef BORVANE_HTTP
  http->messages.Bytes(offset, bytes, from);
#endif
}

// The held first bytes go on, piece by piece, each with its packet.
void FlowTable::Direction::Replay() {
  const std::unique_ptr<HeldBytes> held = std::move(head);
  held->Replay([this](std::uint64_t offset, std::span<const std::uint8_t> piece, const PacketRef& from) {
    Bytes(offset, piece, from);
  });
}

void FlowTable::Direction::Hole(std::uint64_t offset, std::uint64_t length) {
  if (mode == Mode::kUndecided) {
    // Too few bytes came before the hole to tell: the stream is one.
    mode = Mode::kWhole;
    if (head) Replay();
  }
  if (mode == Mode::kWhole) return Whole().Hole(offset, length);
#ifdef BORVANE_HTTP
  http->messages.Hole(offset, length);
#endif
}

void FlowTable::Direction::End() {
  if (std::exchange(ended, true)) return;
  reassembler.Close();
  if (mode == Mode::kUndecided && head) {
    mode = Mode::kWhole;  // it ended too short to tell
    Replay();
  }
  if (whole) whole->End();
  if (http) http->End();
}

FlowTable::FlowTable(FlowOptions options, std::vector<TraceInfo> traces,
                 std::vector<runtime::FileIdentity> inputs, const runtime::OutputFolder& folder,
                 Manifest& manifest)
    : options_(std::move(options)),
      traces_(std::move(traces)),
      inputs_(std::move(inputs)),
      folder_(&folder),
      manifest_(manifest),
      held_{0, options_.maxHeld},
      budget_(options_.descriptors),
      hash_{options_.hashKey ? *options_.hashKey : RandomKey()},
      index_(hash_),
      numbering_(0, hash_) {
#ifdef BORVANE_HTTP
  if (options_.http)
    decoding_.reset(new HttpDecoding{
        options_.maxBody, options_.dump, DecoderSlots(options_.maxDecoders, held_), {}, 0, 0});
#endif
}

FlowTable::~FlowTable() = default;

void FlowTable::Resume() {
#ifdef BORVANE_HTTP
  if (!decoding_) return;
  // Bodies granted a decoder, and responses whose request came (or can no
  // longer come) in this packet; each may free or wake another.
  for (;;) {
    if (HttpDirection* granted = decoding_->slots.Granted()) {
      granted->Resume();
    } else if (!decoding_->woken.empty()) {
      HttpDirection* woken = decoding_->woken.back();
      decoding_->woken.pop_back();
      woken->Wake();
    } else {
      break;
    }
  }
#endif
}

std::unique_ptr<FlowTable::Connection> FlowTable::Open(Conversation& conversation) {
  auto connection = std::make_unique<Connection>(*this, conversation, ++conversation.connections, packets_);
  ++counts_.connections;
  connection->last = now_;
  conversation.ended = false;
  return connection;
}

FlowTable::ConversationKey FlowTable::KeyOf(const Segment& segment, bool srcFirst) {
  static_assert(kMaxVlans <= 4, "four IDs of 12 bits fit the first word");
  const Address& a = srcFirst ? segment.src : segment.dst;
  const Address& b = srcFirst ? segment.dst : segment.src;
  std::uint64_t head = segment.vlanCount;
  for (std::uint8_t i = 0; i < segment.vlanCount; ++i)
    head |= std::uint64_t{segment.vlans[i] & 0x0FFFu} << (8 + 12 * i);
  head |= std::uint64_t{a.v6} << 56 | std::uint64_t{b.v6} << 57;
  const std::uint64_t ports = std::uint64_t{srcFirst ? segment.sport : segment.dport} |
                              std::uint64_t{srcFirst ? segment.dport : segment.sport} << 16;
  ConversationKey key{{head, ports}};
  std::memcpy(&key.words[2], a.bytes.data(), 16);
  std::memcpy(&key.words[4], b.bytes.data(), 16);
  return key;
}

void FlowTable::Add(const Segment& segment, const PacketRef& at) {
  ++packets_;
  now_ = clock_.Tick(at.seconds, options_.idle);
  if (now_ - lastSweep_ >= 1) Sweep(now_);
  const bool srcFirst = Before(segment.src, segment.sport, segment.dst, segment.dport);
  const ConversationKey key = KeyOf(segment, srcFirst);
  Conversation* slot = index_.Find(key);
  if (!slot) {
    if (spare_.empty()) {
      byActivity_.emplace_back();
    } else {
      byActivity_.splice(byActivity_.end(), spare_, spare_.begin());
    }
    slot = &byActivity_.back();
    slot->activity = std::prev(byActivity_.end());
    slot->key = key;
    // A pair that carved images before it left the table numbers on.
    if (const auto known = numbering_.find(key); known != numbering_.end()) {
      slot->connections = known->second;
      slot->carved = true;
      numbering_.erase(known);
    }
    index_.Insert(slot);
  }
  Conversation& conversation = *slot;
  // The list stays in order of the last second of activity: a pair already
  // active in this second is among the last and need not move.
  if (conversation.last != now_) {
    byActivity_.splice(byActivity_.end(), byActivity_, conversation.activity);
    conversation.last = now_;
  }
  const int side = srcFirst ? 0 : 1;

  Dispatch(conversation, side, segment, at);
  Resume();
  // A connection whose streams are both over leaves only its pair behind.
  if (conversation.current && conversation.current->Over()) {
    conversation.current.reset();
    conversation.ended = true;
  }
}

void FlowTable::Dispatch(Conversation& conversation, int side, const Segment& segment, const PacketRef& at) {
  const bool syn = segment.syn && !segment.ackFlag;
  if (!conversation.current) {
    // After a connection that is over, only a SYN starts the next; the
    // rest are the old one's last packets (the ACKs that close it). One that
    // still carries data comes too late to be carved, and is counted.
    if (conversation.ended && !syn) {
      if (!segment.payload.empty() || segment.missing > 0) ++counts_.skipped["after-end"];
      return;
    }
    conversation.current = Open(conversation);
    return Apply(*conversation.current, side, segment, at);
  }
  Connection& connection = *conversation.current;
  // A simultaneous open: both sides' SYNs without ACK, the second before
  // its side has sent anything, are one connection.
  const bool simultaneous = syn && connection.bareSyn[1 - side] && !connection.spoke[side];
  if (syn && connection.isn[side] != segment.seq && !simultaneous) {
    if (connection.Ended() || now_ - connection.last >= options_.idle) {
      Finish(conversation);
      conversation.current = Open(conversation);
      return Apply(*conversation.current, side, segment, at);
    }
    if (conversation.pending) ++counts_.straySyn;  // replaced before it was confirmed
    conversation.pending = std::make_unique<Conversation::Pending>(
        Conversation::Pending{segment, {segment.payload.begin(), segment.payload.end()}, at});
    conversation.pending->segment.payload = conversation.pending->payload;
    return;
  }
  if (conversation.pending) {
    const Conversation::Pending& pending = *conversation.pending;
    const int pendingSide =
        std::tie(pending.segment.src, pending.segment.sport) == std::tie(segment.src, segment.sport)
            ? side
            : 1 - side;
    const std::uint32_t next = pending.segment.seq + 1;
    const bool confirmed = (side != pendingSide && segment.syn && segment.ackFlag && segment.ack == next) ||
                           (side == pendingSide && !segment.syn && segment.seq == next);
    if (confirmed) {
      Conversation::Pending confirmedSyn = std::move(*conversation.pending);
      conversation.pending.reset();
      confirmedSyn.segment.payload = confirmedSyn.payload;
      Finish(conversation);
      conversation.current = Open(conversation);
      Apply(*conversation.current, pendingSide, confirmedSyn.segment, confirmedSyn.at);
      return Apply(*conversation.current, side, segment, at);
    }
    if (side == pendingSide) {
      ++counts_.straySyn;
      conversation.pending.reset();
    }
  }
  Apply(*conversation.current, side, segment, at);
}

void FlowTable::Apply(Connection& connection, int side, const Segment& segment, const PacketRef& at) {
  connection.last = now_;
  connection.spoke[side] = true;
  if (segment.syn && !segment.ackFlag) connection.bareSyn[side] = true;
  Direction& direction = connection.directions[side];
  if (direction.ended) {
    // A late copy after both FINs or a RST: its bytes were passed on or
    // given up.
    if (segment.fin) connection.fin[side] = true;
    return;
  }
  if (segment.syn) {
    connection.isn[side] = segment.seq;
    direction.reassembler.Syn(segment.seq);
    // Payload in a SYN is stream data, after the SYN's own number.
    direction.reassembler.Segment(segment.seq + 1, segment.payload, segment.missing, at);
  } else {
    direction.reassembler.Segment(segment.seq, segment.payload, segment.missing, at);
  }
  if (segment.fin) {
    // The FIN's own number follows the segment's bytes (and a SYN's). One
    // whose end lies below the bytes passed on is no end.
    if (direction.reassembler.Fin(segment.seq + (segment.syn ? 1u : 0u) +
                                  static_cast<std::uint32_t>(segment.payload.size() + segment.missing)))
      connection.fin[side] = true;
    else
      ++counts_.skipped["fin_behind"];
  }
  if (segment.rst && !connection.rst) {
    if (RstInWindow(connection, side, segment.seq)) {
      // The sender's stream ends there, once the bytes below it have come.
      direction.reassembler.Rst(segment.seq);
      connection.rst = true;
      connection.rstFrom = static_cast<std::int8_t>(side);
    } else {
      ++counts_.skipped["rst_outside_window"];
    }
  }
  if (segment.syn) connection.scale[side] = segment.windowScale;
  if (segment.ackFlag) {
    connection.lastAck[side] = segment.ack;
    connection.window[side] = segment.window;
    connection.acked[side] = true;
  }
#ifdef BORVANE_HTTP
  // A request direction whose every byte up to its FIN has come gives no
  // more requests: a response waiting for one need wait no longer.
  if (connection.fin[side] && direction.http && direction.reassembler.ReachedFin())
    direction.http->messages.StreamEnds();
#endif
  Bound(direction);
  // An ended connection lets go of a direction at once where every byte up
  // to its FIN (or its RST) has come, and of the other side of a RST; the
  // rest waits for late segments, the idle sweep or the end.
  if (connection.Ended())
    for (Direction& each : connection.directions)
      if (!each.ended &&
          (each.reassembler.ReachedFin() || (connection.rst && each.side != connection.rstFrom)))
        EndDirection(each);
}

// Whether a RST from `side` at `seq` lies in its peer's receive window, as
// the peer would judge it (Suricata's StreamTcpValidateRst judges it the
// same way): from the peer's latest ACK number to that ACK plus the window
// it last advertised, scaled where both SYNs offered scaling, or 64 KiB
// where no handshake was seen. A RST at the ACK number itself is taken even
// with a zero window; so is one where the peer never sent an ACK, as there
// is nothing to judge it by. Refusing a genuine RST costs little: the
// connection still ends at --idle, at the trace's end or at a new SYN.
bool FlowTable::RstInWindow(const Connection& connection, int side, std::uint32_t seq) {
  const int peer = 1 - side;
  if (!connection.acked[peer]) return true;
  const std::uint32_t from = connection.lastAck[peer];
  if (seq == from) return true;
  std::uint64_t window = 64 * 1024;
  if (connection.isn[0] && connection.isn[1]) {
    const bool scaled = connection.scale[0] >= 0 && connection.scale[1] >= 0;
    window = std::uint64_t{connection.window[peer]} << (scaled ? connection.scale[peer] : 0);
  }
  return std::uint64_t{static_cast<std::uint32_t>(seq - from)} < window;
}

void FlowTable::EndDirection(Direction& direction) {
  if (direction.gapSince != 0) gaps_.erase({direction.gapSince, &direction});
  direction.gapSince = 0;
  direction.End();
  held_.used -= direction.heldCounted;
  direction.heldCounted = 0;
}

// Keeps the memory held beyond gaps within bounds: a direction's own, then
// all that the capture holds (HTTP's holders included), where the oldest
// gap of the capture gives way.
void FlowTable::Bound(Direction& direction) {
  auto account = [&](Direction& d) {
    held_.used += d.reassembler.Held();
    held_.used -= d.heldCounted;
    d.heldCounted = d.reassembler.Held();
    const bool gap = d.reassembler.Held() > 0;
    if (gap && d.gapSince == 0) {
      d.gapSince = packets_;
      gaps_.emplace(packets_, &d);
    } else if (!gap && d.gapSince != 0) {
      gaps_.erase({d.gapSince, &d});
      d.gapSince = 0;
    }
  };
  while (direction.reassembler.Held() > options_.maxBuffer && direction.reassembler.GiveUpGap()) {
  }
  account(direction);
#ifdef BORVANE_HTTP
  if (held_.Over() && decoding_) {
    // Bodies waiting for a decoder give way first, as they lose nothing:
    // each is decoded now, beyond the decoders' limit.
    decoding_->slots.GiveWay();
    Resume();
  }
#endif
  while (held_.Over() && !gaps_.empty()) {
    Direction& oldest = *gaps_.begin()->second;
    oldest.reassembler.GiveUpGap();
    gaps_.erase(gaps_.begin());
    oldest.gapSince = 0;
    account(oldest);
  }
}

void FlowTable::Finish(Conversation& conversation) {
  if (!conversation.current) return;
  for (Direction& direction : conversation.current->directions) EndDirection(direction);
  conversation.current.reset();
}

void FlowTable::Sweep(std::int64_t now) {
  lastSweep_ = now;
  // Connections idle for the idle time end. A pair whose last connection is
  // over, and that has been quiet for a while, leaves the table: a pair that
  // carved images leaves its count, so the next connection's name is new.
  std::vector<Conversation*> due;
  for (Conversation& conversation : byActivity_) {
    const std::int64_t quiet = now - conversation.last;
    if (quiet < std::min<std::int64_t>(options_.idle, kPairLinger)) break;
    if (conversation.current ? quiet >= options_.idle : quiet >= kPairLinger) due.push_back(&conversation);
  }
  for (Conversation* conversation : due) {
    Finish(*conversation);
    if (conversation->pending) ++counts_.straySyn;
    if (conversation->carved) numbering_[conversation->key] = conversation->connections;
    index_.Erase(conversation->key);
    const auto node = conversation->activity;
    *conversation = Conversation();  // holds nothing while it waits
    spare_.splice(spare_.end(), byActivity_, node);
  }
}

void FlowTable::End() {
  counts_.clockJumps = clock_.Disbelieved();
  std::vector<Conversation*> open;
  for (Conversation& conversation : byActivity_)
    if (conversation.current) open.push_back(&conversation);
  std::sort(open.begin(), open.end(), [](const Conversation* a, const Conversation* b) {
    return a->current->firstPacket < b->current->firstPacket;
  });
  for (Conversation* conversation : open) {
    if (conversation->pending) ++counts_.straySyn;
    conversation->pending.reset();
    Finish(*conversation);
  }
#ifdef BORVANE_HTTP
  if (decoding_) {
    counts_.decoderWaits = decoding_->slots.Waited();
    counts_.requestsForgotten = decoding_->forgotten;
  }
#endif
}

void FlowTable::ImageFailed(const std::exception& error) {
  ++counts_.failed;
  std::cerr << "borvane-pcap: " << error.what() << "\n";
}

void FlowTable::ImageRecord(Carve& carve) {
  carve.recorded = true;
  Direction& direction = carve.direction;
  const bool complete = carve.complete;
  const std::string flow = carve.Name();
  const std::string pe = flow + (complete ? ".pe" : ".pe.partial");
  const std::uint64_t start = *carve.carver->ImageStart();
  const std::uint64_t length = *carve.carver->ImageLength();

  const runtime::InputFile file(*folder_, pe);
  FileCapture capture(file);
  HeaderReader headers(capture, 0);
  const SignatureRule rule = ReadSignatureRule(headers);
  const ImageFacts facts = ReadImageFacts(headers, rule.FileHeaderOffset());
  const PacketRef first = carve.track->first.value_or(*carve.lastPacket);
  const PacketRef last = complete && carve.track->last ? *carve.track->last : *carve.lastPacket;
  direction.connection.conversation.carved = true;

  Json record;
  record["type"] = "image";
  record["pe"] = TextValue(pe);
  if (options_.dump) {
    record["pre"] = TextValue(flow + ".pre");
    record["post"] = TextValue(flow + ".post");
  }
  record["trace"] = TextValue(traces_[first.trace].name);
  record["src"] = TextOf(direction.Src());
  record["sport"] = direction.Sport();
  record["dst"] = TextOf(direction.Dst());
  record["dport"] = direction.Dport();
  record["vlans"] = direction.connection.conversation.Vlans();
  record["connection"] = direction.connection.number;
  record["first_packet"] = Timestamp(first, traces_[first.trace].nanoseconds);
  record["last_packet"] = Timestamp(last, traces_[last.trace].nanoseconds);
  record["offset"] = start;
  record["length"] = length;
  record["written"] = file.Size();
  record["complete"] = complete;
  Json holes = Json::array();
  if (carve.holes)
    for (const auto& [at, size] : carve.holes->listed) holes.push_back({at, size});
  record["holes"] = holes;
  record["holes_total"] = carve.holes ? carve.holes->total : 0;
  record["hole_bytes"] = carve.holes ? carve.holes->bytes : 0;
  if (carve.LengthFromHoles()) record["length_from_holes"] = true;
  record["conflicts"] = direction.reassembler.Conflicts();
  record["unchecked_bytes"] = direction.reassembler.Unchecked();
  record["sha256"] = FileSha256(file);
  record["machine"] = Hex(facts.Machine);
  record["format"] = facts.Pe32Plus ? "PE32+" : "PE32";
  record["certificate_size"] = facts.CertificateSize;
  if (Json http = carve.Http(); !http.is_null()) record["http"] = std::move(http);
  manifest_.Write(record);
  ++counts_.images;
  if (!complete) ++counts_.partial;
}

}  // namespace borvane::pcap
