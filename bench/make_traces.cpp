// Writes the trace program's benchmark traces: scapy writes about 1,500
// packets a second, far too slow for these sizes.
//   make_traces downloads FILE COUNT BYTES [AT_ONCE]
//                                            COUNT HTTP downloads, BYTES in all, half of them PE images,
//                                            AT_ONCE at a time (default 16)
//   make_traces short FILE COUNT OPEN        COUNT short connections, OPEN at once, no image
//   make_traces gzip FILE COUNT BYTES BODIES  the downloads, each body gzip-coded (BYTES before
//                                            coding), the coded bodies also written one after
//                                            another to BODIES, for the bare inflate loop
//   make_traces bombs FILE COUNT 0           COUNT small bombs: a 4 KiB image and 64 MiB of
//                                            zeros, br-coded, about a hundred bytes each
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "pcap/TraceWriter.h"

namespace {

using borvane::test::Download;
using borvane::test::TraceWriter;

// A PE32 image of `size` bytes: headers of 0x400 bytes and one section.
std::vector<std::uint8_t> Image(std::size_t size, std::mt19937& random) {
  std::vector<std::uint8_t> image(size);
  for (auto& byte : image)
    byte = static_cast<std::uint8_t>(random() % 200 + 30);  // no "MZ" by chance: 'M' is 77
  for (auto& byte : image)
    if (byte == 'M') byte = 'm';
  std::fill_n(image.begin(), 0x400, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    image[at] = static_cast<std::uint8_t>(v);
    image[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  image[0] = 'M';
  image[1] = 'Z';
  put32(60, 0x80);
  image[0x80] = 'P';
  image[0x81] = 'E';
  put16(0x84, 0x14C);                                                // Machine
  put16(0x86, 1);                                                    // NumberOfSections
  put16(0x94, 224);                                                  // SizeOfOptionalHeader
  put16(0x98, 0x10B);                                                // Magic
  put32(0x98 + 60, 0x400);                                           // SizeOfHeaders
  put32(0x98 + 224 + 16, static_cast<std::uint32_t>(size - 0x400));  // SizeOfRawData
  return image;
}

// `body` as one gzip member, at the level servers use for speed, or at `level`.
std::vector<std::uint8_t> Gzip(const std::vector<std::uint8_t>& body, int level = 1) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, body.size()));
  z.next_in = const_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> Other(std::size_t size, std::mt19937& random) {
  std::vector<std::uint8_t> body(size);
  for (auto& byte : body) byte = static_cast<std::uint8_t>(random());
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: make_traces downloads|short|gzip|bombs FILE COUNT BYTES|OPEN [AT_ONCE|BODIES]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const bool gzip = kind == "gzip";
  if (kind == "bombs") {
    // 64 MiB of zeros in brotli's default window of 4 MiB: 106 bytes.
    const std::vector<std::uint8_t> body(64u << 20);
    std::vector<std::uint8_t> bomb(BrotliEncoderMaxCompressedSize(body.size()));
    std::size_t size = bomb.size();
    BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, body.size(), body.data(), &size, bomb.data());
    bomb.resize(size);
    std::printf("%zu-byte bombs\n", size);
    TraceWriter trace(argv[2], 10);
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    for (unsigned long i = 0; i < count; ++i) {
      Download download(0x0A010000u, static_cast<std::uint16_t>(1024 + i), bomb, 1448,
                        "Content-Encoding: br\r\n");
      while (download.Step(trace)) {
      }
    }
    return 0;
  }
  FILE* bodies = gzip ? std::fopen(argv[5], "wb") : nullptr;
  if (gzip && bodies == nullptr) {
    std::perror(argv[5]);
    return 1;
  }
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  const unsigned long long last = std::strtoull(argv[4], nullptr, 10);
  std::mt19937 random(42);
  // 100,000 packets a second: a busy link's pace, in trace time.
  TraceWriter trace(argv[2], 10);
  // Connections run some at a time, interleaved packet by packet.
  const bool downloads = kind == "downloads" || gzip;
  const std::size_t atOnce = argc == 6 && !gzip ? std::strtoul(argv[5], nullptr, 10) : downloads ? 16 : last;
  const std::size_t body = downloads ? static_cast<std::size_t>(last / count) : 200;
  std::deque<Download> open;
  unsigned long started = 0;
  while (started < count || !open.empty()) {
    while (open.size() < atOnce && started < count) {
      const auto client = static_cast<std::uint32_t>(0x0A010000u + started / 60000);
      const auto port = static_cast<std::uint16_t>(1024 + started % 60000);
      std::vector<std::uint8_t> served =
          downloads && started % 2 == 0 ? Image(body, random) : Other(body, random);
      if (gzip) {
        served = Gzip(served);
        std::fwrite(served.data(), 1, served.size(), bodies);
        open.emplace_back(client, port, std::move(served), 1448, "Content-Encoding: gzip\r\n");
      } else {
        open.emplace_back(client, port, std::move(served));
      }
      ++started;
    }
    for (auto it = open.begin(); it != open.end();) it = it->Step(trace) ? it + 1 : open.erase(it);
  }
  if (bodies != nullptr && std::fclose(bodies) != 0) {
    std::perror(argv[5]);
    return 1;
  }
  return 0;
}
