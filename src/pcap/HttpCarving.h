// Directions read as HTTP, each body carved on its own: what the flow table
// and a connection's directions ask of HTTP, in every build. With HTTP
// decoding built, HttpCarving.cpp reads them; without, NoHttp.cpp says
// there is none to read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pcap/Carve.h"
#include "pcap/Http.h"
#include "pcap/Packet.h"
#include "pcap/StreamReading.h"

namespace borvane::pcap {

// Whether this build decodes HTTP bodies, and zstd-coded ones.
bool HttpBuilt();
bool ZstdBuilt();

// One direction read as HTTP: its messages' bodies, each carved on its own,
// and the raw rest where HTTP ends. It is its messages' sink too, for
// itself alone: one table of virtual functions, as a connection may hold
// its directions long.
class HttpCarving : public StreamReading, protected HttpSink {};

// What a connection's two HTTP directions share (its requests, and the
// request bodies whose records wait for their response's status): made by
// the first of them, held by the connection, which outlives both.
struct HttpShared;
struct HttpSharedDeleter {
  void operator()(HttpShared* shared) const;
};
using HttpSharedPtr = std::unique_ptr<HttpShared, HttpSharedDeleter>;

// The run's HTTP reading: what its directions share (the decoders, the
// requests waiting for an answer), and what the flow table asks of it
// between packets.
class HttpReading {
 public:
  struct Options {
    std::uint64_t maxBody;  // decoded bytes written of one body
    std::size_t maxDecoders;
    bool dump;          // -d: bodies are decoded to their end, and records do not wait
    std::int64_t idle;  // trace seconds a file in pieces waits for its next piece
  };
  // None where this build does not decode HTTP. `held` is the run's held
  // memory, which waiting bodies and files in pieces count in; `counts`
  // takes the bodies with a coding left undone, by coding, and what files
  // in pieces counted.
  static std::unique_ptr<HttpReading> Make(const Options& options, const CarveContext& carving,
                                           HeldMemory& held, FlowCounts& counts);
  virtual ~HttpReading() = default;

  // Whether `head`, the first bytes of a stream, begin an HTTP/1.x request
  // or status line; none while too few have come.
  virtual std::optional<bool> Begins(std::span<const std::uint8_t> head) const = 0;
  // A direction read as HTTP from here on, of requests or of responses;
  // `shared` is its connection's, made here for the first.
  virtual std::unique_ptr<HttpCarving> Open(Origin& origin, bool requests, HttpSharedPtr& shared) = 0;
  // The same, read as HTTP/2: the client's, whose stream begins with the
  // connection preface, or the server's.
  virtual std::unique_ptr<HttpCarving> OpenHttp2(Origin& origin, bool client, HttpSharedPtr& shared) = 0;
  // A direction whose first bytes `first` are not HTTP is carved as it
  // came: where its start was not captured (`midway`) and it begins with
  // whole HTTP/2 frames, that is counted (a connection read from its middle
  // is not read as HTTP/2).
  virtual void NotHttp(std::span<const std::uint8_t> first, bool midway) = 0;
  // Directions granted the decoder their bodies waited for go on, and
  // responses whose request came; outside any direction's parsing.
  virtual void Resume() = 0;
  // The run's held memory is past its limit: bodies waiting for a decoder
  // are decoded now, as they lose nothing.
  virtual void GiveWay() = 0;
  // It is past its limit still, once gaps have given way: files in pieces
  // end, the one whose last piece came longest ago first.
  virtual void Shed() = 0;
  // The trace's time, as the flow table's idle sweep reads it.
  virtual void Tick(std::int64_t now) = 0;
  // The trace is over, and every connection has ended: files in pieces end.
  virtual void End() = 0;
  // Bodies that waited for a decoder; requests let go unanswered.
  virtual std::uint64_t Waited() const = 0;
  virtual std::uint64_t Forgotten() const = 0;
};

}  // namespace borvane::pcap
