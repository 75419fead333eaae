// The flow table in process, driven by scripts of segments: which
// connection each segment belongs to, and what it counts of those that
// belong to none. A failing case names its rule, not a manifest. Then the
// packet loop that feeds it, on a trace of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/FlowTable.h"
#include "pcap/Replay.h"
#include "pcap/TraceWriter.h"
#include "runtime/Files.h"

namespace borvane::test {
namespace {

using pcap::FlowCounts;
using pcap::FlowTable;

constexpr int kClient = 0, kServer = 1;

// One segment of the script: from the client (10.0.0.2:40000) or the
// server (10.0.0.1:80), at a second of trace time.
struct Step {
  int from;
  std::string flags;  // S, A, F, R in any order
  std::uint32_t seq;
  std::uint32_t ack = 0;
  std::size_t bytes = 0;  // of payload
  std::int64_t second = 0;
};

struct Case {
  const char* rule;
  std::vector<Step> steps;
  std::uint64_t connections;
  std::uint64_t straySyn = 0;
  std::map<std::string, std::uint64_t> skipped = {};
};

// The handshake and a request of 10 bytes: the client's next number is
// 111, the server's 501.
std::vector<Step> Open(std::int64_t second = 0) {
  return {{kClient, "S", 100, 0, 0, second},
          {kServer, "SA", 500, 101, 0, second},
          {kClient, "A", 101, 501, 10, second}};
}

std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

FlowCounts Play(const std::vector<Step>& steps) {
  TempDir dir;
  const runtime::OutputFolder folder(dir.Path().string(), false);
  pcap::Manifest manifest(folder);
  pcap::FlowOptions options;
  options.dir = dir.Path().string();
  options.http = false;
  options.hashKey = {{1, 2}};
  FlowTable flows(options, {{"t.pcap", false}}, {}, folder, manifest);
  const std::vector<std::uint8_t> payload(4096, 'x');
  for (const Step& step : steps) {
    pcap::Segment segment;
    pcap::Address client, server;
    client.bytes = {10, 0, 0, 2};
    server.bytes = {10, 0, 0, 1};
    const bool fromClient = step.from == kClient;
    segment.src = fromClient ? client : server;
    segment.dst = fromClient ? server : client;
    segment.sport = fromClient ? 40000 : 80;
    segment.dport = fromClient ? 80 : 40000;
    segment.seq = step.seq;
    segment.ack = step.ack;
    for (const char flag : step.flags) {
      segment.syn |= flag == 'S';
      segment.ackFlag |= flag == 'A';
      segment.fin |= flag == 'F';
      segment.rst |= flag == 'R';
    }
    segment.window = 65535;
    segment.payload = std::span(payload).first(step.bytes);
    flows.Add(segment, pcap::PacketRef{.seconds = step.second});
  }
  flows.End();
  return flows.Counts();
}

TEST(FlowTable, SegmentScripts) {
  const std::vector<Step> closed =
      Then(Open(), {{kServer, "FA", 501, 111}, {kClient, "FA", 111, 502}, {kServer, "A", 502, 112}});
  const Case cases[] = {
      {"a handshake and a request are one connection", Open(), 1},
      {"a SYN with a new number, its sender going on with the old stream, is stray",
       Then(Open(), {{kClient, "S", 9000}, {kClient, "A", 111, 501, 5}}), 1, 1},
      {"a SYN answered by a SYN-ACK of it starts the next connection",
       Then(Open(), {{kClient, "S", 9000}, {kServer, "SA", 7000, 9001}}), 2},
      {"a SYN whose sender goes on right after it starts the next connection",
       Then(Open(), {{kClient, "S", 9000}, {kClient, "A", 9001, 0, 5}}), 2},
      {"a second unconfirmed SYN replaces the first, which is stray",
       Then(Open(), {{kClient, "S", 9000}, {kClient, "S", 9500}}), 1, 2},
      {"a new SYN after the idle time starts the next at once", Then(Open(), Open(301)), 2},
      {"a new SYN within the idle time waits for confirmation",
       Then(Open(), {{kClient, "S", 9000, 0, 0, 299}}), 1, 1},
      {"the port used again after both FINs is the next connection", Then(closed, Open(1)), 2},
      {"data after both FINs, the streams over, is counted",
       Then(closed, {{kClient, "A", 112, 502, 7}}),
       1,
       0,
       {{"after-end", 1}}},
      {"a FIN below the bytes passed on is no end",
       Then(Open(), {{kClient, "FA", 105, 501}}),
       1,
       0,
       {{"fin_behind", 1}}},
      {"a RST in the window ends the connection",
       Then(Open(), {{kServer, "R", 501}, {kClient, "A", 111, 501, 5}}),
       1,
       0,
       {{"after-end", 1}}},
      {"a RST outside the window is refused, and the stream goes on",
       Then(Open(), {{kServer, "R", 501 + 70000}, {kClient, "A", 111, 501, 5}}),
       1,
       0,
       {{"rst_outside_window", 1}}},
      {"simultaneous SYNs are one connection", {{kClient, "S", 100}, {kServer, "S", 500}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const FlowCounts counts = Play(c.steps);
    EXPECT_EQ(counts.connections, c.connections);
    EXPECT_EQ(counts.straySyn, c.straySyn);
    EXPECT_EQ(counts.skipped, c.skipped);
  }
}

// The loop counts what it reads, what a snapshot length cut and what it
// leaves out, apart from what the flow table counts.
TEST(Replay, CountsWhatItReadsAndLeavesOut) {
  TempDir dir;
  const std::string trace = (dir / "t.pcap").string();
  {
    TraceWriter writer(trace);
    const std::uint8_t data[100] = {};
    writer.Segment(0x0A000002, 40000, 0x0A000001, 80, 100, 0, 0x02, nullptr, 0);  // a SYN
    writer.EmptyFirstFragment(0x0A000002, 0x0A000001, 7);                         // held, never whole
    writer.CutOff(60);
    writer.Segment(0x0A000002, 40000, 0x0A000001, 80, 101, 0, 0x10, data, sizeof data);
  }
  struct Watch final : pcap::ReplayWatch {
  } watch;
  for (const char* filter : {"", "port 9"}) {
    SCOPED_TRACE(filter);
    pcap::TraceSet traces({trace}, *filter ? std::optional<std::string>(filter) : std::nullopt, watch);
    const runtime::OutputFolder folder(dir.Path().string(), false);
    std::filesystem::remove(dir / "manifest.jsonl");
    pcap::Manifest manifest(folder);
    pcap::FlowOptions options;
    options.hashKey = {{1, 2}};
    FlowTable flows(options, traces.Infos(), traces.Identities(), folder, manifest);
    pcap::TraceCounts counts;
    EXPECT_TRUE(pcap::Replay(traces, flows, counts, watch));
    flows.End();
    EXPECT_EQ(counts.packets, 3u);
    EXPECT_EQ(counts.bytes, std::filesystem::file_size(trace));
    EXPECT_EQ(counts.cutPackets, 1u);
    EXPECT_EQ(counts.cutBytes, 60u);
    const std::map<std::string, std::uint64_t> left =
        *filter ? std::map<std::string, std::uint64_t>{{"filtered", 3}}
                : std::map<std::string, std::uint64_t>{};
    EXPECT_EQ(counts.skipped, left);
    EXPECT_EQ(flows.Counts().connections, *filter ? 0u : 1u);
  }
}

}  // namespace
}  // namespace borvane::test
