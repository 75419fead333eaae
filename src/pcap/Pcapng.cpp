#include "pcap/Pcapng.h"

#include <algorithm>
#include <cstring>

namespace borvane::pcap {
namespace {

constexpr std::uint32_t kByteOrder = 0x1A2B3C4D;
// The largest block taken: a packet of 256 KiB, libpcap's largest snapshot
// length, fits many times over; a length beyond it is a corrupt file, not
// memory to hand out.
constexpr std::uint32_t kLargestBlock = 16u << 20;

std::uint64_t Power10(unsigned n) {
  std::uint64_t value = 1;
  while (n-- > 0) value *= 10;
  return value;
}

}  // namespace

bool PcapngReader::ReadExactly(std::span<std::uint8_t> out) {
  return Fill(out) == out.size();
}

std::size_t PcapngReader::Fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t got = source_.Read(out.subspan(done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::uint32_t PcapngReader::U32(std::size_t at) const {
  std::uint32_t value;
  std::memcpy(&value, block_.data() + at, 4);
  return swapped_ ? __builtin_bswap32(value) : value;
}

std::uint16_t PcapngReader::U16(std::size_t at) const {
  std::uint16_t value;
  std::memcpy(&value, block_.data() + at, 2);
  return swapped_ ? __builtin_bswap16(value) : value;
}

PcapngReader::Result PcapngReader::Corrupt(const std::string& what) {
  error_ = what + " (the block at byte " + std::to_string(blockAt_) + ")";
  return Result::kCorrupt;
}

PcapngReader::Result PcapngReader::Next(PcapngPacket& packet) {
  for (;;) {
    blockAt_ = at_;
    block_.resize(12);
    const std::size_t got = Fill(std::span(block_).first(8));
    if (got < 8) {
      if (source_.Error() != 0) return Result::kReadError;
      return got == 0 ? Result::kEnd : Result::kMidBlock;
    }
    std::uint32_t type;
    std::memcpy(&type, block_.data(), 4);
    if (type == kSectionHeader) {
      // The section's byte order comes before its length can be read.
      if (!ReadExactly(std::span(block_).subspan(8, 4)))
        return source_.Error() != 0 ? Result::kReadError : Result::kMidBlock;
      std::uint32_t order;
      std::memcpy(&order, block_.data() + 8, 4);
      if (order != kByteOrder && order != __builtin_bswap32(kByteOrder))
        return Corrupt("not a pcapng section");
      swapped_ = order != kByteOrder;
    } else if (!started_) {
      return Corrupt("no section header before a block");
    } else {
      type = U32(0);
    }
    const std::uint32_t length = U32(4);
    const std::size_t have = type == kSectionHeader ? 12 : 8;  // read so far
    if (length < have + 4 || length % 4 != 0 || length > kLargestBlock)
      return Corrupt("a block of " + std::to_string(length) + " bytes");
    block_.resize(length);
    if (!ReadExactly(std::span(block_).subspan(have)))
      return source_.Error() != 0 ? Result::kReadError : Result::kMidBlock;
    if (U32(length - 4) != length) return Corrupt("a block whose two lengths differ");
    at_ += length;
    Result result = Result::kEnd;
    switch (type) {
      case kSectionHeader: result = Section(); break;
      case kInterfaceDescription: result = Description(); break;
      case kEnhancedPacket:
      case kSimplePacket:
      case kObsoletePacket: result = Packet(type, packet); break;
      case kDecryptionSecrets: result = Secrets(); break;
      default: continue;  // passed over by its length
    }
    if (result != Result::kEnd) return result;
  }
}

// A Decryption Secrets Block: its kind, the secrets' length, the secrets,
// padded to four bytes, then options.
PcapngReader::Result PcapngReader::Secrets() {
  if (block_.size() < 20)
    return Corrupt("a decryption secrets block of " + std::to_string(block_.size()) + " bytes");
  const std::uint32_t length = U32(12);
  if (length > block_.size() - 20) return Corrupt("a decryption secrets block whose secrets run past it");
  if (U32(8) == kTlsKeyLog) keyLogs_.emplace_back(reinterpret_cast<const char*>(block_.data()) + 16, length);
  return Result::kEnd;
}

// A new section: its interfaces are its own.
PcapngReader::Result PcapngReader::Section() {
  if (block_.size() < 28) return Corrupt("a section header of " + std::to_string(block_.size()) + " bytes");
  if (U16(12) != 1) return Corrupt("a section of pcapng version " + std::to_string(U16(12)));
  started_ = true;
  interfaces_.clear();
  return Result::kEnd;
}

PcapngReader::Result PcapngReader::Description() {
  if (block_.size() < 20)
    return Corrupt("an interface description of " + std::to_string(block_.size()) + " bytes");
  Interface interface;
  interface.linkType = U16(8);
  interface.snapLength = U32(12);
  // Options: a code, a length, and the value padded to four bytes; the
  // block's trailing length ends them.
  for (std::size_t at = 16; at + 4 <= block_.size() - 4;) {
    const std::uint16_t code = U16(at), size = U16(at + 2);
    if (code == 0) break;
    if (at + 4 + size > block_.size() - 4) return Corrupt("an interface option past its block");
    if (code == 9 && size >= 1) interface.resolution = block_[at + 4];
    if (code == 14 && size >= 8) {
      std::uint64_t offset;
      std::memcpy(&offset, block_.data() + at + 4, 8);
      interface.offset = static_cast<std::int64_t>(swapped_ ? __builtin_bswap64(offset) : offset);
    }
    at += 4 + (size + 3u) / 4 * 4;
  }
  const unsigned exponent = interface.resolution & 0x7Fu;
  if ((interface.resolution & 0x80) ? exponent > 63 : exponent > 19)
    return Corrupt("a time resolution of " + std::to_string(interface.resolution));
  if ((interface.resolution & 0x80) ? exponent > 20 : exponent > 6) finer_ = true;
  interfaces_.push_back(interface);
  return Result::kEnd;
}

PcapngReader::Result PcapngReader::Packet(std::uint32_t type, PcapngPacket& packet) {
  const std::size_t body = block_.size() - 12;  // between the lengths
  std::uint32_t id = 0, captured = 0, length = 0;
  std::uint64_t units = 0;
  std::size_t data = 0;
  if (type == kSimplePacket) {
    if (body < 4) return Corrupt("a simple packet block of " + std::to_string(block_.size()) + " bytes");
    if (interfaces_.empty()) return Corrupt("a simple packet block before any interface");
    length = U32(8);
    // Its captured length is not given: the interface's snapshot length
    // cut it, where it has one, and the block holds at most that.
    captured = length;
    if (interfaces_[0].snapLength != 0) captured = std::min(captured, interfaces_[0].snapLength);
    captured = static_cast<std::uint32_t>(std::min<std::size_t>(captured, body - 4));
    data = 12;
  } else {
    const bool enhanced = type == kEnhancedPacket;
    if (body < 20) return Corrupt("a packet block of " + std::to_string(block_.size()) + " bytes");
    id = enhanced ? U32(8) : U16(8);
    units = std::uint64_t{U32(12)} << 32 | U32(16);
    captured = U32(20);
    length = U32(24);
    data = 28;
    if (captured > body - 20) return Corrupt("a packet longer than its block");
  }
  if (id >= interfaces_.size())
    return Corrupt("a packet of interface " + std::to_string(id) + ", not described");
  const Interface& interface = interfaces_[id];
  Time(interface, units, packet);
  packet.bytes = std::span(block_).subspan(data, captured);
  packet.length = std::max(length, captured);
  packet.interface = &interface;
  return Result::kPacket;
}

void PcapngReader::Time(const Interface& interface, std::uint64_t units, PcapngPacket& packet) const {
  const unsigned exponent = interface.resolution & 0x7Fu;
  std::uint64_t seconds, nanoseconds;
  if (interface.resolution & 0x80) {
    seconds = exponent == 0 ? units : units >> exponent;
    const std::uint64_t fraction = exponent == 0 ? 0 : units & ((std::uint64_t{1} << exponent) - 1);
    // fraction / 2^exponent of a second; below 2^34 the product fits 64
    // bits, and finer bits than that are below a nanosecond.
    const unsigned kept = std::min(exponent, 34u);
    nanoseconds = ((fraction >> (exponent - kept)) * 1000000000u) >> kept;
  } else {
    const std::uint64_t perSecond = Power10(exponent);
    seconds = units / perSecond;
    const std::uint64_t fraction = units % perSecond;
    nanoseconds = exponent <= 9 ? fraction * Power10(9 - exponent) : fraction / Power10(exponent - 9);
  }
  packet.seconds = static_cast<std::int64_t>(seconds) + interface.offset;
  packet.nanoseconds = static_cast<std::uint32_t>(nanoseconds);
}

}  // namespace borvane::pcap
