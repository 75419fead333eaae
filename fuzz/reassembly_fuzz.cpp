// Fuzzes the reassembler: the input is a list of segments (a sequence
// number, a length, a count of missing bytes, payload bytes). The model is a
// byte map where the first copy of each byte wins, but for a byte held as
// missing, which a captured copy replaces: the stream, its holes and the
// conflicting and unchecked counts must agree with it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pcap/Reassembly.h"

namespace {

using borvane::pcap::PacketRef;
using borvane::pcap::Reassembler;
using borvane::pcap::StreamSink;

struct Recorder final : StreamSink {
  std::vector<int> stream;  // a byte, or -1 for a hole
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    if (offset != stream.size()) std::abort();
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override {
    if (offset != stream.size() || length == 0) std::abort();
    stream.insert(stream.end(), length, -1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Recorder sink;
  Reassembler reassembler(sink);
  reassembler.Syn(0xFFFFFF00u);  // numbers wrap inside the first few hundred bytes
  const std::uint32_t base = 0xFFFFFF01u;
  // The model: what each offset holds first (-1 missing), and how far the
  // stream has been passed on.
  std::map<std::uint64_t, int> first;
  std::uint64_t next = 0, conflicts = 0, unchecked = 0;
  auto advance = [&] {
    for (auto it = first.find(next); it != first.end() && it->first == next; it = first.find(next)) ++next;
  };
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint64_t offset = data[at] | (data[at + 1] & 0x0F) << 8;  // within 4 KiB
    const std::size_t length = data[at + 2] % 64;
    const std::uint32_t missing = data[at + 3] % 4 == 0 ? data[at + 3] % 16 : 0;
    at += 4;
    const std::size_t count = std::min(length, size - at);
    const std::vector<std::uint8_t> payload(data + at, data + at + count);
    at += count;
    reassembler.Segment(base + static_cast<std::uint32_t>(offset), payload, missing, {});
    const std::uint64_t total = count + missing;
    if (total == 0) continue;
    if (total == 1 && offset + 1 == next) continue;  // a keep-alive probe
    for (std::uint64_t i = 0; i < total; ++i) {
      const std::uint64_t o = offset + i;
      const int byte = i < count ? payload[i] : -1;
      if (o < next) {
        ++unchecked;
      } else if (const auto held = first.find(o); held != first.end()) {
        if (held->second >= 0 && byte >= 0 && held->second != byte) ++conflicts;
        // A byte only said missing (a snapshot length cut that copy) gives
        // way to a captured one.
        if (held->second < 0 && byte >= 0) held->second = byte;
      } else {
        first.emplace(o, byte);
      }
    }
    advance();
  }
  reassembler.Close();
  // Every gap became a hole; what the model holds is the stream.
  std::vector<int> expected;
  for (const auto& [offset, byte] : first) {
    if (offset >= expected.size()) expected.resize(offset, -1);
    expected.push_back(byte);
  }
  if (sink.stream != expected || reassembler.Conflicts() != conflicts ||
      reassembler.Unchecked() != unchecked || reassembler.Held() != 0)
    std::abort();
  return 0;
}
