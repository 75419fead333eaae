// Decoding one captured packet down to its TCP segment: the link layer
// (Ethernet with 802.1Q and 802.1ad tags, Linux cooked v1 and v2, raw IP, BSD
// loopback), IPv4 with options and IPv6 with extension headers, fragments
// reassembled. Anything else is skipped, and the reason is named.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace borvane::pcap {

// The link types a trace may have, as libpcap gives them.
bool LinkTypeKnown(int linkType);

struct Address {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v6 = false;
  auto operator<=>(const Address&) const = default;
};
// "127.000.000.001" or "2001:db8::1": the spelling of output names.
std::string NameOf(const Address& address);
// "127.0.0.1" or "2001:db8::1": the spelling of the manifest.
std::string TextOf(const Address& address);

inline constexpr std::size_t kMaxVlans = 4;

struct Segment {
  std::array<std::uint16_t, kMaxVlans> vlans{};  // outer first
  std::uint8_t vlanCount = 0;
  Address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  bool syn = false, ackFlag = false, fin = false, rst = false;
  std::uint16_t window = 0;               // the receive window it advertises, unscaled
  std::int8_t windowScale = -1;           // a SYN's window-scale shift; -1 where it has none
  std::span<const std::uint8_t> payload;  // as captured
  // Payload bytes the IP length states and the snapshot length cut off:
  // never more than the frame lost on the way to the trace.
  std::uint32_t missing = 0;
};

// What became of a packet: a segment, held as a fragment, or skipped for a
// reason ("udp", "icmp", "gre", "other-ip", "other-ether", "truncated" ...).
struct Decoded {
  const Segment* segment = nullptr;  // the decoder's own, good until its next call
  const char* skipped = nullptr;     // null for a segment or a held fragment
};

// Decodes packets of one link type after another; holds the fragments of
// datagrams not yet whole, in bounded memory and for a bounded time.
class Decoder {
 public:
  static constexpr std::int64_t kFragmentTimeout = 30;             // seconds of trace time
  static constexpr std::size_t kFragmentMemory = 8 * 1024 * 1024;  // bytes held in fragments
  static constexpr std::size_t kMostDatagrams = 16384;             // datagrams held at once
  // What a datagram held, and each piece of it, costs besides its bytes,
  // counted in kFragmentMemory: an empty fragment is not free.
  static constexpr std::size_t kDatagramCost = 256;
  static constexpr std::size_t kPieceCost = 96;

  // `packet` is the captured bytes, of a frame `wireLength` bytes long on
  // the wire. The segment is the decoder's own, and its payload points into
  // `packet`, or into the decoder for a datagram made whole from fragments:
  // both are good until the next call.
  Decoded Decode(int linkType, std::span<const std::uint8_t> packet, std::uint64_t wireLength,
                 std::int64_t seconds);
  // Datagrams dropped incomplete, by time, by memory or by their number.
  std::uint64_t FragmentsDropped() const { return dropped_; }
  // What the fragments held cost, their bytes and what holds them, and how
  // many datagrams they are.
  std::uint64_t FragmentMemory() const { return held_; }
  std::size_t Datagrams() const { return datagrams_.size(); }
  // Frames shorter than their IP length says, though captured whole: their
  // segment is what they carry.
  std::uint64_t ShortFrames() const { return shortFrames_; }

 private:
  Decoded Ip(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds);
  Decoded Ipv4(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds);
  Decoded Ipv6(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds);
  Decoded Transport(std::uint8_t protocol, std::span<const std::uint8_t> bytes, std::uint64_t stated,
                    Segment& segment);
  // A datagram's identity: addresses, protocol, identification and VLANs.
  using DatagramKey = std::array<std::uint8_t, 48>;
  // A fragment of a datagram: the whole datagram's payload once every byte
  // has come, else nothing.
  std::optional<std::span<const std::uint8_t>> Reassemble(const DatagramKey& key, std::uint64_t offset,
                                                          std::span<const std::uint8_t> bytes, bool more,
                                                          std::int64_t seconds);
  void Expire(std::int64_t seconds);

  struct Datagram {
    std::map<std::uint64_t, std::vector<std::uint8_t>> pieces;  // never overlapping: the first copy wins
    std::optional<std::uint64_t> total;                         // known from the last fragment
    std::int64_t first = 0;                                     // when its first fragment came
    std::uint64_t held = 0;                                     // its cost in kFragmentMemory
    std::list<DatagramKey>::iterator age;                       // its place in order_
  };
  // Drops the datagram `it`, oldest or not, in constant time.
  void Drop(std::map<DatagramKey, Datagram>::iterator it);
  std::map<DatagramKey, Datagram> datagrams_;
  std::list<DatagramKey> order_;  // keys, oldest first
  std::uint64_t held_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t shortFrames_ = 0;
  std::uint64_t cut_ = 0;            // bytes of this frame the snapshot length cut off
  std::vector<std::uint8_t> whole_;  // the last datagram made whole
  Segment segment_;                  // the last packet's segment
};

}  // namespace borvane::pcap
