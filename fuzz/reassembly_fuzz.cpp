// Fuzzes the reassembler: the input is a list of segments (a sequence
// number, a length, a count of missing bytes, payload bytes). The model is a
// byte map where the first copy of each byte wins, but for a byte held as
// missing, which a captured copy replaces: the stream, its holes and the
// conflicting and unchecked counts must agree with it.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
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
  // Where the stream ends: a FIN's end, or a RST's number, where it does
  // not lie below what was passed on (a RST there ends it where it is).
  std::optional<std::uint64_t> end;
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint64_t offset = data[at] | (data[at + 1] & 0x0F) << 8;  // within 4 KiB
    const bool fin = (data[at + 1] & 0x10) != 0;                         // a FIN after the segment
    const bool rst = (data[at + 1] & 0x20) != 0;                         // a RST at its number
    const std::size_t length = data[at + 2] % 64;
    const std::uint32_t missing = data[at + 3] % 4 == 0 ? data[at + 3] % 16 : 0;
    at += 4;
    const std::size_t count = std::min(length, size - at);
    const std::vector<std::uint8_t> payload(data + at, data + at + count);
    at += count;
    reassembler.Segment(base + static_cast<std::uint32_t>(offset), payload, missing, {});
    const std::uint64_t total = count + missing;
    // Run after the model has taken the segment.
    struct After {
      std::function<void()> run;
      ~After() { run(); }
    } after{[&] {
      if (fin) {
        const bool taken = offset + total >= next;
        if (reassembler.Fin(base + static_cast<std::uint32_t>(offset + total)) != taken) std::abort();
        if (taken && !end) end = offset + total;
      }
      if (rst) {
        reassembler.Rst(base + static_cast<std::uint32_t>(offset));
        if (!end) end = std::max(offset, next);
      }
      if (reassembler.ReachedFin() != (end && next >= *end)) std::abort();
    }};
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
