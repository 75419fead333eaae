#include "pcap/DecoderSlots.h"

#include <algorithm>

namespace borvane::pcap {

bool DecoderSlots::Take(HttpDirection& direction) {
  if (taken_ < limit_ && waiting_.empty()) {
    ++taken_;
    return true;
  }
  waiting_.push_back(&direction);
  ++waited_;
  return false;
}

void DecoderSlots::Give() {
  --taken_;
  while (taken_ < limit_ && !waiting_.empty()) GrantNext();
}

void DecoderSlots::GrantNext() {
  granted_.push_back(waiting_.front());
  waiting_.pop_front();
  ++taken_;
}

void DecoderSlots::Leave(HttpDirection& direction) {
  waiting_.remove(&direction);
  if (const auto it = std::find(granted_.begin(), granted_.end(), &direction); it != granted_.end()) {
    granted_.erase(it);
    Give();
  }
}

void DecoderSlots::Force(HttpDirection& direction) {
  if (const auto it = std::find(granted_.begin(), granted_.end(), &direction); it != granted_.end()) {
    granted_.erase(it);  // granted already: its decoder is counted
    return;
  }
  waiting_.remove(&direction);
  ++taken_;
}

void DecoderSlots::Held(std::int64_t change) {
  held_.used += static_cast<std::uint64_t>(change);
  GiveWay();
}

void DecoderSlots::GiveWay() {
  while (held_.Over() && !waiting_.empty()) GrantNext();
}

HttpDirection* DecoderSlots::Granted() {
  if (granted_.empty()) return nullptr;
  HttpDirection* next = granted_.front();
  granted_.erase(granted_.begin());
  return next;
}

}  // namespace borvane::pcap
