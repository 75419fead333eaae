// What a file put together from pieces is carved as: its own name, the
// connection of its first piece as its origin (as it was then: the
// connection may be long gone when the file ends), and its record held
// until what the file's end found is known.
#pragma once

#include <string>
#include <utility>

#include "pcap/Assembly.h"
#include "pcap/Carve.h"

namespace borvane::pcap {

class FileOrigin final : public Origin {
 public:
  FileOrigin(std::string flow, FlowFacts facts, Json tls)
      : flow_(std::move(flow)), facts_(std::move(facts)), tls_(std::move(tls)) {}
  std::string Flow() const override { return flow_; }
  FlowFacts Facts() const override { return facts_; }
  Json Tls() const override { return tls_; }
  void Carved() override {}  // its name was taken with its first piece

 private:
  std::string flow_;
  FlowFacts facts_;
  Json tls_;
};

class AssembledCarve final : public Carve {
 public:
  AssembledCarve(const CarveContext& context, Origin& from, std::string name)
      : Carve(context, from, true), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Json Http() const override { return http; }
  Json Smb() const override { return smb; }
  Json http, smb;  // the record's objects, once known

 private:
  std::string name_;
};

// An assembled file's bytes, in offset order, straight to its carving.
class ToCarve final : public AssembledSink {
 public:
  explicit ToCarve(Carve& carve) : carve_(carve) {}
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    carve_.Bytes(offset, bytes, from);
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override { carve_.Hole(offset, length); }

 private:
  Carve& carve_;
};

}  // namespace borvane::pcap
