// What the trace program's parts pass one another about packets and the
// bytes held for later: the packet that brought some bytes, bytes held with
// their packets, and the memory all holders count in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace borvane::pcap {

// The packet that brought some bytes: its trace and its time.
// Sixteen bytes: every held block and every carve keeps one.
struct PacketRef {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint32_t trace = 0;
};

// A trace as its records name it.
struct TraceInfo {
  std::string name;
  bool nanoseconds = false;  // its times are printed to the nanosecond
};

// What a heap allocation of `bytes` costs: the bytes, and the allocator's
// own header (16 bytes with glibc's malloc).
constexpr std::uint64_t Allocation(std::uint64_t bytes) {
  return bytes == 0 ? 0 : bytes + 16;
}

// Stream bytes held back a while, with the packets that brought them, to go
// on later piece by piece as they came.
struct HeldBytes {
  std::uint64_t offset = 0;  // the stream offset of the first
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, PacketRef>> pieces;  // where each begins in bytes, and its packet
  void Add(std::span<const std::uint8_t> more, const PacketRef& from) {
    pieces.emplace_back(bytes.size(), from);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  // The memory its two vectors have taken (not the object itself).
  std::uint64_t Memory() const {
    return Allocation(bytes.capacity()) + Allocation(pieces.capacity() * sizeof(pieces[0]));
  }
  // Calls `to(offset, piece, packet)` for each piece, in order.
  template <typename To>
  void Replay(To&& to) const {
    const std::span<const std::uint8_t> all(bytes);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& [start, from] = pieces[i];
      const std::size_t end = i + 1 < pieces.size() ? pieces[i + 1].first : all.size();
      to(offset + start, all.subspan(start, end - start), from);
    }
  }
};

// The memory held back for later, by every holder a capture has: bytes
// beyond reassembly gaps, bodies waiting for a decoder, requests waiting
// for an Upgrade's answer, responses waiting for their request. Each
// holder counts what it takes and gives way in its own manner once the
// total passes the limit.
struct HeldMemory {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool Over() const { return used > limit; }
  bool Fits(std::uint64_t more) const { return used + more <= limit; }
};

}  // namespace borvane::pcap
