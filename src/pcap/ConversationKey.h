// A conversation's key in the flow table: its VLAN IDs and its two
// endpoints in order, packed in six words, and the keyed hash the table
// files it by. The endpoints and VLAN IDs are read back from the key, which
// holds them all.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "pcap/Decode.h"
#include "pcap/KeyIndex.h"

namespace borvane::pcap {

// By VLAN IDs and the two endpoints in order, in six words: the VLAN count
// and IDs (12 bits each) with the two address families, the two ports, then
// the two addresses. Built in registers and stored a word at a time, so
// hashing and comparing it read back whole stores.
struct ConversationKey {
  std::array<std::uint64_t, 6> words;
  bool operator==(const ConversationKey& other) const noexcept {
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < words.size(); ++i) differ |= words[i] ^ other.words[i];
    return differ == 0;
  }

  // The key of a segment's conversation; `srcFirst`: its source is the
  // conversation's first endpoint.
  static ConversationKey Of(const Segment& segment, bool srcFirst) {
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

  // Side 0 is the first endpoint, side 1 the second.
  Address AddressOf(int side) const {
    Address address;
    std::memcpy(address.bytes.data(), &words[static_cast<std::size_t>(2 + 2 * side)], address.bytes.size());
    address.v6 = (words[0] >> (56 + side) & 1) != 0;
    return address;
  }
  std::uint16_t PortOf(int side) const { return static_cast<std::uint16_t>(words[1] >> (16 * side)); }
  std::vector<std::uint16_t> Vlans() const {
    std::vector<std::uint16_t> vlans;
    for (std::uint64_t i = 0; i < (words[0] & 0xFF); ++i)
      vlans.push_back(static_cast<std::uint16_t>(words[0] >> (8 + 12 * i) & 0x0FFF));
    return vlans;
  }
};

// Whether the endpoint (a, aport) comes before (b, bport): the addresses
// byte by byte, then IPv4 before IPv6, then the ports. The conversation's
// first endpoint is the one that comes first.
inline bool Before(const Address& a, std::uint16_t aport, const Address& b, std::uint16_t bport) {
  for (std::size_t at = 0; at < a.bytes.size(); at += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.bytes.data() + at, 8);
    std::memcpy(&y, b.bytes.data() + at, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);  // big-endian order is byte order
  }
  return std::tie(a.v6, aport) < std::tie(b.v6, bport);
}

// SipHash-1-3 of the key, under a key of the run's own: a trace cannot
// choose addresses that pile up in one run of the table unless it knows
// the key. Fixed keys are for tests and fuzzers. Two IPv4 addresses fill
// half a word each, so such a key is hashed as three words, the two
// addresses in one: the same key always gives the same words.
struct KeyHash {
  std::array<std::uint64_t, 2> secret{};
  std::size_t operator()(const ConversationKey& key) const noexcept {
    const auto& w = key.words;
    if ((w[0] >> 56 & 3) == 0)
      return static_cast<std::size_t>(
          SipHash13(secret, std::array<std::uint64_t, 3>{w[0], w[1], w[2] ^ std::rotl(w[4], 32)}));
    return static_cast<std::size_t>(SipHash13(secret, w));
  }
};

}  // namespace borvane::pcap
