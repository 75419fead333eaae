#include "pcap/Replay.h"

#include <iostream>
#include <optional>
#include <utility>

#include "pcap/Decode.h"

namespace borvane::pcap {
namespace {

bool IsPacket(TraceFile::Result result) {
  return result == TraceFile::Result::kPacket || result == TraceFile::Result::kFiltered;
}

}  // namespace

bool Replay(TraceSet& traces, FlowTable& flows, TraceCounts& counts, ReplayWatch& watch) {
  bool whole = true;
  Decoder decoder;
  std::optional<std::pair<std::int64_t, std::uint32_t>> lastTime;
  std::size_t lastTrace = 0;
  for (const std::size_t index : traces.Order()) {
    if (watch.Stopped()) break;
    TraceFile::Result result = TraceFile::Result::kEnd;
    Packet packet;
    TraceFile* opened = nullptr;
    try {
      opened = &traces.Open(index, result, packet);
    } catch (const TraceError& error) {
      watch.Saying();
      std::cerr << "borvane-pcap: " << error.what() << "\n";
      counts.readErrors.push_back(traces.Name(index));
      whole = false;
      continue;
    }
    TraceFile& trace = *opened;
    watch.Waiting(trace.WaitingDescriptor());
    if (lastTime && IsPacket(result) && std::pair(packet.seconds, packet.nanoseconds) < *lastTime)
      std::cerr << "borvane-pcap: warning: " << trace.Name() << " overlaps " << traces.Name(lastTrace)
                << " in time\n";
    bool cutSaid = false, finer = traces.Nanoseconds(index);
    for (;; result = trace.Read(packet)) {
      // A signal is acted on between packets, so an image's rename and its
      // record are never split by it; a read it cut short is no fault of
      // the trace.
      if (watch.Stopped()) break;
      if (watch.ProgressDue()) watch.ShowProgress(counts.bytes + trace.BytesRead(), flows.Counts().images);
      if (result == TraceFile::Result::kEnd) break;
      if (!IsPacket(result)) watch.Saying();
      if (result == TraceFile::Result::kMidRecord) {
        std::cerr << "borvane-pcap: warning: " << trace.Name() << " ends inside a record\n";
        counts.midRecord.push_back(trace.Name());
        break;
      }
      if (result == TraceFile::Result::kCorrupt || result == TraceFile::Result::kReadError) {
        const bool read = result == TraceFile::Result::kReadError;
        std::cerr << "borvane-pcap: " << trace.Name() << ": " << (read ? "cannot be read: " : "")
                  << trace.Error() << "\n";
        (read ? counts.readErrors : counts.corrupt).push_back(trace.Name());
        whole = false;
        break;
      }
      ++counts.packets;
      lastTime = std::pair(packet.seconds, packet.nanoseconds);
      lastTrace = index;
      if (!finer && trace.Nanoseconds()) {
        finer = true;
        flows.FinerTimes(index);
      }
      if (packet.bytes.size() < packet.length) {
        ++counts.cutPackets;
        counts.cutBytes += packet.length - packet.bytes.size();
        if (!std::exchange(cutSaid, true)) {
          watch.Saying();
          std::cerr << "borvane-pcap: warning: " << trace.Name() << " was captured with a snapshot length of "
                    << (packet.snapLength != 0 ? packet.snapLength : packet.bytes.size())
                    << ": packets are cut\n";
        }
      }
      // Secrets read before this packet serve its connection.
      for (const std::string& keyLog : trace.TakeTlsKeyLogs()) flows.AddSecrets(keyLog);
      if (result == TraceFile::Result::kFiltered) {
        ++counts.skipped["filtered"];
        continue;
      }
      if (!LinkTypeKnown(packet.linkType)) {
        ++counts.skipped["link-type"];
        continue;
      }
      const Decoded decoded = decoder.Decode(packet.linkType, packet.bytes, packet.length, packet.seconds);
      if (decoded.skipped != nullptr) ++counts.skipped[decoded.skipped];
      if (!decoded.segment) continue;
      flows.Add(*decoded.segment, PacketRef{.seconds = packet.seconds,
                                            .nanoseconds = packet.nanoseconds,
                                            .trace = static_cast<std::uint32_t>(index)});
    }
    watch.Waiting(-1);
    counts.bytes += trace.BytesRead();
    traces.Close(index);
  }
  counts.fragmentsDropped = decoder.FragmentsDropped();
  counts.shortFrames = decoder.ShortFrames();
  return whole;
}

}  // namespace borvane::pcap
