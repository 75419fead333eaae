#include "pcap/RangeHeaders.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <functional>

namespace borvane::pcap {
namespace {

// A part's headers are held up to this many bytes.
constexpr std::size_t kMostHeaders = 8 * 1024;
// What may stand between a delimiter and its line's end (RFC 2046's
// transport padding), at most.
constexpr std::size_t kMostPadding = 80;

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  if (!StartsNoCase(value, "bytes") || value.size() < 6 || (value[5] != ' ' && value[5] != '\t'))
    return std::nullopt;
  value = Trim(value.substr(6));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = Number(Trim(value.substr(0, dash)));
  const auto last = Number(Trim(value.substr(dash + 1, slash - dash - 1)));
  const std::string_view totalText = Trim(value.substr(slash + 1));
  if (!first || !last || *first > *last || *last == UINT64_MAX) return std::nullopt;
  ByteRange range{*first, *last, std::nullopt};
  if (totalText != "*") {
    range.total = Number(totalText);
    if (!range.total || *last >= *range.total) return std::nullopt;
  }
  return range;
}

std::optional<std::string> ByteRangesBoundary(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  if (Trim(contentType.substr(0, semicolon)).size() != 20 ||
      !StartsNoCase(Trim(contentType.substr(0, semicolon)), "multipart/byteranges"))
    return std::nullopt;
  std::string_view rest = semicolon == std::string_view::npos ? "" : contentType.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view parameter = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    if (!StartsNoCase(parameter, "boundary=")) continue;
    std::string_view boundary = parameter.substr(9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    return std::string(boundary);
  }
  return std::nullopt;
}

bool StrongTag(std::string_view etag) {
  etag = Trim(etag);
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

// The body is read as if a CR LF came before it, so the first delimiter,
// which may open the body, is found like every other.
ByteRangesParts::ByteRangesParts(const std::string& boundary, PartSink& sink)
    : delimiter_("\r\n--" + boundary), sink_(sink), buffer_{'\r', '\n'} {}

void ByteRangesParts::Break() {
  if (state_ == State::kData) sink_.PartEnd();
  state_ = State::kBroken;
  buffer_ = {};
}

void ByteRangesParts::Feed(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (state_ == State::kBroken || state_ == State::kEpilogue) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  Run(from);
}

void ByteRangesParts::End() {
  if (state_ == State::kData) {
    // A part cut short: what it brought is its data.
    static const PacketRef kNone{};
    if (!buffer_.empty()) sink_.PartBytes(buffer_, kNone);
    sink_.PartEnd();
  }
  state_ = State::kEpilogue;
  buffer_ = {};
}

void ByteRangesParts::Run(const PacketRef& from) {
  const std::boyer_moore_horspool_searcher delimiter(delimiter_.begin(), delimiter_.end());
  std::size_t at = 0;  // what of buffer_ is taken
  // Keeps what may still begin a delimiter; the rest of [at, end) goes.
  auto keepTail = [&](std::size_t end) {
    const std::size_t keep = std::min(end - at, delimiter_.size() - 1);
    return end - keep;
  };
  for (;;) {
    const auto begin = buffer_.begin() + static_cast<long>(at);
    if (state_ == State::kPreamble || state_ == State::kData) {
      const auto found = std::search(begin, buffer_.end(), delimiter);
      const std::size_t until = found == buffer_.end() ? keepTail(buffer_.size())
                                                       : static_cast<std::size_t>(found - buffer_.begin());
      if (state_ == State::kData && until > at)
        sink_.PartBytes(std::span(buffer_).subspan(at, until - at), from);
      at = until;
      if (found == buffer_.end()) break;
      if (state_ == State::kData) sink_.PartEnd();
      at += delimiter_.size();
      state_ = State::kAfterDelimiter;
      continue;
    }
    if (state_ == State::kAfterDelimiter) {
      const std::string_view rest(reinterpret_cast<const char*>(buffer_.data()) + at, buffer_.size() - at);
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "--") {
        state_ = State::kEpilogue;
        at = buffer_.size();
        break;
      }
      const auto line = rest.find("\r\n");
      if (line == std::string_view::npos) {
        if (rest.size() > kMostPadding) return Break();
        break;
      }
      if (!Trim(rest.substr(0, line)).empty()) return Break();
      at += line + 2;
      state_ = State::kHeaders;
      continue;
    }
    if (state_ == State::kHeaders) {
      const std::string_view rest(reinterpret_cast<const char*>(buffer_.data()) + at, buffer_.size() - at);
      // No headers at all: the part's data starts after one CR LF.
      const std::size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMostHeaders) return Break();
        break;
      }
      std::optional<ByteRange> range;
      std::string_view headers = rest.substr(0, end);
      while (!headers.empty()) {
        const auto next = headers.find("\r\n");
        const std::string_view header = headers.substr(0, next);
        headers = next == std::string_view::npos ? "" : headers.substr(next + 2);
        if (StartsNoCase(header, "content-range:")) range = ParseContentRange(header.substr(14));
      }
      at += end == 0 ? 2 : end + 4;
      state_ = State::kData;
      sink_.PartBegin(range);
      continue;
    }
    break;  // the epilogue: nothing more is read
  }
  if (state_ == State::kEpilogue) {
    buffer_ = {};
    return;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at));
}

}  // namespace borvane::pcap
