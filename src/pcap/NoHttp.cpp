// A build without HTTP decoding: every direction is carved as a raw stream.
#include "pcap/HttpCarving.h"

namespace borvane::pcap {

bool HttpBuilt() {
  return false;
}

bool ZstdBuilt() {
  return false;
}

void HttpSharedDeleter::operator()(HttpShared*) const {}

std::unique_ptr<HttpReading> HttpReading::Make(const Options&, const CarveContext&, HeldMemory&,
                                               FlowCounts&) {
  return nullptr;
}

}  // namespace borvane::pcap
