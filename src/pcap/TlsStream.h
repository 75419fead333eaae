// A TLS connection read with its keys: each direction's records split, its
// hellos read, its protected records opened, and what they hold passed on
// as that direction's stream in the clear. TLS 1.3 and TLS 1.2's AEAD
// suites are opened; the rest is counted, never guessed at.
//  - The keys are found by the client random, in the key log of --keylog or
//    of a pcapng secrets block read before the connection's first
//    protected record.
//  - TLS 1.3: under the handshake secrets until each side's Finished, then
//    under the traffic secrets; without the handshake secrets, each
//    protected record is tried under the traffic secret at sequence 0, at
//    most kMostTrials of them (the ones before were the handshake's).
//  - TLS 1.2: each side's records after its ChangeCipherSpec; the first, its
//    Finished, must open, or the key is wrong.
//  - A record that does not open after the first is a hole in the stream of
//    at most its plaintext's length; a hole in the TCP stream, a KeyUpdate,
//    ends that direction's decryption.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcap/Manifest.h"
#include "pcap/Packet.h"
#include "pcap/TlsHandshake.h"
#include "pcap/TlsKeys.h"
#include "pcap/TlsRecords.h"

namespace borvane::pcap {

// Receives a direction's stream in the clear.
class PlainSink {
 public:
  virtual ~PlainSink() = default;
  virtual void PlainBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                          const PacketRef& from) = 0;
  virtual void PlainHole(std::uint64_t offset, std::uint64_t length) = 0;
};

// The run's keys, and what its TLS connections counted.
class TlsReading {
 public:
  // `log`: the key log of --keylog, where one is given; `counts` what the
  // summary's "tls" object says.
  // `held` is the run's held memory, which records waiting for a peer's
  // hello count in.
  TlsReading(std::optional<KeyLog> log, std::map<std::string, std::uint64_t>& counts, HeldMemory& held);
  // The TLS key log of a pcapng secrets block, read now.
  void AddSecrets(std::string_view text);
  // The secrets of the connection of `random`, and where they came from
  // ("keylog" or "pcapng"); none where there are none.
  std::optional<std::pair<const TlsSecrets*, const char*>> Find(const KeyLog::Random& random) const;
  void Count(const std::string& what) { ++counts_[what]; }
  // The key logs' lines not well formed, into the counts.
  void End();
  HeldMemory& held;

 private:
  std::optional<KeyLog> file_;
  KeyLog blocks_;
  std::map<std::string, std::uint64_t>& counts_;
};

class TlsDirection;

// What a connection's two directions share: its hellos, the keys they
// found, and whether it is carved at all.
struct TlsSession {
  explicit TlsSession(TlsReading& of) : reading(of) {}
  TlsReading& reading;
  std::optional<ClientHello> client;
  std::optional<ServerHello> server;
  const TlsSuite* suite = nullptr;
  bool tls13 = false;
  std::optional<std::pair<const TlsSecrets*, const char*>> keys;  // found at the first protected record
  bool looked = false;                                            // the keys were looked for
  bool dropped = false;  // no keys, an unsupported version or suite, or a wrong key: nothing is carved
  std::string alpn;      // the protocol chosen, where known
  // TLS 1.2: both directions' ciphers, made once both hellos are read.
  std::optional<RecordCipher> tls12[2];  // 0: the client's
  // Each direction's reading, by the connection's side it is: held here, so
  // that a connection, of which a million may be open, pays for TLS only
  // where it is TLS.
  std::unique_ptr<TlsDirection> sides[2];
  // The record's "tls" object.
  Json Facts() const;
};

class TlsDirection {
 public:
  static constexpr std::size_t kMostTrials = 32;
  // The most bytes of records a direction holds while it waits for its
  // peer's hello (within --max-held too).
  static constexpr std::size_t kMostWaiting = 1 << 20;

  // Side `side` of the connection, the client's where `client`; what its
  // records hold goes to `out`.
  TlsDirection(TlsSession& session, int side, bool client, std::unique_ptr<PlainSink> out);
  ~TlsDirection();
  TlsDirection(const TlsDirection&) = delete;
  TlsDirection& operator=(const TlsDirection&) = delete;

  // The stream's next bytes, at `offset` in it.
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  // Bytes the stream lacks: its decryption ends there.
  void Hole();
  // The stream is over: a hello not read whole is given up.
  void End();
  // The peer read what this side waited for.
  void Wake();
  // Its hello did not parse (or never came whole): the bytes it was given,
  // to be carved as they came; none otherwise.
  std::unique_ptr<HeldBytes> GaveUp() {
    return phase_ == Phase::kOver && beforeHello_ ? std::move(beforeHello_) : nullptr;
  }

 private:
  enum class Phase : std::uint8_t { kHello, kClear, kHandshakeKeys, kTrafficKeys, kTrial, kOver };
  // Takes the records now whole; false once it must wait.
  void Run();
  // One record; false where it cannot be taken yet (its keys wait for the
  // peer's hello).
  bool Take(std::uint8_t type, std::span<const std::uint8_t> header, std::span<const std::uint8_t> fragment);
  bool Hello(std::span<const std::uint8_t> fragment);
  bool Protected(std::span<const std::uint8_t> header, std::span<const std::uint8_t> fragment);
  bool Keys();
  void Inner(std::uint8_t type, std::span<const std::uint8_t> plain);
  void Lost(std::span<const std::uint8_t> fragment);
  void Over(const char* why);
  void Charge(std::uint64_t bytes);
  std::optional<RecordCipher>& Cipher();

  TlsSession& session_;
  const int side_;
  const bool client_;
  std::unique_ptr<PlainSink> out_;
  Phase phase_ = Phase::kHello;
  RecordSplitter records_;
  HandshakeReader handshake_;           // the messages in the clear, then those the handshake keys opened
  std::optional<RecordCipher> cipher_;  // TLS 1.3's
  std::size_t trials_ = 0;
  bool opened_ = false;  // a protected record opened
  std::uint64_t plainAt_ = 0;
  PacketRef last_{};  // the packet that brought the record being taken
  bool waiting_ = false;
  std::uint64_t charged_ = 0;               // what its waiting records count in the run's held memory
  std::unique_ptr<HeldBytes> beforeHello_;  // what came while its hello was read
};

}  // namespace borvane::pcap
