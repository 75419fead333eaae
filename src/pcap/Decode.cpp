#include "pcap/Decode.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cstdio>

#include "pcap/FirstCopy.h"

namespace borvane::pcap {
namespace {

std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(U16(bytes, at)) << 16 | U16(bytes, at + 2);
}

// The EtherTypes <net/ethernet.h> does not name.
constexpr std::uint16_t kEthertypeQinq = 0x88A8;     // 802.1ad, the service tag
constexpr std::uint16_t kEthertypeOldQinq = 0x9100;  // the double tag before 802.1ad
constexpr std::uint16_t kEthertypeMplsUnicast = 0x8847;
constexpr std::uint16_t kEthertypeMplsMulticast = 0x8848;
constexpr int kLinkIpv4 = 228;  // LINKTYPE_IPV4
constexpr int kLinkIpv6 = 229;  // LINKTYPE_IPV6
constexpr int kLinkRaw = 101;   // LINKTYPE_RAW, where a reader passes it on unmapped

const char* EtherSkip(std::uint16_t type) {
  switch (type) {
    case ETHERTYPE_ARP: return "arp";
    case kEthertypeMplsUnicast:
    case kEthertypeMplsMulticast: return "mpls";
    default: return "other-ether";
  }
}

// The VLAN IDs, at `at` of a datagram's key: the same datagram on another
// VLAN is another datagram.
template <typename Key>
void KeyVlans(Key& key, std::size_t at, const Segment& segment) {
  for (std::uint8_t i = 0; i < segment.vlanCount && at + 1 < key.size(); ++i, at += 2) {
    key[at] = static_cast<std::uint8_t>(segment.vlans[i] >> 8);
    key[at + 1] = static_cast<std::uint8_t>(segment.vlans[i]);
  }
}

// Skips hop-by-hop, routing and destination options headers, from the
// header `next` on at the start of `rest`, up to a Fragment header or the
// payload; `next` is then the header found. False where one is cut short.
bool SkipOptions(std::uint8_t& next, std::span<const std::uint8_t>& rest, std::uint64_t& stated) {
  while (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
    if (rest.size() < 8) return false;
    const std::size_t size = (rest[1] + 1u) * 8;
    if (rest.size() < size) return false;
    next = rest[0];
    rest = rest.subspan(size);
    stated -= std::min<std::uint64_t>(stated, size);
  }
  return true;
}

}  // namespace

bool LinkTypeKnown(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case 14:  // DLT_RAW on OpenBSD
    case kLinkRaw:
    case kLinkIpv4:
    case kLinkIpv6:
    case DLT_NULL:
    case DLT_LOOP: return true;
    default: return false;
  }
}

std::string NameOf(const Address& address) {
  if (address.v6) return TextOf(address);
  char text[16];
  std::snprintf(text, sizeof text, "%03u.%03u.%03u.%03u", address.bytes[0], address.bytes[1],
                address.bytes[2], address.bytes[3]);
  return text;
}

std::string TextOf(const Address& address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

Decoded Decoder::Decode(int linkType, std::span<const std::uint8_t> packet, std::uint64_t wireLength,
                        std::int64_t seconds) {
  Expire(seconds);
  cut_ = wireLength > packet.size() ? wireLength - packet.size() : 0;
  Segment& segment = segment_;
  segment = Segment{};
  std::uint16_t type = 0;
  std::span<const std::uint8_t> rest;
  switch (linkType) {
    case DLT_EN10MB: {
      if (packet.size() < 14) return {nullptr, "truncated"};
      type = U16(packet, 12);
      std::size_t at = 14;
      // 802.1Q, 802.1ad and the older double tag.
      while (type == ETHERTYPE_VLAN || type == kEthertypeQinq || type == kEthertypeOldQinq) {
        if (packet.size() < at + 4) return {nullptr, "truncated"};
        if (segment.vlanCount == kMaxVlans) return {nullptr, "vlan-depth"};
        segment.vlans[segment.vlanCount++] = U16(packet, at) & 0x0FFF;
        type = U16(packet, at + 2);
        at += 4;
      }
      rest = packet.subspan(at);
      break;
    }
    case DLT_LINUX_SLL:
      if (packet.size() < 16) return {nullptr, "truncated"};
      type = U16(packet, 14);
      rest = packet.subspan(16);
      break;
    case DLT_LINUX_SLL2:
      if (packet.size() < 20) return {nullptr, "truncated"};
      type = U16(packet, 0);
      rest = packet.subspan(20);
      break;
    case DLT_NULL:
    case DLT_LOOP:
      // The family is in the capturing host's byte order for NULL, and
      // AF_INET6 differs by system: the IP version tells.
      if (packet.size() < 4) return {nullptr, "truncated"};
      return Ip(packet.subspan(4), segment, seconds);
    default:  // raw IP of every spelling
      return Ip(packet, segment, seconds);
  }
  if (type == ETHERTYPE_IP || type == ETHERTYPE_IPV6) return Ip(rest, segment, seconds);
  return {nullptr, EtherSkip(type)};
}

Decoded Decoder::Ip(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds) {
  if (bytes.empty()) return {nullptr, "truncated"};
  switch (bytes[0] >> 4) {
    case 4: return Ipv4(bytes, segment, seconds);
    case 6: return Ipv6(bytes, segment, seconds);
    default: return {nullptr, "other-ether"};
  }
}

Decoded Decoder::Ipv4(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds) {
  if (bytes.size() < 20) return {nullptr, "truncated"};
  const std::size_t headerLength = (bytes[0] & 0x0F) * 4u;
  if (headerLength < 20 || bytes.size() < headerLength) return {nullptr, "truncated"};
  segment.src.v6 = segment.dst.v6 = false;
  std::copy_n(bytes.begin() + 12, 4, segment.src.bytes.begin());
  std::copy_n(bytes.begin() + 16, 4, segment.dst.bytes.begin());
  const std::uint8_t protocol = bytes[9];
  // A total length of 0 is what TSO leaves on the sending host: what was
  // captured counts. Captured bytes beyond the total length are padding.
  const std::uint16_t total = U16(bytes, 2);
  std::uint64_t stated = total == 0 ? bytes.size() - headerLength
                                    : (total < headerLength ? 0 : std::uint64_t{total} - headerLength);
  std::span<const std::uint8_t> payload = bytes.subspan(headerLength);
  if (payload.size() > stated) payload = payload.first(static_cast<std::size_t>(stated));
  const std::uint16_t fragment = U16(bytes, 6);
  const bool more = (fragment & 0x2000) != 0;
  const std::uint64_t offset = std::uint64_t{fragment & 0x1FFFu} * 8;
  if (more || offset != 0) {
    if (payload.size() < stated)
      return {nullptr, "truncated"};  // a fragment cut short cannot be placed whole
    DatagramKey key{};
    std::copy_n(bytes.begin() + 12, 8, key.begin());
    key[8] = protocol;
    key[9] = bytes[4];
    key[10] = bytes[5];
    KeyVlans(key, 11, segment);
    const auto whole = Reassemble(key, offset, payload, more, seconds);
    if (!whole) return {};
    return Transport(protocol, *whole, whole->size(), segment);
  }
  return Transport(protocol, payload, stated, segment);
}

Decoded Decoder::Ipv6(std::span<const std::uint8_t> bytes, Segment& segment, std::int64_t seconds) {
  if (bytes.size() < 40) return {nullptr, "truncated"};
  segment.src.v6 = segment.dst.v6 = true;
  std::copy_n(bytes.begin() + 8, 16, segment.src.bytes.begin());
  std::copy_n(bytes.begin() + 24, 16, segment.dst.bytes.begin());
  const std::uint16_t length = U16(bytes, 4);
  std::uint64_t stated = length == 0 ? bytes.size() - 40 : length;  // 0: TSO, or a jumbogram
  std::span<const std::uint8_t> rest = bytes.subspan(40);
  if (rest.size() > stated) rest = rest.first(static_cast<std::size_t>(stated));
  std::uint8_t next = bytes[6];
  if (!SkipOptions(next, rest, stated)) return {nullptr, "truncated"};
  if (next == IPPROTO_FRAGMENT) {
    if (rest.size() < 8) return {nullptr, "truncated"};
    const std::uint16_t field = U16(rest, 2);
    const std::uint64_t offset = field & 0xFFF8u;
    const bool more = (field & 1) != 0;
    const std::uint32_t identification = U32(rest, 4);
    next = rest[0];
    rest = rest.subspan(8);
    stated -= std::min<std::uint64_t>(stated, 8);
    if (more || offset != 0) {
      // The headers after the Fragment header are part of what was cut in
      // pieces: they are read once the datagram is whole.
      if (rest.size() < stated) return {nullptr, "truncated"};
      DatagramKey key{};
      std::copy_n(bytes.begin() + 8, 32, key.begin());
      key[32] = next;
      for (std::size_t i = 0; i < 4; ++i)
        key[33 + i] = static_cast<std::uint8_t>(identification >> (24 - 8 * i));
      KeyVlans(key, 37, segment);
      const auto whole = Reassemble(key, offset, rest, more, seconds);
      if (!whole) return {};
      std::span<const std::uint8_t> datagram = *whole;
      std::uint64_t size = datagram.size();
      if (!SkipOptions(next, datagram, size)) return {nullptr, "truncated"};
      return Transport(next, datagram, size, segment);
    }
    // An atomic fragment: the headers go on.
    if (!SkipOptions(next, rest, stated)) return {nullptr, "truncated"};
  }
  return Transport(next, rest, stated, segment);
}

Decoded Decoder::Transport(std::uint8_t protocol, std::span<const std::uint8_t> bytes, std::uint64_t stated,
                           Segment& segment) {
  switch (protocol) {
    case IPPROTO_TCP: break;
    case IPPROTO_UDP:
      // VXLAN rides on UDP port 4789.
      return {nullptr, bytes.size() >= 4 && U16(bytes, 2) == 4789 ? "vxlan" : "udp"};
    case IPPROTO_ICMP: return {nullptr, "icmp"};
    case IPPROTO_ICMPV6: return {nullptr, "icmpv6"};
    case IPPROTO_GRE: return {nullptr, "gre"};
    case IPPROTO_IPIP:
    case IPPROTO_IPV6: return {nullptr, "ip-in-ip"};
    default: return {nullptr, "other-ip"};
  }
  if (bytes.size() < 20) return {nullptr, "truncated"};
  const std::size_t headerLength = (bytes[12] >> 4) * 4u;
  if (headerLength < 20 || bytes.size() < headerLength || stated < headerLength)
    return {nullptr, "truncated"};
  segment.sport = U16(bytes, 0);
  segment.dport = U16(bytes, 2);
  segment.seq = U32(bytes, 4);
  segment.ack = U32(bytes, 8);
  const std::uint8_t flags = bytes[13];
  segment.fin = flags & 0x01;
  segment.syn = flags & 0x02;
  segment.rst = flags & 0x04;
  segment.ackFlag = flags & 0x10;
  segment.window = U16(bytes, 14);
  if (segment.syn) {
    // The window-scale option (kind 3), among the SYN's options.
    for (std::size_t at = 20; at < headerLength && bytes[at] != 0;) {
      if (bytes[at] == 1) {
        ++at;
        continue;
      }
      if (at + 1 >= headerLength || bytes[at + 1] < 2) break;
      if (bytes[at] == 3 && bytes[at + 1] == 3 && at + 2 < headerLength)
        segment.windowScale = static_cast<std::int8_t>(std::min<std::uint8_t>(bytes[at + 2], 14));
      at += bytes[at + 1];
    }
  }
  segment.payload = bytes.subspan(headerLength);
  // Only what the snapshot length cut off is missing: a frame captured
  // whole but shorter than its IP length says carries what it carries.
  const std::uint64_t lacking = stated - headerLength - segment.payload.size();
  if (lacking > cut_) ++shortFrames_;
  segment.missing = static_cast<std::uint32_t>(std::min(lacking, cut_));
  return {&segment, nullptr};
}

std::optional<std::span<const std::uint8_t>> Decoder::Reassemble(const DatagramKey& key, std::uint64_t offset,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 bool more, std::int64_t seconds) {
  auto [it, made] = datagrams_.try_emplace(key);
  Datagram& datagram = it->second;
  if (made) {
    datagram.first = seconds;
    datagram.age = order_.insert(order_.end(), key);
    datagram.held = kDatagramCost;
    held_ += kDatagramCost;
  }
  if (!more) datagram.total = offset + bytes.size();
  // The first copy of each byte wins: only the gaps are filled.
  const auto gaps = Gaps(
      datagram.pieces, offset, offset + bytes.size(),
      [](const std::vector<std::uint8_t>& piece) { return piece.size(); },
      [](std::uint64_t, std::uint64_t, std::uint64_t, const std::vector<std::uint8_t>&) {});
  for (const auto& [from, to] : gaps) {
    datagram.pieces.emplace(from, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from - offset),
                                                            bytes.begin() + static_cast<long>(to - offset)));
    datagram.held += to - from + kPieceCost;
    held_ += to - from + kPieceCost;
  }
  // Too much held, or too many datagrams: the oldest give way.
  while ((held_ > kFragmentMemory || datagrams_.size() > kMostDatagrams) && !order_.empty()) {
    Drop(datagrams_.find(order_.front()));
    ++dropped_;
  }
  it = datagrams_.find(key);
  if (it == datagrams_.end() || !it->second.total) return std::nullopt;
  // Whole when the pieces run without a gap from 0 to the total.
  std::uint64_t reach = 0;
  for (const auto& [from, data] : it->second.pieces) {
    if (from > reach) return std::nullopt;
    reach = std::max(reach, from + data.size());
  }
  if (reach < *it->second.total) return std::nullopt;
  whole_.clear();
  for (const auto& [from, data] : it->second.pieces) {
    if (from >= *it->second.total) break;
    whole_.insert(
        whole_.end(), data.begin(),
        data.begin() + static_cast<long>(std::min<std::uint64_t>(data.size(), *it->second.total - from)));
  }
  Drop(it);
  return std::span<const std::uint8_t>(whole_);
}

void Decoder::Drop(std::map<DatagramKey, Datagram>::iterator it) {
  held_ -= it->second.held;
  order_.erase(it->second.age);
  datagrams_.erase(it);
}

void Decoder::Expire(std::int64_t seconds) {
  while (!order_.empty()) {
    const auto oldest = datagrams_.find(order_.front());
    if (seconds - oldest->second.first < kFragmentTimeout) return;
    Drop(oldest);
    ++dropped_;
  }
}

}  // namespace borvane::pcap
