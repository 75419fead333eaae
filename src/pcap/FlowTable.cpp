#include "pcap/FlowTable.h"

#include <random>

namespace borvane::pcap {
namespace {

// A key for the conversation table's hash, from the system's random source.
std::array<std::uint64_t, 2> RandomKey() {
  std::array<std::uint64_t, 2> key{};
  std::random_device source;
  for (std::uint64_t& word : key) word = std::uint64_t{source()} << 32 | source();
  return key;
}

// How long, in trace time, a conversation whose connections are over stays in the
// table to take its last packets (the ACKs of FINs, retransmitted FINs).
constexpr std::int64_t kConversationLinger = 2;

}  // namespace

FlowTable::FlowTable(FlowOptions options, std::vector<TraceInfo> traces,
                     std::vector<runtime::FileIdentity> inputs, const runtime::OutputFolder& folder,
                     Manifest& manifest)
    : options_(std::move(options)),
      traces_(std::move(traces)),
      inputs_(std::move(inputs)),
      held_{0, options_.maxHeld},
      budget_(options_.descriptors),
      recorder_(folder, options_.dump, traces_, manifest, counts_),
      context_{.carving = {.dump = options_.dump,
                           .inputs = &inputs_,
                           .budget = &budget_,
                           .folder = &folder,
                           .recorder = &recorder_}},
      hash_{options_.hashKey ? *options_.hashKey : RandomKey()},
      index_(hash_),
      numbering_(0, hash_) {
  if (options_.http)
    http_ = HttpReading::Make({options_.maxBody, options_.maxDecoders, options_.dump, options_.idle},
                              context_.carving, held_, counts_);
  context_.http = http_.get();
  tls_ = std::make_unique<TlsReading>(std::move(options_.keylog), counts_.tls, held_);
  context_.tls = tls_.get();
  // With --raw, SMB's files are not put together either: every direction
  // is one raw stream.
  if (options_.http)
    smb_ = std::make_unique<SmbFiles>(context_.carving, held_, counts_.smb, options_.idle, options_.maxBody);
  context_.smb = smb_.get();
}

FlowTable::~FlowTable() = default;

void FlowTable::Resume() {
  if (http_) http_->Resume();
}

std::unique_ptr<Connection> FlowTable::Open(Conversation& conversation) {
  auto connection =
      std::make_unique<Connection>(context_, conversation.key, ++conversation.connections, packets_);
  ++counts_.connections;
  connection->last = now_;
  conversation.ended = false;
  return connection;
}

void FlowTable::Add(const Segment& segment, const PacketRef& at) {
  ++packets_;
  now_ = clock_.Tick(at.seconds, options_.idle);
  if (now_ - lastSweep_ >= 1) Sweep(now_);
  const bool srcFirst = Before(segment.src, segment.sport, segment.dst, segment.dport);
  const ConversationKey key = ConversationKey::Of(segment, srcFirst);
  Conversation* slot = index_.Find(key);
  if (!slot) {
    if (spare_.empty()) {
      byActivity_.emplace_back();
    } else {
      byActivity_.splice(byActivity_.end(), spare_, spare_.begin());
    }
    slot = &byActivity_.back();
    slot->activity = std::prev(byActivity_.end());
    slot->key = key;
    // A conversation that carved images before it left the table numbers on.
    if (const auto known = numbering_.find(key); known != numbering_.end()) {
      slot->connections = known->second;
      slot->carved = true;
      numbering_.erase(known);
    }
    index_.Insert(slot);
  }
  Conversation& conversation = *slot;
  // The list stays in order of the last second of activity: a conversation already
  // active in this second is among the last and need not move.
  if (conversation.last != now_) {
    byActivity_.splice(byActivity_.end(), byActivity_, conversation.activity);
    conversation.last = now_;
  }
  const int side = srcFirst ? 0 : 1;

  Dispatch(conversation, side, segment, at);
  Resume();
  // A connection whose streams are both over leaves only its conversation behind.
  if (conversation.current && conversation.current->Over()) {
    LetGo(conversation);
    conversation.ended = true;
  }
}

void FlowTable::Dispatch(Conversation& conversation, int side, const Segment& segment, const PacketRef& at) {
  const bool syn = segment.syn && !segment.ackFlag;
  switch (conversation.Now()) {
    case Conversation::State::kEnded:
      // After a connection that is over, only a SYN starts the next; the
      // rest are the old one's last packets (the ACKs that close it). One
      // that still carries data comes too late to be carved, and is counted.
      if (!syn) {
        if (!segment.payload.empty() || segment.missing > 0) ++counts_.skipped["after-end"];
        return;
      }
      [[fallthrough]];
    case Conversation::State::kNew:
      conversation.current = Open(conversation);
      return Apply(*conversation.current, side, segment, at);
    case Conversation::State::kOpen:
    case Conversation::State::kSynPending: break;
  }
  Connection& connection = *conversation.current;
  // A simultaneous open: both sides' SYNs without ACK, the second before
  // its side has sent anything, are one connection.
  const bool simultaneous = syn && connection.bareSyn[1 - side] && !connection.spoke[side];
  if (syn && connection.isn[side] != segment.seq && !simultaneous) {
    if (connection.Ended() || now_ - connection.last >= options_.idle) {
      Finish(conversation);
      conversation.current = Open(conversation);
      return Apply(*conversation.current, side, segment, at);
    }
    if (conversation.pending) ++counts_.straySyn;  // replaced before it was confirmed
    conversation.pending = std::make_unique<Conversation::Pending>(
        Conversation::Pending{segment, {segment.payload.begin(), segment.payload.end()}, at});
    conversation.pending->segment.payload = conversation.pending->payload;
    return;
  }
  if (conversation.Now() == Conversation::State::kSynPending) {
    const Conversation::Pending& pending = *conversation.pending;
    const int pendingSide =
        std::tie(pending.segment.src, pending.segment.sport) == std::tie(segment.src, segment.sport)
            ? side
            : 1 - side;
    const std::uint32_t next = pending.segment.seq + 1;
    const bool confirmed = (side != pendingSide && segment.syn && segment.ackFlag && segment.ack == next) ||
                           (side == pendingSide && !segment.syn && segment.seq == next);
    if (confirmed) {
      Conversation::Pending confirmedSyn = std::move(*conversation.pending);
      conversation.pending.reset();
      confirmedSyn.segment.payload = confirmedSyn.payload;
      Finish(conversation);
      conversation.current = Open(conversation);
      Apply(*conversation.current, pendingSide, confirmedSyn.segment, confirmedSyn.at);
      return Apply(*conversation.current, side, segment, at);
    }
    if (side == pendingSide) {
      ++counts_.straySyn;
      conversation.pending.reset();
    }
  }
  Apply(*conversation.current, side, segment, at);
}

void FlowTable::Apply(Connection& connection, int side, const Segment& segment, const PacketRef& at) {
  connection.last = now_;
  connection.spoke[side] = true;
  if (segment.syn && !segment.ackFlag) connection.bareSyn[side] = true;
  Direction& direction = connection.directions[side];
  if (direction.ended) {
    // A late copy after both FINs or a RST: its bytes were passed on or
    // given up.
    if (segment.fin) connection.fin[side] = true;
    return;
  }
  if (segment.syn) {
    connection.isn[side] = segment.seq;
    direction.reassembler.Syn(segment.seq);
    // Payload in a SYN is stream data, after the SYN's own number.
    direction.reassembler.Segment(segment.seq + 1, segment.payload, segment.missing, at);
  } else {
    direction.reassembler.Segment(segment.seq, segment.payload, segment.missing, at);
  }
  if (segment.fin) {
    // The FIN's own number follows the segment's bytes (and a SYN's). One
    // whose end lies below the bytes passed on is no end.
    if (direction.reassembler.Fin(segment.seq + (segment.syn ? 1u : 0u) +
                                  static_cast<std::uint32_t>(segment.payload.size() + segment.missing)))
      connection.fin[side] = true;
    else
      ++counts_.skipped["fin_behind"];
  }
  if (segment.rst && !connection.Rst()) {
    if (RstInWindow(connection, side, segment.seq)) {
      // The sender's stream ends there, once the bytes below it have come.
      direction.reassembler.Rst(segment.seq);
      connection.rstFrom = static_cast<std::int8_t>(side);
    } else {
      ++counts_.skipped["rst_outside_window"];
    }
  }
  if (segment.syn) connection.scale[side] = segment.windowScale;
  if (segment.ackFlag) {
    connection.lastAck[side] = segment.ack;
    connection.window[side] = segment.window;
    connection.acked[side] = true;
  }
  // A request direction whose every byte up to its FIN has come gives no
  // more requests: a response waiting for one need wait no longer.
  if (connection.fin[side] && direction.reassembler.ReachedFin()) direction.StreamEnds();
  Bound(direction);
  // An ended connection lets go of a direction at once where every byte up
  // to its FIN (or its RST) has come, and of the other side of a RST; the
  // rest waits for late segments, the idle sweep or the end.
  if (connection.Ended())
    for (Direction& each : connection.directions)
      if (!each.ended &&
          (each.reassembler.ReachedFin() || (connection.Rst() && each.side != connection.rstFrom)))
        EndDirection(each);
}

// Whether a RST from `side` at `seq` lies in its peer's receive window, as
// the peer would judge it (Suricata's StreamTcpValidateRst judges it the
// same way): from the peer's latest ACK number to that ACK plus the window
// it last advertised, scaled where both SYNs offered scaling, or 64 KiB
// where no handshake was seen. A RST at the ACK number itself is taken even
// with a zero window; so is one where the peer never sent an ACK, as there
// is nothing to judge it by. Refusing a genuine RST costs little: the
// connection still ends at --idle, at the trace's end or at a new SYN.
bool FlowTable::RstInWindow(const Connection& connection, int side, std::uint32_t seq) {
  const int peer = 1 - side;
  if (!connection.acked[peer]) return true;
  const std::uint32_t from = connection.lastAck[peer];
  if (seq == from) return true;
  std::uint64_t window = 64 * 1024;
  if (connection.isn[0] && connection.isn[1]) {
    const bool scaled = connection.scale[0] >= 0 && connection.scale[1] >= 0;
    window = std::uint64_t{connection.window[peer]} << (scaled ? connection.scale[peer] : 0);
  }
  return std::uint64_t{static_cast<std::uint32_t>(seq - from)} < window;
}

void FlowTable::EndDirection(Direction& direction) {
  if (direction.gapSince != 0) gaps_.erase({direction.gapSince, &direction});
  direction.gapSince = 0;
  direction.End();
  held_.used -= direction.heldCounted;
  direction.heldCounted = 0;
}

// Keeps the memory held beyond gaps within bounds: a direction's own, then
// all that the capture holds (HTTP's holders included), where the oldest
// gap of the capture gives way, and last the files in pieces.
void FlowTable::Bound(Direction& direction) {
  auto account = [&](Direction& d) {
    held_.used += d.reassembler.Held();
    held_.used -= d.heldCounted;
    d.heldCounted = d.reassembler.Held();
    const bool gap = d.reassembler.Held() > 0;
    if (gap && d.gapSince == 0) {
      d.gapSince = packets_;
      gaps_.emplace(packets_, &d);
    } else if (!gap && d.gapSince != 0) {
      gaps_.erase({d.gapSince, &d});
      d.gapSince = 0;
    }
  };
  while (direction.reassembler.Held() > options_.maxBuffer && direction.reassembler.GiveUpGap()) {
  }
  account(direction);
  // Bodies waiting for a decoder give way first, as they lose nothing:
  // each is decoded now, beyond the decoders' limit.
  if (held_.Over() && http_) http_->GiveWay();
  while (held_.Over() && !gaps_.empty()) {
    Direction& oldest = *gaps_.begin()->second;
    oldest.reassembler.GiveUpGap();
    gaps_.erase(gaps_.begin());
    oldest.gapSince = 0;
    account(oldest);
  }
  if (held_.Over() && http_) http_->Shed();
  if (held_.Over() && smb_) smb_->Shed();
}

void FlowTable::Finish(Conversation& conversation) {
  if (!conversation.current) return;
  for (Direction& direction : conversation.current->directions) EndDirection(direction);
  LetGo(conversation);
}

void FlowTable::LetGo(Conversation& conversation) {
  if (conversation.current->carved) conversation.carved = true;
  conversation.current.reset();
}

void FlowTable::Sweep(std::int64_t now) {
  lastSweep_ = now;
  if (http_) http_->Tick(now);
  if (smb_) smb_->Tick(now);
  // Connections idle for the idle time end. A conversation whose last
  // connection is over, and that has been quiet for a while, leaves the
  // table: one that carved images leaves its count, so the next
  // connection's name is new.
  std::vector<Conversation*> due;
  for (Conversation& conversation : byActivity_) {
    const std::int64_t quiet = now - conversation.last;
    if (quiet < std::min<std::int64_t>(options_.idle, kConversationLinger)) break;
    if (conversation.current ? quiet >= options_.idle : quiet >= kConversationLinger)
      due.push_back(&conversation);
  }
  for (Conversation* conversation : due) {
    Finish(*conversation);
    if (conversation->pending) ++counts_.straySyn;
    if (conversation->carved) numbering_[conversation->key] = conversation->connections;
    index_.Erase(conversation->key);
    const auto node = conversation->activity;
    *conversation = Conversation();  // holds nothing while it waits
    spare_.splice(spare_.end(), byActivity_, node);
  }
}

void FlowTable::End() {
  counts_.clockJumps = clock_.Disbelieved();
  std::vector<Conversation*> open;
  for (Conversation& conversation : byActivity_)
    if (conversation.current) open.push_back(&conversation);
  std::sort(open.begin(), open.end(), [](const Conversation* a, const Conversation* b) {
    return a->current->firstPacket < b->current->firstPacket;
  });
  for (Conversation* conversation : open) {
    if (conversation->pending) ++counts_.straySyn;
    conversation->pending.reset();
    Finish(*conversation);
  }
  tls_->End();
  if (smb_) smb_->End();
  if (http_) {
    http_->End();
    counts_.decoderWaits = http_->Waited();
    counts_.requestsForgotten = http_->Forgotten();
  }
}

}  // namespace borvane::pcap
