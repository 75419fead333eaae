// Fuzzes the HTTP/2 frame reader and the header path: the input's first
// byte says how the rest is cut into segments and whether it is a client's
// stream (with the preface); the rest is a direction's stream. Every byte
// the reader passes on lies within what was fed, and every header block
// fragment goes through nghttp2's HPACK inflater, whose fields are bounded
// by the block that gave them.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "pcap/Http2Frames.h"

using namespace borvane::pcap;

namespace {

struct Sink final : FrameSink {
  nghttp2_hd_inflater* inflater = nullptr;
  std::size_t passed = 0, block = 0;
  bool lost = false;
  void Data(std::uint32_t, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    passed += bytes.size();
  }
  void Fragment(std::uint32_t, std::span<const std::uint8_t> bytes) override {
    passed += bytes.size();
    block += bytes.size();
    Inflate(bytes, false);
  }
  void FrameEnd(std::uint8_t type, std::uint8_t flags, std::uint32_t,
                std::span<const std::uint8_t> control) override {
    if (control.size() > Http2Frames::kMostControl) std::abort();
    if ((type == kH2Headers || type == kH2PushPromise || type == kH2Continuation) &&
        (flags & kH2EndHeaders) != 0) {
      Inflate({}, true);
      block = 0;
    }
  }
  void Inflate(std::span<const std::uint8_t> in, bool final) {
    while (!lost) {
      nghttp2_nv field{};
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in.data(), in.size(), final ? 1 : 0);
      if (used < 0) {
        lost = true;
        return;
      }
      in = in.subspan(static_cast<std::size_t>(used));
      // A field's name and value come out of the table or the block: each
      // within the most the table may hold, or the block's bytes.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && field.namelen + field.valuelen > 65536 + 8 * block + 32)
        std::abort();
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater);
        return;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && in.empty()) return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool client = (data[0] & 0x80) != 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  Sink sink;
  if (nghttp2_hd_inflate_new(&sink.inflater) != 0) return 0;
  nghttp2_hd_inflate_change_table_size(sink.inflater, 65536);
  Http2Frames frames(sink, client);
  std::size_t fed = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
    frames.Bytes(part, {});
    fed += part.size();
    if (sink.passed > fed) std::abort();
  }
  nghttp2_hd_inflate_del(sink.inflater);
  return 0;
}
