// Opening TLS records: the AEAD suites of TLS 1.3 and TLS 1.2 (AES-GCM and
// ChaCha20-Poly1305), each direction's keys derived from the logged
// secrets, and each record opened only where its tag verifies. OpenSSL
// does the cryptography.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pcap/TlsKeys.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace borvane::pcap {

// A cipher suite this program decrypts, by its IANA number and name.
struct TlsSuite {
  std::uint16_t id;
  const char* name;
  enum class Aead : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 } aead;
  bool sha384;  // its hash: SHA-384, else SHA-256
  bool tls13;
};
// The suite numbered `id`, where it is one decrypted here; null otherwise
// (CBC and CCM suites among them).
const TlsSuite* FindSuite(std::uint16_t id);

// One direction's record protection: its key and IV, and the sequence
// number of its next record.
class RecordCipher {
 public:
  // TLS 1.3: the keys of a traffic secret. None where its length does not
  // fit the suite's hash (the key logged is wrong for it).
  static std::optional<RecordCipher> FromSecret(const TlsSuite& suite, std::span<const std::uint8_t> secret);
  // TLS 1.2: the client's and the server's, from the key block that the
  // master secret and the two randoms give.
  static std::optional<std::pair<RecordCipher, RecordCipher>> FromMasterSecret(
      const TlsSuite& suite, std::span<const std::uint8_t> masterSecret, const KeyLog::Random& clientRandom,
      const KeyLog::Random& serverRandom);

  RecordCipher(RecordCipher&&) noexcept;
  RecordCipher& operator=(RecordCipher&&) noexcept;
  ~RecordCipher();

  // Opens the next record, its 5-byte header and its fragment: the
  // plaintext, or none where its tag does not verify. In TLS 1.3 `type` is
  // set to the inner content type and the padding stripped; in TLS 1.2 it
  // is the header's. The sequence number moves on only for a record opened.
  std::optional<std::vector<std::uint8_t>> Open(std::span<const std::uint8_t> header,
                                                std::span<const std::uint8_t> fragment, std::uint8_t& type);
  std::uint64_t Sequence() const { return sequence_; }
  // A record that did not open still took its sequence number.
  void Skip() { ++sequence_; }
  // What a record of `fragment` bytes can hold at most, once opened.
  std::size_t MostPlain(std::size_t fragment) const;

 private:
  RecordCipher(const TlsSuite& suite, const std::vector<std::uint8_t>& key, std::vector<std::uint8_t> iv);
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  const TlsSuite* suite_;
  std::vector<std::uint8_t> iv_;  // 12 bytes, or GCM's 4-byte salt in TLS 1.2
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context_;
  std::uint64_t sequence_ = 0;
};

}  // namespace borvane::pcap
