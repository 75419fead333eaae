// borvane-pcap on the fixture traces: each direction's image, and the bytes
// before and after it, are what borvane writes for that direction's stream
// as a file (the oracle), with the holes and conflicts the generator made.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/FlowTable.h"
#include "pcap/Manifest.h"
#include "pcap/RunProgram.h"
#include "pcap/TraceWriter.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixtures = BORVANE_PCAP_FIXTURES;

json Expected() {
  std::ifstream in(kFixtures / "expected.json");
  return json::parse(in);
}

class Traces : public ::testing::TestWithParam<std::string> {};

TEST_P(Traces, CarveEachDirectionAsBorvaneCarvesItsStream) {
  const std::string name = GetParam();
  const json fixture = Expected()[name];
  TempDir dir;
  // Each direction as one stream: --raw, so HTTP plays no part.
  std::vector<std::string> args = {"-q", "-d", "--raw", "-o", (dir / "out").string()};
  for (const auto& trace : fixture["traces"])
    args.push_back((kFixtures / name / trace.get<std::string>()).string());
  const Finished run = Start(BORVANE_PCAP_EXE, args, dir.Path());
  EXPECT_EQ(run.status, name == "corrupt" ? 1 : 0) << run.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_FALSE(records.empty());
  const json& summary = records.back();
  EXPECT_EQ(summary["type"], "summary");

  std::size_t images = 0;
  for (const auto& [flow, direction] : fixture["directions"].items()) {
    SCOPED_TRACE(flow);
    // The oracle: borvane on the stream as a file.
    TempDir oracle;
    fs::copy_file(kFixtures / name / direction["stream"].get<std::string>(), oracle / "s");
    ASSERT_EQ(Start(BORVANE_EXE, {"/r", "s", "/d"}, oracle.Path()).status, 0);
    const fs::path base = dir / "out" / flow;
    if (!fs::exists(oracle / "s.pe")) {
      EXPECT_FALSE(fs::exists(base.string() + ".pe") || fs::exists(base.string() + ".pe.partial"));
      continue;
    }
    ++images;
    const json* record = nullptr;
    for (const json& r : records)
      if (r["type"] == "image" && r["pre"] == flow + ".pre") record = &r;
    ASSERT_NE(record, nullptr) << "no record";
    const bool complete = (*record)["complete"];
    const fs::path pe = complete ? fs::path(base.string() + ".pe") : fs::path(base.string() + ".pe.partial");
    EXPECT_EQ((*record)["pe"], pe.filename().string());
    EXPECT_EQ(ReadFileBytes(pe), ReadFileBytes(oracle / "s.pe"));
    EXPECT_EQ(ReadFileBytes(base.string() + ".pre"), ReadFileBytes(oracle / "s.pre"));
    EXPECT_EQ(ReadFileBytes(base.string() + ".post"), ReadFileBytes(oracle / "s.post"));
    EXPECT_EQ((*record)["sha256"], pcap::FileSha256(pe.string()));
    EXPECT_EQ((*record)["written"], fs::file_size(pe));
    // The holes up to the image's end, and the conflicting bytes.
    const std::uint64_t end =
        (*record)["offset"].get<std::uint64_t>() + (*record)["length"].get<std::uint64_t>();
    json holes = json::array();
    for (const auto& hole : direction["holes"])
      if (hole[0].get<std::uint64_t>() < end) holes.push_back(hole);
    EXPECT_EQ((*record)["holes"], holes);
    EXPECT_EQ(complete, holes.empty() && fs::file_size(pe) == (*record)["length"].get<std::uint64_t>());
    EXPECT_EQ((*record)["conflicts"], direction["conflicts"]);
  }
  EXPECT_EQ(summary["images"], images);
  // What the fixture says of the summary (a list by its length) and of
  // standard error.
  if (fixture.contains("summary"))
    for (const auto& [field, value] : fixture["summary"].items())
      EXPECT_EQ(summary[field].is_array() ? json(summary[field].size()) : summary[field], value) << field;
  if (fixture.contains("stderr_has"))
    EXPECT_NE(run.err.find(fixture["stderr_has"].get<std::string>()), std::string::npos) << run.err;
}

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  const json expected = Expected();
  for (const auto& [name, fixture] : expected.items()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Traces, ::testing::ValuesIn(FixtureNames()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(Traces, TheCleanDownloadIsTheServedFile) {
  TempDir dir;
  ASSERT_EQ(
      Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", (kFixtures / "clean" / "clean.pcap").string()}, dir.Path())
          .status,
      0);
  const char* body = pcap::HttpBuilt() ? "010.001.000.001.08080-010.001.000.002.40001-m1.pe"
                                       : "010.001.000.001.08080-010.001.000.002.40001.pe";
  EXPECT_EQ(ReadFileBytes(dir / "out" / body),
            ReadFileBytes(kFixtures / ".." / "pe" / "i686-exe-signed.exe"));
}

// The trace shipped in examples/, a real download tcpdump captured on
// loopback, carves the file that was served.
TEST(Traces, TheShippedSampleTraceCarvesTheServedFile) {
  const fs::path examples = kFixtures / ".." / ".." / ".." / "examples";
  TempDir dir;
  ASSERT_EQ(
      Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", (examples / "sample.pcap").string()}, dir.Path()).status,
      0);
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["complete"], true);
  EXPECT_EQ(ReadFileBytes(dir / "out" / records[0]["pe"].get<std::string>()),
            ReadFileBytes(examples / "sample.expected.pe"));
  EXPECT_EQ(records[0]["sport"], 8080);
}

// What goes wrong is said clearly, and nothing is lost.
TEST(Traces, RefusalsAndErrors) {
  TempDir dir;
  WriteFileBytes(dir / "x.bin", ToBytes("this is no trace at all"));
  Finished run = Start(BORVANE_PCAP_EXE, {"-o", "out", "x.bin"}, dir.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "borvane-pcap: x.bin: not a pcap or pcapng file\n");
  EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is written before every trace is checked";

  // A link type it does not read, refused with the headers.
  Bytes header = ToBytes(std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8));
  header.resize(24);
  header[16] = 0xFF;
  header[17] = 0xFF;
  header[20] = 105;  // IEEE 802.11
  WriteFileBytes(dir / "wifi.pcap", header);
  run = Start(BORVANE_PCAP_EXE, {"-o", "out", (kFixtures / "clean" / "clean.pcap").string(), "wifi.pcap"},
              dir.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("wifi.pcap: link type 105"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A folder carved into before is refused, so two runs never mix.
  ASSERT_EQ(
      Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", (kFixtures / "clean" / "clean.pcap").string()}, dir.Path())
          .status,
      0);
  run =
      Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", (kFixtures / "clean" / "clean.pcap").string()}, dir.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("manifest.jsonl"), std::string::npos) << run.err;

  // Usage errors end with status 2.
  EXPECT_EQ(Start(BORVANE_PCAP_EXE, {}, dir.Path()).status, 2);
  EXPECT_EQ(Start(BORVANE_PCAP_EXE, {"--max-buffer", "12Q", "x.bin"}, dir.Path()).status, 2);
  EXPECT_EQ(Start(BORVANE_PCAP_EXE, {"--bogus", "x.bin"}, dir.Path()).status, 2);
  EXPECT_EQ(Start(BORVANE_PCAP_EXE, {"-h"}, dir.Path()).status, 0);

  // An output that is one of the traces is refused, and the trace is untouched.
  TempDir linked;
  fs::copy_file(kFixtures / "clean" / "clean.pcap", linked / "t.pcap");
  fs::create_hard_link(linked / "t.pcap", linked / "010.001.000.001.08080-010.001.000.002.40001.pe.partial");
  run = Start(BORVANE_PCAP_EXE, {"-q", "--raw", "-o", ".", "t.pcap"}, linked.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("It is the input file"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFileBytes(linked / "t.pcap"), ReadFileBytes(kFixtures / "clean" / "clean.pcap"));
}

// On clean traces, what borvane-pcap carves equals what borvane carves from
// tcpflow's export of the same trace (where tcpflow is installed).
TEST(Traces, CleanTracesGiveWhatATcpflowExportGives) {
  if (!fs::exists("/usr/bin/tcpflow")) GTEST_SKIP() << "tcpflow is not installed";
  for (const char* name : {"clean", "big-endian", "nanosecond", "pcapng", "ipv6", "port-reuse"}) {
    SCOPED_TRACE(name);
    const json fixture = Expected()[name];
    const fs::path trace = kFixtures / name / fixture["traces"][0].get<std::string>();
    TempDir dir;
    ASSERT_EQ(Start(BORVANE_PCAP_EXE, {"-q", "-d", "--raw", "-o", "ours", trace.string()}, dir.Path()).status,
              0);
    ASSERT_EQ(Start("/usr/bin/tcpflow", {"-r", trace.string(), "-o", "flows"}, dir.Path()).status, 0);
    fs::create_directory(dir / "theirs");
    int carved = 0;
    for (const auto& entry : fs::directory_iterator(dir / "flows")) {
      const std::string flow = entry.path().filename().string();
      if (entry.path().has_extension() && entry.path().extension() == ".xml") continue;
      ASSERT_EQ(
          Start(BORVANE_EXE, {"/r", ("flows/" + flow), "/w", ("theirs/" + flow), "/d"}, dir.Path()).status,
          0);
      if (!fs::exists(dir / "theirs" / (flow + ".pe"))) continue;
      ++carved;
      for (const char* part : {".pe", ".pre", ".post"})
        EXPECT_EQ(ReadFileBytes(dir / "ours" / (flow + part)), ReadFileBytes(dir / "theirs" / (flow + part)))
            << flow << part;
    }
    EXPECT_GT(carved, 0);
  }
}

// Many downloads at once, each with the bytes before and after its image,
// under a descriptor limit far below their number: outputs and spools are
// closed for now and reopened, and every image comes out whole.
TEST(Traces, ManyDownloadsAtOnceUnderALowDescriptorLimit) {
  TempDir dir;
  const Bytes image = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x2000, 0x800}});
  {
    TraceWriter trace((dir / "many.pcap").string());
    std::vector<Download> downloads;
    for (std::uint16_t i = 0; i < 300; ++i)
      downloads.emplace_back(0x0A000100u + i, static_cast<std::uint16_t>(20000 + i), image);
    for (bool any = true; any;) {
      any = false;
      for (Download& download : downloads) any = download.Step(trace) || any;
    }
  }
  const Finished run =
      Start(BORVANE_PCAP_EXE, {"-q", "-d", "--raw", "-o", "out", "many.pcap"}, dir.Path(), 64);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 301u);
  EXPECT_EQ(records.back()["images"], 300);
  EXPECT_EQ(records.back()["partial"], 0);
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    ASSERT_EQ(records[i]["complete"], true) << i;
    EXPECT_EQ(ReadFileBytes(dir / "out" / records[i]["pe"].get<std::string>()), image);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) + "\r\n\r\n";
    EXPECT_EQ(fs::file_size(dir / "out" / records[i]["pre"].get<std::string>()), head.size());
  }
  // The spools went with their directions.
  for (const auto& entry : fs::directory_iterator(dir / "out"))
    EXPECT_EQ(entry.path().filename().string().find(".borvane-spool"), std::string::npos);
}

TEST(Traces, AFilterLeavesPacketsOutAndCountsThem) {
  TempDir dir;
  ASSERT_EQ(Start(BORVANE_PCAP_EXE,
                  {"-q", "-o", "out", "-f", "tcp port 9999", (kFixtures / "clean" / "clean.pcap").string()},
                  dir.Path())
                .status,
            0);
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GT(records[0]["skipped"]["filtered"].get<int>(), 0);
  EXPECT_EQ(records[0]["images"], 0);
}

}  // namespace
}  // namespace borvane::test
