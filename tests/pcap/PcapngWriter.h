// Writes pcapng files block by block, in either byte order, for the tests
// of the trace program's own pcapng reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace borvane::test {

class PcapngWriter {
 public:
  explicit PcapngWriter(const std::string& name) : file_(std::fopen(name.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot write " + name);
  }
  ~PcapngWriter() { std::fclose(file_); }
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  // The file offset of the next block.
  std::uint64_t Offset() const { return offset_; }

  // A new section, in this machine's byte order or the other.
  void Section(bool swapped) {
    swapped_ = swapped;
    std::vector<std::uint8_t> body;
    Put32(body, 0x1A2B3C4D);
    Put16(body, 1);
    Put16(body, 0);
    Put32(body, 0xFFFFFFFF);  // section length: not given
    Put32(body, 0xFFFFFFFF);
    Block(0x0A0D0D0A, body);
  }
  // An interface; `resolution` is if_tsresol, `offset` if_tsoffset.
  void Interface(std::uint16_t linkType, std::uint32_t snapLength,
                 std::optional<std::uint8_t> resolution = {}, std::optional<std::int64_t> offset = {}) {
    std::vector<std::uint8_t> body;
    Put16(body, linkType);
    Put16(body, 0);
    Put32(body, snapLength);
    if (resolution) {
      Put16(body, 9);
      Put16(body, 1);
      body.insert(body.end(), {*resolution, 0, 0, 0});
    }
    if (offset) {
      Put16(body, 14);
      Put16(body, 8);
      std::uint64_t value = static_cast<std::uint64_t>(*offset);
      if (swapped_) value = __builtin_bswap64(value);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
      body.insert(body.end(), bytes, bytes + 8);
    }
    Put32(body, 0);  // end of options
    Block(1, body);
  }
  // An enhanced packet block: `frame` as captured, `wire` its length on the wire.
  void Enhanced(std::uint32_t interface, std::uint64_t units, std::span<const std::uint8_t> frame,
                std::optional<std::uint32_t> wire = {}) {
    std::vector<std::uint8_t> body;
    Put32(body, interface);
    Put32(body, static_cast<std::uint32_t>(units >> 32));
    Put32(body, static_cast<std::uint32_t>(units));
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    Put32(body, wire.value_or(static_cast<std::uint32_t>(frame.size())));
    Data(body, frame);
    Block(6, body);
  }
  // A simple packet block, of the section's first interface.
  void Simple(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> body;
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    Data(body, frame);
    Block(3, body);
  }
  // The obsolete packet block.
  void Obsolete(std::uint16_t interface, std::uint64_t units, std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> body;
    Put16(body, interface);
    Put16(body, 0);
    Put32(body, static_cast<std::uint32_t>(units >> 32));
    Put32(body, static_cast<std::uint32_t>(units));
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    Put32(body, static_cast<std::uint32_t>(frame.size()));
    Data(body, frame);
    Block(2, body);
  }
  // Any block, its body padded to four bytes.
  void Block(std::uint32_t type, std::vector<std::uint8_t> body, std::optional<std::uint32_t> length = {}) {
    body.resize((body.size() + 3) / 4 * 4);
    const std::uint32_t total = length.value_or(static_cast<std::uint32_t>(body.size() + 12));
    std::vector<std::uint8_t> block;
    Put32(block, type);
    Put32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    Put32(block, total);
    std::fwrite(block.data(), 1, block.size(), file_);
    offset_ += block.size();
  }
  // A Decryption Secrets Block of `kind` holding `secrets`; `claimed`, where
  // given, is the secrets' length it states.
  void Secrets(std::uint32_t kind, const std::string& secrets, std::optional<std::uint32_t> claimed = {}) {
    std::vector<std::uint8_t> body;
    Put32(body, kind);
    Put32(body, claimed.value_or(static_cast<std::uint32_t>(secrets.size())));
    body.insert(body.end(), secrets.begin(), secrets.end());
    body.resize((body.size() + 3) / 4 * 4);
    Block(0x0000000A, body);
  }
  // Raw bytes, as a writer cut off mid-block leaves them.
  void Raw(std::span<const std::uint8_t> bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    offset_ += bytes.size();
  }

 private:
  void Put16(std::vector<std::uint8_t>& to, std::uint16_t value) const {
    if (swapped_) value = __builtin_bswap16(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    to.insert(to.end(), bytes, bytes + 2);
  }
  void Put32(std::vector<std::uint8_t>& to, std::uint32_t value) const {
    if (swapped_) value = __builtin_bswap32(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    to.insert(to.end(), bytes, bytes + 4);
  }
  static void Data(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> frame) {
    to.insert(to.end(), frame.begin(), frame.end());
    to.resize((to.size() + 3) / 4 * 4);
  }

  std::FILE* file_;
  bool swapped_ = false;
  std::uint64_t offset_ = 0;
};

}  // namespace borvane::test
