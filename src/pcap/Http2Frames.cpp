#include "pcap/Http2Frames.h"

#include <algorithm>
#include <cstring>

namespace borvane::pcap {
namespace {

// A frame's 9-byte header.
struct FrameHeader {
  std::uint32_t length;
  std::uint8_t type, flags;
  std::uint32_t stream;  // without its reserved bit
  bool reserved;
};

FrameHeader HeaderOf(const std::uint8_t* at) {
  const std::uint32_t stream =
      std::uint32_t{at[5]} << 24 | std::uint32_t{at[6]} << 16 | std::uint32_t{at[7]} << 8 | at[8];
  return {std::uint32_t{at[0]} << 16 | std::uint32_t{at[1]} << 8 | at[2], at[3], at[4], stream & 0x7FFFFFFF,
          (stream & 0x80000000u) != 0};
}

}  // namespace

void Http2Frames::Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  while (!bytes.empty() && !broken_) {
    if (preface_ > 0) {
      // The preface, checked as it comes.
      const std::size_t at = kH2Preface.size() - preface_;
      const std::size_t take = std::min(preface_, bytes.size());
      if (std::memcmp(bytes.data(), kH2Preface.data() + at, take) != 0) {
        broken_ = true;
        return;
      }
      preface_ -= take;
      bytes = bytes.subspan(take);
      continue;
    }
    if (!inFrame_) {
      const std::size_t take = std::min(sizeof header_ - headerAt_, bytes.size());
      std::copy_n(bytes.begin(), take, header_ + headerAt_);
      headerAt_ += take;
      bytes = bytes.subspan(take);
      if (headerAt_ < sizeof header_) return;
      headerAt_ = 0;
      inFrame_ = true;
      const FrameHeader header = HeaderOf(header_);
      length_ = header.length;
      type_ = header.type;
      flags_ = header.flags;
      stream_ = header.stream;
      at_ = pad_ = 0;
      // What comes before the fragment or the data, where the flags say so;
      // a padded frame's pad length is its first byte.
      skip_ =
          (flags_ & kH2Padded) != 0 && (type_ == kH2Data || type_ == kH2Headers || type_ == kH2PushPromise);
      if (type_ == kH2Headers && (flags_ & kH2PriorityFlag) != 0) skip_ += 5;
      if (type_ == kH2PushPromise) skip_ += 4;
      control_.clear();
      if (skip_ > length_) {
        broken_ = true;
        return;
      }
      if (length_ == 0) EndFrame();
      continue;
    }
    bytes = bytes.subspan(Payload(bytes, from));
  }
}

std::size_t Http2Frames::Payload(std::span<const std::uint8_t> bytes, const PacketRef& from) {
  const std::size_t take = std::min<std::size_t>(bytes.size(), length_ - at_);
  const bool streamed =
      type_ == kH2Data || type_ == kH2Headers || type_ == kH2PushPromise || type_ == kH2Continuation;
  if (!streamed) {
    if (length_ <= kMostControl)
      control_.insert(control_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
  } else {
    for (std::size_t i = 0; i < take;) {
      const std::uint32_t at = at_ + static_cast<std::uint32_t>(i);
      if (at == 0 && (flags_ & kH2Padded) != 0 && type_ != kH2Continuation) {
        pad_ = bytes[i];
        // Padding past the frame's end is an error.
        if (skip_ + pad_ > length_) {
          broken_ = true;
          return take;
        }
      }
      if (at < skip_) {
        i += std::min<std::size_t>(take - i, skip_ - at);
        continue;
      }
      const std::uint32_t end = length_ - pad_;  // where the padding starts
      if (at >= end) break;
      const std::size_t piece = std::min<std::size_t>(take - i, end - at);
      const auto bytesOf = bytes.subspan(i, piece);
      if (type_ == kH2Data) {
        sink_.Data(stream_, bytesOf, from);
      } else {
        sink_.Fragment(stream_, bytesOf);
      }
      i += piece;
    }
  }
  at_ += static_cast<std::uint32_t>(take);
  if (at_ == length_) EndFrame();
  return take;
}

void Http2Frames::EndFrame() {
  inFrame_ = false;
  const bool streamed =
      type_ == kH2Data || type_ == kH2Headers || type_ == kH2PushPromise || type_ == kH2Continuation;
  sink_.FrameEnd(type_, flags_, stream_, streamed ? std::span<const std::uint8_t>() : std::span(control_));
}

bool LooksLikeFrames(std::span<const std::uint8_t> first) {
  std::size_t at = 0, frames = 0;
  while (at + 9 <= first.size()) {
    const FrameHeader header = HeaderOf(first.data() + at);
    const std::uint32_t length = header.length, stream = header.stream;
    const std::uint8_t type = header.type;
    if (header.reserved || length > 16384) return false;
    const bool connection = stream == 0;
    switch (type) {
      case kH2Data:
      case kH2Headers:
      case kH2Continuation:
        if (connection) return false;
        break;
      case kH2Priority:
        if (connection || length != 5) return false;
        break;
      case kH2RstStream:
        if (connection || length != 4) return false;
        break;
      case kH2Settings:
        if (!connection || length % 6 != 0) return false;
        break;
      case kH2Ping:
        if (!connection || length != 8) return false;
        break;
      case kH2WindowUpdate:
        if (length != 4) return false;
        break;
      default: return false;
    }
    at += 9 + length;
    ++frames;
  }
  return frames >= 2 || (frames == 1 && at == first.size());
}

}  // namespace borvane::pcap
