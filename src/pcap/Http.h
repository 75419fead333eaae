// One direction of a TCP connection read as HTTP/1.x messages, framed by
// http-parser as RFC 9112 section 6 says, told what it cannot know by itself
// (a response to HEAD or CONNECT, 1xx, 204 and 304), each body's codings
// undone as it arrives. What the messages give goes to a sink: each body,
// decoded, and the point from which the rest of the stream is carved raw.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcap/DecoderSlots.h"
#include "pcap/HttpMessage.h"
#include "pcap/Packet.h"

struct http_parser;

namespace borvane::pcap {

class HttpDirection;

// Receives what a direction's messages give, in stream order.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // A body starts: its message's facts as its headers gave them (the
  // exchange it belongs to, the piece of a file it is), and whether some of
  // its codings are left as they came, so its bytes are not the served file's.
  virtual void BodyBegin(const BodyFacts& facts, bool asItCame) = 0;
  // Decoded bytes of the body; false when no more are wanted.
  virtual bool BodyBytes(std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  // Decoded bytes the body lacks (a hole in a body not coded).
  virtual void BodyHole(std::uint64_t length) = 0;
  // The body has ended (or stopped); its facts are final but for a
  // request body's status, which comes with ResponseStatus.
  virtual void BodyEnd(const BodyFacts& facts) = 0;
  // The response to exchange `exchange` has its status.
  virtual void ResponseStatus(std::uint64_t exchange, unsigned status) = 0;
  // From stream offset `offset` on, the rest of the stream is raw, named
  // after exchange `exchange`; `why` says why. Its bytes follow, from that
  // offset on, as RawBytes and RawHole.
  virtual void RawFrom(std::uint64_t offset, std::uint64_t exchange, const std::string& why) = 0;
  virtual void RawBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void RawHole(std::uint64_t offset, std::uint64_t length) = 0;
};

// The requests of a connection, shared by its two directions. Each
// direction numbers its own messages: the client's Nth request and the
// server's Nth final response are exchange N, however the two directions
// interleave in the trace, so a response is paired with the request of
// its number.
struct HttpExchanges {
  struct Request {
    const char* method;  // http-parser's name of it
    std::string host, target;
    bool upgrade = false;
    bool truncated = false;  // its host or target was cut to 8 KiB
    std::uint64_t exchange = 0;
  };
  // Requests not yet answered, oldest first: at most kMostWaiting.
  static constexpr std::size_t kMostWaiting = 1000;
  std::vector<Request> waiting;
  std::uint64_t requests = 0;   // requests seen
  std::uint64_t responses = 0;  // final responses seen (1xx but 101 are not)
  // The request direction, while it can give more requests (it has not
  // ended, nor gone raw): told by the response direction whether a
  // request that asked to switch protocols was answered by a switch.
  HttpDirection* requestSide = nullptr;
  // The response direction: a response of it may wait for its request.
  HttpDirection* responseSide = nullptr;
};

// What every HTTP direction of a capture shares: how its bodies are decoded.
struct HttpDecoding {
  std::uint64_t maxBody;  // decoded bytes written of one body
  bool keepDecoding;      // decode to the end even once the carve is decided (-d)
  DecoderSlots slots;
  // Responses whose request has come, or can no longer come, to go on;
  // their caller resumes them outside any direction's parsing.
  std::vector<HttpDirection*> woken;
  std::uint64_t forgotten = 0;  // requests let go unanswered
  std::uint64_t excess = 0;     // what bodies inflated past the ratio, in the whole run

  // Bodies granted a decoder, and responses whose request came (or can no
  // longer come), go on; each may free or wake another. Called between
  // packets, outside any direction's parsing.
  void Resume();
};

class HttpDirection {
 public:
  // Whether `head`, the first bytes of a stream, is the start of an HTTP/1.x
  // request line or status line; none while too few bytes have come.
  static std::optional<bool> Begins(std::span<const std::uint8_t> head);

  HttpDirection(bool requests, HttpExchanges& exchanges, HttpSink& sink, HttpDecoding& decoding);
  ~HttpDirection();
  HttpDirection(const HttpDirection&) = delete;
  HttpDirection& operator=(const HttpDirection&) = delete;

  // The stream's next bytes, at stream offset `offset`.
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  // Bytes the stream lacks.
  void Hole(std::uint64_t offset, std::uint64_t length);
  // The stream has ended: a message read to the close ends with it.
  void End();
  // Whether the rest of the stream is raw: the sink has been told where.
  bool Raw() const { return phase_ == Phase::kRaw; }
  // Whether it reads requests, not responses.
  bool Requests() const { return requests_; }

  // The request that waited was answered: by a switch of protocols (or a
  // tunnel) in exchange `exchange`, said as `why`, or not.
  void Answered(bool switched, const char* why, std::uint64_t exchange);
  // It was granted the decoder it waited for: its held bytes go on.
  void Resume();
  // A response that waited for its request goes on: the request came, or
  // cannot come any more.
  void Wake();
  // The stream's last byte has come (its FIN): a request direction gives
  // no more requests.
  void StreamEnds();

 private:
  friend struct Callbacks;
  // The piece being parsed, while Bytes, Hole or End runs: its offset, the
  // packet that brought it, and, for a hole's zeros, where the hole ends.
  struct Piece {
    std::span<const std::uint8_t> bytes;
    std::uint64_t at = 0;
    const PacketRef* from = nullptr;
    std::optional<std::uint64_t> holeEnd;
  };
  // Bytes held back from the parser go on, piece by piece, as if they came
  // now: after a request with Upgrade (or a CONNECT), once it is answered,
  // or once a body that waited for a decoder has one.
  void Replay(std::unique_ptr<HeldBytes> held);
  void Execute(const Piece& piece);
  // What the headers' end tells http-parser: the body follows as framed
  // (the parse is paused there, and may stop); none follows; or none
  // follows and neither does another message, as the connection has
  // switched protocols.
  enum class AfterHeaders : int { kBody = 0, kNoBody = 1, kNoBodyNorMessages = 2 };
  AfterHeaders HeadersComplete();
  // A body whose codings are to be undone takes one of the run's decoders,
  // or waits for one.
  void TakeDecoder();
  void BodyData(std::span<const std::uint8_t> bytes);
  void MessageComplete(std::uint64_t end);
  void EndBody(std::uint64_t end);
  void GoRaw(std::uint64_t offset, const std::string& why, std::optional<std::uint64_t> exchange = {});
  void Restart();
  // Whether response `n` waits for its request, which has not come.
  bool AwaitsRequest(std::uint64_t n) const;
  // A request direction gives no more requests: a response waiting for
  // one goes on without it.
  void RequestsOver();
  // The message being parsed waits for its request: held from its first byte.
  void HoldForRequest(const Piece& piece);
  bool CanHold() const;
  // The kept bytes from stream offset `from` to `to`, where every one of
  // them is kept; none otherwise.
  std::optional<std::span<const std::uint8_t>> Kept(std::uint64_t from, std::uint64_t to) const;

  // A connection holds its directions for as long as it lasts, and most of
  // that time they wait between messages: what only a message needs (its
  // parser, its facts, its kept bytes) lives only while one is read.
  HttpExchanges& exchanges_;
  HttpSink& sink_;
  HttpDecoding& decoding_;
  bool requests_;
  // What it does with the bytes that come:
  //  - kMessages: parses them as messages.
  //  - kAwaitingAnswer: a request direction's, after a request with
  //    Upgrade (or a CONNECT), held until its answer says whether they are
  //    still HTTP.
  //  - kAwaitingRequest: a response direction's, from a response's first
  //    byte on, held until the request of its number has come, as its
  //    framing depends on it (HEAD, CONNECT).
  //  - kAwaitingDecoder: held from a body's first byte until a decoder is
  //    free for it.
  //  - kRaw: not HTTP from some offset on; passed on raw.
  // The headers' callback may turn kMessages into kAwaitingRequest or
  // kAwaitingDecoder; the parse, paused at the headers' end, then holds the
  // bytes from there.
  enum class Phase : std::uint8_t { kMessages, kAwaitingAnswer, kAwaitingRequest, kAwaitingDecoder, kRaw };
  Phase phase_ = Phase::kMessages;
  bool decoder_ = false;                  // it holds one of the run's decoders
  bool keeping_ = true;                   // the message's bytes are kept until its headers are read
  bool unpaired_ = false;                 // the next response waits no more for its request
  std::unique_ptr<http_parser> parser_;   // none between messages
  std::unique_ptr<HttpMessage> message_;  // the message being read
  std::uint64_t end_ = 0;                 // the stream offset reached
  std::uint64_t nextStart_ = 0;           // where the next message starts
  // From the end of a message until the next one's headers are read, the
  // bytes before the piece being parsed are kept: if they are not HTTP, the
  // raw carving starts at their first.
  std::vector<std::uint8_t> kept_;
  std::uint64_t keptAt_ = 0;
  const Piece* piece_ = nullptr;  // while one is parsed
  // The bytes held while it awaits an answer, a request or a decoder.
  std::unique_ptr<HeldBytes> held_;
  std::uint64_t charged_ = 0;  // the memory they take, as counted in the run's
  // Counts what they take now in the run's held memory.
  void Recharge();
  // Holds the bytes from `piece` on, from stream offset `from`, in `phase`.
  void Hold(Phase phase, std::uint64_t from, const Piece& piece);
  // The held bytes, given back for the phase to end.
  std::unique_ptr<HeldBytes> Unhold();
  // The rest of the stream is not HTTP: no more messages, nor requests.
  void EndMessages();
};

}  // namespace borvane::pcap
