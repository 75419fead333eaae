// A direction's stream read by what it carries (HTTP, HTTP/2, SMB), past
// the decision that chose it: what a connection's direction hands its
// bytes to.
#pragma once

#include <cstdint>
#include <span>

#include "pcap/Packet.h"

namespace borvane::pcap {

class StreamReading {
 public:
  virtual ~StreamReading() = default;
  virtual void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void Hole(std::uint64_t offset, std::uint64_t length) = 0;
  // Every byte up to the stream's FIN has come.
  virtual void StreamEnds() = 0;
  virtual void End() = 0;
};

}  // namespace borvane::pcap
