// The conversations of a capture: which connection each segment belongs
// to, by rules a test can check, and one reassembler and one carver for each
// direction of each connection.
//  - A conversation is its VLAN IDs and its unordered pair of address and
//    port. Its Nth connection is numbered N.
//  - A new connection starts only at a SYN, and only when the old one has
//    ended (FIN both ways, or RST), has been idle for the idle time, or the
//    new SYN is confirmed (its SYN-ACK acknowledges it, or its sender goes on
//    right after it). An unconfirmed SYN is counted and changes nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcap/Connection.h"
#include "pcap/ConversationKey.h"
#include "pcap/Decode.h"
#include "pcap/HttpCarving.h"
#include "pcap/ImageRecord.h"
#include "pcap/KeyIndex.h"
#include "pcap/Manifest.h"
#include "runtime/Files.h"

namespace borvane::pcap {

struct FlowOptions {
  std::string dir = ".";
  bool dump = false;
  std::uint64_t maxBuffer = 16ull << 20;  // held beyond a gap, per direction
  std::uint64_t maxHeld = 64ull << 20;    // held beyond gaps, in all directions together
  std::int64_t idle = 300;                // seconds of trace time
  std::size_t descriptors = 64;           // outputs and spools open at once
  bool http = true;                       // HTTP bodies decoded and carved on their own
  std::uint64_t maxBody = 4ull << 30;     // decoded bytes written of one body
  std::size_t maxDecoders = 64;           // bodies decoded at once
  // The conversation table's hash key; none: one drawn at random for the run.
  std::optional<std::array<std::uint64_t, 2>> hashKey;
  std::optional<KeyLog> keylog;  // --keylog's secrets
};

// The trace's time, in seconds, as every idle decision reads it: it never
// goes back, and one packet stamped far ahead (a broken clock, a forged
// packet) cannot move it. A step forward of more than the idle time is
// followed only when the next packet is that far ahead too; until then the
// packet counts at the clock's time.
class TraceClock {
 public:
  // The clock's time once a packet stamped `seconds` has come.
  std::int64_t Tick(std::int64_t seconds, std::int64_t idle) {
    if (!now_) now_ = seconds;
    if (seconds > *now_ && seconds - *now_ > idle) {
      if (std::exchange(ahead_, seconds)) {
        // A second packet that far ahead: the clock follows.
        ahead_.reset();
        now_ = seconds;
      }
      return *now_;
    }
    if (ahead_) ++disbelieved_;
    ahead_.reset();
    now_ = std::max(*now_, seconds);
    return *now_;
  }
  // Packets stamped far ahead that it did not follow.
  std::uint64_t Disbelieved() const { return disbelieved_ + (ahead_ ? 1 : 0); }

 private:
  std::optional<std::int64_t> now_;
  std::optional<std::int64_t> ahead_;  // the time of a packet far ahead, not yet followed
  std::uint64_t disbelieved_ = 0;
};

class FlowTable {
 public:
  // `traces` are the traces, by the index a PacketRef holds; `inputs` are
  // their identities, which no output may have. Every output is made new in
  // `folder`.
  FlowTable(FlowOptions options, std::vector<TraceInfo> traces, std::vector<runtime::FileIdentity> inputs,
            const runtime::OutputFolder& folder, Manifest& manifest);
  ~FlowTable();
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  void Add(const Segment& segment, const PacketRef& at);
  // A key log read from the trace (a pcapng secrets block), for the
  // connections whose first protected record comes after it.
  void AddSecrets(std::string_view keyLog) { tls_->AddSecrets(keyLog); }
  // The capture has ended: every connection ends, in the order of its first packet.
  void End();

  FlowCounts& Counts() { return counts_; }
  // Trace `trace` gives times finer than microseconds after all (a pcapng
  // interface described late): its records say nanoseconds.
  void FinerTimes(std::size_t trace) { traces_[trace].nanoseconds = true; }

 private:
  // A conversation: its key, and its current connection. Its Nth
  // connection is numbered N.
  struct Conversation {
    // Its VLAN IDs and endpoints are read back from its key: a conversation stays
    // in the table for as long as it is active.
    ConversationKey key{};
    std::uint64_t connections = 0;
    std::unique_ptr<Connection> current;
    bool ended = false;   // its last connection is over: only a SYN starts another
    bool carved = false;  // an image came out of it, under its name
    std::list<Conversation>::iterator activity;
    std::int64_t last = 0;
    // A SYN with another sequence number, waiting to be confirmed.
    struct Pending {
      Segment segment;
      std::vector<std::uint8_t> payload;
      PacketRef at;
    };
    std::unique_ptr<Pending> pending;

    // Where its connections stand: none yet; one open; one open with a new
    // SYN waiting to be confirmed; the last one over, so that only a SYN
    // starts another.
    enum class State : std::uint8_t { kNew, kOpen, kSynPending, kEnded };
    State Now() const {
      if (current) return pending ? State::kSynPending : State::kOpen;
      return ended ? State::kEnded : State::kNew;
    }
  };

  void Sweep(std::int64_t now);
  // Its current connection ends: both directions, and the connection goes.
  void Finish(Conversation& conversation);
  // Its current connection, over, goes.
  static void LetGo(Conversation& conversation);
  void EndDirection(Direction& direction);
  std::unique_ptr<Connection> Open(Conversation& conversation);
  void Dispatch(Conversation& conversation, int side, const Segment& segment, const PacketRef& at);
  void Apply(Connection& connection, int side, const Segment& segment, const PacketRef& at);
  void Bound(Direction& direction);
  static bool RstInWindow(const Connection& connection, int side, std::uint32_t seq);
  // Directions granted the decoder their bodies waited for go on.
  void Resume();

  FlowOptions options_;
  std::vector<TraceInfo> traces_;
  std::vector<runtime::FileIdentity> inputs_;
  HeldMemory held_;                   // what --max-held bounds, for every holder
  runtime::DescriptorBudget budget_;  // every output's and spool's handle
  FlowCounts counts_;
  ImageRecorder recorder_;
  FlowContext context_;
  std::unique_ptr<HttpReading> http_;  // shared by every HTTP direction; none without HTTP
  std::unique_ptr<TlsReading> tls_;    // shared by every TLS connection
  std::unique_ptr<SmbFiles> smb_;      // every SMB file; none with --raw
  // Every conversation in the table, least recently active first.
  std::list<Conversation> byActivity_;
  // Conversations gone from the table, kept to be used again: the sweep lets go of
  // thousands at once, and the allocator takes far longer to hand such
  // a batch out again one by one than a list takes to splice it.
  std::list<Conversation> spare_;
  KeyHash hash_;
  KeyIndex<ConversationKey, Conversation, KeyHash> index_;
  // Connections of conversations gone from the table that carved images.
  std::unordered_map<ConversationKey, std::uint64_t, KeyHash> numbering_;
  std::uint64_t packets_ = 0;                            // packets added, which orders connections
  std::set<std::pair<std::uint64_t, Direction*>> gaps_;  // directions with a gap, oldest gap first
  std::int64_t lastSweep_ = 0;
  TraceClock clock_;
  std::int64_t now_ = 0;  // the clock's time for the packet being added
};

}  // namespace borvane::pcap
