// Directions read as HTTP/2: each stream's body carved on its own, as
// FLOW-sN for stream N, its header blocks inflated by nghttp2's HPACK
// inflater, one a direction, every block in order.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "pcap/Carve.h"
#include "pcap/Packet.h"

namespace borvane::pcap {

class Http2Direction;

// What every HTTP/2 direction of the run shares.
struct Http2Context {
  const CarveContext& carving;
  std::uint64_t maxBody;
  std::size_t maxDecoders;  // bodies decoded at once, HTTP/2's streams together
  bool dump;
  std::uint64_t* excess;                            // what bodies inflated past the ratio, in the whole run
  std::map<std::string, std::uint64_t>& counts;     // the summary's "http2"
  std::map<std::string, std::uint64_t>& undecoded;  // bodies with a coding left undone
  HeldMemory* held;                                 // the run's, which waiting streams' bytes count in
  std::size_t decoding = 0;                         // streams' decoders in use now
  // Streams waiting for a decoder, the longest waiting first.
  std::deque<std::pair<Http2Direction*, std::uint32_t>> waiting;
};

// A decoder has come free: the stream that waited longest takes it.
void Http2Next(Http2Context& context);
// The run's held memory is past its limit: every waiting stream is decoded
// now, beyond the decoders' limit, as that loses nothing.
void Http2GiveWay(Http2Context& context);

// What a connection's two HTTP/2 directions share: the requests whose
// responses have not come, by stream, and each side's reading.
struct Http2Shared {
  struct Request {
    std::string method, host, target;
  };
  std::map<std::uint32_t, Request> requests;      // at most kMostStreams
  Http2Direction* sides[2] = {nullptr, nullptr};  // 0: the client's
  // Request bodies that hold an image, their records waiting for their
  // stream's response status (at most kMostStreams): recorded once it
  // comes, or without it once both directions are over.
  std::map<std::uint32_t, std::unique_ptr<BodyCarve>> awaiting;
  void RecordAwaiting();
  // The largest header table each side advertised (SETTINGS), which the
  // inflater of the blocks sent to it may use.
  std::uint32_t tables[2] = {4096, 4096};
  // The largest frame each side last said it takes (SETTINGS_MAX_FRAME_SIZE).
  std::uint32_t frames[2] = {16384, 16384};
};

// A direction read as HTTP/2: its stream's bytes, a hole in it, its end.
class Http2Reading {
 public:
  virtual ~Http2Reading() = default;
  virtual void Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void Hole() = 0;
  virtual void End() = 0;
};

// A direction read as HTTP/2; `shared` is its connection's, made here for
// the first.
std::unique_ptr<Http2Reading> OpenHttp2(Http2Context& context, Origin& origin, bool client,
                                        std::unique_ptr<Http2Shared>& shared);

}  // namespace borvane::pcap
