// One direction of an HTTP/2 connection read as frames (RFC 9113 section
// 4), however segments cut them: each frame's header, then its payload
// streamed (DATA's and header blocks' without their padding, priority and
// pad length), never a DATA frame held whole. Control frames are held
// whole, up to kMostControl bytes; longer ones are passed over.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pcap/Packet.h"

namespace borvane::pcap {

enum : std::uint8_t {
  kH2Data = 0,
  kH2Headers = 1,
  kH2Priority = 2,
  kH2RstStream = 3,
  kH2Settings = 4,
  kH2PushPromise = 5,
  kH2Ping = 6,
  kH2GoAway = 7,
  kH2WindowUpdate = 8,
  kH2Continuation = 9,
};
enum : std::uint8_t { kH2EndStream = 0x1, kH2EndHeaders = 0x4, kH2Padded = 0x8, kH2PriorityFlag = 0x20 };

// The client's connection preface.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Receives what a direction's frames hold, in order.
// Whether `first`, the first bytes of a stream whose start was not
// captured, read as whole HTTP/2 frames: two or more, or one that ends with
// them, each with a known type whose length and stream fit it.
bool LooksLikeFrames(std::span<const std::uint8_t> first);

class FrameSink {
 public:
  // DATA's payload, without padding.
  virtual void Data(std::uint32_t stream, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  // A header block fragment's bytes (HEADERS, PUSH_PROMISE, CONTINUATION).
  virtual void Fragment(std::uint32_t stream, std::span<const std::uint8_t> bytes) = 0;
  // A frame has ended: its type, flags and stream; a control frame's
  // payload, where it was held whole.
  virtual void FrameEnd(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                        std::span<const std::uint8_t> control) = 0;

 protected:
  ~FrameSink() = default;
};

class Http2Frames {
 public:
  static constexpr std::size_t kMostControl = 64 * 1024;
  // `preface`: the client's direction, whose first bytes are the preface.
  Http2Frames(FrameSink& sink, bool preface) : sink_(sink), preface_(preface ? kH2Preface.size() : 0) {}
  void Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from);
  // Whether its framing broke (padding past a frame's end, a preface that
  // is not one): nothing more is read.
  bool Broken() const { return broken_; }
  // The payload length of the frame the sink is told of.
  std::uint32_t Length() const { return length_; }

 private:
  // Takes bytes of the frame's payload; returns how many it took.
  std::size_t Payload(std::span<const std::uint8_t> bytes, const PacketRef& from);
  void EndFrame();

  FrameSink& sink_;
  std::size_t preface_;  // bytes of the preface still to come
  std::uint8_t header_[9] = {};
  std::size_t headerAt_ = 0;
  bool inFrame_ = false;
  std::uint8_t type_ = 0, flags_ = 0;
  std::uint32_t stream_ = 0;
  std::uint32_t length_ = 0, at_ = 0;  // the payload's length, and how far it has come
  std::uint32_t skip_ = 0;             // bytes before the fragment or data: pad length, priority
  std::uint32_t pad_ = 0;              // padding at the payload's end
  std::vector<std::uint8_t> control_;
  bool broken_ = false;
};

}  // namespace borvane::pcap
