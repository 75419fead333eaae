// Downloads over TLS, decrypted with their keys: captured from curl and
// nginx on 127.0.0.1 with curl's key log (each checked against tshark's
// export when it was captured), and the key logs an analyst may really
// hold: one lacking a connection, a wrong one, one with only the
// application's secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "pcap/RunProgram.h"

namespace borvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kTls = fs::path(BORVANE_FIXTURES) / "tls";

json Expected() {
  std::ifstream in(kTls / "expected.json");
  return json::parse(in);
}

struct Outcome {
  Finished finished;
  std::vector<json> records;
  json summary;
  std::vector<std::string> whole;  // the SHA-256 of each image carved whole, sorted
};

// The program on `trace` with the key log `keys` (none: without --keylog).
Outcome Decrypt(const TempDir& dir, const fs::path& trace, const std::optional<fs::path>& keys) {
  std::vector<std::string> args = {"-q", "-o", "out"};
  if (keys) args.insert(args.end(), {"--keylog", keys->string()});
  args.push_back(trace.string());
  Outcome run;
  run.finished = Start(BORVANE_PCAP_EXE, args, dir.Path());
  run.records = Records(dir / "out" / "manifest.jsonl");
  if (!run.records.empty()) {
    run.summary = run.records.back();
    run.records.pop_back();
  }
  for (const json& record : run.records)
    if (record["complete"] == true) run.whole.push_back(record["sha256"]);
  std::sort(run.whole.begin(), run.whole.end());
  return run;
}

// A key log of `name`'s, its lines kept where `keep` says, each changed by `change`.
fs::path KeyLogOf(const TempDir& dir, const std::string& name,
                  const std::function<bool(const std::string&)>& keep,
                  const std::function<std::string(std::string)>& change = {}) {
  std::ifstream in(kTls / (name + ".keys"));
  std::ostringstream out;
  for (std::string line; std::getline(in, line);)
    if (keep(line)) out << (change ? change(line) : line) << "\n";
  const fs::path path = dir / "changed.keys";
  std::ofstream(path) << out.str();
  return path;
}

class Downloads : public ::testing::TestWithParam<std::string> {};

TEST_P(Downloads, GiveEachServedFileWhole) {
  const json expected = Expected()[GetParam()];
  TempDir dir;
  std::optional<fs::path> keys = kTls / (GetParam() + ".keys");
  if ((expected.contains("keylog") && expected["keylog"].is_null()) || !fs::exists(*keys)) keys.reset();
  const Outcome run = Decrypt(dir, kTls / expected["trace"].get<std::string>(), keys);
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  std::vector<std::string> whole = expected["whole"];
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(run.whole, whole) << json(run.records).dump(1);
  EXPECT_EQ(run.summary["tls"], expected.value("tls", json::object()));
  const bool h2 = expected.value("alpn", "") == "h2" || expected.value("clear", false);
  for (const json& record : run.records) {
    const std::string pe = record["pe"];
    // An HTTP/1.x body's, a file in pieces', or an HTTP/2 stream's.
    EXPECT_NE(pe.find(h2 ? "-s" : pe.find("-r") != std::string::npos ? "-r" : "-m"), std::string::npos) << pe;
    if (h2) EXPECT_EQ(record["http"]["version"], "2") << record.dump();
    if (expected.value("clear", false)) {
      EXPECT_FALSE(record.contains("tls"));
      continue;
    }
    const json& tls = record["tls"];
    EXPECT_EQ(tls["version"], expected["version"]);
    if (expected.contains("cipher_suite")) EXPECT_EQ(tls["cipher_suite"], expected["cipher_suite"]);
    EXPECT_EQ(tls["keys"], expected.value("keys", "keylog"));
    EXPECT_EQ(tls["sni"], "localhost");
    EXPECT_EQ(tls["alpn"], expected.value("alpn", "http/1.1"));
  }
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  const json all = Expected();
  for (const auto& [name, fixture] : all.items()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Tls, Downloads, ::testing::ValuesIn(Names()), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Without its keys a TLS connection is counted and carves nothing: its
// ciphertext holds no image.
TEST(Tls, WithoutKeysNothingIsCarved) {
  TempDir dir;
  const Outcome run = Decrypt(dir, kTls / "tls13-aes128.pcap", std::nullopt);
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(run.summary["tls"], json::parse(R"({"no_keys": 1})"));
}

// A key log with the secrets of the first of two connections alone.
TEST(Tls, AKeyLogLackingAConnection) {
  TempDir dir;
  std::string first;
  const fs::path keys = KeyLogOf(dir, "two-connections", [&](const std::string& line) {
    const std::string random = line.substr(line.find(' ') + 1, 64);
    if (first.empty()) first = random;
    return random == first;
  });
  const Outcome run = Decrypt(dir, kTls / "two-connections.pcap", keys);
  EXPECT_EQ(run.whole.size(), 1u) << json(run.records).dump(1);
  EXPECT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.summary["tls"], json::parse(R"({"no_keys": 1})"));
}

// A wrong key is found at the first protected record, counted, and
// nothing of the connection is carved.
TEST(Tls, AWrongKeyCarvesNothing) {
  for (const std::string name : {"tls12-aes128", "tls13-aes128"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path keys = KeyLogOf(
        dir, name, [](const std::string&) { return true; },
        [](std::string line) {
          line.back() = line.back() == '0' ? '1' : '0';
          return line;
        });
    const Outcome run = Decrypt(dir, kTls / (name + ".pcap"), keys);
    EXPECT_EQ(run.finished.status, 0);
    EXPECT_TRUE(run.records.empty()) << json(run.records).dump(1);
    EXPECT_EQ(run.summary["tls"], json::parse(R"({"wrong_key": 1})"));
  }
}

// Logs taken by a hook often hold the application's secrets alone: the
// records that open under them are found by trying each in turn.
TEST(Tls, TheApplicationSecretsAlone) {
  TempDir dir;
  const fs::path keys = KeyLogOf(dir, "tls13-aes128", [](const std::string& line) {
    return line.find("HANDSHAKE_TRAFFIC_SECRET") == std::string::npos;
  });
  const Outcome run = Decrypt(dir, kTls / "tls13-aes128.pcap", keys);
  std::vector<std::string> whole = Expected()["tls13-aes128"]["whole"];
  EXPECT_EQ(run.whole, whole) << json(run.records).dump(1);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["tls"]["alpn"], nullptr) << "the encrypted extensions were not opened";
  EXPECT_EQ(run.summary["tls"], json::object());
}

// The packets of a pcap trace: its file header, then each record whole.
struct Packets {
  Bytes header;
  std::vector<Bytes> records;
};

Packets ReadPackets(const fs::path& trace) {
  const Bytes file = ReadFileBytes(trace);
  Packets out{Bytes(file.begin(), file.begin() + 24), {}};
  for (std::size_t at = 24; at + 16 <= file.size();) {
    const std::size_t size =
        file[at + 8] | file[at + 9] << 8 | file[at + 10] << 16 | std::size_t{file[at + 11]} << 24;
    out.records.emplace_back(file.begin() + static_cast<long>(at),
                             file.begin() + static_cast<long>(at + 16 + size));
    at += 16 + size;
  }
  return out;
}

// Where a record's TCP payload starts.
std::size_t Payload(const Bytes& record) {
  const std::size_t ip = 16 + 14, tcp = ip + (record[ip] & 15) * 4;
  return tcp + (record[tcp + 12] >> 4) * 4;
}

// The client's hello comes after the server's whole answer (its segment was
// held up on the way): the server's records wait for it, then open.
TEST(Tls, TheServerWaitsForTheClientsHello) {
  Packets packets = ReadPackets(kTls / "tls13-aes128.pcap");
  auto& records = packets.records;
  const auto hello = std::find_if(records.begin(), records.end(), [](const Bytes& r) {
    const std::size_t at = Payload(r);
    return r.size() > at + 5 && r[at] == 22 && r[at + 5] == 1;
  });
  ASSERT_NE(hello, records.end());
  const Bytes moved = *hello;
  records.erase(hello);
  const auto largest = std::max_element(records.begin(), records.end(),
                                        [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
  records.insert(largest + 1, moved);
  TempDir dir;
  Bytes trace = packets.header;
  for (const Bytes& record : records) trace.insert(trace.end(), record.begin(), record.end());
  WriteFileBytes(dir / "late.pcap", trace);
  const Outcome run = Decrypt(dir, dir / "late.pcap", kTls / "tls13-aes128.keys");
  std::vector<std::string> whole = Expected()["tls13-aes128"]["whole"];
  EXPECT_EQ(run.whole, whole) << json(run.records).dump(1) << run.summary.dump();
  EXPECT_EQ(run.summary["tls"], json::object());
}

// A capture begun after the handshake holds records of application data
// from its first byte: it is counted, and carved as it came (its ciphertext
// holds no image).
TEST(Tls, ACaptureBegunAfterTheHandshake) {
  Packets packets = ReadPackets(kTls / "tls13-aes128.pcap");
  auto& records = packets.records;
  const auto first = std::find_if(records.begin(), records.end(), [](const Bytes& r) {
    const std::size_t at = Payload(r);
    return r.size() > at + 3 && r[at] == 23 && r[at + 1] == 3;
  });
  ASSERT_NE(first, records.end());
  records.erase(records.begin(), first);
  TempDir dir;
  Bytes trace = packets.header;
  for (const Bytes& record : records) trace.insert(trace.end(), record.begin(), record.end());
  WriteFileBytes(dir / "late.pcap", trace);
  const Outcome run = Decrypt(dir, dir / "late.pcap", kTls / "tls13-aes128.keys");
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_TRUE(run.records.empty()) << json(run.records).dump(1);
  EXPECT_GE(run.summary["tls"].value("no_handshake", 0), 1) << run.summary.dump();
}

// Torn and foreign lines are counted and skipped; a key log that cannot be
// read is said before anything is written.
TEST(Tls, KeyLogLines) {
  TempDir dir;
  const fs::path keys = KeyLogOf(
      dir, "tls13-aes128", [](const std::string&) { return true; },
      [first = true](std::string line) mutable {
        if (!std::exchange(first, false)) return line;
        return line + "\r\n# a comment\nCLIENT_RANDOM 00zz 11";  // CRLF, a comment, a torn line
      });
  const Outcome run = Decrypt(dir, kTls / "tls13-aes128.pcap", keys);
  EXPECT_EQ(run.whole.size(), 1u);
  EXPECT_EQ(run.summary["tls"]["keylog_bad_lines"], 1) << run.summary.dump();

  TempDir none;
  const Finished refused = Start(
      BORVANE_PCAP_EXE,
      {"-q", "-o", "out", "--keylog", "missing.keys", (kTls / "tls13-aes128.pcap").string()}, none.Path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "borvane-pcap: missing.keys: No such file or directory\n");
  EXPECT_FALSE(fs::exists(none / "out"));
}

}  // namespace
}  // namespace borvane::test
