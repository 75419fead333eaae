#include "pcap/ImageRecord.h"

#include <cstdio>
#include <iostream>

#include "FileHeaders.h"
#include "Parsing.h"

namespace borvane::pcap {
namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

void ImageRecorder::Failed(const std::exception& error) {
  ++counts_.failed;
  std::cerr << "borvane-pcap: " << error.what() << "\n";
}

void ImageRecorder::Record(const Carve& carve) {
  const bool complete = carve.Complete();
  const std::string flow = carve.Name();
  const std::string pe = flow + (complete ? ".pe" : ".pe.partial");

  const runtime::InputFile file(folder_, pe);
  FileCapture capture(file);
  HeaderReader headers(capture, 0);
  const SignatureRule rule = ReadSignatureRule(headers);
  const ImageFacts facts = ReadImageFacts(headers, rule.FileHeaderOffset());
  const PacketRef first = carve.FirstPacket();
  const PacketRef last = carve.LastPacket();
  const FlowFacts from = carve.origin.Facts();

  Json record;
  record["type"] = "image";
  record["pe"] = TextValue(pe);
  if (dump_) {
    record["pre"] = TextValue(flow + ".pre");
    record["post"] = TextValue(flow + ".post");
  }
  record["trace"] = TextValue(traces_[first.trace].name);
  record["src"] = TextOf(from.src);
  record["sport"] = from.sport;
  record["dst"] = TextOf(from.dst);
  record["dport"] = from.dport;
  record["vlans"] = from.vlans;
  record["connection"] = from.connection;
  record["first_packet"] = Timestamp(first, traces_[first.trace].nanoseconds);
  record["last_packet"] = Timestamp(last, traces_[last.trace].nanoseconds);
  record["offset"] = carve.ImageStart();
  record["length"] = carve.ImageLength();
  record["written"] = file.Size();
  record["complete"] = complete;
  const Carve::Holes* noted = carve.HolesNoted();
  Json holes = Json::array();
  if (noted)
    for (const auto& [at, size] : noted->listed) holes.push_back({at, size});
  record["holes"] = holes;
  record["holes_total"] = noted ? noted->total : 0;
  record["hole_bytes"] = noted ? noted->bytes : 0;
  if (carve.LengthFromHoles()) record["length_from_holes"] = true;
  record["conflicts"] = from.conflicts;
  record["unchecked_bytes"] = from.unchecked;
  record["sha256"] = FileSha256(file);
  record["machine"] = Hex(facts.Machine);
  record["format"] = facts.Pe32Plus ? "PE32+" : "PE32";
  record["certificate_size"] = facts.CertificateSize;
  if (Json tls = carve.origin.Tls(); !tls.is_null()) record["tls"] = std::move(tls);
  if (Json http = carve.Http(); !http.is_null()) record["http"] = std::move(http);
  if (Json smb = carve.Smb(); !smb.is_null()) record["smb"] = std::move(smb);
  manifest_.Write(record);
  ++counts_.images;
  if (!complete) ++counts_.partial;
}

}  // namespace borvane::pcap
