// Fuzzes the pcapng reader: whatever the bytes, nothing may crash, every
// packet lies inside its block, and the reader ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "pcap/Pcapng.h"

namespace {

// The input, read in pieces of varying size, as a pipe gives them.
class Bytes final : public borvane::pcap::ByteSource {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t Read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  int Error() const override { return 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes source(std::span(data, size));
  borvane::pcap::PcapngReader reader(source);
  borvane::pcap::PcapngPacket packet;
  // Each packet takes a block of 12 bytes at least: the input bounds them.
  for (std::size_t packets = 0;; ++packets) {
    if (packets > size / 12 + 1) std::abort();
    if (reader.Next(packet) != borvane::pcap::PcapngReader::Result::kPacket) break;
    if (packet.interface == nullptr || packet.length < packet.bytes.size() ||
        packet.nanoseconds >= 1000000000u)
      std::abort();
    volatile std::uint8_t sum = 0;
    for (const std::uint8_t byte : packet.bytes) sum = static_cast<std::uint8_t>(sum + byte);
  }
  return 0;
}
