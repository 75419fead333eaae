// The manifest record of a carved image: where it came from (its trace,
// its flow, its packets), what of it is on disk and whether it is whole,
// and what its headers say. The image's file is read back for its hash and
// its headers, so the record names what is on disk.
#pragma once

#include <exception>
#include <vector>

#include "pcap/Carve.h"
#include "pcap/Manifest.h"
#include "runtime/Files.h"

namespace borvane::pcap {

class ImageRecorder final : public Recorder {
 public:
  // `traces` are the traces, by the index a PacketRef holds; `counts` take
  // the images written and failed.
  ImageRecorder(const runtime::OutputFolder& folder, bool dump, const std::vector<TraceInfo>& traces,
                Manifest& manifest, FlowCounts& counts)
      : folder_(folder), dump_(dump), traces_(traces), manifest_(manifest), counts_(counts) {}

  void Record(const Carve& carve) override;
  void Failed(const std::exception& error) override;

 private:
  const runtime::OutputFolder& folder_;
  bool dump_;
  const std::vector<TraceInfo>& traces_;
  Manifest& manifest_;
  FlowCounts& counts_;
};

}  // namespace borvane::pcap
