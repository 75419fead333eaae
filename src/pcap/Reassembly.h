// Reassembly of one direction of a TCP connection into its stream, by rules
// a test can check:
//  - the stream starts at ISN + 1 when the direction's SYN was seen, else at
//    the first payload segment; segments wholly before the start are dropped;
//  - sequence numbers wrap: a segment's 64-bit offset is the one nearest the
//    next expected offset, so streams beyond 4 GiB go on;
//  - the first copy of each byte wins; a later copy is compared with the
//    first while the first is held (conflicts), and a copy of bytes already
//    passed on is counted (unchecked); a keep-alive probe is ignored;
//  - bytes in order are passed on at once, bytes beyond a gap wait, and a gap
//    becomes a hole when it is given up (its stream ends, or memory says so).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pcap/Packet.h"

namespace borvane::pcap {

// Receives a direction's stream in order: bytes, and holes where bytes are
// missing for good.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void Hole(std::uint64_t offset, std::uint64_t length) = 0;
};

class Reassembler {
 public:
  explicit Reassembler(StreamSink& sink) : sink_(&sink) {}

  // The direction's SYN (or SYN-ACK): its stream starts at `isn` + 1, unless
  // it has started already.
  void Syn(std::uint32_t isn);
  // A segment at `seq`: `payload` as captured, then `missing` bytes that the
  // IP length states and the capture lacks (they are a hole).
  void Segment(std::uint32_t seq, std::span<const std::uint8_t> payload, std::uint32_t missing,
               const PacketRef& from);
  // The direction's FIN (or an accepted RST), whose own sequence number is
  // `seq`: the stream ends there. False, and nothing changes, where that
  // lies below the bytes already passed on: such a FIN is no end.
  bool Fin(std::uint32_t seq);
  // The direction's accepted RST at `seq`: the stream ends there, or where
  // it has reached already if that is further.
  void Rst(std::uint32_t seq);
  // Whether every byte up to the FIN has been passed on.
  bool ReachedFin() const { return finAt_ && next_ >= *finAt_; }
  // The first gap gives way: it becomes a hole, and what waited behind it is
  // passed on up to the next gap. False when there is no gap.
  bool GiveUpGap();
  // The stream has ended: every gap becomes a hole.
  void Close();

  bool Started() const { return started_; }
  // The offset of the next byte to pass on.
  std::uint64_t Next() const { return next_; }
  // The memory held beyond gaps: the bytes, the packets that brought them,
  // and each block's own cost, missing ones included.
  std::uint64_t Held() const { return held_; }
  std::uint64_t Conflicts() const { return conflicts_; }
  std::uint64_t Unchecked() const { return unchecked_; }
  // Segments dropped for lying wholly before the stream's start.
  std::uint64_t BeforeStart() const { return beforeStart_; }

 private:
  // A run of bytes beyond a gap: captured bytes, or bytes known missing.
  // Runs that arrive one after another, each at the end of the last, are
  // one block.
  struct Block {
    HeldBytes captured;  // empty for missing bytes
    std::uint64_t missing = 0;
    std::uint64_t Size() const { return captured.bytes.empty() ? missing : captured.bytes.size(); }
    // With the map's node it lives in: its colour and three links, and the key.
    std::uint64_t Memory() const {
      return Allocation(32 + sizeof(std::uint64_t) + sizeof(Block)) + captured.Memory();
    }
  };

  std::int64_t OffsetOf(std::uint32_t seq) const;
  void Hold(std::uint64_t offset, std::span<const std::uint8_t> payload, std::uint64_t missing,
            const PacketRef& from);
  void PassOn();

  StreamSink* sink_;
  bool started_ = false;
  std::uint32_t base_ = 0;  // the sequence number of stream offset 0
  std::uint64_t next_ = 0;
  // By offset; never overlapping, all beyond next_. Made only while a
  // block is held: most directions never hold one, and an empty map is
  // six words.
  using Blocks = std::map<std::uint64_t, Block>;
  std::unique_ptr<Blocks> blocks_;
  std::uint64_t held_ = 0;
  std::uint64_t conflicts_ = 0;
  std::uint64_t unchecked_ = 0;
  std::uint64_t beforeStart_ = 0;
  std::optional<std::uint64_t> finAt_;
};

}  // namespace borvane::pcap
