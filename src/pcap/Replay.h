// The packet loop: every packet of a run's traces, in the traces' order,
// decoded and added to the flow table. What a trace's end, a fault, a cut
// or an overlap in time says is said on standard error and counted. The
// program, the trace fuzzer and the tests run this one loop.
#pragma once

#include <cstdint>

#include "pcap/FlowTable.h"
#include "pcap/Manifest.h"
#include "pcap/Trace.h"

namespace borvane::pcap {

// What the loop tells its caller, and asks of it, as it goes.
class ReplayWatch : public ReadWatch {
 public:
  // Asked between packets, so cheap: whether to be told how far the run
  // is; then ShowProgress says it: the bytes read so far, and the images carved.
  virtual bool ProgressDue() { return false; }
  virtual void ShowProgress(std::uint64_t /*bytes*/, std::uint64_t /*images*/) {}
  // Something is about to be said on standard error.
  virtual void Saying() {}

 protected:
  ~ReplayWatch() = default;
};

// Reads every trace of `traces` to its end, or until `watch` says stop,
// into `flows`, and counts in `counts`; the flows are not ended. False
// where a trace could not be read whole (corrupt, a read error, or not the
// file it was): the run then fails.
bool Replay(TraceSet& traces, FlowTable& flows, TraceCounts& counts, ReplayWatch& watch);

}  // namespace borvane::pcap
