// Traces of one HTTP conversation written from its two streams, and the
// trace program run on them: the HTTP and evidence tests' shared ground.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>
#ifdef BORVANE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pcap/RunProgram.h"
#include "pcap/TraceWriter.h"

namespace borvane::test {
namespace http_traces {
namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kServer = "010.000.000.001.08080-010.001.000.002.40000";
inline const std::string kClient = "010.001.000.002.40000-010.000.000.001.08080";

inline std::string Text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// One connection: handshake, the client's stream, then the server's, in
// segments of `mss` bytes, and FINs (or a RST from the server).
inline void WriteConversation(const fs::path& name, const std::string& client, const std::string& server,
                              bool handshake = true, bool rst = false, std::size_t mss = 1448) {
  TraceWriter trace(name.string());
  const std::uint32_t c = 0x0A010002, s = 0x0A000001;
  std::uint32_t cseq = 1000, sseq = 5000;
  if (handshake) {
    trace.Segment(c, 40000, s, 8080, cseq++, 0, 0x02, nullptr, 0);
    trace.Segment(s, 8080, c, 40000, sseq++, cseq, 0x12, nullptr, 0);
  } else {
    ++cseq;
    ++sseq;
  }
  auto send = [&](bool fromClient, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += mss) {
      const std::size_t size = std::min(mss, data.size() - at);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + at);
      if (fromClient) {
        trace.Segment(c, 40000, s, 8080, cseq, sseq, 0x18, bytes, size);
        cseq += static_cast<std::uint32_t>(size);
      } else {
        trace.Segment(s, 8080, c, 40000, sseq, cseq, 0x18, bytes, size);
        sseq += static_cast<std::uint32_t>(size);
      }
    }
  };
  send(true, client);
  send(false, server);
  if (rst) {
    trace.Segment(s, 8080, c, 40000, sseq, cseq, 0x04, nullptr, 0);
    return;
  }
  trace.Segment(s, 8080, c, 40000, sseq, cseq, 0x11, nullptr, 0);
  trace.Segment(c, 40000, s, 8080, cseq, sseq + 1, 0x11, nullptr, 0);
}

inline std::string Gzip(const std::string& data, int window = 15 + 16) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

#ifdef BORVANE_ZSTD
// One zstd frame of `data`, its window at most 2^`windowLog`. With the
// content's size in its header, a frame whose content fits its window is
// single-segment: its window is the content's size.
inline std::string Zstd(const std::string& data, int windowLog = 20, bool contentSize = true) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}
#endif

inline std::string Chunked(const std::string& data, std::vector<std::size_t> sizes) {
  std::string out;
  std::size_t at = 0, i = 0;
  while (at < data.size()) {
    const std::size_t size = std::min(sizes[i++ % sizes.size()], data.size() - at);
    char head[64];
    std::snprintf(head, sizeof head, "%zx%s\r\n", size, i == 2 ? ";note=MZ" : "");
    out += head + data.substr(at, size) + "\r\n";
    at += size;
  }
  return out + "0\r\n\r\n";
}

inline std::string Response(const std::string& body, const std::string& headers = "",
                            const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Get(const std::string& target, const char* method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n";
}

inline const std::string& Image() {
  static const std::string image = Text(BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x3000, 0x1000}}));
  return image;
}

struct Carved {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished finished;
  std::vector<json> records;  // the image records, without the summary
  Bytes Out(const std::string& name) const { return ReadFileBytes(*dir / "out" / name); }
  bool Has(const std::string& name) const { return fs::exists(*dir / "out" / name); }
};

// How a conversation is written and carved.
struct Run {
  std::vector<std::string> options = {};  // the program's, beside -q and -o
  bool handshake = true;                  // the SYNs are in the trace
  bool rst = false;                       // the server's stream ends in a RST, not a FIN
  std::size_t mss = 1448;                 // the most bytes a segment carries
};

inline Carved Carve(const std::string& client, const std::string& server, const Run& how = {}) {
  Carved run;
  WriteConversation(*run.dir / "t.pcap", client, server, how.handshake, how.rst, how.mss);
  std::vector<std::string> args = {"-q", "-o", "out"};
  args.insert(args.end(), how.options.begin(), how.options.end());
  args.push_back("t.pcap");
  run.finished = Start(BORVANE_PCAP_EXE, args, run.dir->Path());
  run.records = Records(*run.dir / "out" / "manifest.jsonl");
  if (!run.records.empty()) run.records.pop_back();
  return run;
}

}  // namespace http_traces
}  // namespace borvane::test
