#include "pcap/Reassembly.h"

#include <algorithm>

#include "pcap/FirstCopy.h"

namespace borvane::pcap {

void Reassembler::Syn(std::uint32_t isn) {
  if (started_) return;
  started_ = true;
  base_ = isn + 1;
}

std::int64_t Reassembler::OffsetOf(std::uint32_t seq) const {
  // Of all offsets with this sequence number, the one nearest the next
  // expected byte.
  const auto delta = static_cast<std::int32_t>(seq - base_ - static_cast<std::uint32_t>(next_));
  return static_cast<std::int64_t>(next_) + delta;
}

void Reassembler::Segment(std::uint32_t seq, std::span<const std::uint8_t> payload, std::uint32_t missing,
                          const PacketRef& from) {
  std::uint64_t length = payload.size() + std::uint64_t{missing};
  if (length == 0) return;
  if (!started_) {
    // A partial stream: the capture began mid-conversation.
    started_ = true;
    base_ = seq;
  }
  std::int64_t offset = OffsetOf(seq);
  // A keep-alive probe: one byte just before the next expected one.
  if (length == 1 && offset == static_cast<std::int64_t>(next_) - 1) return;
  if (offset + static_cast<std::int64_t>(length) <= 0) {
    ++beforeStart_;
    return;
  }
  auto skip = [&](std::uint64_t count) {
    const auto fromPayload = static_cast<std::size_t>(std::min<std::uint64_t>(count, payload.size()));
    payload = payload.subspan(fromPayload);
    missing -= static_cast<std::uint32_t>(count - fromPayload);
    length -= count;
    offset += static_cast<std::int64_t>(count);
  };
  if (offset < 0) skip(static_cast<std::uint64_t>(-offset));
  // Bytes already passed on cannot be compared any more.
  if (static_cast<std::uint64_t>(offset) < next_) {
    const std::uint64_t passed = std::min<std::uint64_t>(length, next_ - static_cast<std::uint64_t>(offset));
    unchecked_ += passed;
    skip(passed);
  }
  if (length == 0) return;
  if (static_cast<std::uint64_t>(offset) == next_) {
    // In order: what lies before the first held block is passed on as it
    // is, without a copy.
    const std::uint64_t room = !blocks_ ? length : blocks_->begin()->first - next_;
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(room, payload.size()));
    if (bytes > 0) {
      sink_->Bytes(next_, payload.first(bytes), from);
      next_ += bytes;
    }
    const std::uint64_t lacking = std::min<std::uint64_t>(room - bytes, missing);
    if (bytes == payload.size() && lacking > 0) {
      sink_->Hole(next_, lacking);
      next_ += lacking;
    }
    skip(bytes + (bytes == payload.size() ? lacking : 0));
    if (length == 0) return PassOn();
  }
  Hold(static_cast<std::uint64_t>(offset), payload, missing, from);
  PassOn();
}

void Reassembler::Hold(std::uint64_t offset, std::span<const std::uint8_t> payload, std::uint64_t missing,
                       const PacketRef& from) {
  const std::uint64_t end = offset + payload.size() + missing;
  if (!blocks_) blocks_ = std::make_unique<Blocks>();
  Blocks& blocks = *blocks_;
  // A held run of missing bytes gives way to captured ones: it only says a
  // snapshot length cut them off one copy.
  if (const std::uint64_t captured = offset + payload.size(); captured > offset) {
    auto run = blocks.upper_bound(offset);
    if (run != blocks.begin() && std::prev(run)->first + std::prev(run)->second.Size() > offset) --run;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    while (run != blocks.end() && run->first < captured) {
      if (!run->second.captured.bytes.empty()) {
        ++run;
        continue;
      }
      const std::uint64_t runStart = run->first;
      const std::uint64_t runEnd = runStart + run->second.missing;
      held_ -= run->second.Memory();
      run = blocks.erase(run);
      if (runStart < offset) kept.emplace_back(runStart, offset);
      if (runEnd > captured) kept.emplace_back(captured, runEnd);
    }
    for (const auto& [at, to] : kept) {
      Block& block = blocks[at];
      block.missing = to - at;
      held_ += block.Memory();
    }
  }
  // Puts [at, to) of the new copy in a block, or at the end of the block
  // just before it where that holds the same kind of bytes.
  auto put = [&](std::uint64_t at, std::uint64_t to, bool isCaptured) {
    auto before = blocks.lower_bound(at);
    Block* block = nullptr;
    if (before != blocks.begin()) {
      --before;
      Block& last = before->second;
      if (before->first + last.Size() == at && last.captured.bytes.empty() != isCaptured) block = &last;
    }
    if (block == nullptr) {
      block = &blocks[at];
      block->captured.offset = at;
    } else {
      held_ -= block->Memory();
    }
    if (isCaptured) {
      block->captured.Add(
          payload.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(to - at)), from);
    } else {
      block->missing += to - at;
    }
    held_ += block->Memory();
  };
  auto place = [&](std::uint64_t at, std::uint64_t to) {
    const std::uint64_t inPayload = offset + payload.size();
    if (at < std::min(to, inPayload)) put(at, std::min(to, inPayload), true);
    if (std::max(at, inPayload) < to) put(std::max(at, inPayload), to, false);
  };
  // The first copy wins where one is held, and differing captured bytes
  // are conflicts.
  const auto gaps = Gaps(
      blocks, offset, end, [](const Block& block) { return block.Size(); },
      [&](std::uint64_t overlapStart, std::uint64_t overlapEnd, std::uint64_t blockStart,
          const Block& block) {
        const std::vector<std::uint8_t>& first = block.captured.bytes;
        if (first.empty()) return;
        for (std::uint64_t i = overlapStart; i < std::min(overlapEnd, offset + payload.size()); ++i)
          if (payload[static_cast<std::size_t>(i - offset)] !=
              first[static_cast<std::size_t>(i - blockStart)])
            ++conflicts_;
      });
  for (const auto& [gapStart, gapEnd] : gaps) place(gapStart, gapEnd);
}

void Reassembler::PassOn() {
  if (!blocks_) return;
  while (!blocks_->empty() && blocks_->begin()->first == next_) {
    auto node = blocks_->extract(blocks_->begin());
    const Block& block = node.mapped();
    held_ -= block.Memory();
    if (block.captured.bytes.empty()) {
      sink_->Hole(next_, block.missing);
    } else {
      block.captured.Replay([this](std::uint64_t at, std::span<const std::uint8_t> bytes,
                                   const PacketRef& from) { sink_->Bytes(at, bytes, from); });
    }
    next_ += block.Size();
  }
  if (blocks_->empty()) blocks_.reset();
}

bool Reassembler::Fin(std::uint32_t seq) {
  if (!started_) {
    started_ = true;
    base_ = seq;
  }
  const std::int64_t at = OffsetOf(seq);
  if (at < 0 || static_cast<std::uint64_t>(at) < next_) return false;
  if (!finAt_) finAt_ = static_cast<std::uint64_t>(at);
  return true;
}

void Reassembler::Rst(std::uint32_t seq) {
  if (!Fin(seq) && !finAt_) finAt_ = next_;
}

bool Reassembler::GiveUpGap() {
  if (!blocks_) return false;
  const std::uint64_t first = blocks_->begin()->first;
  sink_->Hole(next_, first - next_);
  next_ = first;
  PassOn();
  return true;
}

void Reassembler::Close() {
  while (GiveUpGap()) {
  }
}

}  // namespace borvane::pcap
