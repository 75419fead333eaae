// One HTTP/1.x message as its headers describe it: the facts a body's
// record gives, gathered as http-parser reads the headers, and the codings
// its body needs undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pcap/Coding.h"
#include "pcap/Manifest.h"
#include "pcap/RangeHeaders.h"

namespace borvane::pcap {

// What a body's record says of its message.
struct BodyFacts {
  bool request = false;        // an upload: the body of a request
  std::uint64_t exchange = 0;  // N: the connection's Nth exchange
  std::string method, host, target;
  std::optional<unsigned> status;  // for a request body, its response's, where known
  std::optional<std::string> contentType;
  std::vector<std::string> contentCoding, transferCoding;  // in the header's order, "chunked" listed
  bool paired = true;
  bool clAndTe = false;                    // both Content-Length and Transfer-Encoding: chunked
  std::uint64_t rawStart = 0, rawEnd = 0;  // from the end of the headers to the end of the message
  std::vector<std::string> undecoded;
  bool truncated = false;  // the host or the target was cut to 8 KiB
  std::optional<std::string> fault;
  const char* stopped = nullptr;  // "max-body" or "ratio"
  // What a response says of the file its body is a piece of, where it does.
  std::optional<std::uint64_t> length;            // its Content-Length, where that frames the body
  bool cut = false;                               // the stream ended before the length was reached
  std::optional<std::string> contentRange, etag;  // as sent
  std::optional<ByteRange> range;                 // a 206's Content-Range, read
  std::optional<std::string> boundary;            // a 206's multipart/byteranges boundary
  bool refused = false;                           // a range ending past the bytes one body may write
  bool h2c = false;                               // its Upgrade header names h2c
  // Whether the body is a piece of a file, or parts that are: its content
  // coding is the whole file's, undone once the file is put together.
  bool InPieces() const { return status == 206u && !refused && (range || boundary); }
};

// Why the rest of a connection is not read, after a 101 answer that
// switched it to HTTP/2 in the clear.
inline constexpr const char* kSwitchedToH2c = "switched protocols to h2c";

// The codings a Content-Encoding or Transfer-Encoding value lists, lower
// case and without parameters, in its order, appended to `into`.
void ListCodings(const std::string& value, std::vector<std::string>& into);

// The record's "http" object for a body, from its message's facts.
Json FactsJson(const BodyFacts& facts);

// A message being read: where it starts, its headers so far, and its
// body's decoding.
struct HttpMessage {
  HttpMessage();
  ~HttpMessage();

  std::uint64_t start = 0;     // stream offset of its first byte
  std::uint64_t exchange = 0;  // 0 until its headers are read
  bool contentLength = false;
  bool headersDone = false;
  bool switches = false;   // a 101 or a 2xx to CONNECT
  bool body = false;       // the sink has been told of its body
  bool wanted = true;      // the sink still wants decoded bytes
  bool dechunked = false;  // the parser undoes its last transfer coding, chunked
  BodyFacts facts;         // filled in as its headers are read
  // Made with the body's first bytes, inside the message: most messages
  // are short, and a body without codings makes nothing on the heap.
  std::optional<BodyDecoder> decoder;

  // What http-parser gives of the request target and the headers, piece
  // by piece; Commit() takes in the header read last.
  void Target(const char* at, std::size_t length);
  void Field(const char* at, std::size_t length);
  void Value(const char* at, std::size_t length);
  void Commit();

  // The codings to undo, in the order they were applied: the content's,
  // then the transfer's, without identity and without the chunked the
  // parser undoes (the last transfer coding). A chunked applied before
  // other transfer codings (a response then read to the close) is undone in
  // its place, like any other coding. A piece of a file leaves its content
  // coding for the whole file.
  std::vector<std::string> CodingsToUndo() const;

 private:
  std::string field_, value_;  // the header being read
  bool inValue_ = false;
};

}  // namespace borvane::pcap
