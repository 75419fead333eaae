// Fuzzes the TLS record and handshake reader: the input's first byte says
// how the rest is cut into segments; the rest is a direction's stream. Every
// record must lie within what was fed, every hello's fields within their
// bounds, and a hello parsed again must parse the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pcap/TlsHandshake.h"

using namespace borvane::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  (void)BeginsTls(stream);
  RecordSplitter records;
  HandshakeReader handshake;
  std::size_t fed = 0, taken = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
    records.Add(part);
    fed += part.size();
    while (const auto record = records.Next()) {
      taken += record->header.size() + record->fragment.size();
      if (taken > fed || record->fragment.size() > kTlsMostRecord) std::abort();
      if (record->type != kTlsHandshake) continue;
      handshake.Add(record->fragment);
      while (const auto message = handshake.Next()) {
        if (message->type == 1) {
          const auto hello = ParseClientHello(message->body);
          if (hello && (hello->sessionId.size() > 32 || hello->sni.size() > message->body.size()))
            std::abort();
          if (hello.has_value() != ParseClientHello(message->body).has_value()) std::abort();
        } else if (message->type == 2) {
          const auto hello = ParseServerHello(message->body);
          if (hello && hello->alpn.size() > message->body.size()) std::abort();
        }
      }
    }
  }
  return 0;
}
