// Fuzzes the trace program's reading, decoding and flows: the input is a
// trace file as libpcap reads it. Whatever it holds, nothing may crash, and
// every file written must be inside the output folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "pcap/FlowTable.h"
#include "pcap/Manifest.h"
#include "pcap/Replay.h"
#include "pcap/Trace.h"
#include "runtime/Exceptions.h"

namespace fs = std::filesystem;
using namespace borvane::pcap;

namespace {

// At most this many packets of an input are read, so that each run is short.
struct FuzzWatch final : ReplayWatch {
  bool Stopped() const override { return packets > 10000; }
  bool ProgressDue() override { return ++packets, false; }  // asked once a packet
  int packets = 0;
};

// Carves `trace` into `out`, as the program does.
void CarveTrace(const fs::path& trace, const fs::path& out, bool dump) {
  try {
    FuzzWatch watch;
    TraceSet traces({trace.string()}, std::nullopt, watch);
    fs::create_directory(out);
    const borvane::runtime::OutputFolder folder(out.string(), false);
    Manifest manifest(folder);
    FlowOptions options;
    options.dir = out.string();
    options.dump = dump;
    options.maxBuffer = 64 * 1024;
    options.maxHeld = 256 * 1024;
    options.hashKey = {{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull}};  // the same run for the same input
    FlowTable flows(options, traces.Infos(), traces.Identities(), folder, manifest);
    TraceCounts counts;
    Replay(traces, flows, counts, watch);
    flows.End();
    manifest.Write(SummaryRecord(counts, flows.Counts(), false));
    manifest.Close();
  } catch (const TraceError&) {
  } catch (const ManifestError&) {
  } catch (const borvane::runtime::Exception&) {
  }
}

}  // namespace

// Each input is carved twice: once into an empty folder, then into one
// where every name the first run wrote is a symbolic link planted out of
// the folder, to a file and to nothing. Neither may be written through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the capture says of an image that failed (the second run's every
  // image, whose names are taken) would flood the fuzzer's output.
  static const bool quiet = [] {
    std::cerr.setstate(std::ios::failbit);
    return true;
  }();
  (void)quiet;
  static const fs::path work = [] {
    char name[] = "/tmp/trace-fuzz-XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  fs::remove_all(work / "out");
  const fs::path trace = work / "input.pcap";
  const fs::path victim = work / "victim";
  const fs::path nowhere = work / "nowhere";
  {
    std::FILE* file = std::fopen(trace.c_str(), "wb");
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    file = std::fopen(victim.c_str(), "wb");
    std::fputs("evidence", file);
    std::fclose(file);
  }
  const bool dump = size % 2 == 0;
  CarveTrace(trace, work / "out", dump);
  std::vector<std::string> written;
  if (fs::exists(work / "out"))
    for (const auto& entry : fs::directory_iterator(work / "out"))
      if (entry.path().filename() != "manifest.jsonl") written.push_back(entry.path().filename().string());
  // What a run may leave: only the input and the output folder, and in it
  // nothing but files.
  auto check = [&] {
    for (const auto& entry : fs::directory_iterator(work))
      if (entry.path() != trace && entry.path() != work / "out" && entry.path() != victim) std::abort();
    if (fs::exists(work / "out"))
      for (const auto& entry : fs::recursive_directory_iterator(work / "out"))
        if (!(entry.is_regular_file() || entry.is_symlink()) || entry.path().parent_path() != work / "out")
          std::abort();
  };
  check();
  if (written.empty()) return 0;
  fs::remove_all(work / "out");
  fs::create_directory(work / "out");
  // The ".pe" a ".pe.partial" becomes is planted too.
  for (std::size_t i = 0, n = written.size(); i < n; ++i)
    if (const auto at = written[i].rfind(".partial"); at != std::string::npos)
      written.push_back(written[i].substr(0, at));
  for (std::size_t i = 0; i < written.size(); ++i)
    fs::create_symlink(i % 2 == 0 ? victim : nowhere, work / "out" / written[i]);
  CarveTrace(trace, work / "out", dump);
  check();
  std::FILE* file = std::fopen(victim.c_str(), "rb");
  char text[16] = {};
  const std::size_t got = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  if (got != 8 || std::string(text, 8) != "evidence" || fs::exists(fs::symlink_status(nowhere))) std::abort();
  return 0;
}
