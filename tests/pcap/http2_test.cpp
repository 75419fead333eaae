// HTTP/2: conversations made by python3-h2 playing both ends, for what
// curl and nginx do not send (CONTINUATION, padding, table size updates, a
// raised table, RST_STREAM mid-body, a header block that fails, br), and
// the frame reader on its own, however segments cut the frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/Http2Frames.h"
#include "pcap/HttpTraces.h"
#include "pcap/RunProgram.h"

namespace borvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kH2 = fs::path(BORVANE_FIXTURES) / "h2";

json Expected() {
  std::ifstream in(kH2 / "expected.json");
  return json::parse(in);
}

class Made : public ::testing::TestWithParam<std::string> {};

TEST_P(Made, GiveEachStreamsBody) {
  const json expected = Expected()[GetParam()];
  TempDir dir;
  std::vector<std::string> args = {"-q", "-o", "out"};
  for (const auto& option : expected.value("options", json::array())) args.push_back(option);
  args.push_back((kH2 / (GetParam() + ".pcap")).string());
  const Finished run = Start(BORVANE_PCAP_EXE, args, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_FALSE(records.empty());
  const json summary = records.back();
  records.pop_back();
  auto find = [&](const std::string& suffix) -> const json* {
    for (const json& record : records)
      if (record["pe"].get<std::string>().ends_with(suffix)) return &record;
    return nullptr;
  };
  std::size_t wanted = 0;
  const json files = expected.value("files", json::object());  // items() refers to it: not a temporary
  const json partial = expected.value("partial", json::object());
  for (const auto& [stream, sha256] : files.items()) {
    ++wanted;
    const json* record = find("-" + stream + ".pe");
    ASSERT_NE(record, nullptr) << stream << " " << json(records).dump(1);
    EXPECT_EQ((*record)["sha256"], sha256);
    EXPECT_EQ((*record)["http"]["version"], "2");
    EXPECT_EQ((*record)["http"]["stream"], std::stoi(stream.substr(1)));
    EXPECT_EQ((*record)["http"].value("headers_lost", false), expected.value("headers_lost", false));
    if (expected.contains("status")) EXPECT_EQ((*record)["http"]["status"], expected["status"][stream]);
  }
  for (const auto& [stream, written] : partial.items()) {
    ++wanted;
    const json* record = find("-" + stream + ".pe.partial");
    ASSERT_NE(record, nullptr) << stream << " " << json(records).dump(1);
    EXPECT_EQ((*record)["written"], written);
  }
  EXPECT_EQ(records.size(), wanted) << json(records).dump(1);
  EXPECT_EQ(summary["http2"], expected.value("http2", json::object()));
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  const json all = Expected();
  for (const auto& [name, fixture] : all.items()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Http2, Made, ::testing::ValuesIn(Names()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Writes each frame as a line: what it held (the pieces put together),
// then its type, flags, stream, and the control payload's size.
struct Log final : pcap::FrameSink {
  std::string text, held;
  void Data(std::uint32_t stream, std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
    held += "data " + std::to_string(stream) + " " + std::string(bytes.begin(), bytes.end()) + ";";
  }
  void Fragment(std::uint32_t stream, std::span<const std::uint8_t> bytes) override {
    held += "fragment " + std::to_string(stream) + " " + std::string(bytes.begin(), bytes.end()) + ";";
  }
  void FrameEnd(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                std::span<const std::uint8_t> control) override {
    // Pieces of one frame read as one.
    std::string joined;
    for (std::size_t at = 0; at < held.size();) {
      const std::size_t end = held.find(';', at);
      const std::string piece = held.substr(at, end - at);
      const std::size_t space = piece.find(' ', piece.find(' ') + 1);
      joined += joined.empty() ? piece : piece.substr(space + 1);
      at = end + 1;
    }
    if (!joined.empty()) text += joined + "\n";
    held.clear();
    text += "end " + std::to_string(type) + " " + std::to_string(flags) + " " + std::to_string(stream) + " " +
            std::to_string(control.size()) + "\n";
  }
};

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string frame = {static_cast<char>(payload.size() >> 16),
                       static_cast<char>(payload.size() >> 8),
                       static_cast<char>(payload.size()),
                       static_cast<char>(type),
                       static_cast<char>(flags),
                       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16),
                       static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
  return frame + payload;
}

// Padding, a priority, the preface and control frames come out the same
// whole or a byte at a time; padding past a frame's end breaks the framing.
TEST(Http2Frames, PiecesChangeNothing) {
  const std::string stream =
      std::string(pcap::kH2Preface) + Frame(4, 0, 0, std::string(6, '\0')) +
      Frame(1, 0x4 | 0x8 | 0x20, 1, std::string("\x02", 1) + "PRIOR" + "hpack" + "xx") +
      Frame(0, 0x8, 1,
            "\x03"
            "bodyPAD") +
      Frame(0, 0x1, 1, "rest") + Frame(200, 0, 0, "unknown");
  const std::string expected =
      "end 4 0 0 6\nfragment 1 hpack\nend 1 44 1 0\ndata 1 body\nend 0 8 1 0\ndata 1 rest\nend 0 1 1 0\n"
      "end 200 0 0 7\n";
  for (const std::size_t step : {stream.size(), std::size_t{1}, std::size_t{5}}) {
    Log log;
    pcap::Http2Frames frames(log, true);
    for (std::size_t at = 0; at < stream.size(); at += step) {
      const std::string piece = stream.substr(at, step);
      frames.Bytes({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, {});
    }
    EXPECT_FALSE(frames.Broken());
    EXPECT_EQ(log.text, expected) << step;
  }
  Log log;
  pcap::Http2Frames frames(log, false);
  const std::string bad = Frame(0, 0x8, 1,
                                "\x09"
                                "abc");
  frames.Bytes({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}, {});
  EXPECT_TRUE(frames.Broken());
}

// An Upgrade to h2c is not read as HTTP/2: what follows the 101 is the
// raw rest, said so, and counted.
TEST(Http2, AnH2cUpgradeIsCountedAndItsRestCarvedAsItCame) {
  using namespace http_traces;
  TempDir dir;
  const std::string request =
      "GET /a.exe HTTP/1.1\r\nHost: 10.0.0.1:8080\r\nConnection: Upgrade, HTTP2-Settings\r\n"
      "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: H2C\r\n\r\n" + Frame(4, 0, 0, "") +
      Frame(0, 0x1, 1, Image());
  WriteConversation(dir / "t.pcap", request, answer);
  const Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "t.pcap"}, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pe"], kServer + "-m1-raw.pe");
  EXPECT_EQ(records[0]["http"]["why"], "switched protocols to h2c");
  EXPECT_EQ(records[1]["http2"], json({{"h2c_upgrades", 1}}));
}

// A connection captured from its middle is not read as HTTP/2: a direction
// that begins with whole frames is counted, and carved as it came.
TEST(Http2, AConnectionCapturedMidwayIsCountedAndCarvedAsItCame) {
  using namespace http_traces;
  TempDir dir;
  const std::string client = Frame(1, 0x5, 3, "\x82\x86") + Frame(8, 0, 0, std::string("\0\0\x10\0", 4));
  WriteConversation(dir / "t.pcap", client, Frame(0, 0x1, 3, Image()), false);
  const Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "t.pcap"}, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pe"], kServer + ".pe");
  EXPECT_EQ(records[1]["http2"], json({{"mid_connection", 1}}));
  EXPECT_TRUE(
      pcap::LooksLikeFrames(std::span(reinterpret_cast<const std::uint8_t*>(client.data()), client.size())));
  const std::string text = "GET / HTTP/1.1\r\n";
  EXPECT_FALSE(
      pcap::LooksLikeFrames(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace
}  // namespace borvane::test
