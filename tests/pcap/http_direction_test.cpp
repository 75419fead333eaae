// HTTP directions in process: a connection's two directions read from
// scripts of pieces into a sink that records what they say, in order. A
// failing case shows the events that differ, not a manifest.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pcap/Http.h"
#include "pcap/HttpTraces.h"

namespace borvane::test {
namespace {

using namespace http_traces;
using pcap::HttpDirection;

// Writes each event as a line: "begin N", "body N: BYTES" at its end,
// "status N CODE", "raw N from OFFSET: WHY", "raw bytes: BYTES".
struct Recording final : pcap::HttpSink {
  std::vector<std::string>& events;
  std::string side;
  std::string body, raw;
  Recording(std::vector<std::string>& log, std::string name) : events(log), side(std::move(name)) {}
  void Say(const std::string& event) { events.push_back(side + " " + event); }
  void BodyBegin(const pcap::BodyFacts& facts, bool asItCame) override {
    Say("begin " + std::to_string(facts.exchange) + (asItCame ? " as it came" : ""));
    body.clear();
  }
  bool BodyBytes(std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
    body.append(bytes.begin(), bytes.end());
    return true;
  }
  void BodyHole(std::uint64_t length) override { body += "<" + std::to_string(length) + " missing>"; }
  void BodyEnd(const pcap::BodyFacts& facts) override {
    Say("body " + std::to_string(facts.exchange) + " " + facts.method + " " + facts.target + " [" +
        std::to_string(facts.rawStart) + "," + std::to_string(facts.rawEnd) + "): " + body);
  }
  void ResponseStatus(std::uint64_t exchange, unsigned status) override {
    Say("status " + std::to_string(exchange) + " " + std::to_string(status));
  }
  void RawFrom(std::uint64_t offset, std::uint64_t exchange, const std::string& why) override {
    Say("raw " + std::to_string(exchange) + " from " + std::to_string(offset) + ": " + why);
  }
  void RawBytes(std::uint64_t, std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
    raw.append(bytes.begin(), bytes.end());
  }
  void RawHole(std::uint64_t, std::uint64_t length) override {
    raw += "<" + std::to_string(length) + " missing>";
  }
};

// A piece of one direction's stream: its bytes, or a hole of `hole` bytes.
struct Piece {
  bool client;
  std::string bytes;
  std::uint64_t hole = 0;
};

// One connection's two directions, sharing the run's decoders with any
// other connection made with the same `decoding`.
struct Connection {
  Connection(std::vector<std::string>& events, pcap::HttpDecoding& decoding, const char* name)
      : requestLog(events, std::string(name) + "c"),
        responseLog(events, std::string(name) + "s"),
        requests(true, exchanges, requestLog, decoding),
        responses(false, exchanges, responseLog, decoding) {}
  pcap::HttpExchanges exchanges;
  Recording requestLog, responseLog;
  HttpDirection requests, responses;
  std::uint64_t at[2] = {0, 0};

  void Feed(const Piece& piece) {
    HttpDirection& direction = piece.client ? requests : responses;
    std::uint64_t& offset = at[piece.client ? 0 : 1];
    if (piece.hole > 0) {
      direction.Hole(offset, piece.hole);
      offset += piece.hole;
      return;
    }
    static const pcap::PacketRef kPacket{};
    direction.Bytes(offset,
                    std::span(reinterpret_cast<const std::uint8_t*>(piece.bytes.data()), piece.bytes.size()),
                    kPacket);
    offset += piece.bytes.size();
  }
};

// Plays `script` into one connection, each piece cut into pieces of at
// most `size` bytes; the events, then each direction's raw bytes.
std::vector<std::string> Play(const std::vector<Piece>& script, std::size_t size = SIZE_MAX) {
  std::vector<std::string> events;
  pcap::HeldMemory held{0, 64 << 20};
  pcap::HttpDecoding decoding{1 << 30, false, pcap::DecoderSlots(4, held), {}, 0, 0};
  {
    Connection connection(events, decoding, "");
    for (const Piece& piece : script) {
      if (piece.hole > 0) {
        connection.Feed(piece);
      } else {
        for (std::size_t at = 0; at < piece.bytes.size(); at += size)
          connection.Feed({piece.client, piece.bytes.substr(at, size)});
      }
      decoding.Resume();
    }
    connection.requests.End();
    connection.responses.End();
    if (!connection.requestLog.raw.empty()) events.push_back("c raw bytes: " + connection.requestLog.raw);
    if (!connection.responseLog.raw.empty()) events.push_back("s raw bytes: " + connection.responseLog.raw);
  }
  EXPECT_EQ(held.used, 0u) << "what was held is given back";
  return events;
}

constexpr bool kC = true, kS = false;

TEST(HttpDirection, Scripts) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";           // 28 bytes
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";  // 38 bytes
  const struct {
    const char* rule;
    std::vector<Piece> script;
    std::vector<std::string> events;
  } cases[] = {
      {"a request and its response: one body, named after the request",
       {{kC, get}, {kS, ok + "hello"}},
       {"s status 1 200", "s begin 1", "s body 1 GET /a [38,43): hello"}},
      {"a response before its request waits for it, then is read as its answer",
       {{kS, ok + "hello"}, {kC, get}},
       {"s status 1 200", "s begin 1", "s body 1 GET /a [38,43): hello"}},
      {"the response to HEAD has no body, whatever length it gives",
       {{kC, Get("/h", "HEAD") + Get("/b")}, {kS, ok + ok + "after"}},
       {"s status 1 200", "s status 2 200", "s begin 2", "s body 2 GET /b [76,81): after"}},
      {"a 101 to an Upgrade: both directions raw from the switch",
       {{kC, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes"},
        {kS, "HTTP/1.1 101 Switching Protocols\r\n\r\nserver frames"}},
       {"s status 1 101", "c raw 1 from 70: switched protocols", "s raw 1 from 36: switched protocols",
        "c raw bytes: frames", "s raw bytes: server frames"}},
      {"an Upgrade declined: what waited is HTTP again",
       {{kC, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n" + Get("/b")},
        {kS, ok + "hello" + ok + "again"}},
       {"s status 1 200", "s begin 1", "s body 1 GET /ws [38,43): hello", "s status 2 200", "s begin 2",
        "s body 2 GET /b [81,86): again"}},
      {"a hole in the headers: raw from the message's first byte",
       {{kC, get}, {kS, "HTTP/1.1 200 OK\r\nCont"}, {kS, "", 10}, {kS, "tail"}},
       {"s raw 1 from 0: hole in the headers", "s raw bytes: HTTP/1.1 200 OK\r\nCont<10 missing>tail"}},
      {"a hole in a body not coded is missing bytes of it",
       {{kC, get}, {kS, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"}, {kS, "", 3}, {kS, "cdef"}},
       {"s status 1 200", "s begin 1", "s body 1 GET /a [38,47): ab<3 missing>cdef"}},
      {"bytes that are not HTTP: raw from the first byte of the message they break",
       {{kC, get + "NOT HTTP AT ALL\r\n\r\n"}},
       {"c raw 2 from 28: not HTTP: invalid HTTP method", "c raw bytes: NOT HTTP AT ALL\r\n\r\n"}},
      {"a gzip body is given decoded",
       {{kC, get}, {kS, Response(Gzip("decoded"), "Content-Encoding: gzip\r\n")}},
       {"s status 1 200", "s begin 1",
        "s body 1 GET /a [" +
            std::to_string(Response(Gzip("decoded"), "Content-Encoding: gzip\r\n").size() -
                           Gzip("decoded").size()) +
            "," + std::to_string(Response(Gzip("decoded"), "Content-Encoding: gzip\r\n").size()) +
            "): decoded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::vector<std::string> whole = Play(c.script);
    EXPECT_EQ(whole, c.events);
    // However the stream is cut into segments, the same is said.
    for (const std::size_t size : {1, 7}) EXPECT_EQ(Play(c.script, size), whole) << "in pieces of " << size;
  }
}

// Decoders are shared by the run: a body that finds none free waits, its
// bytes held, and goes on once one is let go.
TEST(HttpDirection, ABodyWaitsForADecoder) {
  std::vector<std::string> events;
  pcap::HeldMemory held{0, 64 << 20};
  pcap::HttpDecoding decoding{1 << 30, false, pcap::DecoderSlots(1, held), {}, 0, 0};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string one = Gzip("first"), two = Gzip("second");
  {
    Connection a(events, decoding, "a"), b(events, decoding, "b");
    a.Feed({kC, Get("/1")});
    b.Feed({kC, Get("/2")});
    a.Feed({kS, head + Chunked(one, {one.size()}).substr(0, 10)});  // takes the one decoder
    b.Feed({kS, head + Chunked(two, {two.size()})});                // waits, held
    EXPECT_GT(held.used, 0u);
    EXPECT_EQ(decoding.slots.Waited(), 1u);
    a.Feed({kS, Chunked(one, {one.size()}).substr(10)});  // a's body ends: its decoder goes to b
    decoding.Resume();
    EXPECT_EQ(held.used, 0u);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "as status 1 200", "as begin 1", "bs status 1 200",
                        "as body 1 GET /1 [" + std::to_string(head.size()) + "," +
                            std::to_string(head.size() + Chunked(one, {one.size()}).size()) + "): first",
                        "bs begin 1",
                        "bs body 1 GET /2 [" + std::to_string(head.size()) + "," +
                            std::to_string(head.size() + Chunked(two, {two.size()}).size()) + "): second"}));
}

}  // namespace
}  // namespace borvane::test
