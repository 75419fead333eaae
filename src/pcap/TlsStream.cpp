#include "pcap/TlsStream.h"

#include <cstdio>
#include <utility>

namespace borvane::pcap {
namespace {

constexpr std::uint8_t kFinished = 20, kKeyUpdate = 24, kEncryptedExtensions = 8;
constexpr std::uint8_t kClientHelloType = 1, kServerHelloType = 2;
constexpr std::uint16_t kTls12 = 0x0303, kTls13 = 0x0304;
// A handshake message longer than this is no handshake this program reads.
constexpr std::size_t kMostHandshake = 256 * 1024;

// The IANA names of the suites met most that are not decrypted here (CBC,
// CCM, 3DES), for the counts.
struct Named {
  std::uint16_t id;
  const char* name;
};
constexpr Named kNotDecrypted[] = {
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xC0AC, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM"},
    {0xC0AD, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM"},
    {0x1304, "TLS_AES_128_CCM_SHA256"},
    {0x1305, "TLS_AES_128_CCM_8_SHA256"},
};

std::string SuiteName(std::uint16_t id) {
  if (const TlsSuite* suite = FindSuite(id)) return suite->name;
  for (const Named& known : kNotDecrypted)
    if (known.id == id) return known.name;
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

// The protocol an EncryptedExtensions message says was chosen (ALPN).
std::string ChosenProtocol(std::span<const std::uint8_t> body) {
  auto number = [&](std::size_t at) { return std::size_t{body[at]} << 8 | body[at + 1]; };
  if (body.size() < 2 || number(0) + 2 != body.size()) return {};
  for (std::size_t at = 2; at + 4 <= body.size();) {
    const std::size_t type = number(at), length = number(at + 2);
    if (at + 4 + length > body.size()) return {};
    // The list of one name: its length, the name's length, the name.
    if (type == 16 && length >= 3 && number(at + 4) + 2 == length && body[at + 6] + 3u == length)
      return std::string(body.begin() + static_cast<long>(at + 7),
                         body.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return {};
}

}  // namespace

TlsReading::TlsReading(std::optional<KeyLog> log, std::map<std::string, std::uint64_t>& counts,
                       HeldMemory& heldMemory)
    : held(heldMemory), file_(std::move(log)), counts_(counts) {}

void TlsReading::AddSecrets(std::string_view text) {
  blocks_.Add(text);
}

std::optional<std::pair<const TlsSecrets*, const char*>> TlsReading::Find(
    const KeyLog::Random& random) const {
  if (file_)
    if (const TlsSecrets* found = file_->Find(random)) return std::pair(found, "keylog");
  if (const TlsSecrets* found = blocks_.Find(random)) return std::pair(found, "pcapng");
  return std::nullopt;
}

void TlsReading::End() {
  const std::uint64_t bad = (file_ ? file_->BadLines() : 0) + blocks_.BadLines();
  if (bad > 0) counts_["keylog_bad_lines"] = bad;
  const std::uint64_t conflicts = (file_ ? file_->Conflicts() : 0) + blocks_.Conflicts();
  if (conflicts > 0) counts_["keylog_conflicts"] = conflicts;
}

Json TlsSession::Facts() const {
  Json tls;
  tls["version"] = tls13 ? "TLS 1.3" : "TLS 1.2";
  tls["cipher_suite"] = suite != nullptr ? suite->name : nullptr;
  tls["sni"] = client && !client->sni.empty() ? TextValue(client->sni) : Json(nullptr);
  tls["alpn"] = alpn.empty() ? Json(nullptr) : TextValue(alpn);
  tls["keys"] = keys ? keys->second : nullptr;
  return tls;
}

TlsDirection::TlsDirection(TlsSession& session, int side, bool client, std::unique_ptr<PlainSink> out)
    : session_(session), side_(side), client_(client), out_(std::move(out)) {}

TlsDirection::~TlsDirection() {
  Charge(0);
}

void TlsDirection::Charge(std::uint64_t bytes) {
  HeldMemory& held = session_.reading.held;
  held.used += bytes;
  held.used -= charged_;
  charged_ = bytes;
}

void TlsDirection::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (phase_ == Phase::kOver) return;
  last_ = from;
  if (phase_ == Phase::kHello) {
    // Kept until the hello is read: should it not parse, the stream is
    // carved as it came.
    if (!beforeHello_) beforeHello_ = std::make_unique<HeldBytes>(HeldBytes{offset, {}, {}});
    beforeHello_->Add(bytes, from);
    if (beforeHello_->bytes.size() > kMostHandshake) return Over(nullptr);
  }
  records_.Add(bytes);
  Run();
}

void TlsDirection::Hole() {
  if (phase_ == Phase::kOver) return;
  Over(phase_ == Phase::kHello ? nullptr : "lost_sync");
}

void TlsDirection::End() {
  if (phase_ == Phase::kHello) Over(nullptr);
}

void TlsDirection::Wake() {
  if (!std::exchange(waiting_, false)) return;
  Run();
}

void TlsDirection::Run() {
  while (phase_ != Phase::kOver) {
    if (session_.dropped) return Over(nullptr);
    const auto record = records_.Next();
    if (!record) break;
    if (!Take(record->type, record->header, record->fragment)) {
      records_.Unget();
      waiting_ = true;
      break;
    }
  }
  if (records_.Failed() && phase_ != Phase::kOver) Over(phase_ == Phase::kHello ? nullptr : "bad_records");
  // A side that waits for its peer's hello holds what it waits with, within bounds.
  if (phase_ == Phase::kOver) return;
  Charge(waiting_ ? records_.Held() : 0);
  if (waiting_ && (records_.Held() > kMostWaiting || session_.reading.held.Over())) Over("lost_sync");
}

bool TlsDirection::Take(std::uint8_t type, std::span<const std::uint8_t> header,
                        std::span<const std::uint8_t> fragment) {
  switch (phase_) {
    case Phase::kHello: return type != kTlsHandshake || Hello(fragment);
    case Phase::kClear:
      if (type != kTlsChangeCipherSpec && type != kTlsApplicationData)
        return true;                       // the handshake in the clear
      if (!session_.server) return false;  // what it is waits for the server's hello
      if (type == kTlsChangeCipherSpec && !session_.tls13) {
        // TLS 1.2: this side's records are protected from here on, its
        // Finished first.
        if (!Keys()) return phase_ == Phase::kOver;
        handshake_ = HandshakeReader();
        phase_ = Phase::kTrafficKeys;
        return true;
      }
      if (type == kTlsApplicationData && session_.tls13) {
        if (!Keys()) return phase_ == Phase::kOver;
        return Protected(header, fragment);
      }
      return true;  // a TLS 1.3 ChangeCipherSpec
    case Phase::kHandshakeKeys:
    case Phase::kTrafficKeys:
    case Phase::kTrial:
      if (type == kTlsChangeCipherSpec) return true;
      return Protected(header, fragment);
    case Phase::kOver: return true;
  }
  return true;
}

bool TlsDirection::Hello(std::span<const std::uint8_t> fragment) {
  handshake_.Add(fragment);
  if (handshake_.Held() > kMostHandshake) {
    Over(nullptr);
    return true;
  }
  while (auto message = handshake_.Next()) {
    if (client_ && message->type == kClientHelloType) {
      session_.client = ParseClientHello(message->body);
      if (!session_.client) return Over(nullptr), true;
      phase_ = Phase::kClear;
      beforeHello_.reset();
      // The server's side may wait for this hello.
      if (TlsDirection* peer = session_.sides[1 - side_].get()) peer->Wake();
    } else if (!client_ && message->type == kServerHelloType) {
      const auto hello = ParseServerHello(message->body);
      if (!hello) return Over(nullptr), true;
      if (hello->helloRetry) continue;  // the real ServerHello follows the client's second hello
      beforeHello_.reset();
      session_.server = hello;
      session_.alpn = hello->alpn;
      if (hello->version != kTls12 && hello->version != kTls13) {
        session_.reading.Count("unsupported");
        session_.dropped = true;
        return Over(nullptr), true;
      }
      session_.tls13 = hello->version == kTls13;
      session_.suite = FindSuite(hello->suite);
      if (session_.suite == nullptr || session_.suite->tls13 != session_.tls13) {
        session_.reading.Count("unsupported_suite." + SuiteName(hello->suite));
        session_.dropped = true;
        return Over(nullptr), true;
      }
      phase_ = Phase::kClear;
      // The client's side may wait for this hello.
      if (TlsDirection* peer = session_.sides[1 - side_].get()) peer->Wake();
    }
  }
  return true;
}

// The keys for this side's protected records, once both hellos are read:
// false where they are not there yet (the record waits), or not at all.
bool TlsDirection::Keys() {
  if (!session_.client || !session_.server || session_.suite == nullptr) return false;
  if (!session_.looked) {
    session_.looked = true;
    session_.keys = session_.reading.Find(session_.client->random);
    if (!session_.keys) {
      session_.reading.Count("no_keys");
      session_.dropped = true;
    }
  }
  if (session_.dropped) return Over(nullptr), false;
  const TlsSecrets& secrets = *session_.keys->first;
  if (!session_.tls13) {
    if (!session_.tls12[0] && !session_.tls12[1]) {
      auto both = secrets.masterSecret.empty()
                      ? std::nullopt
                      : RecordCipher::FromMasterSecret(*session_.suite, secrets.masterSecret,
                                                       session_.client->random, session_.server->random);
      if (!both) {
        session_.reading.Count(secrets.masterSecret.empty() ? "no_keys" : "wrong_key");
        session_.dropped = true;
        return Over(nullptr), false;
      }
      session_.tls12[0].emplace(std::move(both->first));
      session_.tls12[1].emplace(std::move(both->second));
    }
    return true;
  }
  if (phase_ != Phase::kClear) return true;
  handshake_ = HandshakeReader();
  const auto& handshake = client_ ? secrets.clientHandshake : secrets.serverHandshake;
  const auto& traffic = client_ ? secrets.clientTraffic : secrets.serverTraffic;
  if (!handshake.empty()) {
    cipher_ = RecordCipher::FromSecret(*session_.suite, handshake);
    phase_ = Phase::kHandshakeKeys;
  } else if (!traffic.empty()) {
    phase_ = Phase::kTrial;
  } else {
    session_.reading.Count("no_keys");
    session_.dropped = true;
    return Over(nullptr), false;
  }
  if (phase_ == Phase::kHandshakeKeys && !cipher_) {
    session_.reading.Count("wrong_key");
    session_.dropped = true;
    return Over(nullptr), false;
  }
  return true;
}

std::optional<RecordCipher>& TlsDirection::Cipher() {
  return session_.tls13 ? cipher_ : session_.tls12[client_ ? 0 : 1];
}

bool TlsDirection::Protected(std::span<const std::uint8_t> header, std::span<const std::uint8_t> fragment) {
  std::uint8_t type = header[0];
  if (phase_ == Phase::kTrial) {
    // Without the handshake secrets: the first record that opens under the
    // traffic secret at sequence 0 is the first of the application's.
    auto trial = RecordCipher::FromSecret(
        *session_.suite, client_ ? session_.keys->first->clientTraffic : session_.keys->first->serverTraffic);
    auto plain = trial ? trial->Open(header, fragment, type) : std::nullopt;
    if (!plain) {
      if (++trials_ >= kMostTrials || !trial) {
        session_.reading.Count("wrong_key");
        session_.dropped = true;
        Over(nullptr);
      }
      return true;
    }
    cipher_ = std::move(trial);
    phase_ = Phase::kTrafficKeys;
    opened_ = true;
    Inner(type, *plain);
    return true;
  }
  std::optional<RecordCipher>& cipher = Cipher();
  auto plain = cipher->Open(header, fragment, type);
  if (!plain) {
    if (!opened_) {
      // Records before the client's first handshake record that do not
      // open are its early data; a first record of any other kind that
      // does not open says the key is wrong.
      if (client_ && session_.tls13 && phase_ == Phase::kHandshakeKeys && ++trials_ < kMostTrials) {
        session_.reading.Count("early_skipped");
        return true;
      }
      session_.reading.Count("wrong_key");
      session_.dropped = true;
      Over(nullptr);
      return true;
    }
    session_.reading.Count("bad_records");
    Lost(fragment);
    cipher->Skip();
    return true;
  }
  opened_ = true;
  Inner(type, *plain);
  return true;
}

void TlsDirection::Inner(std::uint8_t type, std::span<const std::uint8_t> plain) {
  if (type == kTlsApplicationData) {
    if (phase_ != Phase::kTrafficKeys) return;  // none before the handshake is done
    out_->PlainBytes(plainAt_, plain, last_);
    plainAt_ += plain.size();
    return;
  }
  if (type != kTlsHandshake) return;  // alerts
  handshake_.Add(plain);
  if (handshake_.Held() > kMostHandshake) return Over("bad_records");
  while (auto message = handshake_.Next()) {
    if (message->type == kEncryptedExtensions) session_.alpn = ChosenProtocol(message->body);
    if (message->type == kKeyUpdate) return Over("key_updates");
    if (message->type == kFinished && phase_ == Phase::kHandshakeKeys) {
      // This side's application records follow, under its traffic secret.
      const auto& traffic =
          client_ ? session_.keys->first->clientTraffic : session_.keys->first->serverTraffic;
      cipher_ = RecordCipher::FromSecret(*session_.suite, traffic);
      if (!cipher_) return Over(traffic.empty() ? "no_keys" : "wrong_key");
      phase_ = Phase::kTrafficKeys;
    }
  }
}

void TlsDirection::Lost(std::span<const std::uint8_t> fragment) {
  const std::size_t most = Cipher()->MostPlain(fragment.size());
  if (most == 0 || phase_ != Phase::kTrafficKeys) return;
  out_->PlainHole(plainAt_, most);
  plainAt_ += most;
}

void TlsDirection::Over(const char* why) {
  if (why != nullptr) session_.reading.Count(why);
  phase_ = Phase::kOver;
  Charge(0);
  records_ = RecordSplitter();
  handshake_ = HandshakeReader();
}

}  // namespace borvane::pcap
