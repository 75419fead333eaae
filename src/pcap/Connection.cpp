#include "pcap/Connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pcap/Http2Frames.h"
#include "pcap/SmbConnection.h"

namespace borvane::pcap {
namespace {

std::string Port(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%05u", port);
  return text;
}

}  // namespace

// What a direction's records hold, to the direction: made with its TLS
// reading, so that a direction that is not TLS pays nothing for it.
class PlainOf final : public PlainSink {
 public:
  explicit PlainOf(Direction& direction) : direction_(direction) {}
  void PlainBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    direction_.PlainBytes(offset, bytes, from);
  }
  void PlainHole(std::uint64_t offset, std::uint64_t length) override {
    direction_.PlainHole(offset, length);
  }

 private:
  Direction& direction_;
};

Direction::~Direction() = default;

TlsDirection* Direction::Tls() {
  return connection_.tls ? connection_.tls->sides[side].get() : nullptr;
}

void Direction::GiveUpTls(std::unique_ptr<HeldBytes> clear) {
  outer_ = Outer::kClear;
  connection_.tls->sides[side].reset();
  Replay(std::move(clear));
}

std::string Direction::Flow() const {
  const ConversationKey& key = connection_.key;
  // Appended piece by piece: g++ 12 warns wrongly of a literal before a
  // string (its bug 105651).
  std::string flow;
  flow.append(NameOf(key.AddressOf(side))).append(".").append(Port(key.PortOf(side)));
  flow.append("-").append(NameOf(key.AddressOf(1 - side))).append(".").append(Port(key.PortOf(1 - side)));
  for (const std::uint16_t vlan : key.Vlans()) flow.append("--").append(std::to_string(vlan));
  if (connection_.number > 1) flow.append("c").append(std::to_string(connection_.number - 1));
  return flow;
}

FlowFacts Direction::Facts() const {
  const ConversationKey& key = connection_.key;
  return FlowFacts{.src = key.AddressOf(side),
                   .dst = key.AddressOf(1 - side),
                   .sport = key.PortOf(side),
                   .dport = key.PortOf(1 - side),
                   .vlans = key.Vlans(),
                   .connection = connection_.number,
                   .conflicts = reassembler.Conflicts(),
                   .unchecked = reassembler.Unchecked()};
}

Json Direction::Tls() const {
  return connection_.tls && outer_ == Outer::kTls ? connection_.tls->Facts() : Json(nullptr);
}

void Direction::Carved() {
  connection_.carved = true;
}

Carve& Direction::Whole() {
  if (!whole_) whole_ = std::make_unique<Carve>(connection_.context.carving, *this);
  return *whole_;
}

// A direction is TLS where its stream begins with a record that holds a
// hello; until enough bytes have come to tell, they wait in its head.
void Direction::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (outer_ == Outer::kUndecided) {
    TlsReading* reading = connection_.context.tls;
    if (!reading) {
      outer_ = Outer::kClear;
    } else {
      const std::span<const std::uint8_t> first = Head(bytes, from);
      const auto begins = BeginsTls(first);
      if (!begins) return Hold(offset, bytes, from);
      if (*begins) {
        outer_ = Outer::kTls;
        if (!connection_.tls) connection_.tls = std::make_unique<TlsSession>(*reading);
        connection_.tls->sides[side] = std::make_unique<TlsDirection>(*connection_.tls, side, first[5] == 1,
                                                                      std::make_unique<PlainOf>(*this));
      } else {
        outer_ = Outer::kClear;
        // Records of application data from the start: a capture begun
        // after the handshake, carved as it came.
        if (first.size() >= 3 && first[0] == kTlsApplicationData && first[1] == 3 && first[2] <= 4)
          reading->Count("no_handshake");
      }
      if (head_) return Replay();
    }
  }
  if (outer_ == Outer::kClear) return PlainBytes(offset, bytes, from);
  Tls()->Bytes(offset, bytes, from);
  // A hello that does not parse: the stream is carved as it came.
  if (auto clear = Tls()->GaveUp()) GiveUpTls(std::move(clear));
}

// A stream is SMB where it begins with an SMB frame, where its peer's is
// SMB, or where it is on SMB's ports. It is HTTP/2 where it begins with the
// connection preface, where its TLS connection chose h2, or where its
// peer's is HTTP/2; HTTP/1.x where it begins with a request or status line.
// Until enough bytes have come to tell, they wait in its head.
void Direction::PlainBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (mode_ == Mode::kUndecided) {
    const std::span<const std::uint8_t> first = Head(bytes, from);
    HttpReading* reading = connection_.context.http;
    const auto smb = Smb(first);
    if (!smb) return Hold(offset, bytes, from);
    if (*smb) {
      OpenSmb(first);
    } else if (!reading) {
      mode_ = Mode::kWhole;
    } else {
      const std::size_t compared = std::min(first.size(), kH2Preface.size());
      const bool preface = std::memcmp(first.data(), kH2Preface.data(), compared) == 0;
      const bool h2 = (connection_.tls && outer_ == Outer::kTls && connection_.tls->alpn == "h2") ||
                      connection_.directions[1 - side].mode_ == Mode::kHttp2;
      const auto begins = preface && compared < kH2Preface.size() ? std::nullopt : reading->Begins(first);
      if (!begins && !(h2 && !preface)) return Hold(offset, bytes, from);
      if (preface || h2) {
        mode_ = Mode::kHttp2;
        reading_ = reading->OpenHttp2(*this, preface, connection_.http);
      } else if (*begins) {
        mode_ = Mode::kHttp;
        const bool requests = first.size() < 5 || std::memcmp(first.data(), "HTTP/", 5) != 0;
        reading_ = reading->Open(*this, requests, connection_.http);
      } else {
        mode_ = Mode::kWhole;
        reading->NotHttp(first, !connection_.isn[side]);
      }
    }
    if (head_) return ReplayPlain();
  }
  if (mode_ == Mode::kWhole) return Whole().Bytes(offset, bytes, from);
  reading_->Bytes(offset, bytes, from);
}

namespace {

constexpr std::uint16_t kSmbPort = 445, kNetbiosPort = 139;

}  // namespace

std::optional<bool> Direction::Smb(std::span<const std::uint8_t> first) const {
  if (connection_.context.smb == nullptr) return false;
  if (connection_.directions[1 - side].mode_ == Mode::kSmb) return true;
  const ConversationKey& key = connection_.key;
  const auto onPort = [&](std::uint16_t port) { return key.PortOf(0) == port || key.PortOf(1) == port; };
  if (onPort(kSmbPort) || onPort(kNetbiosPort)) return true;
  return BeginsSmbFrame(first);
}

void Direction::OpenSmb(std::span<const std::uint8_t> first) {
  mode_ = Mode::kSmb;
  SmbFiles& files = *connection_.context.smb;
  const bool frame = BeginsSmbFrame(first).value_or(false);
  // NetBIOS's own messages (a session request, a keep-alive) begin a frame too.
  const bool synced = frame || BeginsNetbios(first);
  const bool smb1 = frame && first[4] == 0xFF;
  Direction& peer = connection_.directions[1 - side];
  std::shared_ptr<SmbConversation> conversation =
      peer.mode_ == Mode::kSmb
          ? static_cast<SmbDirection&>(*peer.reading_).Conversation()
          : std::make_shared<SmbConversation>(files, connection_.context.carving, Flow());
  reading_ = std::make_unique<SmbDirection>(conversation, *this, synced, smb1, files.Held());
  // A peer taken for a raw stream before this side said SMB (a capture
  // begun mid-connection, its first bytes inside a message) is SMB too,
  // found again by its next header, where it has written nothing yet.
  if (peer.mode_ == Mode::kWhole && (!peer.whole_ || peer.whole_->Untouched())) {
    peer.whole_.reset();
    peer.mode_ = Mode::kSmb;
    peer.reading_ = std::make_unique<SmbDirection>(std::move(conversation), peer, false, false, files.Held());
  }
}

// The first bytes so far, this piece's among them: the head's, where an
// earlier piece did not decide.
std::span<const std::uint8_t> Direction::Head(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (!head_) return bytes;
  head_->Add(bytes, from);
  return head_->bytes;
}

// A piece that did not decide waits in the head.
void Direction::Hold(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (head_) return;  // Head() took it in already
  head_ = std::make_unique<HeldBytes>(HeldBytes{offset, {}, {}});
  head_->Add(bytes, from);
}

// The held first bytes go on, piece by piece, each with its packet.
void Direction::Replay() {
  Replay(std::move(head_));
}

void Direction::Replay(std::unique_ptr<HeldBytes> held, bool plain) {
  held->Replay(
      [this, plain](std::uint64_t offset, std::span<const std::uint8_t> piece, const PacketRef& from) {
        plain ? PlainBytes(offset, piece, from) : Bytes(offset, piece, from);
      });
}

// The same, of the stream in the clear, whose first bytes the head holds
// once TLS is decided.
void Direction::ReplayPlain() {
  Replay(std::move(head_), true);
}

void Direction::Hole(std::uint64_t offset, std::uint64_t length) {
  if (outer_ == Outer::kUndecided) {
    // Too few bytes came before the hole to tell: the stream is as it came.
    outer_ = Outer::kClear;
    if (head_) Replay();
  }
  if (outer_ == Outer::kTls) {
    Tls()->Hole();
    auto clear = Tls()->GaveUp();
    if (!clear) return;
    GiveUpTls(std::move(clear));
  }
  PlainHole(offset, length);
}

void Direction::PlainHole(std::uint64_t offset, std::uint64_t length) {
  if (mode_ == Mode::kUndecided) {
    // Too few bytes came before the hole to tell: the stream is one.
    mode_ = Mode::kWhole;
    if (head_) ReplayPlain();
  }
  if (mode_ == Mode::kWhole) return Whole().Hole(offset, length);
  reading_->Hole(offset, length);
}

void Direction::StreamEnds() {
  if (reading_) reading_->StreamEnds();
}

void Direction::End() {
  if (std::exchange(ended, true)) return;
  reassembler.Close();
  if (outer_ == Outer::kUndecided && head_) {
    outer_ = Outer::kClear;  // it ended too short to tell
    Replay();
  }
  if (outer_ == Outer::kTls) {
    // A hello never read whole: what came is carved as it came.
    Tls()->End();
    if (auto clear = Tls()->GaveUp()) GiveUpTls(std::move(clear));
  }
  if (mode_ == Mode::kUndecided && head_) {
    mode_ = Mode::kWhole;  // it ended too short to tell
    ReplayPlain();
  }
  if (whole_) whole_->End();
  if (reading_) reading_->End();
}

}  // namespace borvane::pcap
