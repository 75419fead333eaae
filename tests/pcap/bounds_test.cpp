// The trace program's bounds on traces made to break them: the memory held
// beyond gaps and by HTTP's waits, what a connection keeps of requests no
// response answers, of the holes before an image, and what many small bombs
// may inflate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pcap/HttpTraces.h"

namespace borvane::test {
namespace {
using namespace http_traces;

// One connection of a trace from 10.1.0.2:`cport` to 10.0.0.1:8080, its
// segments written in the order a test chooses.
class Connection {
 public:
  Connection(TraceWriter& trace, std::uint16_t cport) : trace_(trace), cport_(cport) {
    trace_.Segment(kClient, cport_, kServer, 8080, cseq_++, 0, 0x02, nullptr, 0);
    trace_.Segment(kServer, 8080, kClient, cport_, sseq_++, cseq_, 0x12, nullptr, 0);
  }
  // The client's next bytes, in one segment.
  void Client(const std::string& data) {
    trace_.Segment(kClient, cport_, kServer, 8080, cseq_, sseq_, 0x18,
                   reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    cseq_ += static_cast<std::uint32_t>(data.size());
  }
  // The server's bytes at stream offset `at`: `captured` of them in the
  // trace, and `cut` more its IP length claims.
  void Server(std::uint32_t at, const std::string& captured, std::uint16_t cut = 0) {
    trace_.CutOff(cut);
    trace_.Segment(kServer, 8080, kClient, cport_, sseq_ + at, cseq_, 0x18,
                   reinterpret_cast<const std::uint8_t*>(captured.data()), captured.size());
  }
  void Close(std::uint32_t serverEnd) {
    trace_.Segment(kServer, 8080, kClient, cport_, sseq_ + serverEnd, cseq_, 0x11, nullptr, 0);
    trace_.Segment(kClient, cport_, kServer, 8080, cseq_, sseq_ + serverEnd + 1, 0x11, nullptr, 0);
  }

 private:
  static constexpr std::uint32_t kClient = 0x0A010002, kServer = 0x0A000001;
  TraceWriter& trace_;
  std::uint16_t cport_;
  std::uint32_t cseq_ = 1000, sseq_ = 5000;
};

// The image record of the server's stream to `cport`.
const json* RecordTo(const std::vector<json>& records, std::uint16_t cport) {
  for (const json& record : records)
    if (record["type"] == "image" && record["dport"] == cport) return &record;
  return nullptr;
}

// --max-buffer bounds the memory a direction holds beyond a gap, not its
// payload: each block and each packet it came in counts, and a block of
// bytes the capture cut off counts too. A gap that gives way becomes a
// hole, and its byte, coming late, is one already passed on.
TEST(Bounds, HeldBlocksCountInMemory) {
  struct Case {
    const char* name;
    std::string maxBuffer;
    bool givesWay;
  };
  const Case cases[] = {
      {"one_byte_segments_within_the_default", "16M", false},
      {"one_byte_segments_past_64K", "64K", true},
      {"a_cut_segment_past_64_bytes", "64", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stream = "x" + std::string(3000, '.') + Response(Image());
    {
      TraceWriter trace((dir / "t.pcap").string());
      Connection connection(trace, 40000);
      connection.Client(Get("/a"));
      if (c.maxBuffer == "64") {
        connection.Server(1, "", 3000);  // held, all of it cut off
      } else {
        for (std::uint32_t at = 1; at <= 3000; ++at) connection.Server(at, ".");
      }
      connection.Server(0, "x");  // the gap's byte, late
      for (std::uint32_t at = 3001; at < stream.size(); at += 1448)
        connection.Server(at, stream.substr(at, 1448));
      connection.Close(static_cast<std::uint32_t>(stream.size()));
    }
    const Finished finished = Start(
        BORVANE_PCAP_EXE, {"-q", "-o", "out", "--raw", "--max-buffer", c.maxBuffer, "t.pcap"}, dir.Path());
    ASSERT_EQ(finished.status, 0) << finished.err;
    const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
    const json* record = RecordTo(records, 40000);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["unchecked_bytes"], c.givesWay ? 1 : 0);
    EXPECT_EQ((*record)["holes"].size(), c.givesWay ? 1u : c.maxBuffer == "64" ? 1u : 0u) << record->dump();
  }
}

// --max-held bounds all that is held: a response waiting for its request
// and a gap on another connection, each within it, count in one budget,
// and past it the gap gives way.
TEST(Bounds, HeldMemoryIsOneBudget) {
  for (const char* maxHeld : {"64M", "32K"}) {
    SCOPED_TRACE(maxHeld);
    TempDir dir;
    const std::string request = Get("/a");
    const std::string response = Response(Image());
    {
      TraceWriter trace((dir / "t.pcap").string());
      Connection waits(trace, 40001), gap(trace, 40002);
      waits.Client(request.substr(0, 10));  // the request's start
      for (std::uint32_t at = 0; at < response.size(); at += 1448)
        waits.Server(at, response.substr(at, 1448));  // held for the request
      gap.Client(request);
      for (std::uint32_t at = 1448; at < response.size(); at += 1448)
        gap.Server(at, response.substr(at, 1448));  // held beyond the gap
      gap.Server(0, response.substr(0, 1448));
      waits.Client(request.substr(10));
      waits.Close(static_cast<std::uint32_t>(response.size()));
      gap.Close(static_cast<std::uint32_t>(response.size()));
    }
    const Finished finished =
        Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "--max-held", maxHeld, "t.pcap"}, dir.Path());
    ASSERT_EQ(finished.status, 0) << finished.err;
    const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
    const json* waited = RecordTo(records, 40001);
    ASSERT_NE(waited, nullptr);
    EXPECT_EQ((*waited)["complete"], true);
    EXPECT_EQ((*waited)["http"]["paired"], true);
    const bool budgetSpent = std::string(maxHeld) == "32K";
    const json* gapped = RecordTo(records, 40002);
    // Past the budget the gap gave way: the hole took the response's
    // headers and the image's "MZ", and its first segment came too late.
    if (budgetSpent) {
      EXPECT_EQ(gapped, nullptr);
    } else {
      ASSERT_NE(gapped, nullptr);
      EXPECT_EQ((*gapped)["complete"], true);
    }
  }
}

// With -d, a segment far ahead of the stream leaves a hole that takes no
// room: the .pre before an image and the .post after it skip it, through
// the spools that held them, as the file system allows; they read as
// zeros, at their whole length.
TEST(Bounds, AFarSegmentTakesNoRoomOnDisk) {
  TempDir dir;
  const std::uint32_t imageAt = 1u << 30,
                      afterAt = imageAt + static_cast<std::uint32_t>(Image().size()) + (1u << 29);
  {
    TraceWriter trace((dir / "t.pcap").string());
    Connection connection(trace, 40000);
    connection.Server(0, std::string(100, 'x'));
    for (std::uint32_t at = 0; at < Image().size(); at += 1448)
      connection.Server(imageAt + at, Image().substr(at, 1448));
    connection.Server(afterAt, "y");
    connection.Close(afterAt + 1);
  }
  const Finished finished = Start(BORVANE_PCAP_EXE, {"-q", "-d", "--raw", "-o", "out", "t.pcap"}, dir.Path());
  ASSERT_EQ(finished.status, 0) << finished.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  const json* record = RecordTo(records, 40000);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ((*record)["offset"], imageAt);
  EXPECT_EQ((*record)["complete"], true);
  const std::string flow = "010.000.000.001.08080-010.001.000.002.40000";
  EXPECT_EQ(Text(ReadFileBytes(dir / "out" / (flow + ".pe"))), Image());
  struct Output {
    const char* suffix;
    std::uint64_t size;
    std::uint64_t dataAt;  // where its one byte of data past the hole is
    char data;
  };
  for (const Output& output :
       {Output{".pre", imageAt, 99, 'x'},
        Output{".post", afterAt - imageAt - Image().size() + 1, afterAt - imageAt - Image().size(), 'y'}}) {
    SCOPED_TRACE(output.suffix);
    const fs::path path = dir / "out" / (flow + output.suffix);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), output.size);
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 1u << 20);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(output.dataAt));
    EXPECT_EQ(in.get(), output.data);
    in.seekg(static_cast<std::streamoff>(output.size / 2));
    EXPECT_EQ(in.get(), 0);
  }
}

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
      trace.CutOff(10);
      trace.Segment(s, 8080, c, 40000, sseq, 1000, 0x18, nullptr, 0);
      sseq += 10;
    }
    const std::uint8_t x = 'x';
    for (int i = 0; i < 1200; ++i) {
      trace.CutOff(3);  // one byte captured of four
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
  const Carved run = Carve(client, server, {.options = {"-d"}});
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
