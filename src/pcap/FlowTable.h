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
#include <bit>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcap/Decode.h"
#include "pcap/KeyIndex.h"
#include "pcap/Manifest.h"
#include "pcap/Reassembly.h"
#include "runtime/Files.h"

namespace borvane::pcap {

struct HttpDecoding;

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
};

// Whether this build decodes HTTP bodies, and zstd-coded ones.
bool HttpBuilt();
bool ZstdBuilt();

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

// What the summary record counts.
struct FlowCounts {
  std::uint64_t connections = 0;
  std::uint64_t straySyn = 0;
  std::uint64_t decoderWaits = 0;       // HTTP bodies that waited for a decoder
  std::uint64_t requestsForgotten = 0;  // HTTP requests let go unanswered
  std::uint64_t images = 0;
  std::uint64_t partial = 0;
  std::uint64_t failed = 0;      // images whose carving failed on a file error
  std::uint64_t clockJumps = 0;  // packets stamped far ahead that the clock did not follow
  std::map<std::string, std::uint64_t> skipped;
  std::map<std::string, std::uint64_t> undecoded;  // bodies with a coding left undone, by coding
};

// A trace as its records name it.
struct TraceInfo {
  std::string name;
  bool nanoseconds = false;  // its times are printed to the nanosecond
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
  // The capture has ended: every connection ends, in the order of its first packet.
  void End();

  FlowCounts& Counts() { return counts_; }
  // Trace `trace` gives times finer than microseconds after all (a pcapng
  // interface described late): its records say nanoseconds.
  void FinerTimes(std::size_t trace) { traces_[trace].nanoseconds = true; }

  struct Carve;
  struct BodyCarve;
  struct HttpState;
  struct Connection;
  struct Direction;
  struct Conversation;

  // By VLAN IDs and the two endpoints in order, in six words: the VLAN
  // count and IDs (12 bits each) with the two address families, the two
  // ports, then the two addresses. Built in registers and stored a word at
  // a time, so hashing and comparing it read back whole stores.
  struct ConversationKey {
    std::array<std::uint64_t, 6> words;
    bool operator==(const ConversationKey& other) const noexcept {
      std::uint64_t differ = 0;
      for (std::size_t i = 0; i < words.size(); ++i) differ |= words[i] ^ other.words[i];
      return differ == 0;
    }
  };
  // SipHash-1-3 of the key, under a key of the run's own: a trace cannot
  // choose addresses that pile up in one run of the table unless it knows
  // the key. Fixed keys are for tests and fuzzers. Two IPv4 addresses fill
  // half a word each, so such a key is hashed as three words, the two
  // addresses in one: the same key always gives the same words.
  struct KeyHash {
    std::array<std::uint64_t, 2> secret{};
    std::size_t operator()(const ConversationKey& key) const noexcept {
      const auto& w = key.words;
      if ((w[0] >> 56 & 3) == 0)
        return static_cast<std::size_t>(
            SipHash13(secret, std::array<std::uint64_t, 3>{w[0], w[1], w[2] ^ std::rotl(w[4], 32)}));
      return static_cast<std::size_t>(SipHash13(secret, w));
    }
  };

 private:
  void Sweep(std::int64_t now);
  void Finish(Conversation& conversation);
  void EndDirection(Direction& direction);
  std::unique_ptr<Connection> Open(Conversation& conversation);
  void Dispatch(Conversation& conversation, int side, const Segment& segment, const PacketRef& at);
  void Apply(Connection& connection, int side, const Segment& segment, const PacketRef& at);
  void Bound(Direction& direction);
  static bool RstInWindow(const Connection& connection, int side, std::uint32_t seq);
  static ConversationKey KeyOf(const Segment& segment, bool srcFirst);
  void ImageRecord(Carve& carve);
  // One image's carving failed: said, counted, and the capture goes on.
  void ImageFailed(const std::exception& error);
  // Directions granted the decoder their bodies waited for go on.
  void Resume();

  FlowOptions options_;
  std::vector<TraceInfo> traces_;
  std::vector<runtime::FileIdentity> inputs_;
  const runtime::OutputFolder* folder_;
  Manifest& manifest_;
  HeldMemory held_;                         // what --max-held bounds, for every holder
  runtime::DescriptorBudget budget_;        // every output's and spool's handle
  std::unique_ptr<HttpDecoding> decoding_;  // shared by every HTTP direction
  FlowCounts counts_;
  // Every pair in the table, least recently active first.
  std::list<Conversation> byActivity_;
  // Pairs gone from the table, kept to be used again: the sweep lets go of
  // thousands at once, and the allocator takes far longer to hand such
  // a batch out again one by one than a list takes to splice it.
  std::list<Conversation> spare_;
  KeyHash hash_;
  KeyIndex<ConversationKey, Conversation, KeyHash> index_;
  // Connections of pairs gone from the table that carved images.
  std::unordered_map<ConversationKey, std::uint64_t, KeyHash> numbering_;
  std::uint64_t packets_ = 0;                            // packets added, which orders connections
  std::set<std::pair<std::uint64_t, Direction*>> gaps_;  // directions with a gap, oldest gap first
  std::int64_t lastSweep_ = 0;
  TraceClock clock_;
  std::int64_t now_ = 0;  // the clock's time for the packet being added
};

}  // namespace borvane::pcap
