// Reading a TLS connection in the clear: its records, one after another as
// the stream brings them, and the hellos of its handshake (the randoms that
// find its keys, the version and suite it chose, SNI and ALPN). Every
// length is checked against what holds it; a hello that does not parse is
// none, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcap/TlsKeys.h"

namespace borvane::pcap {

// A record's header: content type, version, length.
inline constexpr std::size_t kTlsHeader = 5;
// The most a record may hold: 2^14 of plaintext and what protection adds.
inline constexpr std::size_t kTlsMostRecord = (1u << 14) + 2048;

enum : std::uint8_t {
  kTlsChangeCipherSpec = 20,
  kTlsAlert = 21,
  kTlsHandshake = 22,
  kTlsApplicationData = 23
};

// Whether `head`, a stream's first bytes, begins a TLS record holding a
// ClientHello or ServerHello; none while too few bytes have come.
std::optional<bool> BeginsTls(std::span<const std::uint8_t> head);

// Splits a direction's stream into records, however segments cut it.
class RecordSplitter {
 public:
  struct Record {
    std::uint8_t type;
    std::span<const std::uint8_t> header;    // its 5 bytes
    std::span<const std::uint8_t> fragment;  // good until the next Add
  };
  // The stream's next bytes; then Next() gives the records now whole.
  void Add(std::span<const std::uint8_t> bytes);
  // The next whole record; none until more bytes come. A header that no
  // record can have (its length past kTlsMostRecord) makes the splitter
  // fail: nothing more comes out.
  std::optional<Record> Next();
  // The record Next() gave last is given again by the next call: it could
  // not be taken yet, and is held meanwhile.
  void Unget() { at_ = last_; }
  // The bytes held: records not yet taken, and the start of the next.
  std::size_t Held() const { return buffer_.size() - at_; }
  bool Failed() const { return failed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;    // where the next record starts in buffer_
  std::size_t last_ = 0;  // where the one given last started
  bool failed_ = false;
};

// Handshake messages put together across records: type, then body.
class HandshakeReader {
 public:
  struct Message {
    std::uint8_t type;
    std::vector<std::uint8_t> body;
  };
  void Add(std::span<const std::uint8_t> fragment);
  std::optional<Message> Next();
  // The bytes of messages not yet whole.
  std::size_t Held() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

struct ClientHello {
  KeyLog::Random random{};
  std::vector<std::uint8_t> sessionId;
  std::string sni;                      // the host name asked for, where one is
  std::vector<std::string> alpn;        // the protocols offered
  std::vector<std::uint16_t> versions;  // supported_versions, where given
  std::vector<std::uint16_t> suites;
};

struct ServerHello {
  KeyLog::Random random{};
  std::uint16_t version = 0;  // supported_versions' choice where given, else the legacy version
  std::uint16_t suite = 0;
  std::string alpn;         // TLS 1.2's choice; TLS 1.3 says it encrypted
  bool helloRetry = false;  // a HelloRetryRequest: the client's next hello keeps its random
};

// The hellos, from a handshake message's body (after its 4-byte header).
std::optional<ClientHello> ParseClientHello(std::span<const std::uint8_t> body);
std::optional<ServerHello> ParseServerHello(std::span<const std::uint8_t> body);

}  // namespace borvane::pcap
