// HTTP bodies out of traces: framing, pairing and decoding, each body carved
// on its own. Most traces are written here, one conversation each, from the
// two streams a case gives; the fixtures are real conversations with a
// local server, captured on the loopback interface.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pcap/HttpTraces.h"
#include "pcap/Manifest.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace http_traces;

// Each way a body is framed and coded gives the served image, byte for byte.
struct Coded {
  const char* name;
  std::string response;
  std::vector<std::string> contentCoding, transferCoding;
};

class Bodies : public ::testing::TestWithParam<Coded> {};

TEST_P(Bodies, GiveTheServedImage) {
  const Coded& c = GetParam();
  const Carved run = Carve(Get("/f.exe"), c.response);
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  EXPECT_EQ(record["pe"], kServer + "-m1.pe");
  EXPECT_EQ(Text(run.Out(kServer + "-m1.pe")), Image());
  EXPECT_EQ(record["complete"], true);
  const json& http = record["http"];
  EXPECT_EQ(http["method"], "GET");
  EXPECT_EQ(http["target"], "/f.exe");
  EXPECT_EQ(http["host"], "10.0.0.1:8080");
  EXPECT_EQ(http["status"], 200);
  EXPECT_EQ(http["exchange"], 1);
  EXPECT_EQ(http["paired"], true);
  EXPECT_EQ(http["content_coding"], json(c.contentCoding));
  EXPECT_EQ(http["transfer_coding"], json(c.transferCoding));
  const std::size_t headers = c.response.find("\r\n\r\n") + 4;
  EXPECT_EQ(http["raw_range"], json({headers, c.response.size()}));
  EXPECT_FALSE(http.contains("fault"));
}

const std::string kCe = "Content-Encoding: ";
const std::string kTe = "Transfer-Encoding: ";

INSTANTIATE_TEST_SUITE_P(
    Http, Bodies,
    ::testing::Values(
        Coded{"length", Response(Image()), {}, {}},
        Coded{"chunked",
              "HTTP/1.1 200 OK\r\n" + kTe + "chunked\r\n\r\n" + Chunked(Image(), {1, 7, 4096, 333}),
              {},
              {"chunked"}},
        Coded{"gzip", Response(Gzip(Image()), kCe + "gzip\r\n"), {"gzip"}, {}},
        Coded{"x_gzip", Response(Gzip(Image()), kCe + "x-gzip\r\n"), {"x-gzip"}, {}},
        Coded{"deflate_wrapped", Response(Gzip(Image(), 15), kCe + "deflate\r\n"), {"deflate"}, {}},
        Coded{"deflate_raw", Response(Gzip(Image(), -15), kCe + "deflate\r\n"), {"deflate"}, {}},
        Coded{"br", Response(Brotli(Image()), kCe + "br\r\n"), {"br"}, {}},
        Coded{"gzip_in_br", Response(Brotli(Gzip(Image())), kCe + "gzip, br\r\n"), {"gzip", "br"}, {}},
        Coded{"two_gzip_members",
              Response(Gzip(Image().substr(0, 5000)) + Gzip(Image().substr(5000)), kCe + "gzip\r\n"),
              {"gzip"},
              {}},
        Coded{"gzip_under_chunked",
              "HTTP/1.1 200 OK\r\n" + kCe + "gzip\r\n" + kTe + "chunked\r\n\r\n" +
                  Chunked(Gzip(Image()), {100, 1}),
              {"gzip"},
              {"chunked"}},
        Coded{"gzip_transfer_coding",
              "HTTP/1.1 200 OK\r\n" + kTe + "gzip, chunked\r\n\r\n" + Chunked(Gzip(Image()), {512}),
              {},
              {"gzip", "chunked"}},
        // chunked not last: the response is read to the close, and both
        // are undone, the last applied first.
        Coded{"chunked_then_gzip",
              "HTTP/1.1 200 OK\r\n" + kTe + "chunked, gzip\r\n\r\n" + Gzip(Chunked(Image(), {700, 3})),
              {},
              {"chunked", "gzip"}},
        Coded{"chunked_then_gzip_then_chunked",
              "HTTP/1.1 200 OK\r\n" + kTe + "chunked, gzip, chunked\r\n\r\n" +
                  Chunked(Gzip(Chunked(Image(), {4096})), {100}),
              {},
              {"chunked", "gzip", "chunked"}}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef BORVANE_ZSTD
// A skippable frame (magic 0x184D2A5?, then its length): passed over.
const std::string kSkippable = std::string("\x50\x2A\x4D\x18\x04\x00\x00\x00MZMZ", 12);

INSTANTIATE_TEST_SUITE_P(
    Zstd, Bodies,
    ::testing::Values(
        Coded{"zstd", Response(Zstd(Image()), kCe + "zstd\r\n"), {"zstd"}, {}},
        Coded{"x_zstd", Response(Zstd(Image()), kCe + "x-zstd\r\n"), {"x-zstd"}, {}},
        Coded{"frames_and_a_skippable_frame",
              Response(Zstd(Image().substr(0, 3000)) + kSkippable + Zstd(Image().substr(3000), 10, false),
                       kCe + "zstd\r\n"),
              {"zstd"},
              {}},
        Coded{"gzip_in_zstd", Response(Zstd(Gzip(Image())), kCe + "gzip, zstd\r\n"), {"gzip", "zstd"}, {}},
        Coded{"zstd_under_chunked",
              "HTTP/1.1 200 OK\r\n" + kCe + "zstd\r\n" + kTe + "chunked\r\n\r\n" +
                  Chunked(Zstd(Image()), {100, 1}),
              {"zstd"},
              {"chunked"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A zstd fault cuts the image where it lies, and is marked: a frame that
// asks for a window over 8 MiB (a single-segment frame of more than 8 MiB
// among them) is refused, not given the memory; so is a corrupt frame.
TEST(Http, AZstdFaultCutsTheImage) {
  const std::string head = Zstd(Image().substr(0, 2048));
  std::string corrupt = Zstd(Image().substr(2048));
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string rest = Image().substr(2048) + std::string(9 << 20, '\0');
  const struct {
    const char* name;
    std::string coded;
  } cases[] = {{"window over 8 MiB", head + Zstd(rest, 24, false)},
               {"single segment over 8 MiB", head + Zstd(rest, 24)},
               {"corrupt", head + corrupt},
               {"cut short", head + Zstd(Image().substr(2048)).substr(0, 12)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Carved run = Carve(Get("/f"), Response(c.coded, kCe + "zstd\r\n"));
    ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
    EXPECT_EQ(run.records[0]["complete"], false);
    EXPECT_EQ(run.records[0]["written"], 2048);
    EXPECT_EQ(run.records[0]["http"]["fault"].get<std::string>().rfind("zstd: ", 0), 0u)
        << run.records[0].dump();
  }
}
#endif

// A body whose coding cannot be undone is counted in the summary, by its
// coding, whether or not an image came out of it. A coding's name is the
// sender's: one that is not UTF-8 is counted under its bytes in hex, and
// so is one that looks like that form, so the two never meet.
TEST(Http, BodiesLeftAsTheyCameAreCounted) {
  Carved run;
  WriteConversation(*run.dir / "t.pcap", Get("/a") + Get("/b") + Get("/c") + Get("/d") + Get("/e"),
                    Response("abc", kCe + "compress\r\n") + Response("def", kCe + "compress\r\n") +
                        Response("ghi", kCe + "x-other, gzip\r\n") + Response("jkl", kCe + "x-\xff\r\n") +
                        Response("mno", kCe + "hex:782dff\r\n"));
  run.finished = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "t.pcap"}, run.dir->Path());
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  const std::vector<json> records = Records(*run.dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["undecoded"],
            json({{"compress", 2}, {"hex:6865783a373832646666", 1}, {"hex:782dff", 1}, {"x-other", 1}}));
}

TEST(Http, KeepAliveHeadAnd204And304BetweenDownloads) {
  const std::string other(3000, 'x');
  const std::string client = Get("/a") + Get("/b", "HEAD") + Get("/c") + Get("/d") + Get("/e") + Get("/f");
  // Pipelined: every request is sent before the first response.
  const std::string server = Response(Image()) + "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" +
                             "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" +
                             "HTTP/1.1 304 Not Modified\r\n\r\n" + Response(other) + Response(Image());
  const Carved run = Carve(client, server);
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0]["pe"], kServer + "-m1.pe");
  EXPECT_EQ(run.records[1]["pe"], kServer + "-m6.pe");
  EXPECT_EQ(run.records[1]["http"]["target"], "/f");
  EXPECT_EQ(Text(run.Out(kServer + "-m6.pe")), Image());
  EXPECT_FALSE(run.Has(kServer + "-m5.pe"));
}

// However the streams are cut into segments, down to a byte each, the
// messages come out the same: headers cut across segments are kept until
// they are read (and replayed raw when they fail), and a message that ends
// with its segment leaves nothing the next one needs.
struct Segmented {
  const char* name;
  std::string client, server;
  std::string pe;        // the one image carved
  std::uint64_t offset;  // where it starts in its stream
  json http;             // what its record's "http" says, of what is given here
};

class SegmentSizes : public ::testing::TestWithParam<std::tuple<Segmented, std::size_t>> {};

TEST_P(SegmentSizes, ChangeNothing) {
  const auto& [c, mss] = GetParam();
  const Carved run = Carve(c.client, c.server, {.mss = mss});
  ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
  EXPECT_EQ(run.records[0]["pe"], c.pe);
  EXPECT_EQ(run.records[0]["offset"], c.offset);
  if (c.http.is_null()) EXPECT_FALSE(run.records[0].contains("http"));
  for (const auto& [key, value] : c.http.items()) EXPECT_EQ(run.records[0]["http"][key], value) << key;
  EXPECT_EQ(Text(run.Out(c.pe)), Image());
}

const std::string kHello = Response("hello");
const std::string kBadHeaders = "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, SegmentSizes,
    ::testing::Combine(::testing::Values(Segmented{"a_head_between_two_gets",
                                                   Get("/a") + Get("/b", "HEAD") + Get("/c"),
                                                   kHello + "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" +
                                                       Response(Image()),
                                                   kServer + "-m3.pe",
                                                   0,
                                                   {{"target", "/c"}}},
                                         // The second response fails in its headers: raw from its first byte.
                                         Segmented{"headers_that_fail",
                                                   Get("/a") + Get("/b"),
                                                   kHello + kBadHeaders + Image(),
                                                   kServer + "-m2-raw.pe",
                                                   kBadHeaders.size(),
                                                   {{"raw_from", kHello.size()}}},
                                         // A stream that only looks like a request at first is one stream.
                                         Segmented{"a_stream_that_looks_like_a_request", Get("/a"),
                                                   "GETX\r\n" + Image(), kServer + ".pe", 6, nullptr}),
                       ::testing::Values(1, 3, 17, 1448)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_mss" + std::to_string(std::get<1>(info.param));
    });

TEST(Http, AnUploadIsCarvedWithItsResponsesStatus) {
  const std::string client =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(Image().size()) + "\r\n\r\n" +
      Image();
  const Carved run = Carve(client, Response("ok", "", "201 Created"));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], kClient + "-m1.pe");
  EXPECT_EQ(run.records[0]["http"]["method"], "POST");
  EXPECT_EQ(run.records[0]["http"]["status"], 201);
  EXPECT_EQ(Text(run.Out(kClient + "-m1.pe")), Image());
}

TEST(Http, ResponsesReadToTheCloseAndCutByARst) {
  {
    const Carved run = Carve(Get("/f"), "HTTP/1.0 200 OK\r\n\r\n" + Image());
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0]["complete"], true);
    EXPECT_EQ(Text(run.Out(kServer + "-m1.pe")), Image());
  }
  const std::string full = Response(Image());
  const Carved run = Carve(Get("/f"), full.substr(0, full.size() / 2), {.rst = true});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["complete"], false);
  EXPECT_TRUE(run.Has(kServer + "-m1.pe.partial"));
}

TEST(Http, ACorruptGzipBodyCarvesWhatCameBeforeTheFault) {
  std::string coded = Gzip(Image());
  coded[coded.size() / 2] ^= 0x55;
  coded[coded.size() / 2 + 1] ^= 0x55;
  const Carved run = Carve(Get("/f"), Response(coded, kCe + "gzip\r\n"));
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["complete"], false);
  EXPECT_TRUE(run.records[0]["http"].contains("fault")) << run.records[0].dump();
  EXPECT_TRUE(run.Has(kServer + "-m1.pe.partial"));
}

TEST(Http, BoundsOnDecodedBytes) {
  // --max-body: at most that many bytes are written.
  std::string body = Image() + std::string(1 << 20, 'a');
  Carved run =
      Carve(Get("/f"), Response(Gzip(body), kCe + "gzip\r\n"), {.options = {"-d", "--max-body", "64K"}});
  ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
  EXPECT_EQ(run.records[0]["http"]["stopped"], "max-body");
  EXPECT_EQ(run.Out(kServer + "-m1.pe").size() + run.Out(kServer + "-m1.post").size(), 64u * 1024);
  // A gzip inside a gzip that inflates past 64 MiB at more than 1024 to 1.
  body = Image() + std::string(80u << 20, '\0');
  run = Carve(Get("/f"), Response(Gzip(Gzip(body)), kCe + "gzip, gzip\r\n"), {.options = {"-d"}});
  ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
  EXPECT_EQ(run.records[0]["http"]["stopped"], "ratio");
  EXPECT_EQ(Text(run.Out(kServer + "-m1.pe")), Image());
}

TEST(Http, BothLengthAndChunkedAreChunked) {
  const std::string server =
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + kTe + "chunked\r\n\r\n" + Chunked(Image(), {1000});
  const Carved run = Carve(Get("/f"), server);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["http"]["cl_and_te"], true);
  EXPECT_EQ(Text(run.Out(kServer + "-m1.pe")), Image());
}

// Where a direction stops being HTTP, the rest of it is carved raw, named
// after the exchange it stopped in, and its record says from where and why.
struct RawRest {
  const char* name;
  std::string client, server;
  Run how;
  std::string pe;  // the one image carved, which is Image()
  json http;       // what its record's "http" says, of what is given here
};

class WhereHttpEnds : public ::testing::TestWithParam<RawRest> {};

TEST_P(WhereHttpEnds, TheRestIsRaw) {
  const RawRest& c = GetParam();
  const Carved run = Carve(c.client, c.server, c.how);
  ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
  EXPECT_EQ(run.records[0]["pe"], c.pe);
  if (c.http.is_null()) EXPECT_FALSE(run.records[0].contains("http"));
  for (const auto& [key, value] : c.http.items()) EXPECT_EQ(run.records[0]["http"][key], value) << key;
  EXPECT_EQ(Text(run.Out(c.pe)), Image());
}

const std::string kUpgrade = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\n" + kTe + "chunked\r\n\r\n" + "5\r\nhello\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, WhereHttpEnds,
    ::testing::Values(
        RawRest{"switched_protocols",
                kUpgrade,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" + Image(),
                {},
                kServer + "-m1-raw.pe",
                {{"why", "switched protocols"}}},
        // Not HTTP from the second message on: raw from its first byte.
        RawRest{"not_http_from_the_second_message",
                Get("/a") + Get("/b"),
                kHello + "garbage\r\n" + Image(),
                {},
                kServer + "-m2-raw.pe",
                {{"raw_from", kHello.size()}}},
        // A response after one that said it closes the connection is read as
        // http-parser reads it (not strict: as the next message), whether its
        // parser went on or was made anew between the two segments.
        RawRest{"a_response_after_close",
                Get("/a") + Get("/b"),
                Response("bye", "Connection: close\r\n") + Response(Image()),
                {},
                kServer + "-m2.pe",
                {{"target", "/b"}}},
        RawRest{"a_response_after_close_byte_by_byte",
                Get("/a") + Get("/b"),
                Response("bye", "Connection: close\r\n") + Response(Image()),
                {.mss = 1},
                kServer + "-m2.pe",
                {{"target", "/b"}}},
        // Chunk framing that fails inside a body: the bytes before the failure
        // went to the body, and the rest is raw from the failing byte.
        RawRest{"chunk_framing_that_fails",
                Get("/a"),
                kChunkedHead + "zz\r\n" + Image(),
                {},
                kServer + "-m1-raw.pe",
                {{"raw_from", kChunkedHead.size()}}},
        // A direction that is not HTTP at all is one stream, as without HTTP.
        RawRest{"never_http", "hello", "binary\r\n" + Image(), {}, kServer + ".pe", nullptr},
        // --raw: every direction is one stream.
        RawRest{
            "raw_asked_for", Get("/f"), Response(Image()), {.options = {"--raw"}}, kServer + ".pe", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Coded downloads on connections open at once, interleaved packet by
// packet, while fewer decoders than bodies may run: a body that waits for
// one holds its bytes, and each comes out whole all the same.
TEST(Http, BodiesBeyondTheDecodersWaitAndComeOutWhole) {
  struct Case {
    std::vector<std::string> options;
    unsigned waits;
  };
  const Case cases[] = {
      {{}, 0},                                           // 64 decoders: none waits
      {{"--max-decoders", "1"}, 2},                      // one after another
      {{"--max-decoders", "2", "-d"}, 1},                // the third waits for either
      {{"--max-decoders", "1", "--max-held", "1K"}, 2},  // held bytes past the cap: decoded at once
  };
  const std::string codings[] = {"gzip", "br", "gzip"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size() > 1 ? c.options[1] + (c.options.size() > 2 ? c.options[2] : "") : "none");
    TempDir dir;
    {
      TraceWriter trace((dir / "t.pcap").string());
      std::vector<Download> downloads;
      for (std::uint16_t i = 0; i < 3; ++i) {
        const std::string coded = codings[i] == "br" ? Brotli(Image()) : Gzip(Image());
        downloads.emplace_back(0x0A010002, static_cast<std::uint16_t>(40000 + i),
                               std::vector<std::uint8_t>(coded.begin(), coded.end()), 64,
                               "Content-Encoding: " + codings[i] + "\r\n");
      }
      for (bool more = true; more;) {
        more = false;
        for (Download& download : downloads) more = download.Step(trace) || more;
      }
    }
    std::vector<std::string> args = {"-q", "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("t.pcap");
    const Finished finished = Start(BORVANE_PCAP_EXE, args, dir.Path());
    ASSERT_EQ(finished.status, 0) << finished.err;
    std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.back()["decoder_waits"], c.waits);
    records.pop_back();
    for (std::uint16_t i = 0; i < 3; ++i) {
      const std::string name =
          "010.000.000.001.08080-010.001.000.002." + std::to_string(40000 + i) + "-m1.pe";
      EXPECT_EQ(Text(ReadFileBytes(dir / "out" / name)), Image()) << name;
    }
    for (const json& record : records) {
      EXPECT_EQ(record["complete"], true);
      EXPECT_FALSE(record["http"].contains("fault")) << record.dump();
    }
  }
}

TEST(Http, AResponseWithoutItsRequestIsTakenAsAReplyToGet) {
  // The capture begins after the request: no SYN, no request.
  const Carved run = Carve("", Response(Image()), {.handshake = false});
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["http"]["paired"], false);
  EXPECT_EQ(run.records[0]["http"]["method"], "GET");
  EXPECT_EQ(Text(run.Out(kServer + "-m1.pe")), Image());
}

const fs::path kFixtures = BORVANE_FIXTURES;

// The image of each PE fixture, as an independent reader (pefile) measured
// it: its length and SHA-256, by the fixture's name.
std::map<std::string, std::pair<std::uint64_t, std::string>> FixtureImages() {
  std::map<std::string, std::pair<std::uint64_t, std::string>> images;
  std::ifstream in(kFixtures / "expected.tsv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    if (fields.size() > 6 && fields[0].rfind("pe/", 0) == 0)
      images[fields[0].substr(3)] = {std::stoull(fields[4]), fields[6]};
  }
  return images;
}

json HttpFixtures() {
  std::ifstream in(kFixtures / "http" / "expected.json");
  return json::parse(in);
}

class Fixtures : public ::testing::TestWithParam<std::string> {};

// Each served PE comes out as its image, byte for byte, its SHA-256 in its
// record with the HTTP fields of what was sent; the bodies that are not
// PEs give nothing.
TEST_P(Fixtures, GiveEachServedImage) {
  const std::string name = GetParam();
  const json fixture = HttpFixtures()[name];
  const auto images = FixtureImages();
  TempDir dir;
  std::vector<std::string> args = {"-q", "-o", "out"};
  for (const auto& option : fixture["options"]) args.push_back(option);
  args.push_back((kFixtures / "http" / (name + ".pcap")).string());
  const Finished run = Start(BORVANE_PCAP_EXE, args, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_FALSE(records.empty());
  records.pop_back();
  EXPECT_EQ(records.size(), fixture["images"].size());
  const unsigned port = fixture["port"];
  for (const json& expected : fixture["images"]) {
    const unsigned exchange = expected["exchange"];
    const bool server = expected["side"] == "server";
    SCOPED_TRACE(std::string(server ? "server" : "client") + " exchange " + std::to_string(exchange));
    const json* found = nullptr;
    for (const json& record : records)
      if (record["http"]["exchange"] == exchange && record[server ? "sport" : "dport"] == port)
        found = &record;
    ASSERT_NE(found, nullptr) << "no record";
    const json& record = *found;
    const bool complete = expected["complete"];
    EXPECT_EQ(record["complete"], complete);
    const std::string pe = record["pe"];
    EXPECT_NE(pe.find("-m" + std::to_string(exchange) + (complete ? ".pe" : ".pe.partial")),
              std::string::npos);
    const std::string file = (dir / "out" / pe).string();
    EXPECT_EQ(record["sha256"], pcap::FileSha256(file));
    const auto& [length, sha256] = images.at(expected["pe"]);
    EXPECT_EQ(record["length"], length);
    if (complete) EXPECT_EQ(record["sha256"], sha256);
    for (const auto& [field, value] : expected["http"].items()) {
      if (field == "fault") {
        EXPECT_TRUE(record["http"].contains("fault")) << record.dump();
      } else {
        EXPECT_EQ(record["http"][field], value) << field;
      }
    }
  }
}

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  const json fixtures = HttpFixtures();  // items() refers to it: not a temporary
  for (const auto& [name, fixture] : fixtures.items()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Http, Fixtures, ::testing::ValuesIn(FixtureNames()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace borvane::test
