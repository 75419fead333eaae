// The keys of TLS connections: the secrets an analyst holds, in the NSS key
// log format (SSLKEYLOGFILE, or a pcapng Decryption Secrets Block), by
// client random; and TLS 1.3's traffic keys derived from them. No secret is
// ever written anywhere: these types hold them in memory only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct ossl_param_st;

namespace borvane::pcap {

// A key log that cannot be read: the message names it and says why.
class KeyLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The secrets logged for one connection, by its client random.
struct TlsSecrets {
  std::vector<std::uint8_t> masterSecret;  // TLS 1.2: CLIENT_RANDOM, 48 bytes
  // TLS 1.3: 32 or 48 bytes each, by the suite's hash; one whose length
  // does not fit the suite makes the connection's key wrong.
  std::vector<std::uint8_t> clientHandshake, serverHandshake, clientTraffic, serverTraffic;
};

class KeyLog {
 public:
  using Random = std::array<std::uint8_t, 32>;

  // Reads the key log file `name`. Raises KeyLogError where it cannot be
  // read: that is said before anything is written.
  static KeyLog Read(const std::string& name);

  // Takes in the lines of `text`, a key log's or a secrets block's: "LABEL
  // RANDOM SECRET" in hex of either case, comments after "#", CRLF line
  // ends. Identical lines are one. A line that is not well formed is
  // counted and skipped, as real logs have torn last lines and interleaved
  // appends. The labels a connection's decryption uses are kept; the
  // exporter secrets and the secrets after a KeyUpdate (_1, _2 ...) are
  // left, as they decrypt nothing here.
  void Add(std::string_view text);

  // The secrets logged for the connection of `clientRandom`; null where
  // none are.
  const TlsSecrets* Find(const Random& clientRandom) const;
  std::size_t Connections() const { return secrets_.size(); }
  // Lines not well formed; lines that gave a label and random a second,
  // different secret (the first is kept).
  std::uint64_t BadLines() const { return badLines_; }
  std::uint64_t Conflicts() const { return conflicts_; }

 private:
  std::map<Random, TlsSecrets> secrets_;
  std::uint64_t badLines_ = 0;
  std::uint64_t conflicts_ = 0;
};

// `length` bytes from OpenSSL's key derivation `kdf` ("TLS13-KDF",
// "TLS1-PRF") under `params`; none where OpenSSL refuses.
std::optional<std::vector<std::uint8_t>> Derive(const char* kdf, const ossl_param_st* params,
                                                std::size_t length);

// TLS 1.3's HKDF-Expand-Label(secret, label, "", length) (RFC 8446 7.1),
// under SHA-256 (`sha384` false) or SHA-384, by OpenSSL's TLS13-KDF. None
// where OpenSSL refuses.
std::optional<std::vector<std::uint8_t>> ExpandLabel(bool sha384, std::span<const std::uint8_t> secret,
                                                     std::string_view label, std::size_t length);

}  // namespace borvane::pcap
