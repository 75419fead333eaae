// Fuzzes the trace program's reading, decoding and flows: the input is a
// trace file as libpcap reads it. Whatever it holds, nothing may crash, and
// every file written must be inside the output folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pcap/Decode.h"
#include "pcap/Flows.h"
#include "pcap/Manifest.h"
#include "pcap/Trace.h"
#include "runtime/Exceptions.h"

namespace fs = std::filesystem;
using namespace borvane::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path work = [] {
    char name[] = "/tmp/trace-fuzz-XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  fs::remove_all(work / "out");
  const fs::path trace = work / "input.pcap";
  {
    std::FILE* file = std::fopen(trace.c_str(), "wb");
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  try {
    TraceFile reader(trace.string(), std::nullopt);
    fs::create_directory(work / "out");
    Manifest manifest((work / "out").string());
    CaptureOptions options;
    options.dir = (work / "out").string();
    options.dump = size % 2 == 0;
    options.maxBuffer = 64 * 1024;
    options.maxHeld = 256 * 1024;
    Capture capture(options, {{trace.string(), false}}, {reader.Identity()}, manifest);
    Decoder decoder;
    Packet packet;
    for (int packets = 0; packets < 10000; ++packets) {
      const TraceFile::Result result = reader.Read(packet);
      if (result != TraceFile::Result::kPacket) break;
      const Decoded decoded = decoder.Decode(reader.LinkType(), packet.bytes, packet.seconds);
      if (decoded.segment)
        capture.Add(*decoded.segment,
                    PacketRef{.seconds = packet.seconds, .nanoseconds = packet.nanoseconds});
    }
    capture.End();
    manifest.Close();
  } catch (const TraceError&) {
  } catch (const borvane::runtime::Exception&) {
  }
  // Only the input and the output folder, and in it nothing but files.
  for (const auto& entry : fs::directory_iterator(work))
    if (entry.path() != trace && entry.path() != work / "out") std::abort();
  if (fs::exists(work / "out"))
    for (const auto& entry : fs::recursive_directory_iterator(work / "out"))
      if (!entry.is_regular_file() || entry.path().parent_path() != work / "out") std::abort();
  return 0;
}
