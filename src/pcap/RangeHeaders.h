// What an HTTP answer says of the piece of a file it carries (RFC 9110
// section 14): its Content-Range, the boundary of a multipart/byteranges
// body, and whether its entity tag is strong; and the parts of such a body,
// split as they arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcap/Packet.h"

namespace borvane::pcap {

// The bytes `first` to `last` (both included) of a file of `total` bytes;
// no total where the sender did not know it ("/*").
struct ByteRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t End() const { return last + 1; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes A-B/TOTAL" or "bytes A-B/*", where A <= B < TOTAL; none for
// anything else (an unsatisfied "bytes */TOTAL" included).
std::optional<ByteRange> ParseContentRange(std::string_view value);
// The boundary of a "multipart/byteranges" Content-Type; none for any other
// type, or where its boundary is missing or longer than RFC 2046's 70.
std::optional<std::string> ByteRangesBoundary(std::string_view contentType);
// Whether an ETag value is a strong tag: quoted, and not "W/".
bool StrongTag(std::string_view etag);

// Receives the parts of a multipart/byteranges body.
class PartSink {
 public:
  // A part begins: its range, none where its Content-Range is unreadable.
  virtual void PartBegin(const std::optional<ByteRange>& range) = 0;
  // Its next bytes.
  virtual void PartBytes(std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void PartEnd() = 0;

 protected:
  ~PartSink() = default;
};

// Splits a multipart/byteranges body into its parts as its bytes come, in
// bounded memory: a part's headers are held (at most 8 KiB), and of its data
// only what may be the start of the next delimiter.
class ByteRangesParts {
 public:
  ByteRangesParts(const std::string& boundary, PartSink& sink);
  void Feed(std::span<const std::uint8_t> bytes, const PacketRef& from);
  // The body ended; a part still open ends with it.
  void End();
  // Whether the body broke its framing (its headers too long, or a hole):
  // nothing more is read of it.
  bool Broken() const { return state_ == State::kBroken; }
  void Break();

 private:
  enum class State : std::uint8_t { kPreamble, kAfterDelimiter, kHeaders, kData, kEpilogue, kBroken };
  // Reads what `buffer_` holds as far as it can, and keeps the rest.
  void Run(const PacketRef& from);

  std::string delimiter_;  // CR LF "--" boundary
  PartSink& sink_;
  State state_ = State::kPreamble;
  bool first_ = true;  // the first delimiter may open the body without its CR LF
  std::vector<std::uint8_t> buffer_;
};

}  // namespace borvane::pcap
