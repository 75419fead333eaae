// Files in pieces: range answers over one or many connections, put together
// by offset and carved as one file each.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pcap/HttpTraces.h"
#include "pcap/Manifest.h"
#include "pcap/RangeHeaders.h"

namespace borvane::test {
namespace {

using namespace http_traces;

constexpr std::uint32_t kClient = 0x0A010002, kOtherClient = 0x0A010003;

std::string Flow(std::uint16_t cport, std::uint32_t client = kClient) {
  char name[64];
  std::snprintf(name, sizeof name, "010.000.000.001.08080-010.001.000.%03u.%05u", client & 0xFF, cport);
  return name;
}

// A 206 answer with `body` at `first` of a file of `total` bytes ("*": not known).
std::string Partial(const std::string& body, std::uint64_t first, const std::string& total,
                    const std::string& headers = "") {
  return Response(body,
                  "Content-Range: bytes " + std::to_string(first) + "-" +
                      std::to_string(first + body.size() - 1) + "/" + total + "\r\n" + headers,
                  "206 Partial Content");
}

std::string Piece(std::uint64_t first, std::uint64_t end, const std::string& headers = "") {
  return Partial(Image().substr(first, end - first), first, std::to_string(Image().size()), headers);
}

// One connection of a run: who asks, and what the server answers.
struct Asked {
  std::string response;
  std::uint32_t client = kClient;
  Talk::Ending ending = Talk::Ending::kFin;
  std::string request = Get("/f.exe");
};

struct Ran {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished finished;
  std::vector<json> records;
  json summary;
  const json* Record(const std::string& pe) const {
    for (const json& record : records)
      if (record["pe"] == pe) return &record;
    return nullptr;
  }
  std::string Sha(const std::string& name) const { return pcap::FileSha256((*dir / "out" / name).string()); }
};

// The connections on client ports 40001 on, all open at once (their
// packets in turn), or one after another `apart` seconds of trace time.
Ran CarveAll(const std::vector<Asked>& asked, bool atOnce = true, std::uint64_t apart = 0,
             std::vector<std::string> options = {}) {
  Ran run;
  {
    TraceWriter trace((*run.dir / "t.pcap").string());
    std::vector<Talk> talks;
    for (std::size_t i = 0; i < asked.size(); ++i)
      talks.emplace_back(asked[i].client, static_cast<std::uint16_t>(40001 + i), asked[i].request,
                         std::vector<std::uint8_t>(asked[i].response.begin(), asked[i].response.end()), 1000,
                         asked[i].ending);
    if (atOnce) {
      for (bool more = true; more;) {
        more = false;
        for (Talk& talk : talks) more = talk.Step(trace) || more;
      }
    } else {
      for (Talk& talk : talks) {
        while (talk.Step(trace)) {
        }
        trace.Wait(apart);
      }
    }
  }
  std::vector<std::string> args = {"-q", "-o", "out"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("t.pcap");
  run.finished = Start(BORVANE_PCAP_EXE, args, run.dir->Path());
  run.records = Records(*run.dir / "out" / "manifest.jsonl");
  if (!run.records.empty()) {
    run.summary = run.records.back();
    run.records.pop_back();
  }
  return run;
}

std::string Changed(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x5A);
  return text;
}

std::string Multipart(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  const std::string total = std::to_string(Image().size());
  std::string body = "\r\n";
  for (const auto& [first, end] : ranges)
    body += "--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(first) + "-" + std::to_string(end - 1) + "/" + total + "\r\n\r\n" +
            Image().substr(first, end - first) + "\r\n";
  body += "--SEP--\r\n";
  return Response(body, "Content-Type: multipart/byteranges; boundary=SEP\r\n", "206 Partial Content");
}

std::string Coded() {
  static const std::string coded = Gzip(Image());
  return coded;
}

// The coded entity's first half, or its second.
std::string CodedPiece(bool second) {
  const std::uint64_t half = Coded().size() / 2;
  const std::uint64_t first = second ? half : 0, end = second ? Coded().size() : half;
  return Partial(Coded().substr(first, end - first), first, std::to_string(Coded().size()),
                 "Content-Encoding: gzip\r\n");
}

std::string UnknownTotal(std::uint64_t first, std::uint64_t end) {
  return Partial(Image().substr(first, end - first), first, "*");
}

const std::uint64_t kSize = Image().size();  // 0x4400

// What a run must carve: each file by name, whole (the served image) or
// partial with its first hole where it is said.
struct Expected {
  std::string pe;
  std::optional<std::uint64_t> hole;  // none: whole, the served image
};

struct RangeCase {
  const char* name;
  std::vector<Asked> asked;
  std::vector<Expected> files;
  std::uint64_t conflicts = 0;
  bool atOnce = true;
};

void PrintTo(const RangeCase& c, std::ostream* out) {
  *out << c.name;
}

class Joined : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Joined, AsTheirFilesAre) {
  const RangeCase& c = GetParam();
  const Ran run = CarveAll(c.asked, c.atOnce);
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.summary["type"], "summary");
  for (const Expected& file : c.files) {
    SCOPED_TRACE(file.pe);
    const json* record = run.Record(file.pe);
    ASSERT_NE(record, nullptr) << json(run.records).dump(1);
    EXPECT_EQ((*record)["complete"], !file.hole);
    if (!file.hole) {
      EXPECT_EQ(Text(ReadFileBytes(*run.dir / "out" / file.pe)), Image());
      EXPECT_EQ((*record)["sha256"], run.Sha(file.pe));
    } else {
      ASSERT_FALSE((*record)["holes"].empty()) << record->dump();
      EXPECT_EQ((*record)["holes"][0][0], *file.hole);
    }
    EXPECT_EQ((*record)["conflicts"], c.conflicts);
    EXPECT_EQ((*record)["http"]["status"], 206);
  }
  EXPECT_EQ(run.records.size(),
            c.files.size() + (c.asked.front().response.starts_with("HTTP/1.1 200") ? 1 : 0))
      << json(run.records).dump(1);
}

const std::string kGzipName = Flow(40001) + "-r1.pe";
const std::uint64_t kHead = Response(Image()).size() - kSize;  // a 200's headers

INSTANTIATE_TEST_SUITE_P(
    Ranges, Joined,
    ::testing::Values(
        RangeCase{"three_ranges_three_connections",
                  {{Piece(0, 6000)}, {Piece(6000, 12000)}, {Piece(12000, kSize)}},
                  {{Flow(40001) + "-r1.pe"}}},
        RangeCase{"one_after_another",
                  {{Piece(0, 6000)}, {Piece(6000, 12000)}, {Piece(12000, kSize)}},
                  {{Flow(40001) + "-r1.pe"}},
                  0,
                  false},
        RangeCase{"out_of_order_and_overlapping",
                  {{Piece(8000, kSize)}, {Piece(0, 9000)}, {Piece(5000, 10000)}},
                  {{Flow(40001) + "-r1.pe"}}},
        // The second copy of bytes 5000 to 5999 differs in one byte: the first wins.
        RangeCase{"conflicting_overlap",
                  {{Piece(0, 6000)},
                   {Partial(Changed(Image().substr(5000, kSize - 5000), 10), 5000, std::to_string(kSize))}},
                  {{Flow(40001) + "-r1.pe"}},
                  1,
                  false},
        // "Range: bytes=-4000": the last 4,000 bytes.
        RangeCase{"suffix_range",
                  {{Piece(kSize - 4000, kSize)}, {Piece(0, kSize - 4000)}},
                  {{Flow(40001) + "-r1.pe"}}},
        RangeCase{"unknown_total",
                  {{UnknownTotal(0, 9000)}, {UnknownTotal(9000, kSize)}},
                  {{Flow(40001) + "-r1.pe"}}},
        RangeCase{"multipart_byteranges",
                  {{Multipart({{0, 3000}, {9000, 12000}})}, {Piece(3000, 9000)}, {Piece(12000, kSize)}},
                  {{Flow(40001) + "-r1.pe"}}},
        // The entity is gzip-coded: its ranges are of the coded bytes, undone once it is whole.
        RangeCase{"gzip_coded_entity", {{CodedPiece(true)}, {CodedPiece(false)}}, {{kGzipName}}},
        RangeCase{"a_piece_missing",
                  {{Piece(0, 6000)}, {Piece(12000, kSize)}},
                  {{Flow(40001) + "-r1.pe.partial", 6000}}},
        RangeCase{
            "two_clients_one_strong_tag",
            {{Piece(0, 9000, "ETag: \"abc\"\r\n")}, {Piece(9000, kSize, "ETag: \"abc\"\r\n"), kOtherClient}},
            {{Flow(40001) + "-r1.pe"}}},
        // Without a strong tag, pieces from two clients are two files.
        RangeCase{"two_clients_a_weak_tag",
                  {{Piece(0, 9000, "ETag: W/\"abc\"\r\n")},
                   {Piece(9000, kSize, "ETag: W/\"abc\"\r\n"), kOtherClient}},
                  {{Flow(40001) + "-r1.pe.partial", 9000}}},
        // A download cut short by a RST, then resumed by a range request.
        RangeCase{
            "a_cut_download_resumed",
            {{Response(Image()).substr(0, 6000), kClient, Talk::Ending::kRst}, {Piece(6000 - kHead, kSize)}},
            {{Flow(40002) + "-r1.pe"}},
            0,
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ranges, TheRecordSaysWhereEachPieceCameFrom) {
  const Ran run = CarveAll({{Piece(0, 6000, "ETag: \"v1\"\r\n")},
                            {Piece(5000, kSize, "ETag: \"v1\"\r\n"), kOtherClient},
                            {Piece(100, 200, "ETag: \"v1\"\r\n")}});
  ASSERT_EQ(run.records.size(), 1u) << json(run.records).dump(1);
  const json& http = run.records[0]["http"];
  EXPECT_EQ(run.records[0]["pe"], Flow(40001) + "-r1.pe");
  EXPECT_EQ(http["host"], "10.0.0.1:8080");
  EXPECT_EQ(http["target"], "/f.exe");
  EXPECT_EQ(http["total"], kSize);
  EXPECT_EQ(http["etag"], "\"v1\"");
  EXPECT_EQ(http["pieces"], json::parse(R"([
    {"flow": ")" + Flow(40001) + R"(", "exchange": 1, "range": [0, 6000]},
    {"flow": ")" + Flow(40002, kOtherClient) +
                                        R"(", "exchange": 1, "range": [5000, 17408]},
    {"flow": ")" + Flow(40003) + R"(", "exchange": 1, "range": [100, 200]}])"));
  EXPECT_EQ(http["pieces_total"], 3);
  EXPECT_EQ(run.summary["ranges"], json::parse(R"({"files": 1, "pieces": 3})"));
}

// Two totals for one target are two files, and each record names the other.
TEST(Ranges, AnotherTotalIsAnotherFile) {
  const std::string longer = std::to_string(kSize + 10);
  const Ran run = CarveAll({{Piece(0, 9000)},
                            {Partial(Image().substr(0, 9000), 0, longer)},
                            {Piece(9000, kSize)},
                            {Partial(Image().substr(9000) + std::string(10, 'x'), 9000, longer)}});
  ASSERT_EQ(run.records.size(), 2u) << json(run.records).dump(1);
  for (const json& record : run.records) {
    EXPECT_EQ(record["complete"], true);
    EXPECT_EQ(record["http"]["other_versions"].size(), 1u) << record.dump();
  }
  EXPECT_EQ(run.records[0]["http"]["other_versions"][0], Flow(40002) + "-r1");
}

// Without a total, a file is as long as its highest byte; a coded file
// with a piece missing is carved as it came, and counted undecoded.
TEST(Ranges, AnUnknownTotalAndACodedFileWithAHole) {
  const Ran unknown = CarveAll({{UnknownTotal(0, 9000)}, {UnknownTotal(9000, kSize)}});
  ASSERT_EQ(unknown.records.size(), 1u);
  EXPECT_EQ(unknown.records[0]["http"]["total"], nullptr);
  EXPECT_EQ(unknown.records[0]["length"], kSize);
  const Ran coded = CarveAll({{CodedPiece(true)}});
  EXPECT_TRUE(coded.records.empty()) << json(coded.records).dump(1);
  EXPECT_EQ(coded.summary["undecoded"], json::parse(R"({"gzip": 1})"));
  EXPECT_EQ(coded.summary["ranges"], json::parse(R"({"files": 1, "pieces": 1})"));
}

// A piece that would end past --max-body lands nowhere: it is a body of its own.
TEST(Ranges, APiecePastTheBodyBoundIsRefused) {
  const Ran run = CarveAll({{Piece(0, kSize)}}, true, 0, {"--max-body", "16K"});
  ASSERT_EQ(run.records.size(), 1u) << json(run.records).dump(1);
  EXPECT_EQ(run.records[0]["pe"], Flow(40001) + "-m1.pe.partial");
  EXPECT_EQ(run.summary["ranges"], json::parse(R"({"refused": 1})"));
}

// A file waits the idle time of trace time for its next piece, and no more.
TEST(Ranges, AFileEndsAfterTheIdleTimeWithoutAPiece) {
  const std::vector<Asked> asked = {{Piece(0, 6000)}, {Piece(6000, kSize)}};
  const Ran within = CarveAll(asked, false, 20, {"--idle", "60"});
  ASSERT_EQ(within.records.size(), 1u);
  EXPECT_EQ(within.records[0]["pe"], Flow(40001) + "-r1.pe");
  const Ran past = CarveAll(asked, false, 90, {"--idle", "60"});
  ASSERT_EQ(past.records.size(), 1u);
  EXPECT_EQ(past.records[0]["pe"], Flow(40001) + "-r1.pe.partial");
  EXPECT_EQ(past.summary["ranges"]["files"], 2);
}

// Past 1,024 files in pieces at once, the one whose last piece came
// longest ago ends, and is counted.
TEST(Ranges, AtMostSoManyFilesAreOpenAtOnce) {
  std::string requests, answers;
  for (int i = 0; i < 1100; ++i) {
    requests += Get("/f" + std::to_string(i));
    answers += Partial("M", 0, std::to_string(1000 + i));  // each its own file, paired or not
  }
  const Ran run = CarveAll({{answers, kClient, Talk::Ending::kFin, requests}});
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_EQ(run.summary["ranges"], json::parse(R"({"files": 1100, "pieces": 1100, "too_many": 76})"));
}

// Downloads in pieces by real clients from nginx: aria2c over four
// connections (its first a whole answer it cuts once it has its share),
// curl's ranges one after another, a download cut short and resumed with
// curl -C -, and a multipart/byteranges answer. Each gives the served file,
// whole, as one file in pieces.
class Captured : public ::testing::TestWithParam<std::string> {};

json RangeFixtures() {
  std::ifstream in(fs::path(BORVANE_FIXTURES) / "ranges" / "expected.json");
  return json::parse(in);
}

TEST_P(Captured, GiveTheServedFileWhole) {
  const json expected = RangeFixtures()[GetParam()];
  TempDir dir;
  const std::string trace = (fs::path(BORVANE_FIXTURES) / "ranges" / (GetParam() + ".pcap.gz")).string();
  const Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", trace}, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_FALSE(records.empty());
  std::vector<json> assembled;
  for (const json& record : records)
    if (record.contains("pe") && record["pe"].get<std::string>().find("-r") != std::string::npos)
      assembled.push_back(record);
  ASSERT_EQ(assembled.size(), 1u) << json(records).dump(1);
  const json& file = assembled[0];
  EXPECT_EQ(file["complete"], true);
  EXPECT_EQ(file["length"], expected["length"]);
  EXPECT_EQ(file["sha256"], expected["sha256"]);
  EXPECT_EQ(pcap::FileSha256((dir / "out" / file["pe"].get<std::string>()).string()), expected["sha256"]);
  EXPECT_GE(file["http"]["pieces"].size(), 2u);
  EXPECT_EQ(file["http"]["total"], expected["length"]);
  EXPECT_TRUE(file["http"]["etag"].is_string());
  EXPECT_EQ(records.back()["ranges"].value("bytes_lost", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Captured,
                         ::testing::Values("aria2c-x4", "curl-ranges", "curl-resume", "curl-multipart"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Files in pieces count in --max-held: past it, the one whose last piece
// came longest ago ends, and is counted.
TEST(Ranges, PastTheHeldMemoryFilesEnd) {
  std::string requests, answers;
  for (int i = 0; i < 500; ++i) {
    requests += Get("/f" + std::to_string(i));
    answers += Partial("M", 0, std::to_string(1000 + i));
  }
  const Ran run =
      CarveAll({{answers, kClient, Talk::Ending::kFin, requests}}, true, 0, {"--max-held", "400K"});
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_EQ(run.summary["ranges"]["files"], 500);
  EXPECT_GT(run.summary["ranges"].value("shed", 0), 100) << run.summary.dump();
}

TEST(RangeHeaders, ContentRange) {
  using pcap::ByteRange;
  const std::vector<std::pair<std::string, std::optional<ByteRange>>> cases = {
      {"bytes 0-99/1000", ByteRange{0, 99, 1000}},
      {"  BYTES 10-10/11 ", ByteRange{10, 10, 11}},
      {"bytes 5-9/*", ByteRange{5, 9, std::nullopt}},
      {"bytes 0-18446744073709551614/*", ByteRange{0, 18446744073709551614ull, std::nullopt}},
      {"bytes 0-18446744073709551615/*", std::nullopt},  // its end would not fit
      {"bytes 9-5/100", std::nullopt},
      {"bytes 0-100/100", std::nullopt},
      {"bytes */100", std::nullopt},
      {"bytes=0-1/2", std::nullopt},
      {"bytes 0-1/+2", std::nullopt},
      {"bytes -1-2/3", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes 0-99999999999999999999999/*", std::nullopt},
  };
  for (const auto& [text, range] : cases) EXPECT_EQ(pcap::ParseContentRange(text), range) << text;
  EXPECT_EQ(pcap::ByteRangesBoundary("multipart/byteranges; boundary=3d6b6a416f9b5"), "3d6b6a416f9b5");
  EXPECT_EQ(pcap::ByteRangesBoundary("Multipart/ByteRanges;charset=x; Boundary=\"a b\""), "a b");
  EXPECT_EQ(pcap::ByteRangesBoundary("multipart/mixed; boundary=x"), std::nullopt);
  EXPECT_EQ(pcap::ByteRangesBoundary("multipart/byteranges"), std::nullopt);
  EXPECT_EQ(pcap::ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'b')), std::nullopt);
  EXPECT_TRUE(pcap::StrongTag(" \"x\" "));
  EXPECT_FALSE(pcap::StrongTag("W/\"x\""));
  EXPECT_FALSE(pcap::StrongTag("x"));
}

// The parts come out the same however the body is cut into pieces; a
// delimiter's look-alike inside a part is data.
TEST(RangeHeaders, PartsAreFoundInAnyPieces) {
  struct Parts final : pcap::PartSink {
    std::string log;
    void PartBegin(const std::optional<pcap::ByteRange>& range) override {
      log += range ? "[" + std::to_string(range->first) + "-" + std::to_string(range->last) + "]" : "[?]";
    }
    void PartBytes(std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
      log.append(bytes.begin(), bytes.end());
    }
    void PartEnd() override { log += "|"; }
  };
  const std::string body =
      "--B \r\ncontent-range: bytes 0-4/10\r\n\r\nab\r\n-B\r\n--B\r\n\r\nnone\r\n--B\r\n"
      "Content-Range: bytes 5-9/10\r\n\r\nfghij\r\n--B--\r\nafter";
  const std::string expected = "[0-4]ab\r\n-B|[?]none|[5-9]fghij|";
  for (const std::size_t step : {body.size(), std::size_t{1}, std::size_t{3}}) {
    Parts parts;
    pcap::ByteRangesParts split("B", parts);
    for (std::size_t at = 0; at < body.size(); at += step) {
      const std::string piece = body.substr(at, step);
      split.Feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), {});
    }
    split.End();
    EXPECT_EQ(parts.log, expected) << step;
  }
  Parts cut;
  pcap::ByteRangesParts split("B", cut);
  const std::string head = "--B\r\n" + std::string(9000, 'h');
  split.Feed(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), {});
  EXPECT_TRUE(split.Broken());
}

}  // namespace
}  // namespace borvane::test
