#include "pcap/TlsKeys.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>

#include "runtime/SystemText.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::pcap {
namespace {

// The hex digits of `text` as bytes; none where one is not a hex digit or
// their count is odd or zero.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// The next word of `line` from `at`, blanks skipped.
std::string_view Word(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(start, at - start);
}

// Where a label's secret is kept; null for a label left alone.
using Slot = std::vector<std::uint8_t> TlsSecrets::*;
Slot SlotOf(std::string_view label) {
  if (label == "CLIENT_RANDOM") return &TlsSecrets::masterSecret;
  if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") return &TlsSecrets::clientHandshake;
  if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") return &TlsSecrets::serverHandshake;
  if (label == "CLIENT_TRAFFIC_SECRET_0") return &TlsSecrets::clientTraffic;
  if (label == "SERVER_TRAFFIC_SECRET_0") return &TlsSecrets::serverTraffic;
  return nullptr;
}

}  // namespace

// Read through the runtime's system calls, as the traces are, so that tests
// can fail them; the error said is the call's own.
KeyLog KeyLog::Read(const std::string& name) {
  using runtime::posix::Sys;
  const int fd = Sys().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) throw KeyLogError(name + ": " + runtime::SystemErrorText(errno));
  std::string text;
  char piece[64 * 1024];
  for (;;) {
    const ssize_t got = Sys().read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      Sys().close(fd);
      throw KeyLogError(name + ": " + runtime::SystemErrorText(error));
    }
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  Sys().close(fd);
  KeyLog log;
  log.Add(text);
  return log;
}

void KeyLog::Add(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::size_t at = 0;
    const std::string_view label = Word(line, at);
    if (label.empty()) continue;  // a blank line, or a comment
    const std::string_view randomHex = Word(line, at);
    const std::string_view secretHex = Word(line, at);
    const auto random = FromHex(randomHex);
    const auto secret = FromHex(secretHex);
    if (!random || random->size() != 32 || !secret || !Word(line, at).empty()) {
      ++badLines_;
      continue;
    }
    Random key;
    std::copy(random->begin(), random->end(), key.begin());
    const Slot kept = SlotOf(label);
    if (kept == nullptr) continue;  // exporter secrets, KeyUpdate's, others
    if (label == "CLIENT_RANDOM" && secret->size() != 48) {
      // A TLS 1.2 master secret is 48 bytes whatever the suite.
      ++badLines_;
      continue;
    }
    std::vector<std::uint8_t>& slot = secrets_[key].*kept;
    if (slot.empty()) {
      slot = *secret;
    } else if (slot != *secret) {
      ++conflicts_;
    }
  }
}

const TlsSecrets* KeyLog::Find(const Random& clientRandom) const {
  const auto it = secrets_.find(clientRandom);
  return it == secrets_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint8_t>> Derive(const char* kdf, const ossl_param_st* params,
                                                std::size_t length) {
  EVP_KDF* fetched = EVP_KDF_fetch(nullptr, kdf, nullptr);
  if (fetched == nullptr) return std::nullopt;
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(fetched);
  EVP_KDF_free(fetched);
  if (context == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  const bool derived = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  if (!derived) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> ExpandLabel(bool sha384, std::span<const std::uint8_t> secret,
                                                     std::string_view label, std::size_t length) {
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char* digest = const_cast<char*>(sha384 ? "SHA384" : "SHA256");
  // The prefix is given explicitly: without it the derivation succeeds with
  // a wrong key. The context is empty, as no data is given (an empty data
  // parameter is refused).
  static constexpr char kPrefix[] = "tls13 ";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char*>(kPrefix),
                                        sizeof kPrefix - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  return Derive("TLS13-KDF", params, length);
}

}  // namespace borvane::pcap
