// A TCP connection of a conversation: what each side said of its stream
// (its SYN, its window, its FIN or RST), and its two directions. A direction
// reassembles its stream and carves it: as one, or, where it is HTTP, body
// by body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pcap/Carve.h"
#include "pcap/ConversationKey.h"
#include "pcap/HttpCarving.h"
#include "pcap/Packet.h"
#include "pcap/Reassembly.h"
#include "pcap/Recycled.h"
#include "pcap/SmbFiles.h"
#include "pcap/StreamReading.h"
#include "pcap/TlsStream.h"

namespace borvane::pcap {

// What every connection of the run shares: how its streams are carved, and
// read as HTTP and SMB (none: carved as raw streams).
struct FlowContext {
  CarveContext carving;
  HttpReading* http = nullptr;
  TlsReading* tls = nullptr;
  SmbFiles* smb = nullptr;
};

class Connection;

// One direction of a connection: its reassembler, and the carving of its
// stream, or, where it is TLS with its keys, of the stream its records hold.
class Direction final : public StreamSink, public Origin {
 public:
  Direction(Connection& of, std::uint8_t from) : side(from), connection_(of) {}
  ~Direction() override;
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  // The reassembler's stream.
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override;
  void Hole(std::uint64_t offset, std::uint64_t length) override;
  // Every byte up to its FIN has come.
  void StreamEnds();
  // Its stream is over: nothing more is carved.
  void End();

  // SRC.SPORT-DST.DPORT[--VLAN...][cK], the outputs' name in DIR: every
  // VLAN ID, outer first, as the conversation's key holds them all.
  std::string Flow() const override;
  FlowFacts Facts() const override;
  Json Tls() const override;
  void Carved() override;

  const std::uint8_t side;  // 0: from the conversation's first endpoint
  bool ended = false;

 private:
  // Undecided until its first bytes tell whether it is TLS; then what its
  // stream (or the stream its records hold) is undecided until its first
  // bytes tell whether it is HTTP.
  enum class Outer : std::uint8_t { kUndecided, kClear, kTls };
  enum class Mode : std::uint8_t { kUndecided, kWhole, kHttp, kHttp2, kSmb };
  // The stream in the clear: the TCP stream's, or what the records hold.
  friend class PlainOf;
  void PlainBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  void PlainHole(std::uint64_t offset, std::uint64_t length);
  // Its records' reading, where it is TLS; null otherwise.
  TlsDirection* Tls();
  // Its hello did not parse: what came is carved as it came, from now on.
  void GiveUpTls(std::unique_ptr<HeldBytes> clear);
  std::span<const std::uint8_t> Head(std::span<const std::uint8_t> bytes, const PacketRef& from);
  void Hold(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  void Replay();
  // Held bytes go on as the TCP stream's, or, `plain`, as the stream in the clear.
  void Replay(std::unique_ptr<HeldBytes> held, bool plain = false);
  void ReplayPlain();
  // Whether the stream is SMB, from its first bytes, its ports and its
  // peer; none while too few bytes have come to tell.
  std::optional<bool> Smb(std::span<const std::uint8_t> first) const;
  void OpenSmb(std::span<const std::uint8_t> first);
  Carve& Whole();

  // Beside the two flags above: a connection holds two directions for as
  // long as it lasts, and a million connections may be open at once.
  Outer outer_ = Outer::kUndecided;
  Mode mode_ = Mode::kUndecided;

 public:
  Reassembler reassembler{*this};
  std::uint64_t heldCounted = 0;  // this direction's share of the run's held bytes
  std::uint64_t gapSince = 0;     // the packet count when its gap opened; 0 while it has none

 private:
  Connection& connection_;
  // Made once the mode is known: a connection holds two directions for as
  // long as it lasts, and most of them are one or the other.
  std::unique_ptr<Carve> whole_;            // the stream, carved as one
  std::unique_ptr<StreamReading> reading_;  // its messages, HTTP's or SMB's
  // Its first bytes, while too few have come to tell whether it is HTTP: a
  // request line may come a byte a segment. At most 24 are needed.
  std::unique_ptr<HeldBytes> head_;
};

class Connection : public Recycled<Connection> {
 public:
  // The `number`th connection of the conversation `key`, whose first
  // packet was the run's `firstPacket`th.
  Connection(const FlowContext& shared, const ConversationKey& of, std::uint64_t n, std::uint64_t packet)
      : context(shared), key(of), number(n), firstPacket(packet) {}

  const FlowContext& context;
  const ConversationKey& key;
  const std::uint64_t number;
  const std::uint64_t firstPacket;
  // Once a direction is HTTP, or TLS: before the directions, which they outlive.
  HttpSharedPtr http;
  std::unique_ptr<TlsSession> tls;
  Direction directions[2] = {Direction(*this, 0), Direction(*this, 1)};
  std::optional<std::uint32_t> isn[2];
  // What each side last said of its receive window: the ACK number and the
  // window it advertised, and its SYN's window scale.
  std::uint32_t lastAck[2] = {0, 0};
  std::uint16_t window[2] = {0, 0};
  std::int8_t scale[2] = {-1, -1};
  bool acked[2] = {false, false};    // that side has sent an ACK
  std::int8_t rstFrom = -1;          // the side whose RST was taken; -1 while none was
  bool bareSyn[2] = {false, false};  // a SYN without ACK came from that side
  bool spoke[2] = {false, false};    // any segment came from that side
  bool fin[2] = {false, false};
  bool carved = false;  // an image came out of it
  std::int64_t last = 0;
  bool Rst() const { return rstFrom >= 0; }
  bool Ended() const { return Rst() || (fin[0] && fin[1]); }
  bool Over() const { return directions[0].ended && directions[1].ended; }
};

}  // namespace borvane::pcap
