// The trace program on traces an adversary or a broken capture host wrote:
// images cut inside their headers or with holes, names already taken or
// planted as links in the output folder, codings it cannot undo, a full
// manifest, a signal, a closed standard error. The evidence is never lost,
// replaced or called whole when it is not, and the run goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pcap/HttpTraces.h"
#include "pcap/Manifest.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace http_traces;

// One connection of a trace: its two streams, how it ends, and what the
// capture lost of the server's stream.
struct Exchange {
  std::uint16_t cport = 40000;
  std::string client, server;
  enum class Ending { kFin, kRst, kNone } ending = Ending::kFin;
  std::size_t mss = 100;
  // The server's segments that start in [first, second) of its stream are
  // not in the trace.
  std::optional<std::pair<std::size_t, std::size_t>> lost;
  std::vector<std::uint16_t> vlans;
};

void Write(TraceWriter& trace, const Exchange& e) {
  const std::uint32_t c = 0x0A010002, s = 0x0A000001;
  std::uint32_t cseq = 1000, sseq = 5000;
  trace.SetVlans(e.vlans);
  trace.Segment(c, e.cport, s, 8080, cseq++, 0, 0x02, nullptr, 0);
  trace.Segment(s, 8080, c, e.cport, sseq++, cseq, 0x12, nullptr, 0);
  auto send = [&](bool fromClient, const std::string& data) {
    for (std::size_t at = 0; at < data.size(); at += e.mss) {
      const std::size_t size = std::min(e.mss, data.size() - at);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + at);
      std::uint32_t& seq = fromClient ? cseq : sseq;
      const bool lost = !fromClient && e.lost && at >= e.lost->first && at < e.lost->second;
      if (!lost) {
        if (fromClient)
          trace.Segment(c, e.cport, s, 8080, seq, sseq, 0x18, bytes, size);
        else
          trace.Segment(s, 8080, c, e.cport, seq, cseq, 0x18, bytes, size);
      }
      seq += static_cast<std::uint32_t>(size);
    }
  };
  send(true, e.client);
  send(false, e.server);
  if (e.ending == Exchange::Ending::kRst) trace.Segment(s, 8080, c, e.cport, sseq, cseq, 0x04, nullptr, 0);
  if (e.ending == Exchange::Ending::kFin) {
    trace.Segment(s, 8080, c, e.cport, sseq, cseq, 0x11, nullptr, 0);
    trace.Segment(c, e.cport, s, 8080, cseq, sseq + 1, 0x11, nullptr, 0);
  }
  trace.SetVlans({});
}

std::string ServerFlow(std::uint16_t cport) {
  return "010.000.000.001.08080-010.001.000.002." + std::to_string(cport);
}

// The whole download's image, read as HTTP or as one raw stream.
std::string WholeImage(const std::vector<std::string>& options) {
  const bool raw = std::find(options.begin(), options.end(), "--raw") != options.end();
  return ServerFlow(40009) + (raw ? ".pe" : "-m1.pe");
}

struct Outcome {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished finished;
  std::vector<json> records;  // the image records
  json summary;
  fs::path Out(const std::string& name) const { return *dir / "out" / name; }
  const json* Record(const std::string& pe) const {
    for (const json& record : records)
      if (record["pe"] == pe) return &record;
    return nullptr;
  }
};

// Runs the program with `options` on the trace a test wrote as t.pcap in
// the run's folder, into its "out": every record, the summary last.
std::vector<json> CarveWritten(Outcome& run, std::vector<std::string> options) {
  options.insert(options.begin(), "-q");
  for (const char* arg : {"-o", "out", "t.pcap"}) options.emplace_back(arg);
  run.finished = Start(BORVANE_PCAP_EXE, options, run.dir->Path());
  return Records(*run.dir / "out" / "manifest.jsonl");
}

// Writes the exchanges as one trace, lets `prepare` fill the output folder
// first, and runs the program on it.
Outcome CarveTrace(const std::vector<Exchange>& exchanges, std::vector<std::string> options = {},
                   const std::function<void(const fs::path& out, const fs::path& trace)>& prepare = {}) {
  Outcome run;
  const fs::path trace = *run.dir / "t.pcap";
  {
    TraceWriter writer(trace.string());
    for (const Exchange& e : exchanges) Write(writer, e);
  }
  fs::create_directory(*run.dir / "out");
  if (prepare) prepare(*run.dir / "out", trace);
  std::vector<std::string> args = {"-q", "-o", "out"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(fs::exists(*run.dir / "out" / "t.pcap") ? "out/t.pcap" : "t.pcap");
  run.finished = Start(BORVANE_PCAP_EXE, args, run.dir->Path());
  for (json& record : Records(*run.dir / "out" / "manifest.jsonl")) {
    if (record["type"] == "summary")
      run.summary = record;
    else
      run.records.push_back(record);
  }
  return run;
}

const std::string& Head() {
  static const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Image().size()) + "\r\n\r\n";
  return head;
}

// The server's side of a download of Image() behind Head() on port 40000,
// in segments of 1,448 bytes from sequence number 5001, each acknowledging
// `ack`; `before(at, seq)` writes what comes before the segment at stream
// offset `at`, sequence number `seq`.
void SendDownload(TraceWriter& writer, std::uint32_t ack,
                  const std::function<void(std::size_t, std::uint32_t)>& before = {}) {
  const std::string data = Head() + Image();
  for (std::size_t at = 0; at < data.size(); at += 1448) {
    const auto seq = 5001 + static_cast<std::uint32_t>(at);
    if (before) before(at, seq);
    writer.Segment(0x0A000001, 8080, 0x0A010002, 40000, seq, ack, 0x18,
                   reinterpret_cast<const std::uint8_t*>(data.data() + at),
                   std::min<std::size_t>(1448, data.size() - at));
  }
}

// A whole download on another connection, after the cut one: the run goes on.
Exchange Whole() {
  return {.cport = 40009, .client = Get("/b"), .server = Response(Image())};
}

// An image cut or holed: it stays ".pe.partial", what is missing is listed,
// and the next download is carved whole.
struct Cut {
  const char* name;
  Exchange exchange;
  std::vector<std::string> options;
  std::string pe;                        // the cut image's file
  std::uint64_t written;                 // bytes of it on disk
  std::vector<std::uint64_t> holeStart;  // where its holes start, in the image
  bool lengthFromHoles;
};

void PrintTo(const Cut& cut, std::ostream* out) {
  *out << cut.name;
}

class CutImages : public ::testing::TestWithParam<Cut> {};

TEST_P(CutImages, StayPartialAndTheRunGoesOn) {
  const Cut& cut = GetParam();
  const Outcome run = CarveTrace({cut.exchange, Whole()}, cut.options);
  EXPECT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.summary["type"], "summary");
  EXPECT_EQ(run.summary["images"], 2);
  EXPECT_EQ(run.summary["partial"], 1);
  const json* record = run.Record(cut.pe);
  ASSERT_NE(record, nullptr) << cut.pe << " " << run.records.size();
  EXPECT_EQ((*record)["complete"], false);
  ASSERT_TRUE(fs::exists(run.Out(cut.pe)));
  EXPECT_EQ(fs::file_size(run.Out(cut.pe)), cut.written);
  EXPECT_EQ((*record)["written"], cut.written);
  EXPECT_EQ((*record)["sha256"], pcap::FileSha256(run.Out(cut.pe).string()));
  EXPECT_FALSE(fs::exists(run.Out(cut.pe.substr(0, cut.pe.size() - 8))));
  std::vector<std::uint64_t> holes;
  const std::uint64_t offset = (*record)["offset"];
  for (const json& hole : (*record)["holes"]) holes.push_back(hole[0].get<std::uint64_t>() - offset);
  EXPECT_EQ(holes, cut.holeStart) << record->dump();
  EXPECT_EQ(record->value("length_from_holes", false), cut.lengthFromHoles) << record->dump();
  // The missing tail's hole runs to the image's end, or its headers' end.
  if (cut.written < (*record)["length"].get<std::uint64_t>() && !holes.empty()) {
    const json& last = (*record)["holes"].back();
    EXPECT_GE(last[0].get<std::uint64_t>() + last[1].get<std::uint64_t>(),
              offset + (*record)["length"].get<std::uint64_t>());
  }

  const std::string whole = WholeImage(cut.options);
  const json* next = run.Record(whole);
  ASSERT_NE(next, nullptr) << whole;
  EXPECT_EQ(Text(ReadFileBytes(run.Out(whole))), Image());
}

Exchange CutAt(std::size_t imageBytes, Exchange::Ending ending) {
  return {.client = Get("/a"),
          .server = (Head() + Image()).substr(0, Head().size() + imageBytes),
          .ending = ending};
}

Exchange Lost(std::size_t from, std::size_t to) {
  return {.client = Get("/a"), .server = Head() + Image(), .mss = 100, .lost = {{from, to}}};
}

// A 206 answer to "Range: bytes=0-199": a whole message, the image cut.
Exchange Range() {
  const std::string body = Image().substr(0, 200);
  return {.client = Get("/a"),
          .server = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-199/" +
                    std::to_string(Image().size()) + "\r\nContent-Length: 200\r\n\r\n" + body};
}

const std::string kM1 = ServerFlow(40000) + "-m1.pe.partial";

// The image's headers run from its "MZ" to the section table's end, at
// 0x80 + 4 + 20 + 224 + 2 * 40 = 456 bytes; its sections follow at 0x400.
INSTANTIATE_TEST_SUITE_P(
    Evidence, CutImages,
    ::testing::Values(
        Cut{"rst_inside_the_headers", CutAt(150, Exchange::Ending::kRst), {}, kM1, 0, {150}, true},
        Cut{"trace_ends_inside_the_headers", CutAt(150, Exchange::Ending::kNone), {}, kM1, 0, {150}, true},
        // A piece of a file, put together with nothing else: its hole runs to its total.
        Cut{"range_answer_inside_the_headers",
            Range(),
            {},
            ServerFlow(40000) + "-r1.pe.partial",
            0,
            {200},
            true},
        Cut{"raw_rst_inside_the_headers",
            CutAt(150, Exchange::Ending::kRst),
            {"--raw"},
            ServerFlow(40000) + ".pe.partial",
            0,
            {150},
            true},
        // The segment of stream bytes 200 to 299 is lost, SizeOfHeaders with
        // it: the length read is the sections' alone.
        Cut{"hole_inside_the_headers", Lost(200, 300), {}, kM1, 0x4000, {200 - Head().size()}, true},
        Cut{"hole_after_the_headers", Lost(5000, 5100), {}, kM1, 0x4400, {5000 - Head().size()}, false},
        Cut{"rst_after_the_headers", CutAt(5000, Exchange::Ending::kRst), {}, kM1, 5000, {5000}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a folder may hold before the run: a file of an output's name, the
// trace itself under the name its image takes, or a symbolic link planted
// as an output, to a file outside or to nothing. None is ever written,
// replaced or followed; that image fails, named, and the rest is carved.
struct Planted {
  const char* name;
  std::vector<std::string> options;
  std::string output;  // the name planted
  enum class Kind { kFile, kTrace, kLink, kDanglingLink } kind;
};

void PrintTo(const Planted& planted, std::ostream* out) {
  *out << planted.name;
}

class PlantedOutputs : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedOutputs, AreNeverWrittenReplacedOrFollowed) {
  const Planted& p = GetParam();
  const std::string evidence = "evidence that must stay as it is";
  const Outcome run = CarveTrace({{.client = Get("/a"), .server = Response(Image())}, Whole()}, p.options,
                                 [&](const fs::path& out, const fs::path& trace) {
                                   WriteFileBytes(out.parent_path() / "victim", ToBytes(evidence));
                                   switch (p.kind) {
                                     case Planted::Kind::kFile:
                                       WriteFileBytes(out / p.output, ToBytes(evidence));
                                       break;
                                     case Planted::Kind::kTrace:
                                       fs::rename(trace, out / p.output);
                                       fs::create_symlink(p.output, out / "t.pcap");
                                       break;
                                     case Planted::Kind::kLink:
                                       fs::create_symlink("../victim", out / p.output);
                                       break;
                                     case Planted::Kind::kDanglingLink:
                                       fs::create_symlink("../created", out / p.output);
                                       break;
                                   }
                                 });
  EXPECT_EQ(run.finished.status, 1) << run.finished.err;
  EXPECT_NE(run.finished.err.find("out/" + p.output), std::string::npos) << run.finished.err;
  const fs::path planted = run.Out(p.output);
  switch (p.kind) {
    case Planted::Kind::kFile: EXPECT_EQ(Text(ReadFileBytes(planted)), evidence); break;
    case Planted::Kind::kTrace: {
      TempDir again;
      {
        TraceWriter writer((again / "t.pcap").string());
        Write(writer, {.client = Get("/a"), .server = Response(Image())});
        Write(writer, Whole());
      }
      EXPECT_EQ(ReadFileBytes(planted), ReadFileBytes(again / "t.pcap"));
      break;
    }
    case Planted::Kind::kLink:
    case Planted::Kind::kDanglingLink: EXPECT_TRUE(fs::is_symlink(planted)); break;
  }
  EXPECT_EQ(Text(ReadFileBytes(*run.dir / "victim")), evidence);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*run.dir / "created")));
  // The account is whole, and the other download is carved.
  ASSERT_EQ(run.summary["type"], "summary");
  EXPECT_EQ(run.summary["failed"], 1);
  const std::string whole = WholeImage(p.options);
  EXPECT_EQ(Text(ReadFileBytes(run.Out(whole))), Image());
  EXPECT_NE(run.Record(whole), nullptr);
}

const std::string kM1Pe = ServerFlow(40000) + "-m1.pe";

INSTANTIATE_TEST_SUITE_P(
    Evidence, PlantedOutputs,
    ::testing::Values(
        Planted{"a_file_named_as_the_partial", {}, kM1Pe + ".partial", Planted::Kind::kFile},
        Planted{"a_file_named_as_the_whole_image", {}, kM1Pe, Planted::Kind::kFile},
        Planted{"the_trace_named_as_the_whole_image", {}, kM1Pe, Planted::Kind::kTrace},
        Planted{"a_link_named_as_the_partial", {}, kM1Pe + ".partial", Planted::Kind::kLink},
        Planted{"a_link_named_as_the_whole_image", {}, kM1Pe, Planted::Kind::kLink},
        Planted{"a_dangling_link_named_as_the_partial", {}, kM1Pe + ".partial", Planted::Kind::kDanglingLink},
        Planted{"a_link_named_as_the_post", {"-d"}, ServerFlow(40000) + "-m1.post", Planted::Kind::kLink},
        Planted{"a_link_named_as_the_pre", {"-d"}, ServerFlow(40000) + "-m1.pre", Planted::Kind::kLink}),
    [](const auto& info) { return std::string(info.param.name); });

// Two QinQ customers that reuse addresses and ports are two conversations,
// and their images two files: every VLAN ID is in the name.
TEST(Evidence, EveryVlanIsInTheName) {
  const std::string other = Image().substr(0, 0x400) + std::string(0x4000, 'x');
  const Outcome run = CarveTrace({{.client = Get("/a"), .server = Response(Image()), .vlans = {100, 200}},
                                  {.client = Get("/b"), .server = Response(other), .vlans = {100, 300}},
                                  {.client = Get("/c"), .server = Response(Image()), .vlans = {100}}});
  EXPECT_EQ(run.finished.status, 0) << run.finished.err;
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + "--100--200-m1.pe"))), Image());
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + "--100--300-m1.pe"))), other);
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + "--100-m1.pe"))), Image());
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[1]["vlans"], json({100, 300}));
}

// A coding it cannot undo leaves the body as it came, said in the record,
// and an image in such bytes is never called whole: here the chunk lines
// lie inside it.
TEST(Evidence, ABodyLeftAsItCameIsNeverWhole) {
  const Outcome run =
      CarveTrace({{.client = Get("/a"),
                   .server = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, x-unknown\r\n\r\n" +
                             Chunked(Image(), {5000}),
                   .mss = 1448}});
  EXPECT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], kM1);
  EXPECT_EQ(run.records[0]["complete"], false);
  EXPECT_EQ(run.records[0]["http"]["undecoded"], json({"chunked", "x-unknown"}));
  EXPECT_FALSE(fs::exists(run.Out(kM1Pe)));
}

// One connection whose two streams come in the pieces given, in that order:
// each piece whole in one segment, from the client where `first` is true.
// The client ends with a FIN once all is sent, unless `clientFin` is set to
// come right after its last piece.
Outcome CarveInOrder(const std::vector<std::pair<bool, std::string>>& pieces, bool clientFinEarly = false) {
  Outcome run;
  const fs::path trace = *run.dir / "t.pcap";
  {
    TraceWriter writer(trace.string());
    const std::uint32_t c = 0x0A010002, s = 0x0A000001;
    std::uint32_t cseq = 1000, sseq = 5000;
    writer.Segment(c, 40000, s, 8080, cseq++, 0, 0x02, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, sseq++, cseq, 0x12, nullptr, 0);
    std::size_t lastClient = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].first) lastClient = i;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& [fromClient, data] = pieces[i];
      for (std::size_t at = 0; at < data.size(); at += 1448) {
        const std::size_t size = std::min<std::size_t>(1448, data.size() - at);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data() + at);
        if (fromClient)
          writer.Segment(c, 40000, s, 8080, cseq, sseq, 0x18, bytes, size);
        else
          writer.Segment(s, 8080, c, 40000, sseq, cseq, 0x18, bytes, size);
        (fromClient ? cseq : sseq) += static_cast<std::uint32_t>(size);
      }
      if (fromClient && clientFinEarly && i == lastClient)
        writer.Segment(c, 40000, s, 8080, cseq++, sseq, 0x11, nullptr, 0);
    }
    writer.Segment(s, 8080, c, 40000, sseq++, cseq, 0x11, nullptr, 0);
    if (!clientFinEarly) writer.Segment(c, 40000, s, 8080, cseq++, sseq, 0x11, nullptr, 0);
  }
  run.finished = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "t.pcap"}, run.dir->Path());
  for (json& record : Records(*run.dir / "out" / "manifest.jsonl"))
    (record["type"] == "summary" ? run.summary : run.records.emplace_back()) = record;
  return run;
}

// Each direction numbers its own messages, and response N answers request
// N however the two are ordered in the trace: a response captured before
// its request waits for it, and is framed by it (no body after HEAD).
TEST(Evidence, AResponseWaitsForTheRequestOfItsNumber) {
  const std::string noBody = "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n";
  Outcome run = CarveInOrder({{true, Get("/a")},
                              {false, Response("hello")},
                              {false, noBody + Response(Image())},
                              {true, Get("/b", "HEAD") + Get("/c")}});
  EXPECT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], ServerFlow(40000) + "-m3.pe");
  EXPECT_EQ(run.records[0]["http"]["target"], "/c");
  EXPECT_EQ(run.records[0]["http"]["paired"], true);
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + "-m3.pe"))), Image());

  // The client half-closes after one request: the second response waits
  // no longer, and is taken as an answer to GET, unpaired.
  run = CarveInOrder({{true, Get("/a")}, {false, Response("hello")}, {false, Response(Image())}}, true);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], ServerFlow(40000) + "-m2.pe");
  EXPECT_EQ(run.records[0]["http"]["paired"], false);
  EXPECT_EQ(run.records[0]["http"]["method"], "GET");
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + "-m2.pe"))), Image());

  // An upload's body and the response to the next request do not share a
  // name: the request direction's first upload is m1, the server's first
  // response m1 too, each in its own direction's name.
  const std::string upload =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(Image().size()) + "\r\n\r\n" +
      Image();
  run = CarveInOrder(
      {{false, Response(Image())}, {true, upload}, {true, Get("/b")}, {false, Response(Image())}});
  ASSERT_EQ(run.records.size(), 3u) << run.finished.err;
  std::set<std::string> names;
  for (const json& record : run.records) names.insert(record["pe"]);
  EXPECT_EQ(names, (std::set<std::string>{ServerFlow(40000) + "-m1.pe", ServerFlow(40000) + "-m2.pe",
                                          "010.001.000.002.40000-010.000.000.001.08080-m1.pe"}));
}

// What follows a CONNECT, or a request with Upgrade, waits for its answer:
// a tunnel (or a switch) makes the rest of both directions raw, named by
// the exchange that switched and saying why; a refusal leaves it HTTP.
struct Switch {
  const char* name;
  std::string client, server;
  std::string why;  // of both raw rests, or "" where the rest is HTTP
};

void PrintTo(const Switch& s, std::ostream* out) {
  *out << s.name;
}

class Switches : public ::testing::TestWithParam<Switch> {};

TEST_P(Switches, NameTheRawRestByTheExchangeThatSwitched) {
  const Switch& c = GetParam();
  const Outcome run = CarveTrace({{.client = c.client, .server = c.server, .mss = 1448}});
  EXPECT_EQ(run.finished.status, 0) << run.finished.err;
  const std::string client = "010.001.000.002.40000-010.000.000.001.08080";
  if (c.why.empty()) {
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0]["pe"], ServerFlow(40000) + "-m2.pe");
    EXPECT_EQ(run.records[0]["http"]["target"], "/after");
    return;
  }
  ASSERT_EQ(run.records.size(), 2u);
  for (const std::string& flow : {client, ServerFlow(40000)}) {
    SCOPED_TRACE(flow);
    const json* record = run.Record(flow + "-m1-raw.pe");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["http"]["why"], c.why);
    EXPECT_EQ((*record)["http"]["exchange"], 1);
    EXPECT_EQ(Text(ReadFileBytes(run.Out(flow + "-m1-raw.pe"))), Image());
  }
}

const std::string kConnect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
const std::string kUpgrade = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Evidence, Switches,
    ::testing::Values(
        Switch{"connect_tunnel", kConnect + "\x16\x03\x01" + Image(),
               "HTTP/1.1 200 Connection established\r\n\r\n" + Image(), "tunnelled"},
        Switch{"upgrade", kUpgrade + Image(),
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" + Image(),
               "switched protocols"},
        Switch{"connect_refused", kConnect + Get("/after"),
               Response("no", "", "407 Proxy Authentication Required") + Response(Image()), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A hole in a message's headers (a snapshot length cut them, or the
// message starts in it) leaves the message unframed: the rest is raw from
// the message's first byte, and says so.
TEST(Evidence, AHoleInTheHeadersMakesTheRestRawFromTheMessage) {
  const std::string first = Response("hello");
  struct {
    const char* name;
    Exchange exchange;
    std::string pe;
    std::uint64_t rawFrom;
  } const cases[] = {
      {"inside the first response's headers",
       {.client = Get("/a"), .server = Head() + Image(), .mss = 20, .lost = {{20, 40}}},
       ServerFlow(40000) + "-m1-raw.pe",
       0},
      {"where the second response starts",
       {.client = Get("/a") + Get("/b"),
        .server = first + Head() + Image(),
        .mss = 1,
        .lost = {{first.size(), first.size() + 1}}},
       ServerFlow(40000) + "-m2-raw.pe",
       first.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = CarveTrace({c.exchange});
    EXPECT_EQ(run.finished.status, 0) << run.finished.err;
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0]["pe"], c.pe);
    EXPECT_EQ(run.records[0]["http"]["why"], "hole in the headers");
    EXPECT_EQ(run.records[0]["http"]["raw_from"], c.rawFrom);
    EXPECT_EQ(Text(ReadFileBytes(run.Out(c.pe))), Image());
  }
}

// Both sides send a SYN without ACK, then each acknowledges the other's:
// one connection, not a second that replaces the first.
TEST(Evidence, ASimultaneousOpenIsOneConnection) {
  Outcome run;
  {
    TraceWriter writer((*run.dir / "t.pcap").string());
    const std::uint32_t c = 0x0A010002, s = 0x0A000001;
    writer.Segment(c, 40000, s, 8080, 1000, 0, 0x02, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, 5000, 0, 0x02, nullptr, 0);
    writer.Segment(c, 40000, s, 8080, 1000, 5001, 0x12, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, 5000, 1001, 0x12, nullptr, 0);
    SendDownload(writer, 1001);
  }
  const std::vector<json> records = CarveWritten(run, {"--raw"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pe"], ServerFlow(40000) + ".pe");
  EXPECT_EQ(records[1]["connections"], 1);
  EXPECT_EQ(records[1]["stray_syn"], 0);
}

// A frame captured whole but shorter than its IP length says carries what
// it carries: no hole, and the real segment that follows is taken whole.
TEST(Evidence, AShortFrameMakesNoHole) {
  Outcome run;
  {
    TraceWriter writer((*run.dir / "t.pcap").string());
    const std::uint32_t c = 0x0A010002, s = 0x0A000001;
    writer.Segment(c, 40000, s, 8080, 1000, 0, 0x02, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, 5000, 1001, 0x12, nullptr, 0);
    const std::string data = Head() + Image();
    SendDownload(writer, 1001, [&](std::size_t at, std::uint32_t seq) {
      if (at != 1448) return;
      writer.ClaimMore(1000);
      writer.Segment(s, 8080, c, 40000, seq, 1001, 0x18,
                     reinterpret_cast<const std::uint8_t*>(data.data() + at), 448);
    });
  }
  const std::vector<json> records = CarveWritten(run, {"--raw"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["complete"], true);
  EXPECT_EQ(records[0]["holes"], json::array());
  EXPECT_EQ(records[0]["unchecked_bytes"], 448);  // the real segment's copy of what the short one gave
  EXPECT_EQ(records[1]["short_frames"], 1);
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + ".pe"))), Image());
}

// One packet stamped a day ahead (a broken clock, a forged packet) moves
// no idle decision: the download goes on as one connection, and the jump
// is counted.
TEST(Evidence, OnePacketCannotMoveTheClock) {
  Outcome run;
  {
    TraceWriter writer((*run.dir / "t.pcap").string(), 1000);
    const std::uint32_t c = 0x0A010002, s = 0x0A000001;
    writer.Segment(c, 40000, s, 8080, 1000, 0, 0x02, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, 5000, 1001, 0x12, nullptr, 0);
    SendDownload(writer, 1001, [&](std::size_t at, std::uint32_t seq) {
      if (at != 2 * 1448) return;
      writer.StampAhead(86400);
      writer.Segment(c, 40000, s, 8080, 1001, seq, 0x10, nullptr, 0);
    });
  }
  const std::vector<json> records = CarveWritten(run, {"--raw", "--idle", "60"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["complete"], true);
  EXPECT_EQ(records[0]["connection"], 1);
  EXPECT_EQ(records[1]["connections"], 1);
  EXPECT_EQ(records[1]["clock_jumps"], 1);
  EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + ".pe"))), Image());
}

// A RST or FIN the endpoints would ignore, sent in the middle of a
// download: a RST outside the receiver's window, a FIN whose end lies below
// the bytes already passed on. It changes nothing, and is counted; a RST
// in the window still ends the sender's stream there.
struct Injected {
  const char* name;
  bool fromServer;
  std::uint8_t flags;
  std::int64_t seq;  // relative to the sender's next sequence number
  bool clientHalfCloses;
  bool complete;
  const char* skipped;  // the count it goes to, or null
};

void PrintTo(const Injected& i, std::ostream* out) {
  *out << i.name;
}

class Injections : public ::testing::TestWithParam<Injected> {};

TEST_P(Injections, ChangeNothingTheEndpointsWouldIgnore) {
  const Injected& in = GetParam();
  Outcome run;
  {
    TraceWriter writer((*run.dir / "t.pcap").string());
    const std::uint32_t c = 0x0A010002, s = 0x0A000001;
    const std::string request = Get("/a");
    const std::uint32_t cnext = 1001 + static_cast<std::uint32_t>(request.size());
    writer.Segment(c, 40000, s, 8080, 1000, 0, 0x02, nullptr, 0);
    writer.Segment(s, 8080, c, 40000, 5000, 1001, 0x12, nullptr, 0);
    writer.Segment(c, 40000, s, 8080, 1001, 5001, 0x18, reinterpret_cast<const std::uint8_t*>(request.data()),
                   request.size());
    if (in.clientHalfCloses) writer.Segment(c, 40000, s, 8080, cnext, 5001, 0x11, nullptr, 0);
    SendDownload(writer, cnext + (in.clientHalfCloses ? 1 : 0), [&](std::size_t at, std::uint32_t snext) {
      if (at != 4 * 1448) return;
      if (in.fromServer)
        writer.Segment(s, 8080, c, 40000, static_cast<std::uint32_t>(snext + in.seq), cnext, in.flags,
                       nullptr, 0);
      else
        writer.Segment(c, 40000, s, 8080, static_cast<std::uint32_t>(cnext + in.seq), snext, in.flags,
                       nullptr, 0);
    });
  }
  const std::vector<json> records = CarveWritten(run, {"--raw"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["complete"], in.complete) << records[0].dump();
  if (in.complete) EXPECT_EQ(Text(ReadFileBytes(run.Out(ServerFlow(40000) + ".pe"))), Image());
  const json& skipped = records[1]["skipped"];
  if (in.skipped) EXPECT_EQ(skipped.value(in.skipped, 0), 1) << skipped.dump();
  // A RST taken ends the connection: what follows comes after its end.
  EXPECT_EQ(skipped.value("after-end", 0) == 0, in.complete) << skipped.dump();
  EXPECT_EQ(records[1]["connections"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Evidence, Injections,
    ::testing::Values(
        Injected{"rst_far_outside_the_window", true, 0x04, 50000000, false, true, "rst_outside_window"},
        Injected{"rst_just_past_the_window", true, 0x14, 65535 + 1000, false, true, "rst_outside_window"},
        Injected{"rst_behind_the_window", true, 0x14, -100000, false, true, "rst_outside_window"},
        Injected{"client_rst_outside_the_window", false, 0x14, 50000000, false, true, "rst_outside_window"},
        // In the window (at the sender's next byte, or at the peer's latest
        // ACK number itself): taken, and the stream ends there.
        Injected{"rst_in_the_window", true, 0x14, 0, false, false, nullptr},
        Injected{"rst_at_the_ack", true, 0x14, -4 * 1448, false, false, nullptr},
        Injected{"fin_behind_after_a_half_close", true, 0x11, -4 * 1448, true, true, "fin_behind"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts the program in `cwd` with standard input and standard error on
// the descriptors given (standard output on /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, int in, int err) {
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(cwd.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        !freopen("/dev/null", "w", stdout))
      _exit(126);
    std::vector<std::string> words = {BORVANE_PCAP_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(BORVANE_PCAP_EXE, argv.data());
    _exit(127);
  }
  return child;
}

// A signal stops the run between packets: every open image ends as the
// trace's end would end it, with its record (a file in pieces too), the
// spools go (the assembler's too), the summary
// says the run was interrupted, and the program dies of the signal. The
// trace comes down a pipe that stays open, so the program waits in a read
// when the signal comes, once the cut image's file is there.
TEST(Evidence, ASignalLeavesATrueAccount) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    {
      TraceWriter writer((dir / "t.pcap").string());
      Write(writer, {.client = Get("/a"),
                     .server = (Head() + Image()).substr(0, Head().size() + 5000),
                     .ending = Exchange::Ending::kNone});
      // Half of the image in a range answer: a file in pieces.
      Write(writer, {.cport = 40002,
                     .client = Get("/r"),
                     .server = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-8999/" +
                               std::to_string(Image().size()) + "\r\nContent-Length: 9000\r\n\r\n" +
                               Image().substr(0, 9000),
                     .ending = Exchange::Ending::kNone});
      // More packets after it, on another connection, so every buffer on
      // the way is filled and the image's packets are read.
      Write(writer, {.cport = 40001,
                     .client = Get("/c"),
                     .server = Response(std::string(1 << 20, 'x')),
                     .ending = Exchange::Ending::kNone,
                     .mss = 1448});
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t child = Spawn({"-d", "-o", "out", "-"}, dir.Path(), pipeFds[0], err);
    close(pipeFds[0]);
    close(err);
    const Bytes trace = ReadFileBytes(dir / "t.pcap");
    ASSERT_EQ(write(pipeFds[1], trace.data(), trace.size()), static_cast<ssize_t>(trace.size()));
    const fs::path cut = dir / "out" / kM1;
    for (int waited = 0; !fs::exists(cut) && waited < 3000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(cut));
    kill(child, signal);
    // It must end without the pipe closing; a run that waits on is killed,
    // and fails the test.
    int status = 0;
    for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
      if (waited == 3000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the signal did not stop the run";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(pipeFds[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
    ASSERT_EQ(records.size(), 3u) << Text(ReadFileBytes(dir / "stderr"));
    EXPECT_EQ(records[0]["pe"], kM1);
    EXPECT_EQ(records[0]["complete"], false);
    EXPECT_EQ(records[0]["written"], 5000);
    EXPECT_EQ(records[1]["pe"], ServerFlow(40002) + "-r1.pe.partial");
    EXPECT_EQ(records[2]["type"], "summary");
    EXPECT_EQ(records[2]["interrupted"], true);
    EXPECT_EQ(records[2]["corrupt"], json::array());
    for (const auto& entry : fs::directory_iterator(dir / "out"))
      EXPECT_EQ(entry.path().filename().string().find(".borvane-spool"), std::string::npos);
  }
}

// A closed standard error turns warnings and the summary line into
// failed writes, which change nothing.
TEST(Evidence, AClosedStandardErrorChangesNothing) {
  TempDir dir;
  {
    TraceWriter writer((dir / "t.pcap").string());
    Write(writer, {.client = Get("/a"), .server = Response(Image())});
  }
  // The trace ends inside a record: a warning.
  Bytes trace = ReadFileBytes(dir / "t.pcap");
  trace.resize(trace.size() - 10);
  WriteFileBytes(dir / "t.pcap", trace);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);
  const int in = open("/dev/null", O_RDONLY);
  const pid_t child = Spawn({"-o", "out", "t.pcap"}, dir.Path(), in, pipeFds[1]);
  close(pipeFds[1]);
  close(in);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["complete"], true);
  EXPECT_EQ(records[1]["mid_record"].size(), 1u);
}

}  // namespace
}  // namespace borvane::test
