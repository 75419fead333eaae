#include "pcap/TlsHandshake.h"

#include <algorithm>
#include <array>

namespace borvane::pcap {
namespace {

constexpr std::uint8_t kClientHello = 1, kServerHello = 2;
constexpr std::uint16_t kServerName = 0, kAlpn = 16, kSupportedVersions = 43;

// SHA-256 of "HelloRetryRequest": the random of a ServerHello that is one
// (RFC 8446 4.1.3).
constexpr std::array<std::uint8_t, 32> kHelloRetry = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Reads big-endian fields off the front of a span; once a read runs past
// its end, every later one fails too.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  bool Empty() const { return bytes_.empty(); }
  std::uint32_t Number(std::size_t width) {
    if (!ok_ || bytes_.size() < width) return ok_ = false, 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[i];
    bytes_ = bytes_.subspan(width);
    return value;
  }
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    if (!ok_ || bytes_.size() < count) return ok_ = false, std::span<const std::uint8_t>();
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }
  // A vector whose length takes `width` bytes.
  Reader Vector(std::size_t width) {
    const std::uint32_t length = Number(width);
    const auto bytes = Bytes(length);
    return Reader(bytes, ok_);
  }
  // What is left, all of it.
  std::span<const std::uint8_t> Rest() {
    const auto rest = bytes_;
    bytes_ = {};
    return rest;
  }

 private:
  Reader(std::span<const std::uint8_t> bytes, bool ok) : bytes_(bytes), ok_(ok) {}
  std::span<const std::uint8_t> bytes_;
  bool ok_ = true;
};

std::string Text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each extension's type and body, to `take`; false where they do not parse.
template <typename Take>
bool Extensions(Reader& hello, Take&& take) {
  if (hello.Empty()) return hello.Ok();  // none at all
  Reader all = hello.Vector(2);
  while (all.Ok() && !all.Empty()) {
    const auto type = static_cast<std::uint16_t>(all.Number(2));
    Reader body = all.Vector(2);
    if (!all.Ok() || !take(type, body)) return false;
  }
  return all.Ok() && hello.Ok() && hello.Empty();
}

}  // namespace

std::optional<bool> BeginsTls(std::span<const std::uint8_t> head) {
  if (head.empty()) return std::nullopt;
  if (head[0] != kTlsHandshake) return false;
  if (head.size() < 2) return std::nullopt;
  if (head[1] != 3) return false;
  if (head.size() < 3) return std::nullopt;
  if (head[2] > 4) return false;
  if (head.size() < 6) return std::nullopt;
  const std::size_t length = std::size_t{head[3]} << 8 | head[4];
  if (length < 4 || length > kTlsMostRecord) return false;
  return head[5] == kClientHello || head[5] == kServerHello;
}

void RecordSplitter::Add(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // What was given out last is let go first.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at_));
  at_ = last_ = 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<RecordSplitter::Record> RecordSplitter::Next() {
  if (failed_ || buffer_.size() - at_ < kTlsHeader) return std::nullopt;
  const std::span<const std::uint8_t> rest = std::span(buffer_).subspan(at_);
  const std::size_t length = std::size_t{rest[3]} << 8 | rest[4];
  if (length > kTlsMostRecord || rest[1] != 3) {
    failed_ = true;
    return std::nullopt;
  }
  if (rest.size() < kTlsHeader + length) return std::nullopt;
  last_ = at_;
  at_ += kTlsHeader + length;
  return Record{rest[0], rest.first(kTlsHeader), rest.subspan(kTlsHeader, length)};
}

void HandshakeReader::Add(std::span<const std::uint8_t> fragment) {
  buffer_.insert(buffer_.end(), fragment.begin(), fragment.end());
}

std::optional<HandshakeReader::Message> HandshakeReader::Next() {
  if (buffer_.size() < 4) return std::nullopt;
  const std::size_t length = std::size_t{buffer_[1]} << 16 | std::size_t{buffer_[2]} << 8 | buffer_[3];
  if (buffer_.size() < 4 + length) return std::nullopt;
  Message message{buffer_[0], std::vector<std::uint8_t>(buffer_.begin() + 4,
                                                        buffer_.begin() + 4 + static_cast<long>(length))};
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<long>(length));
  return message;
}

std::optional<ClientHello> ParseClientHello(std::span<const std::uint8_t> body) {
  Reader hello(body);
  ClientHello out;
  hello.Number(2);  // legacy version
  const auto random = hello.Bytes(32);
  if (!hello.Ok()) return std::nullopt;
  std::copy(random.begin(), random.end(), out.random.begin());
  Reader session = hello.Vector(1);
  const auto sessionId = session.Rest();
  if (!hello.Ok() || sessionId.size() > 32) return std::nullopt;
  out.sessionId.assign(sessionId.begin(), sessionId.end());
  Reader suites = hello.Vector(2);
  while (suites.Ok() && !suites.Empty()) out.suites.push_back(static_cast<std::uint16_t>(suites.Number(2)));
  hello.Vector(1);  // compression methods
  if (!hello.Ok() || !suites.Ok()) return std::nullopt;
  const bool parsed = Extensions(hello, [&](std::uint16_t type, Reader& ext) {
    if (type == kServerName) {
      Reader names = ext.Vector(2);
      while (names.Ok() && !names.Empty()) {
        const std::uint32_t kind = names.Number(1);
        Reader name = names.Vector(2);
        if (kind == 0 && out.sni.empty()) out.sni = Text(name.Rest());
      }
      return names.Ok();
    }
    if (type == kAlpn) {
      Reader protocols = ext.Vector(2);
      while (protocols.Ok() && !protocols.Empty()) {
        const std::uint32_t length = protocols.Number(1);
        out.alpn.push_back(Text(protocols.Bytes(length)));
      }
      return protocols.Ok();
    }
    if (type == kSupportedVersions) {
      Reader versions = ext.Vector(1);
      while (versions.Ok() && !versions.Empty())
        out.versions.push_back(static_cast<std::uint16_t>(versions.Number(2)));
      return versions.Ok();
    }
    return true;
  });
  if (!parsed) return std::nullopt;
  return out;
}

std::optional<ServerHello> ParseServerHello(std::span<const std::uint8_t> body) {
  Reader hello(body);
  ServerHello out;
  out.version = static_cast<std::uint16_t>(hello.Number(2));
  const auto random = hello.Bytes(32);
  hello.Vector(1);  // session ID
  out.suite = static_cast<std::uint16_t>(hello.Number(2));
  hello.Number(1);  // compression method
  if (!hello.Ok()) return std::nullopt;
  std::copy(random.begin(), random.end(), out.random.begin());
  out.helloRetry = std::equal(random.begin(), random.end(), kHelloRetry.begin());
  const bool parsed = Extensions(hello, [&](std::uint16_t type, Reader& ext) {
    if (type == kSupportedVersions) {
      out.version = static_cast<std::uint16_t>(ext.Number(2));
      return ext.Ok();
    }
    if (type == kAlpn) {
      Reader protocols = ext.Vector(2);
      const std::uint32_t length = protocols.Number(1);
      out.alpn = Text(protocols.Bytes(length));
      return protocols.Ok();
    }
    return true;
  });
  if (!parsed) return std::nullopt;
  return out;
}

}  // namespace borvane::pcap
