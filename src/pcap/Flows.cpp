#include "pcap/Flows.h"

#include <cstdio>
#include <filesystem>

#include "FileHeaders.h"
#include "Parsing.h"
#include "StreamCarver.h"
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

// What a direction's carver holds in memory while it measures an image;
// the rest waits in a spool.
constexpr std::size_t kHeldPerDirection = 64 * 1024;
// The packets remembered between an "MZ" and the image's length, for the
// manifest's last packet: past this, the oldest are forgotten.
constexpr std::size_t kPacketsRemembered = 256;

}  // namespace

// One direction of a connection: its reassembler, and the carver its stream
// is fed to, with what the manifest record needs to know of the image.
struct Capture::Direction final : StreamSink {
  Direction(Capture& owner, Connection& of) : capture(owner), connection(of) {}

  Capture& capture;
  Connection& connection;
  Reassembler reassembler{*this};
  Address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::string flow;  // SRC.SPORT-DST.DPORT[--VLAN][cK], the outputs' name in DIR

  std::unique_ptr<StreamCarver> carver;
  std::uint64_t received = 0;  // the stream offset reached
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
  std::optional<PacketRef> lastPacket;
  std::optional<std::pair<std::uint64_t, PacketRef>> previous;  // the bytes fed last, before an "MZ"
  std::vector<std::pair<std::uint64_t, PacketRef>> sinceImage;  // from the "MZ" until the length is known
  std::optional<PacketRef> imageFirst, imageLast;
  bool recorded = false;
  std::uint64_t heldCounted = 0;  // this direction's share of the capture's held bytes
  std::optional<std::uint64_t> gapSince;

  std::string Base() const { return capture.options_.dir + "/" + flow; }

  void Start() {
    if (carver) return;
    carver = std::make_unique<StreamCarver>(
        capture.inputs_, CarveNames{Base() + ".pe.partial", Base() + ".pre", Base() + ".post"},
        capture.options_.dump, &capture.budget_, kHeldPerDirection);
  }

  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    Start();
    const bool closed = carver->ImageClosed();
    carver->Feed(bytes);
    received = offset + bytes.size();
    lastPacket = from;
    Track(offset, from);
    if (!closed && carver->ImageClosed()) ImageClosed();
  }

  void Hole(std::uint64_t offset, std::uint64_t length) override {
    Start();
    const bool closed = carver->ImageClosed();
    holes.emplace_back(offset, length);
    carver->Hole(length);
    received = offset + length;
    if (!closed && carver->ImageClosed()) ImageClosed();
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

  bool Complete() const {
    const auto start = carver->ImageStart();
    const auto length = carver->ImageLength();
    if (!start || !length || received < *start + *length) return false;
    for (const auto& [at, size] : holes)
      if (at < *start + *length && at + size > *start) return false;
    return true;
  }

  void ImageClosed() {
    if (Complete()) {
      std::error_code error;
      std::filesystem::rename(Base() + ".pe.partial", Base() + ".pe", error);
      if (error) runtime::RaiseCreateError(Base() + ".pe", error.value());
    }
    if (!capture.options_.dump) capture.ImageRecord(*this);
  }

  bool ended = false;  // its stream is over: nothing more is carved

  void End() {
    if (std::exchange(ended, true)) return;
    reassembler.Close();
    if (!carver) return;
    carver->End();
    if (carver->ImageLength() && !recorded) capture.ImageRecord(*this);
    carver.reset();
  }
};

struct Capture::Connection {
  Connection(Capture& capture, std::uint64_t n, std::uint64_t packet)
      : number(n), firstPacket(packet), directions{Direction(capture, *this), Direction(capture, *this)} {}
  std::uint64_t number;
  std::uint64_t firstPacket;
  Direction directions[2];           // from the conversation's first endpoint, and to it
  std::vector<std::uint16_t> vlans;  // outer first
  std::optional<std::uint32_t> isn[2];
  bool fin[2] = {false, false};
  bool rst = false;
  std::int64_t last = 0;
  bool Ended() const { return rst || (fin[0] && fin[1]); }
};

struct Capture::Conversation {
  std::array<std::uint16_t, kMaxVlans> vlans{};
  std::uint8_t vlanCount = 0;
  Address address[2];
  std::uint16_t port[2] = {0, 0};
  std::uint64_t connections = 0;
  std::unique_ptr<Connection> current;
  std::list<Conversation*>::iterator activity;
  std::int64_t last = 0;
  // A SYN with another sequence number, waiting to be confirmed.
  struct Pending {
    Segment segment;
    std::vector<std::uint8_t> payload;
    PacketRef at;
  };
  std::optional<Pending> pending;
};

Capture::Capture(CaptureOptions options, std::vector<std::pair<std::string, bool>> traces,
                 std::vector<runtime::FileIdentity> inputs, Manifest& manifest)
    : options_(std::move(options)),
      traces_(std::move(traces)),
      inputs_(std::move(inputs)),
      manifest_(manifest),
      budget_(options_.descriptors) {}

Capture::~Capture() = default;

std::unique_ptr<Capture::Connection> Capture::Open(Conversation& conversation, const PacketRef& at) {
  auto connection = std::make_unique<Connection>(*this, ++conversation.connections, packets_);
  ++counts_.connections;
  connection->last = at.seconds;
  connection->vlans.assign(conversation.vlans.begin(), conversation.vlans.begin() + conversation.vlanCount);
  for (int side = 0; side < 2; ++side) {
    Direction& direction = connection->directions[side];
    direction.src = conversation.address[side];
    direction.sport = conversation.port[side];
    direction.dst = conversation.address[1 - side];
    direction.dport = conversation.port[1 - side];
    // Appended piece by piece: g++ 12 warns wrongly of a literal before a
    // string (its bug 105651).
    std::string& flow = direction.flow;
    flow.append(NameOf(direction.src)).append(".").append(Port(direction.sport));
    flow.append("-").append(NameOf(direction.dst)).append(".").append(Port(direction.dport));
    if (conversation.vlanCount > 0) flow.append("--").append(std::to_string(conversation.vlans[0]));
    if (connection->number > 1) flow.append("c").append(std::to_string(connection->number - 1));
  }
  return connection;
}

void Capture::Add(const Segment& segment, const PacketRef& at) {
  ++packets_;
  if (at.seconds - lastSweep_ >= 1) Sweep(at.seconds);
  // The conversation: the VLAN IDs, then the two endpoints in order.
  ConversationKey key{};
  std::size_t filled = 0;
  key[filled++] = segment.vlanCount;
  for (std::uint8_t i = 0; i < segment.vlanCount; ++i) {
    key[filled++] = static_cast<std::uint8_t>(segment.vlans[i] >> 8);
    key[filled++] = static_cast<std::uint8_t>(segment.vlans[i]);
  }
  const bool srcFirst = std::tie(segment.src, segment.sport) < std::tie(segment.dst, segment.dport);
  auto endpoint = [&](const Address& address, std::uint16_t port) {
    key[filled++] = address.v6;
    filled = static_cast<std::size_t>(
        std::copy(address.bytes.begin(), address.bytes.end(), key.begin() + static_cast<long>(filled)) -
        key.begin());
    key[filled++] = static_cast<std::uint8_t>(port >> 8);
    key[filled++] = static_cast<std::uint8_t>(port);
  };
  endpoint(srcFirst ? segment.src : segment.dst, srcFirst ? segment.sport : segment.dport);
  endpoint(srcFirst ? segment.dst : segment.src, srcFirst ? segment.dport : segment.sport);
  auto& slot = conversations_[key];
  if (!slot) {
    slot = std::make_unique<Conversation>();
    slot->vlans = segment.vlans;
    slot->vlanCount = segment.vlanCount;
    slot->address[0] = srcFirst ? segment.src : segment.dst;
    slot->port[0] = srcFirst ? segment.sport : segment.dport;
    slot->address[1] = srcFirst ? segment.dst : segment.src;
    slot->port[1] = srcFirst ? segment.dport : segment.sport;
    slot->activity = byActivity_.insert(byActivity_.end(), slot.get());
  }
  Conversation& conversation = *slot;
  byActivity_.splice(byActivity_.end(), byActivity_, conversation.activity);
  conversation.last = at.seconds;
  const int side = srcFirst ? 0 : 1;

  if (!conversation.current) {
    conversation.current = Open(conversation, at);
    return Apply(conversation, *conversation.current, side, segment, at);
  }
  Connection& connection = *conversation.current;
  if (segment.syn && !segment.ackFlag && connection.isn[side] != segment.seq) {
    if (connection.Ended() || at.seconds - connection.last >= options_.idle) {
      Finish(conversation);
      conversation.current = Open(conversation, at);
      return Apply(conversation, *conversation.current, side, segment, at);
    }
    if (conversation.pending) ++counts_.straySyn;  // replaced before it was confirmed
    conversation.pending =
        Conversation::Pending{segment, {segment.payload.begin(), segment.payload.end()}, at};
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
      Conversation::Pending syn = std::move(*conversation.pending);
      conversation.pending.reset();
      syn.segment.payload = syn.payload;
      Finish(conversation);
      conversation.current = Open(conversation, syn.at);
      Apply(conversation, *conversation.current, pendingSide, syn.segment, syn.at);
      return Apply(conversation, *conversation.current, side, segment, at);
    }
    if (side == pendingSide) {
      ++counts_.straySyn;
      conversation.pending.reset();
    }
  }
  Apply(conversation, *conversation.current, side, segment, at);
}

void Capture::Apply(Conversation&, Connection& connection, int side, const Segment& segment,
                    const PacketRef& at) {
  connection.last = at.seconds;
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
  if (segment.fin) connection.fin[side] = true;
  if (segment.rst) connection.rst = true;
  Bound(direction);
  // An ended connection lets go of what it holds at once, where no gap
  // waits to be filled; the rest waits for the idle sweep or the end.
  if (connection.Ended())
    for (Direction& each : connection.directions)
      if (!each.ended && each.reassembler.Held() == 0) EndDirection(each);
}

void Capture::EndDirection(Direction& direction) {
  if (direction.gapSince) gaps_.erase({*direction.gapSince, &direction});
  direction.gapSince.reset();
  direction.End();
  held_ -= direction.heldCounted;
  direction.heldCounted = 0;
}

// Keeps the bytes held beyond gaps within bounds: a direction's own, then
// all directions' together, where the oldest gap of the capture gives way.
void Capture::Bound(Direction& direction) {
  auto account = [&](Direction& d) {
    held_ += d.reassembler.Held();
    held_ -= d.heldCounted;
    d.heldCounted = d.reassembler.Held();
    const bool gap = d.reassembler.Held() > 0;
    if (gap && !d.gapSince) {
      d.gapSince = packets_;
      gaps_.emplace(packets_, &d);
    } else if (!gap && d.gapSince) {
      gaps_.erase({*d.gapSince, &d});
      d.gapSince.reset();
    }
  };
  while (direction.reassembler.Held() > options_.maxBuffer && direction.reassembler.GiveUpGap()) {
  }
  account(direction);
  while (held_ > options_.maxHeld && !gaps_.empty()) {
    Direction& oldest = *gaps_.begin()->second;
    oldest.reassembler.GiveUpGap();
    gaps_.erase(gaps_.begin());
    oldest.gapSince.reset();
    account(oldest);
  }
}

void Capture::Finish(Conversation& conversation) {
  if (!conversation.current) return;
  for (Direction& direction : conversation.current->directions) EndDirection(direction);
  conversation.current.reset();
}

void Capture::Sweep(std::int64_t now) {
  lastSweep_ = now;
  // Connections idle for the idle time end; so do ended ones once quiet.
  const std::int64_t linger = std::min<std::int64_t>(options_.idle, 60);
  std::vector<Conversation*> due;
  for (Conversation* conversation : byActivity_) {
    if (now - conversation->last < linger) break;
    if (conversation->current &&
        (now - conversation->last >= options_.idle || conversation->current->Ended()))
      due.push_back(conversation);
  }
  for (Conversation* conversation : due) Finish(*conversation);
}

void Capture::End() {
  std::vector<Conversation*> open;
  for (auto& [key, conversation] : conversations_)
    if (conversation->current) open.push_back(conversation.get());
  std::sort(open.begin(), open.end(), [](const Conversation* a, const Conversation* b) {
    return a->current->firstPacket < b->current->firstPacket;
  });
  for (Conversation* conversation : open) {
    if (conversation->pending) ++counts_.straySyn;
    conversation->pending.reset();
    Finish(*conversation);
  }
}

void Capture::ImageRecord(Direction& direction) {
  direction.recorded = true;
  const bool complete = direction.Complete();
  const std::string pe = direction.flow + (complete ? ".pe" : ".pe.partial");
  const std::string peName = options_.dir + "/" + pe;
  const std::uint64_t start = *direction.carver->ImageStart();
  const std::uint64_t length = *direction.carver->ImageLength();
  ++counts_.images;
  if (!complete) ++counts_.partial;

  runtime::InputFile file(peName);
  FileCapture capture(file);
  HeaderReader headers(capture, 0);
  const SignatureRule rule = ReadSignatureRule(headers);
  const ImageFacts facts = ReadImageFacts(headers, rule.FileHeaderOffset());
  const PacketRef first = direction.imageFirst.value_or(*direction.lastPacket);
  const PacketRef last = complete && direction.imageLast ? *direction.imageLast : *direction.lastPacket;

  Json record;
  record["type"] = "image";
  record["pe"] = TextValue(pe);
  if (options_.dump) {
    record["pre"] = TextValue(direction.flow + ".pre");
    record["post"] = TextValue(direction.flow + ".post");
  }
  record["trace"] = TextValue(traces_[first.trace].first);
  record["src"] = TextOf(direction.src);
  record["sport"] = direction.sport;
  record["dst"] = TextOf(direction.dst);
  record["dport"] = direction.dport;
  record["vlans"] = direction.connection.vlans;
  record["connection"] = direction.connection.number;
  record["first_packet"] = Timestamp(first, traces_[first.trace].second);
  record["last_packet"] = Timestamp(last, traces_[last.trace].second);
  record["offset"] = start;
  record["length"] = length;
  record["written"] = file.Size();
  record["complete"] = complete;
  Json holes = Json::array();
  for (const auto& [at, size] : direction.holes)
    if (at < start + length) holes.push_back({at, size});
  record["holes"] = holes;
  record["conflicts"] = direction.reassembler.Conflicts();
  record["unchecked_bytes"] = direction.reassembler.Unchecked();
  record["sha256"] = FileSha256(peName);
  record["machine"] = Hex(facts.Machine);
  record["format"] = facts.Pe32Plus ? "PE32+" : "PE32";
  record["certificate_size"] = facts.CertificateSize;
  manifest_.Write(record);
}

}  // namespace borvane::pcap
