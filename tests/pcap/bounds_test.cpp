// The trace program's bounds on traces made to break them: what a
// connection keeps of requests no response answers.
#include <gtest/gtest.h>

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
