// The decoders a run's HTTP bodies share, and the line that waits for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "pcap/Packet.h"

namespace borvane::pcap {

class HttpDirection;

// The bodies a run decodes at once: a decoder may hold 16 MiB
// (brotli's window), so there are at most `limit` of them. A direction
// whose next body needs one while all are taken waits, its bytes held, and
// is granted one when one is let go, the longest waiting first. The bytes
// they hold count in the run's held memory: past its limit, the longest
// waiting is granted one beyond the decoders' limit, so no byte is lost.
class DecoderSlots {
 public:
  DecoderSlots(std::size_t limit, HeldMemory& held) : limit_(limit), held_(held) {}
  // A decoder for `direction`: true when it has one now, false when it
  // waits in line.
  bool Take(HttpDirection& direction);
  // One taken decoder is let go: the next in line is granted it.
  void Give();
  // `direction` goes: out of the line, and a decoder it was granted but
  // did not use yet let go.
  void Leave(HttpDirection& direction);
  // `direction`, waiting, takes a decoder now, beyond the limit if need be.
  void Force(HttpDirection& direction);
  // Memory HTTP directions hold: more, or (negative) fewer.
  void Held(std::int64_t change);
  // While the capture's held memory is past its limit, the longest waiting
  // are granted a decoder beyond the decoders' limit.
  void GiveWay();
  // Whether `more` held bytes stay within the capture's bound.
  bool Fits(std::uint64_t more) const { return held_.Fits(more); }
  // The next direction granted a decoder, to go on; null when none is. Its
  // caller resumes it outside any direction's parsing.
  HttpDirection* Granted();
  // Bodies that waited for a decoder.
  std::uint64_t Waited() const { return waited_; }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
  HeldMemory& held_;  // the capture's, which the waiting bytes count in
  std::uint64_t waited_ = 0;
  // The longest waiting is granted a decoder.
  void GrantNext();
  std::list<HttpDirection*> waiting_;  // longest waiting first
  std::vector<HttpDirection*> granted_;
};

}  // namespace borvane::pcap
