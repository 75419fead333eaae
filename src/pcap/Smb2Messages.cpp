#include "pcap/Smb2Messages.h"

#include <algorithm>
#include <cstring>

namespace borvane::pcap {
namespace {

using smb2::U16;
using smb2::U32;
using smb2::U64;

constexpr std::uint8_t kSmb2Id[4] = {0xFE, 'S', 'M', 'B'};
constexpr std::uint8_t kTransformId[4] = {0xFD, 'S', 'M', 'B'};
constexpr std::uint8_t kCompressedId[4] = {0xFC, 'S', 'M', 'B'};
constexpr std::uint8_t kSmb1Id[4] = {0xFF, 'S', 'M', 'B'};
// A READ answer's fixed part, and a WRITE request's, after the header.
constexpr std::size_t kReadAnswer = Smb2Header::kSize + 16;
constexpr std::size_t kWriteRequest = Smb2Header::kSize + 48;
constexpr std::size_t kTransformHeader = 52;
constexpr std::size_t kCompressionHeader = 16;
// A frame start as a resynchronising scan sees it: the session header's
// zero type, its length, the protocol ID and StructureSize 64.
constexpr std::size_t kFrameSignature = 10;

bool Is(std::span<const std::uint8_t> bytes, const std::uint8_t (&id)[4]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), id, 4) == 0;
}

// A session request, its positive or negative answer, a retarget, a
// keep-alive: NetBIOS's own messages, not SMB's.
bool IsNetbios(std::uint8_t type) {
  return type >= 0x81 && type <= 0x85;
}

bool FrameStart(std::span<const std::uint8_t> at) {
  if (at[0] != 0 || !Is(at.subspan(4), kSmb2Id) || at[8] != 64 || at[9] != 0) return false;
  const std::uint32_t length = std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
  return length >= Smb2Header::kSize;
}

}  // namespace

std::optional<bool> BeginsSmbFrame(std::span<const std::uint8_t> first) {
  if (first.empty() || first[0] != 0) return false;
  if (first.size() <= 4) return std::nullopt;
  // The IDs differ in their first byte alone: as far as the bytes go, they
  // must be one of them.
  const std::uint8_t kind = first[4];
  if (kind != kSmb2Id[0] && kind != kTransformId[0] && kind != kCompressedId[0] && kind != kSmb1Id[0])
    return false;
  for (std::size_t at = 5; at < std::min<std::size_t>(first.size(), 8); ++at)
    if (first[at] != kSmb2Id[at - 4]) return false;
  if (first.size() < 8) return std::nullopt;
  return true;
}

bool BeginsNetbios(std::span<const std::uint8_t> first) {
  return !first.empty() && IsNetbios(first[0]);
}

void Smb2Framing::Consume(std::uint64_t length) {
  frameLeft_ -= std::min(frameLeft_, length);
  messageLeft_ -= std::min(messageLeft_, length);
}

void Smb2Framing::Lose() {
  if (state_ != State::kScan) sink_.LostSync();
  state_ = State::kScan;
  held_.clear();
  frameLeft_ = messageLeft_ = 0;
}

// A message of the frame begins: its protocol ID is held first.
void Smb2Framing::NextMessage() {
  state_ = State::kMessage;
  kind_ = Kind::kStart;
  want_ = 4;
  messageLeft_ = frameLeft_;
}

// What follows a message: the next of its chain, or the next frame.
void Smb2Framing::AfterMessage() {
  held_.clear();
  if ((kind_ == Kind::kWhole || kind_ == Kind::kPlaced) && header_.next != 0 && frameLeft_ > 0)
    return NextMessage();
  // Whatever the frame holds past its last message is passed over.
  if (frameLeft_ > 0) {
    kind_ = Kind::kStart;
    messageLeft_ = frameLeft_;
    state_ = State::kSkip;
    return;
  }
  state_ = State::kFrame;
  want_ = 4;
}

void Smb2Framing::SkipRest(std::uint64_t length) {
  state_ = State::kSkip;
  messageLeft_ = std::min(length, frameLeft_);
  if (messageLeft_ == 0) AfterMessage();
}

void Smb2Framing::ScanFor(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  // The last bytes of what came before may begin a frame start.
  std::vector<std::uint8_t> joined;
  joined.reserve(held_.size() + bytes.size());
  joined.insert(joined.end(), held_.begin(), held_.end());
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  const std::span<const std::uint8_t> all(joined);
  const std::size_t before = held_.size();
  for (std::size_t at = 0; at + kFrameSignature <= all.size(); ++at) {
    const auto* found =
        static_cast<const std::uint8_t*>(std::memchr(all.data() + at + 4, 0xFE, all.size() - at - 4));
    if (found == nullptr) break;
    at = static_cast<std::size_t>(found - all.data()) - 4;
    if (at + kFrameSignature > all.size()) break;
    if (!FrameStart(all.subspan(at))) continue;
    skipped_ += at > before ? at - before : 0;
    held_.clear();
    state_ = State::kFrame;
    want_ = 4;
    const std::vector<std::uint8_t> rest(all.begin() + static_cast<long>(at), all.end());
    return Bytes(rest, from);
  }
  skipped_ += bytes.size();
  const std::size_t keep = std::min(all.size(), kFrameSignature - 1);
  held_.assign(all.end() - static_cast<long>(keep), all.end());
}

void Smb2Framing::Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kScan: return ScanFor(bytes, from);
      case State::kFrame:
      case State::kMessage: {
        const std::size_t take = std::min(bytes.size(), want_ - held_.size());
        held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
        bytes = bytes.subspan(take);
        if (state_ == State::kMessage) Consume(take);
        if (held_.size() == want_) Look(from);
        break;
      }
      case State::kData: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, bytes.size()));
        sink_.Data(dataAt_, bytes.first(take), from);
        dataAt_ += take;
        dataLeft_ -= take;
        Consume(take);
        bytes = bytes.subspan(take);
        if (dataLeft_ == 0) {
          sink_.DataEnd();
          SkipRest(messageLeft_);
        }
        break;
      }
      case State::kSkip: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(messageLeft_, bytes.size()));
        Consume(take);
        bytes = bytes.subspan(take);
        if (messageLeft_ == 0) AfterMessage();
        break;
      }
    }
  }
}

void Smb2Framing::Hole(std::uint64_t length) {
  while (length > 0) {
    switch (state_) {
      case State::kScan: held_.clear(); return;
      case State::kFrame:
      case State::kMessage: return Lose();
      case State::kData: {
        // Data the hole took: its offsets are skipped, and the lengths
        // still say where the next message is.
        const std::uint64_t take = std::min(dataLeft_, length);
        dataAt_ += take;
        dataLeft_ -= take;
        Consume(take);
        length -= take;
        if (dataLeft_ == 0) {
          sink_.DataEnd();
          SkipRest(messageLeft_);
        }
        break;
      }
      case State::kSkip: {
        const std::uint64_t take = std::min(messageLeft_, length);
        Consume(take);
        length -= take;
        if (messageLeft_ == 0) AfterMessage();
        break;
      }
    }
  }
}

// The whole message is held, or its first kMostHeld bytes.
void Smb2Framing::Whole(const PacketRef& from) {
  kind_ = Kind::kWhole;
  want_ = static_cast<std::size_t>(std::min<std::uint64_t>(messageSize_, kMostHeld));
  if (held_.size() >= want_) Look(from);
}

// The held head has want_ bytes: what they say, and what is held next.
void Smb2Framing::Look(const PacketRef& from) {
  const std::span<const std::uint8_t> head(held_);
  if (state_ == State::kFrame) {
    const std::uint8_t type = head[0];
    const std::uint64_t length = std::uint64_t{head[1]} << 16 | std::uint64_t{head[2]} << 8 | head[3];
    const bool extended = (head[1] & 0xFE) == 0;
    held_.clear();
    if (type == 0) {
      frameLeft_ = length;
      if (frameLeft_ < 4) return Lose();
      return NextMessage();
    }
    if (IsNetbios(type) && extended) {
      // NetBIOS's own: a session request or answer, a keep-alive. Its
      // length has 17 bits, the flags' lowest the highest.
      frameLeft_ = length;
      kind_ = Kind::kStart;
      return SkipRest(frameLeft_);
    }
    return Lose();
  }
  switch (kind_) {
    case Kind::kStart: {
      // Until its header says otherwise, a message is the rest of its frame.
      messageSize_ = messageLeft_ + held_.size();
      if (Is(head, kSmb2Id)) {
        kind_ = Kind::kSmb2;
        want_ = Smb2Header::kSize;
      } else if (Is(head, kTransformId)) {
        kind_ = Kind::kTransform;
        want_ = kTransformHeader;
      } else if (Is(head, kCompressedId)) {
        kind_ = Kind::kCompressed;
        want_ = static_cast<std::size_t>(std::min<std::uint64_t>(messageSize_, kCompressionHeader + 48));
        if (want_ < kCompressionHeader) return Lose();
      } else if (Is(head, kSmb1Id)) {
        kind_ = Kind::kSmb1;
        want_ = 10;
      } else {
        return Lose();
      }
      if (want_ > messageSize_) return Lose();
      return;
    }
    case Kind::kTransform: sink_.Encrypted(U64(head, 44)); return SkipRest(frameLeft_);
    case Kind::kCompressed: {
      std::optional<std::uint64_t> session;
      // Unchained, with the SMB2 header among its uncompressed first bytes.
      if (U16(head, 10) == 0 && U32(head, 12) >= 48 && head.size() >= kCompressionHeader + 48 &&
          Is(head.subspan(kCompressionHeader), kSmb2Id))
        session = U64(head, kCompressionHeader + 40);
      sink_.Compressed(session);
      return SkipRest(frameLeft_);
    }
    case Kind::kSmb1: sink_.Smb1((head[9] & 0x80) != 0); return SkipRest(frameLeft_);
    case Kind::kSmb2: {
      if (U16(head, 4) != Smb2Header::kSize) return Lose();
      header_.command = U16(head, 12);
      header_.status = U32(head, 8);
      header_.flags = U32(head, 16);
      header_.next = U32(head, 20);
      header_.messageId = U64(head, 24);
      header_.treeId = (header_.flags & Smb2Header::kAsync) != 0 ? 0 : U32(head, 36);
      header_.sessionId = U64(head, 40);
      if (header_.next != 0) {
        if (header_.next < Smb2Header::kSize || header_.next > messageSize_) return Lose();
        messageSize_ = header_.next;
        messageLeft_ = messageSize_ - Smb2Header::kSize;
      }
      const bool read =
          header_.command == smb2::kRead && header_.Response() && header_.status == smb2::kSuccess;
      const bool write = header_.command == smb2::kWrite && !header_.Response();
      const std::size_t fixed = read ? kReadAnswer : write ? kWriteRequest : 0;
      if (fixed != 0 && messageSize_ >= fixed) {
        kind_ = Kind::kFixed;
        want_ = fixed;
        return;
      }
      return Whole(from);
    }
    case Kind::kFixed: {
      // Where the data lies, and how long it is.
      const std::uint64_t offset = header_.command == smb2::kRead ? head[66] : U16(head, 66);
      const std::uint64_t length = U32(head, 68);
      if (offset >= want_ && offset + length <= messageSize_ && length > 0) {
        kind_ = Kind::kPlaced;
        dataLeft_ = length;
        want_ = static_cast<std::size_t>(offset);
        if (held_.size() == want_) return Look(from);
        return;
      }
      // Data that does not lie inside the message: the message without it.
      return Whole(from);
    }
    case Kind::kWhole: {
      const bool cut = messageSize_ > held_.size();
      sink_.Message(header_, held_, cut, from);
      return SkipRest(messageSize_ - held_.size());
    }
    case Kind::kPlaced:
      sink_.Message(header_, held_, false, from);
      state_ = State::kData;
      dataAt_ = 0;
      return;
  }
}

}  // namespace borvane::pcap
