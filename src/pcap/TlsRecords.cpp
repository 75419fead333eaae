#include "pcap/TlsRecords.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace borvane::pcap {
namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kExplicitNonce = 8;  // TLS 1.2 GCM's, before the ciphertext

using Aead = TlsSuite::Aead;
constexpr TlsSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", Aead::kAes128Gcm, false, true},
    {0x1302, "TLS_AES_256_GCM_SHA384", Aead::kAes256Gcm, true, true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, false, true},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", Aead::kAes128Gcm, false, false},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", Aead::kAes256Gcm, true, false},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", Aead::kAes128Gcm, false, false},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", Aead::kAes256Gcm, true, false},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", Aead::kAes128Gcm, false, false},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", Aead::kAes256Gcm, true, false},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", Aead::kAes128Gcm, false, false},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", Aead::kAes256Gcm, true, false},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, false, false},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, false, false},
    {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", Aead::kChaCha20Poly1305, false, false},
};

std::size_t KeyLength(const TlsSuite& suite) {
  return suite.aead == Aead::kAes128Gcm ? 16 : 32;
}

const EVP_CIPHER* CipherOf(const TlsSuite& suite) {
  switch (suite.aead) {
    case Aead::kAes128Gcm: return EVP_aes_128_gcm();
    case Aead::kAes256Gcm: return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

void PutU64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}

// TLS 1.2's PRF (RFC 5246 5) by OpenSSL's TLS1-PRF: `length` bytes of the
// key block.
std::optional<std::vector<std::uint8_t>> KeyBlock(bool sha384, std::span<const std::uint8_t> masterSecret,
                                                  const KeyLog::Random& clientRandom,
                                                  const KeyLog::Random& serverRandom, std::size_t length) {
  static constexpr char kLabel[] = "key expansion";
  // The seed, in pieces: the label, the server's random, the client's.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(sha384 ? "SHA384" : "SHA256"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(masterSecret.data()),
                                        masterSecret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(kLabel), sizeof kLabel - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(serverRandom.data()),
                                        serverRandom.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(clientRandom.data()),
                                        clientRandom.size()),
      OSSL_PARAM_construct_end(),
  };
  return Derive("TLS1-PRF", params, length);
}

}  // namespace

const TlsSuite* FindSuite(std::uint16_t id) {
  for (const TlsSuite& suite : kSuites)
    if (suite.id == id) return &suite;
  return nullptr;
}

void RecordCipher::ContextFree::operator()(EVP_CIPHER_CTX* context) const {
  EVP_CIPHER_CTX_free(context);
}

// The cipher and its key are set once; each record sets only its nonce.
RecordCipher::RecordCipher(const TlsSuite& suite, const std::vector<std::uint8_t>& key,
                           std::vector<std::uint8_t> iv)
    : suite_(&suite), iv_(std::move(iv)), context_(EVP_CIPHER_CTX_new()) {
  if (context_ && EVP_DecryptInit_ex(context_.get(), CipherOf(suite), nullptr, key.data(), nullptr) != 1)
    context_.reset();
}
RecordCipher::RecordCipher(RecordCipher&&) noexcept = default;
RecordCipher& RecordCipher::operator=(RecordCipher&&) noexcept = default;
RecordCipher::~RecordCipher() = default;

std::optional<RecordCipher> RecordCipher::FromSecret(const TlsSuite& suite,
                                                     std::span<const std::uint8_t> secret) {
  if (secret.size() != (suite.sha384 ? 48u : 32u)) return std::nullopt;
  auto key = ExpandLabel(suite.sha384, secret, "key", KeyLength(suite));
  auto iv = ExpandLabel(suite.sha384, secret, "iv", kNonce);
  if (!key || !iv) return std::nullopt;
  return RecordCipher(suite, *key, std::move(*iv));
}

std::optional<std::pair<RecordCipher, RecordCipher>> RecordCipher::FromMasterSecret(
    const TlsSuite& suite, std::span<const std::uint8_t> masterSecret, const KeyLog::Random& clientRandom,
    const KeyLog::Random& serverRandom) {
  // The block holds the client's and the server's write keys, then their
  // IVs; AEAD suites have no MAC keys.
  const std::size_t keyLength = KeyLength(suite);
  const std::size_t ivLength = suite.aead == Aead::kChaCha20Poly1305 ? kNonce : 4;
  const auto block =
      KeyBlock(suite.sha384, masterSecret, clientRandom, serverRandom, 2 * (keyLength + ivLength));
  if (!block) return std::nullopt;
  auto part = [&](std::size_t at, std::size_t length) {
    return std::vector<std::uint8_t>(block->begin() + static_cast<long>(at),
                                     block->begin() + static_cast<long>(at + length));
  };
  return std::pair(RecordCipher(suite, part(0, keyLength), part(2 * keyLength, ivLength)),
                   RecordCipher(suite, part(keyLength, keyLength), part(2 * keyLength + ivLength, ivLength)));
}

std::size_t RecordCipher::MostPlain(std::size_t fragment) const {
  const bool explicitNonce = !suite_->tls13 && suite_->aead != Aead::kChaCha20Poly1305;
  const std::size_t overhead = kTag + (explicitNonce ? kExplicitNonce : 0) + (suite_->tls13 ? 1 : 0);
  return fragment > overhead ? fragment - overhead : 0;
}

std::optional<std::vector<std::uint8_t>> RecordCipher::Open(std::span<const std::uint8_t> header,
                                                            std::span<const std::uint8_t> fragment,
                                                            std::uint8_t& type) {
  if (header.size() != 5 || !context_) return std::nullopt;
  // The nonce: TLS 1.2 GCM's salt and the record's explicit nonce; else the
  // IV XOR the sequence number.
  std::array<std::uint8_t, kNonce> nonce{};
  const bool explicitNonce = !suite_->tls13 && suite_->aead != Aead::kChaCha20Poly1305;
  if (explicitNonce) {
    if (fragment.size() < kExplicitNonce + kTag) return std::nullopt;
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    std::copy_n(fragment.begin(), kExplicitNonce, nonce.begin() + 4);
    fragment = fragment.subspan(kExplicitNonce);
  } else {
    if (fragment.size() < kTag) return std::nullopt;
    PutU64(nonce.data() + 4, sequence_);
    for (std::size_t i = 0; i < kNonce; ++i) nonce[i] ^= iv_[i];
  }
  const auto ciphertext = fragment.first(fragment.size() - kTag);
  const auto tag = fragment.last(kTag);
  // The additional data: TLS 1.3's record header; TLS 1.2's sequence
  // number, type, version and plaintext length.
  std::array<std::uint8_t, 13> aad{};
  std::size_t aadLength = 5;
  if (suite_->tls13) {
    std::copy(header.begin(), header.end(), aad.begin());
  } else {
    PutU64(aad.data(), sequence_);
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    aad[11] = static_cast<std::uint8_t>(ciphertext.size() >> 8);
    aad[12] = static_cast<std::uint8_t>(ciphertext.size());
    aadLength = 13;
  }
  EVP_CIPHER_CTX* context = context_.get();
  std::vector<std::uint8_t> plain(ciphertext.size());
  int out = 0, last = 0;
  const bool opened =
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(context, nullptr, &out, aad.data(), static_cast<int>(aadLength)) == 1 &&
      EVP_DecryptUpdate(context, plain.data(), &out, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(context, plain.data() + out, &last) == 1;
  if (!opened) return std::nullopt;
  ++sequence_;
  type = header[0];
  if (suite_->tls13) {
    // The inner type is the last byte that is not padding.
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    if (plain.empty()) return std::nullopt;
    type = plain.back();
    plain.pop_back();
  }
  return plain;
}

}  // namespace borvane::pcap
