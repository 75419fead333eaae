// Decoding packets: what is not TCP is skipped by name; headers cut short
// are never read past.
#include "pcap/Decode.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <vector>

namespace borvane::pcap {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Ipv4(std::uint8_t protocol, Bytes payload) {
  Bytes ip = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  const std::size_t total = ip.size() + payload.size();
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  // Appended byte by byte: for a range inserted here, g++ 12 warns wrongly
  // of a read past the end (-Wstringop-overread).
  for (const std::uint8_t byte : payload) ip.push_back(byte);
  return ip;
}

Bytes Ethernet(std::uint16_t type, const Bytes& payload) {
  Bytes frame(12, 0x02);
  frame.push_back(static_cast<std::uint8_t>(type >> 8));
  frame.push_back(static_cast<std::uint8_t>(type));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

TEST(Decode, WhatIsNotTcpIsSkippedByName) {
  const Bytes udp = {0, 53, 0x12, 0xB5, 0, 8, 0, 0};  // to port 4789
  const Bytes plainUdp = {0, 53, 0, 53, 0, 8, 0, 0};
  const struct {
    Bytes frame;
    const char* reason;
  } cases[] = {
      {Ethernet(0x0800, Ipv4(17, plainUdp)), "udp"},
      {Ethernet(0x0800, Ipv4(17, udp)), "vxlan"},
      {Ethernet(0x0800, Ipv4(1, Bytes(8))), "icmp"},
      {Ethernet(0x0800, Ipv4(47, Bytes(8))), "gre"},
      {Ethernet(0x0806, Bytes(28)), "arp"},
      {Ethernet(0x88CC, Bytes(28)), "other-ether"},
      {Ethernet(0x0800, Bytes{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "truncated"},
      {Ethernet(0x0800, Ipv4(6, Bytes(10))), "truncated"},
      {Bytes(5), "truncated"},
  };
  for (const auto& c : cases) {
    Decoder decoder;
    const Decoded decoded = decoder.Decode(DLT_EN10MB, c.frame, c.frame.size(), 0);
    EXPECT_FALSE(decoded.segment) << c.reason;
    ASSERT_NE(decoded.skipped, nullptr) << c.reason;
    EXPECT_STREQ(decoded.skipped, c.reason);
  }
}

TEST(Decode, TcpOnEveryLinkTypeAndVlansOuterFirst) {
  Bytes tcp(20, 0);
  tcp[3] = 80;
  tcp[12] = 0x50;
  tcp.insert(tcp.end(), {'a', 'b'});
  const Bytes ip = Ipv4(6, tcp);
  Bytes tagged = Ethernet(0x88A8, {0x00, 0x64, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00});
  tagged.insert(tagged.end(), ip.begin(), ip.end());
  Bytes null = {2, 0, 0, 0};
  null.insert(null.end(), ip.begin(), ip.end());
  Bytes sll(14, 0);
  sll.insert(sll.end(), {0x08, 0x00});
  sll.insert(sll.end(), ip.begin(), ip.end());
  const std::pair<int, Bytes> cases[] = {{DLT_EN10MB, Ethernet(0x0800, ip)},
                                         {DLT_EN10MB, tagged},
                                         {DLT_RAW, ip},
                                         {DLT_NULL, null},
                                         {DLT_LINUX_SLL, sll}};
  for (const auto& [link, frame] : cases) {
    Decoder decoder;
    const Decoded decoded = decoder.Decode(link, frame, frame.size(), 0);
    ASSERT_TRUE(decoded.segment) << link;
    EXPECT_EQ(decoded.segment->dport, 80);
    EXPECT_EQ(Bytes(decoded.segment->payload.begin(), decoded.segment->payload.end()), (Bytes{'a', 'b'}));
    EXPECT_EQ(decoded.segment->missing, 0u);
  }
  Decoder decoder;
  const Decoded decoded = decoder.Decode(DLT_EN10MB, tagged, tagged.size(), 0);
  ASSERT_EQ(decoded.segment->vlanCount, 2);
  EXPECT_EQ(decoded.segment->vlans[0], 100);
  EXPECT_EQ(decoded.segment->vlans[1], 7);
}

// Only bytes the snapshot length cut off are missing: a frame captured
// whole but shorter than its IP length says carries what it carries, and
// is counted.
TEST(Decode, OnlyTheSnapshotLengthMakesBytesMissing) {
  Bytes tcp(20, 0);
  tcp[12] = 0x50;
  tcp.insert(tcp.end(), {'a', 'b'});
  Bytes ip = Ipv4(6, tcp);
  ip[2] = static_cast<std::uint8_t>((ip.size() + 1000) >> 8);  // claims 1,000 more bytes
  ip[3] = static_cast<std::uint8_t>(ip.size() + 1000);
  const struct {
    std::uint64_t cut;  // bytes the snapshot length cut off
    std::uint32_t missing;
    std::uint64_t shortFrames;
  } cases[] = {{0, 0, 1}, {600, 600, 1}, {1000, 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    Decoder decoder;
    const Decoded decoded = decoder.Decode(DLT_RAW, ip, ip.size() + c.cut, 0);
    ASSERT_TRUE(decoded.segment);
    EXPECT_EQ(decoded.segment->payload.size(), 2u);
    EXPECT_EQ(decoded.segment->missing, c.missing);
    EXPECT_EQ(decoder.ShortFrames(), c.shortFrames);
  }
}

// The window a segment advertises, and a SYN's window-scale shift, which
// a RST is judged by.
TEST(Decode, TheWindowAndASynsWindowScale) {
  Bytes tcp(20, 0);
  tcp[12] = 0x80;  // 32 bytes of header: 12 of options
  tcp[13] = 0x02;  // SYN
  tcp[14] = 0x72;
  tcp[15] = 0x10;
  for (const std::uint8_t byte : {2, 4, 5, 0xB4, 1, 3, 3, 7, 4, 2, 0, 0})
    tcp.push_back(byte);  // MSS, NOP, WS 7, SACK
  const Bytes ip = Ipv4(6, tcp);
  Decoder decoder;
  Decoded decoded = decoder.Decode(DLT_RAW, ip, ip.size(), 0);
  ASSERT_TRUE(decoded.segment);
  EXPECT_EQ(decoded.segment->window, 0x7210);
  EXPECT_EQ(decoded.segment->windowScale, 7);
  Bytes ack = ip;
  ack[20 + 13] = 0x10;  // the same options on a segment that is no SYN say nothing
  decoded = decoder.Decode(DLT_RAW, ack, ack.size(), 0);
  ASSERT_TRUE(decoded.segment);
  EXPECT_EQ(decoded.segment->windowScale, -1);
}

// An IPv6 datagram cut in two after its Fragment header, with a
// Destination Options header first in what was cut: the headers after the
// Fragment header are read once the datagram is whole.
TEST(Decode, Ipv6FragmentsWithOptionsInsideAreReadWhole) {
  Bytes tcp(20, 0);
  tcp[3] = 80;
  tcp[12] = 0x50;
  for (int i = 0; i < 40; ++i) tcp.push_back(static_cast<std::uint8_t>('a' + i % 26));
  Bytes fragmentable = {6, 0, 1, 4, 0, 0, 0, 0};  // Destination Options, next TCP, a PadN
  fragmentable.insert(fragmentable.end(), tcp.begin(), tcp.end());
  auto fragment = [&](std::size_t from, std::size_t to, bool more) {
    Bytes ip(40, 0);
    ip[0] = 0x60;
    const std::size_t length = 8 + (to - from);
    ip[4] = static_cast<std::uint8_t>(length >> 8);
    ip[5] = static_cast<std::uint8_t>(length);
    ip[6] = 44;  // Fragment
    ip[7] = 64;
    ip[23] = 1;
    ip[39] = 2;
    const auto field = static_cast<std::uint16_t>(from | (more ? 1 : 0));
    const Bytes header = {
        60, 0, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 0, 0, 0, 7};
    for (const std::uint8_t byte : header) ip.push_back(byte);
    for (std::size_t i = from; i < to; ++i) ip.push_back(fragmentable[i]);
    return ip;
  };
  Decoder decoder;
  const Bytes first = fragment(0, 32, true), second = fragment(32, fragmentable.size(), false);
  EXPECT_FALSE(decoder.Decode(DLT_RAW, first, first.size(), 0).segment);
  const Decoded decoded = decoder.Decode(DLT_RAW, second, second.size(), 0);
  ASSERT_TRUE(decoded.segment) << (decoded.skipped ? decoded.skipped : "");
  EXPECT_EQ(decoded.segment->dport, 80);
  EXPECT_EQ(Bytes(decoded.segment->payload.begin(), decoded.segment->payload.end()),
            Bytes(tcp.begin() + 20, tcp.end()));
}

TEST(Decode, FragmentsOfADatagramNeverCompletedAreDroppedInTime) {
  Decoder decoder;
  Bytes first = Ipv4(6, Bytes(16));
  first[6] = 0x20;  // more fragments
  EXPECT_FALSE(decoder.Decode(DLT_RAW, first, first.size(), 100).segment);
  EXPECT_EQ(decoder.FragmentsDropped(), 0u);
  Bytes other = Ipv4(17, Bytes(8));
  decoder.Decode(DLT_RAW, other, other.size(), 100 + Decoder::kFragmentTimeout);
  EXPECT_EQ(decoder.FragmentsDropped(), 1u);
}

// Empty first fragments of datagrams never completed cost what holds them:
// they are counted in the fragments' memory, the datagrams held are
// bounded, and the oldest give way, counted.
TEST(Decode, EmptyFragmentsAreNotFree) {
  Decoder decoder;
  Bytes fragment = Ipv4(6, {});
  fragment[6] = 0x20;  // more fragments, at offset 0, no payload
  const std::size_t count = 100000;
  for (std::size_t i = 0; i < count; ++i) {
    fragment[4] = static_cast<std::uint8_t>(i >> 8);
    fragment[5] = static_cast<std::uint8_t>(i);
    fragment[12] = static_cast<std::uint8_t>(i >> 16);  // another source past 65,536 identifications
    EXPECT_FALSE(decoder.Decode(DLT_RAW, fragment, fragment.size(), 0).segment);
  }
  EXPECT_LE(decoder.Datagrams(), Decoder::kMostDatagrams);
  EXPECT_LE(decoder.FragmentMemory(), Decoder::kFragmentMemory);
  EXPECT_EQ(decoder.FragmentsDropped(), count - decoder.Datagrams());
}

}  // namespace
}  // namespace borvane::pcap
