// A direction's stream read by what it carries (HTTP, HTTP/2, SMB), past
// the decision that chose it: what a connection's direction hands its
// bytes to, and its end.
#pragma once

#include "pcap/Reassembly.h"

namespace borvane::pcap {

class StreamReading : public StreamSink {
 public:
  // Every byte up to the stream's FIN has come.
  virtual void StreamEnds() = 0;
  virtual void End() = 0;
};

}  // namespace borvane::pcap
