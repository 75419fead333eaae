// Writes the trace program's benchmark traces: scapy writes about 1,500
// packets a second, far too slow for these sizes.
//   make_traces downloads FILE COUNT BYTES [AT_ONCE]
//                                            COUNT HTTP downloads, BYTES in all, half of them PE images,
//                                            AT_ONCE at a time (default 16)
//   make_traces short FILE COUNT OPEN        COUNT short connections, OPEN at once, no image
//   make_traces gzip FILE COUNT BYTES BODIES  the downloads, each body gzip-coded (BYTES before
//                                            coding), the coded bodies also written one after
//                                            another to BODIES, for the bare inflate loop
//   make_traces bombs FILE COUNT 0           COUNT small bombs: 64 MiB of zeros, br-coded,
//                                            106 bytes each
//   make_traces syn6 FILE COUNT COLLIDE      COUNT IPv6 SYNs from as many clients to one server;
//                                            with COLLIDE 1, clients whose pairs all hash, under
//                                            the all-zero key, into the first 2,048 slots of the
//                                            conversation table
//   make_traces gapbytes FILE CONNS SEGMENTS CONNS connections whose first byte comes last,
//                                            after SEGMENTS one-byte segments, interleaved
//   make_traces fragments FILE COUNT 0       COUNT empty first fragments of as many datagrams
//   make_traces far FILE CONNS 0             CONNS connections, each with segments 1 GiB less
//                                            1 KiB ahead of its first 100 bytes: a 1 MiB image
//                                            in every other one, one byte in the rest
//   make_traces ranges FILE CONNS FILES      FILES images of 16 KiB, each in two range answers on
//                                            two of CONNS keep-alive connections, all open at once
//   make_traces tls FILE COUNT BYTES KEYS    the downloads over TLS 1.3 (TLS_AES_128_GCM_SHA256),
//                                            their application secrets written to the key log
//                                            KEYS, the server's records to FILE.records for the
//                                            bare decryption loop
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "pcap/KeyIndex.h"
#include "pcap/SmbTraces.h"
#include "pcap/TlsKeys.h"
#include "pcap/TraceWriter.h"

namespace {

using borvane::test::Download;
using borvane::test::Talk;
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

// One TLS 1.3 connection's two streams, as TLS_AES_128_GCM_SHA256 protects
// them under application secrets drawn at random (the key log names them):
// the client's hello and its request in one record, the server's hello and
// its answer in records of 16 KiB. Each server record is also written to
// `records`, after its connection's key and IV, for the bare loop.
class TlsConnection {
 public:
  TlsConnection(std::FILE* keys, std::FILE* records) : keys_(keys), records_(records) {}
  std::pair<std::string, std::vector<std::uint8_t>> Streams(const std::string& request,
                                                            const std::vector<std::uint8_t>& answer) {
    std::uint8_t random[32], clientSecret[32], serverSecret[32];
    RAND_bytes(random, 32);
    RAND_bytes(clientSecret, 32);
    RAND_bytes(serverSecret, 32);
    Log("CLIENT_TRAFFIC_SECRET_0", random, clientSecret);
    Log("SERVER_TRAFFIC_SECRET_0", random, serverSecret);
    std::vector<std::uint8_t> client = Hello(1, random), server = Hello(2, random);
    const Keys clientKeys(clientSecret), serverKeys(serverSecret);
    Protect(client, clientKeys, 0, {request.begin(), request.end()}, nullptr);
    const std::uint32_t count = static_cast<std::uint32_t>((answer.size() + kMost - 1) / kMost);
    std::fwrite(&count, sizeof count, 1, records_);
    std::fwrite(serverKeys.key, 1, 16, records_);
    std::fwrite(serverKeys.iv, 1, 12, records_);
    for (std::uint64_t seq = 0, at = 0; at < answer.size(); ++seq, at += kMost)
      Protect(server, serverKeys, seq,
              {answer.begin() + static_cast<long>(at),
               answer.begin() + static_cast<long>(std::min<std::size_t>(answer.size(), at + kMost))},
              records_);
    return {std::string(client.begin(), client.end()), std::move(server)};
  }

 private:
  static constexpr std::size_t kMost = 1 << 14;
  struct Keys {
    explicit Keys(const std::uint8_t* secret) {
      const auto k = borvane::pcap::ExpandLabel(false, {secret, 32}, "key", 16);
      const auto v = borvane::pcap::ExpandLabel(false, {secret, 32}, "iv", 12);
      std::copy(k->begin(), k->end(), key);
      std::copy(v->begin(), v->end(), iv);
    }
    std::uint8_t key[16], iv[12];
  };
  void Log(const char* label, const std::uint8_t* random, const std::uint8_t* secret) {
    std::fprintf(keys_, "%s ", label);
    for (int i = 0; i < 32; ++i) std::fprintf(keys_, "%02x", random[i]);
    std::fprintf(keys_, " ");
    for (int i = 0; i < 32; ++i) std::fprintf(keys_, "%02x", secret[i]);
    std::fprintf(keys_, "\n");
  }
  // A ClientHello (1) or ServerHello (2) saying TLS 1.3 and the one suite, in its record.
  static std::vector<std::uint8_t> Hello(std::uint8_t type, const std::uint8_t* random) {
    std::vector<std::uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), random, random + 32);
    body.push_back(0);  // no session ID
    if (type == 1) body.insert(body.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});
    if (type == 2) body.insert(body.end(), {0x13, 0x01, 0x00});
    if (type == 1) body.insert(body.end(), {0x00, 0x07, 0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04});
    if (type == 2) body.insert(body.end(), {0x00, 0x06, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
    std::vector<std::uint8_t> record = {22, 3, 1, 0, 0, type, 0, 0, static_cast<std::uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    record[3] = static_cast<std::uint8_t>((record.size() - 5) >> 8);
    record[4] = static_cast<std::uint8_t>(record.size() - 5);
    return record;
  }
  // One application data record of `plain`, appended to `to` (and to `copy`).
  static void Protect(std::vector<std::uint8_t>& to, const Keys& keys, std::uint64_t seq,
                      std::vector<std::uint8_t> plain, std::FILE* copy) {
    plain.push_back(23);  // the inner content type
    const std::size_t length = plain.size() + 16;
    const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length)};
    std::uint8_t nonce[12];
    std::copy(keys.iv, keys.iv + 12, nonce);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> record(header, header + 5);
    record.resize(5 + length);
    int out = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, keys.key, nonce);
    EVP_EncryptUpdate(context, nullptr, &out, header, 5);
    EVP_EncryptUpdate(context, record.data() + 5, &out, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(context, record.data() + 5 + out, &out);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 5 + plain.size());
    EVP_CIPHER_CTX_free(context);
    to.insert(to.end(), record.begin(), record.end());
    if (copy != nullptr) {
      const auto size = static_cast<std::uint16_t>(record.size());
      std::fwrite(&size, sizeof size, 1, copy);
      std::fwrite(record.data(), 1, record.size(), copy);
    }
  }

  std::FILE* keys_;
  std::FILE* records_;
};

}  // namespace

// IPv6 SYNs to [2001:db8::1]:80 from 2001:db8:1::/48. With `collide`, only
// clients whose pair, keyed as the conversation table keys it (both ends
// IPv6, no VLAN, the lower address first), hashes under the all-zero key
// into the table's first 2,048 slots: to a table under that key, they are
// one run that each insert walks to its end. Prints the probes such a table
// takes, so the trace is seen to collide.
void Syns6(const char* name, unsigned long count, bool collide) {
  TraceWriter trace(name, 10);
  std::uint8_t server[16] = {0x20, 0x01, 0x0d, 0xb8};
  server[15] = 1;
  std::mt19937_64 random(42);
  constexpr std::size_t kSlots = 1 << 16;
  std::vector<std::uint64_t> table(kSlots, UINT64_MAX);
  std::uint64_t probes = 0;
  for (unsigned long made = 0; made < count;) {
    std::uint8_t client[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01};
    const std::uint64_t low = random();
    std::memcpy(client + 8, &low, 8);
    const auto cport = static_cast<std::uint16_t>(1024 + random() % 60000);
    std::array<std::uint64_t, 6> words{std::uint64_t{3} << 56, 80u | std::uint64_t{cport} << 16};
    std::memcpy(&words[2], server, 16);
    std::memcpy(&words[4], client, 16);
    const std::uint64_t hash = borvane::pcap::SipHash13({0, 0}, words);
    if (collide && (hash & (kSlots - 1)) >= 2048) continue;
    for (std::size_t at = hash & (kSlots - 1);; at = (at + 1) & (kSlots - 1), ++probes)
      if (table[at] == UINT64_MAX) {
        table[at] = hash;
        break;
      }
    trace.Segment6(client, cport, server, 80, static_cast<std::uint32_t>(random()), 0, 0x02);
    ++made;
  }
  std::printf("probes under the all-zero key: %llu\n", static_cast<unsigned long long>(probes));
}

// `conns` connections from 10.1.x.y to 10.0.0.1:8080 whose server stream's
// first byte is lost until `segments` one-byte segments beyond it have come,
// the connections interleaved segment by segment.
void GapBytes(const char* name, unsigned long conns, unsigned long segments) {
  TraceWriter trace(name, 10);
  const std::uint32_t server = 0x0A000001;
  auto client = [](unsigned long i) { return static_cast<std::uint32_t>(0x0A010000u + i); };
  const std::uint8_t byte = 'x';
  for (unsigned long i = 0; i < conns; ++i) {
    trace.Segment(client(i), 40000, server, 8080, 1000, 0, 0x02, nullptr, 0);
    trace.Segment(server, 8080, client(i), 40000, 5000, 1001, 0x12, nullptr, 0);
  }
  for (unsigned long at = 1; at <= segments; ++at)
    for (unsigned long i = 0; i < conns; ++i)
      trace.Segment(server, 8080, client(i), 40000, static_cast<std::uint32_t>(5001 + at), 1001, 0x18, &byte,
                    1);
  for (unsigned long i = 0; i < conns; ++i) {
    trace.Segment(server, 8080, client(i), 40000, 5001, 1001, 0x18, &byte, 1);
    trace.Segment(server, 8080, client(i), 40000, static_cast<std::uint32_t>(5002 + segments), 1001, 0x11,
                  nullptr, 0);
  }
}

// `files` images, each served in two halves by 206 answers: connection p
// (of the first half of `conns`) carries the first halves, connection
// p + conns / 2, from the same client, the second ones, round after round, the connections
// interleaved packet by packet, so that the two halves of a file come at
// about the same time.
void Ranges(const char* name, unsigned long conns, unsigned long files) {
  TraceWriter trace(name, 10);
  std::mt19937 random(42);
  const unsigned long pairs = conns / 2, rounds = files / pairs;
  constexpr std::size_t kSize = 16 * 1024, kHalf = kSize / 2;
  std::vector<std::string> requests(conns), answers(conns);
  for (unsigned long round = 0; round < rounds; ++round)
    for (unsigned long p = 0; p < pairs; ++p) {
      const std::vector<std::uint8_t> image = Image(kSize, random);
      const std::string target = "/f" + std::to_string(round) + "-" + std::to_string(p) + ".exe";
      for (unsigned long half = 0; half < 2; ++half) {
        const std::size_t first = half * kHalf;
        const unsigned long c = p + half * pairs;
        requests[c] += "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::to_string(first) +
                       "-" + std::to_string(first + kHalf - 1) + "\r\n\r\n";
        answers[c] += "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                      std::to_string(first + kHalf - 1) + "/" + std::to_string(kSize) +
                      "\r\nContent-Length: " + std::to_string(kHalf) + "\r\n\r\n";
        answers[c].append(image.begin() + static_cast<long>(first),
                          image.begin() + static_cast<long>(first + kHalf));
      }
    }
  // The two connections of a pair are one client's (no entity tags: only
  // one client's pieces join).
  std::deque<Talk> open;
  for (unsigned long c = 0; c < conns; ++c)
    open.emplace_back(static_cast<std::uint32_t>(0x0A010000u + c % pairs),
                      static_cast<std::uint16_t>(40000 + c / pairs), requests[c],
                      std::vector<std::uint8_t>(answers[c].begin(), answers[c].end()));
  while (!open.empty())
    for (auto it = open.begin(); it != open.end();) it = it->Step(trace) ? it + 1 : open.erase(it);
}

// One SMB 3.1.1 connection reading a file of `bytes` (an image), `inFlight`
// READs of 1 MiB asked at a time and answered in another order, each
// answer in segments of 1448 bytes. The file itself goes to `served`.
int Smb(const char* name, unsigned long long bytes, unsigned long inFlight, const char* served) {
  namespace smb = borvane::test::smb_traces;
  constexpr std::uint32_t kRead = 1 << 20;
  std::mt19937 random(42);
  const std::vector<std::uint8_t> image = Image(static_cast<std::size_t>(bytes), random);
  FILE* file = std::fopen(served, "wb");
  if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
      std::fclose(file) != 0) {
    std::perror(served);
    return 1;
  }
  TraceWriter trace(name, 10);
  smb::Connection c(trace, 40000);
  c.Server(smb::Frame(smb::NegotiateAnswer("bench-server-id")));
  c.Client(smb::Frame(smb::TreeConnect(2, "\\\\srv\\share")));
  c.Server(smb::Frame(smb::TreeAnswer(2, 7)));
  c.Client(smb::Frame(smb::Create(3, "big.exe")));
  c.Server(smb::Frame(smb::CreateAnswer(3, smb::Id(1), bytes)));
  std::uint64_t id = 10;
  for (std::uint64_t at = 0; at < bytes;) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;  // MessageId, offset
    for (unsigned long i = 0; i < inFlight && at < bytes; ++i, at += kRead) {
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kRead, bytes - at));
      c.Client(smb::Frame(smb::Read(id, smb::Id(1), at, length)));
      asked.emplace_back(id++, at);
    }
    // Answered out of order: every 37th of the window in turn.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto& [message, offset] = asked[i * 37 % asked.size()];
      const std::size_t length = std::min<std::uint64_t>(kRead, bytes - offset);
      c.Server(smb::Frame(
          smb::ReadAnswer(message, std::string(image.begin() + static_cast<long>(offset),
                                               image.begin() + static_cast<long>(offset + length)))));
    }
  }
  c.Client(smb::Frame(smb::Close(id, smb::Id(1))));
  c.Server(smb::Frame(smb::CloseAnswer(id, false, 0)));
  c.End();
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(
        stderr,
        "usage: make_traces downloads|short|gzip|bombs|syn6|gapbytes|fragments|far|ranges|smb FILE COUNT "
        "BYTES|OPEN|0|1 [AT_ONCE|BODIES]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const bool gzip = kind == "gzip";
  const unsigned long n = std::strtoul(argv[3], nullptr, 10);
  const unsigned long m = std::strtoul(argv[4], nullptr, 10);
  if (kind == "syn6") {
    Syns6(argv[2], n, m != 0);
    return 0;
  }
  if (kind == "gapbytes") {
    GapBytes(argv[2], n, m);
    return 0;
  }
  if (kind == "ranges") {
    Ranges(argv[2], n, m);
    return 0;
  }
  if (kind == "smb") return Smb(argv[2], std::strtoull(argv[4], nullptr, 10), n, argv[5]);
  if (kind == "fragments") {
    TraceWriter trace(argv[2], 10);
    for (unsigned long i = 0; i < n; ++i)
      trace.EmptyFirstFragment(static_cast<std::uint32_t>(0x0A010000u + i / 65536), 0x0A000001,
                               static_cast<std::uint16_t>(i));
    return 0;
  }
  if (kind == "far") {
    TraceWriter trace(argv[2], 10);
    std::mt19937 random(42);
    const std::vector<std::uint8_t> lead(100, 'x'), image = Image(1 << 20, random);
    for (unsigned long i = 0; i < n; ++i) {
      const auto client = static_cast<std::uint32_t>(0x0A010000u + i);
      trace.Segment(client, 40000, 0x0A000001, 8080, 1000, 0, 0x02, nullptr, 0);
      trace.Segment(0x0A000001, 8080, client, 40000, 5000, 1001, 0x12, nullptr, 0);
      trace.Segment(0x0A000001, 8080, client, 40000, 5001, 1001, 0x18, lead.data(), lead.size());
      // Every other connection carries an image there, the others one byte.
      const std::uint32_t far = 5001 + (1u << 30) - 1024;
      const std::size_t size = i % 2 == 0 ? image.size() : 1;
      for (std::size_t at = 0; at < size; at += 1448)
        trace.Segment(0x0A000001, 8080, client, 40000, far + static_cast<std::uint32_t>(at), 1001, 0x18,
                      image.data() + at, std::min<std::size_t>(1448, size - at));
      trace.Segment(0x0A000001, 8080, client, 40000, far + static_cast<std::uint32_t>(size), 1001, 0x11,
                    nullptr, 0);
    }
    return 0;
  }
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
  const bool tls = kind == "tls";
  FILE* keys = tls ? std::fopen(argv[5], "w") : nullptr;
  FILE* records = tls ? std::fopen((std::string(argv[2]) + ".records").c_str(), "wb") : nullptr;
  if (tls && (keys == nullptr || records == nullptr)) {
    std::perror(argv[5]);
    return 1;
  }
  TlsConnection wrap(keys, records);
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  const unsigned long long last = std::strtoull(argv[4], nullptr, 10);
  std::mt19937 random(42);
  // 100,000 packets a second: a busy link's pace, in trace time.
  TraceWriter trace(argv[2], 10);
  // Connections run some at a time, interleaved packet by packet.
  const bool downloads = kind == "downloads" || gzip || tls;
  const std::size_t atOnce = argc == 6 && !gzip && !tls ? std::strtoul(argv[5], nullptr, 10)
                             : downloads                ? 16
                                                        : last;
  const std::size_t body = downloads ? static_cast<std::size_t>(last / count) : 200;
  std::deque<Talk> open;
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
        open.emplace_back(Download(client, port, std::move(served), 1448, "Content-Encoding: gzip\r\n"));
      } else if (tls) {
        // The same downloads, inside TLS.
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(served.size()) + "\r\n\r\n";
        served.insert(served.begin(), head.begin(), head.end());
        auto [request, answer] = wrap.Streams("GET /f HTTP/1.1\r\nHost: x\r\n\r\n", served);
        open.emplace_back(client, port, std::move(request), std::move(answer));
      } else {
        open.emplace_back(Download(client, port, std::move(served)));
      }
      ++started;
    }
    for (auto it = open.begin(); it != open.end();) it = it->Step(trace) ? it + 1 : open.erase(it);
  }
  for (FILE* file : {bodies, keys, records})
    if (file != nullptr && std::fclose(file) != 0) {
      std::perror(argv[5]);
      return 1;
    }
  return 0;
}
