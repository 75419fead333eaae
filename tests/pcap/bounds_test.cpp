// The trace program's bounds on traces made to break them: what a
// connection keeps of requests no response answers, of the holes before an
// image, and what many small bombs may inflate.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pcap/HttpTraces.h"

namespace borvane::test {
namespace {
using namespace http_traces;

// Requests no response answers (a capture of the client's side alone) are
// kept to a thousand a connection, the oldest let go and counted; a late
// response to one is unpaired and keeps its number. A host or a target is
// kept to 8 KiB.
TEST(Bounds, UnansweredRequestsAndTheirTargetsAreBounded) {
  std::string client = Get("/first");
  for (int i = 0; i < 1000; ++i) client += Get("/r" + std::to_string(i));
  Carved run = Carve(client, Response(Image()));
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], kServer + "-m1.pe");
  EXPECT_EQ(run.records[0]["http"]["paired"], false);
  const std::vector<json> all = Records(*run.dir / "out" / "manifest.jsonl");
  EXPECT_EQ(all.back()["requests_forgotten"], 1);

  const std::string target = "/" + std::string(10000, 'a');
  run =
      Carve("GET " + target + " HTTP/1.1\r\nHost: " + std::string(9000, 'h') + "\r\n\r\n", Response(Image()));
  ASSERT_EQ(run.records.size(), 1u) << run.finished.err;
  EXPECT_EQ(run.records[0]["http"]["target"], target.substr(0, 8192));
  EXPECT_EQ(run.records[0]["http"]["host"], std::string(8192, 'h'));
  EXPECT_EQ(run.records[0]["http"]["truncated"], true);
  EXPECT_EQ(run.records[0]["http"]["paired"], true);
}

// A stream cut by a snapshot length, segment after segment, before its
// image: the record lists the first thousand holes and counts them all; a
// hole adjacent to the last is one hole with it.
TEST(Bounds, ARecordListsAThousandHolesAndCountsThemAll) {
  TempDir dir;
  const std::uint32_t c = 0x0A010002, s = 0x0A000001;
  std::uint32_t sseq = 5000;
  {
    TraceWriter trace((dir / "t.pcap").string());
    trace.Segment(c, 40000, s, 8080, 999, 0, 0x02, nullptr, 0);
    trace.Segment(s, 8080, c, 40000, sseq++, 1000, 0x12, nullptr, 0);
    for (int i = 0; i < 2; ++i) {  // two segments cut whole: one hole of 20
      trace.ClaimMore(10);
      trace.Segment(s, 8080, c, 40000, sseq, 1000, 0x18, nullptr, 0);
      sseq += 10;
    }
    const std::uint8_t x = 'x';
    for (int i = 0; i < 1200; ++i) {
      trace.ClaimMore(3);  // one byte captured of four
      trace.Segment(s, 8080, c, 40000, sseq, 1000, 0x18, &x, 1);
      sseq += 4;
    }
    const std::string& image = Image();
    for (std::size_t at = 0; at < image.size(); at += 1000) {
      const std::size_t size = std::min<std::size_t>(1000, image.size() - at);
      trace.Segment(s, 8080, c, 40000, sseq, 1000, 0x18,
                    reinterpret_cast<const std::uint8_t*>(image.data() + at), size);
      sseq += static_cast<std::uint32_t>(size);
    }
    trace.Segment(s, 8080, c, 40000, sseq, 1000, 0x11, nullptr, 0);
  }
  const Finished finished = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "--raw", "t.pcap"}, dir.Path());
  ASSERT_EQ(finished.status, 0) << finished.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 2u);
  const json& record = records[0];
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["offset"], 1200 * 4 + 20);
  ASSERT_EQ(record["holes"].size(), 1000u);
  EXPECT_EQ(record["holes"][0], json::array({0, 20}));
  EXPECT_EQ(record["holes"][1], json::array({21, 3}));
  EXPECT_EQ(record["holes"][999], json::array({20 + 998 * 4 + 1, 3}));
  EXPECT_EQ(record["holes_total"], 1201);
  EXPECT_EQ(record["hole_bytes"], 1200 * 3 + 20);
}

// The 1,024-to-1 rule holds for the run, not only for each body: once the
// bodies together have inflated 256 MiB past it, a body stops as soon as
// it passes it by 1 MiB, below the 64 MiB each body may reach alone.
TEST(Bounds, ManySmallBombsSpendOneAllowance) {
  const std::string bomb = Gzip(Gzip(Image() + std::string(80u << 20, '\0')));
  std::string client, server;
  for (int i = 1; i <= 6; ++i) {
    client += Get("/b" + std::to_string(i));
    server += Response(bomb, "Content-Encoding: gzip, gzip\r\n");
  }
  const Carved run = Carve(client, server, {"-d"});
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 6u);
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const json& record = run.records[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(record["http"]["stopped"], "ratio");
    const auto post = fs::file_size(*run.dir / "out" / (kServer + "-m" + std::to_string(i) + ".post"));
    if (i <= 3) EXPECT_GE(post, 63u << 20);
    if (i == 6) EXPECT_LE(post, 3u << 20);
  }
}

}  // namespace
}  // namespace borvane::test
