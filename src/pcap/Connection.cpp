#include "pcap/Connection.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace borvane::pcap {
namespace {

std::string Port(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "%05u", port);
  return text;
}

}  // namespace

Direction::~Direction() = default;

std::string Direction::Flow() const {
  const ConversationKey& key = connection_.key;
  // Appended piece by piece: g++ 12 warns wrongly of a literal before a
  // string (its bug 105651).
  std::string flow;
  flow.append(NameOf(key.AddressOf(side))).append(".").append(Port(key.PortOf(side)));
  flow.append("-").append(NameOf(key.AddressOf(1 - side))).append(".").append(Port(key.PortOf(1 - side)));
  for (const std::uint16_t vlan : key.Vlans()) flow.append("--").append(std::to_string(vlan));
  if (connection_.number > 1) flow.append("c").append(std::to_string(connection_.number - 1));
  return flow;
}

FlowFacts Direction::Facts() const {
  const ConversationKey& key = connection_.key;
  return FlowFacts{.src = key.AddressOf(side),
                   .dst = key.AddressOf(1 - side),
                   .sport = key.PortOf(side),
                   .dport = key.PortOf(1 - side),
                   .vlans = key.Vlans(),
                   .connection = connection_.number,
                   .conflicts = reassembler.Conflicts(),
                   .unchecked = reassembler.Unchecked()};
}

void Direction::Carved() {
  connection_.carved = true;
}

Carve& Direction::Whole() {
  if (!whole_) whole_ = std::make_unique<Carve>(connection_.context.carving, *this);
  return *whole_;
}

// A direction is HTTP where its stream begins with a request or status
// line; until enough bytes have come to tell, they wait in its head.
void Direction::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (mode_ == Mode::kUndecided) {
    HttpReading* reading = connection_.context.http;
    if (!reading) {
      mode_ = Mode::kWhole;
    } else {
      if (head_) head_->Add(bytes, from);
      const std::span<const std::uint8_t> first = head_ ? std::span<const std::uint8_t>(head_->bytes) : bytes;
      const auto begins = reading->Begins(first);
      if (!begins) {
        if (!head_) {
          head_ = std::make_unique<HeldBytes>(HeldBytes{offset, {}, {}});
          head_->Add(bytes, from);
        }
        return;
      }
      if (*begins) {
        mode_ = Mode::kHttp;
        const bool requests = first.size() < 5 || std::memcmp(first.data(), "HTTP/", 5) != 0;
        http_ = reading->Open(*this, requests, connection_.http);
      } else {
        mode_ = Mode::kWhole;
      }
      if (head_) return Replay();
    }
  }
  if (mode_ == Mode::kWhole) return Whole().Bytes(offset, bytes, from);
  http_->Bytes(offset, bytes, from);
}

// The held first bytes go on, piece by piece, each with its packet.
void Direction::Replay() {
  const std::unique_ptr<HeldBytes> held = std::move(head_);
  held->Replay([this](std::uint64_t offset, std::span<const std::uint8_t> piece, const PacketRef& from) {
    Bytes(offset, piece, from);
  });
}

void Direction::Hole(std::uint64_t offset, std::uint64_t length) {
  if (mode_ == Mode::kUndecided) {
    // Too few bytes came before the hole to tell: the stream is one.
    mode_ = Mode::kWhole;
    if (head_) Replay();
  }
  if (mode_ == Mode::kWhole) return Whole().Hole(offset, length);
  http_->Hole(offset, length);
}

void Direction::StreamEnds() {
  if (http_) http_->StreamEnds();
}

void Direction::End() {
  if (std::exchange(ended, true)) return;
  reassembler.Close();
  if (mode_ == Mode::kUndecided && head_) {
    mode_ = Mode::kWhole;  // it ended too short to tell
    Replay();
  }
  if (whole_) whole_->End();
  if (http_) http_->End();
}

}  // namespace borvane::pcap
