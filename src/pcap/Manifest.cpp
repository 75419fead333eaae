#include "pcap/Manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/AlignedBuffer.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/SystemText.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::pcap {

namespace {

bool ValidUtf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

}  // namespace

std::string HexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

Json TextValue(const std::string& text) {
  if (ValidUtf8(text)) return text;
  return Json{{"hex", HexOf(text)}};
}

std::string KeyText(const std::string& text) {
  if (ValidUtf8(text) && text.rfind("hex:", 0) != 0) return text;
  return "hex:" + HexOf(text);
}

std::string Timestamp(const PacketRef& at, bool nanoseconds) {
  // By the calendar of <chrono>, not gmtime: a 32-bit time_t ends in 2038.
  using namespace std::chrono;
  const sys_seconds time{seconds(at.seconds)};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  const std::size_t length = std::strlen(text);
  if (nanoseconds)
    std::snprintf(text + length, sizeof text - length, ".%09uZ", at.nanoseconds);
  else
    std::snprintf(text + length, sizeof text - length, ".%06uZ", at.nanoseconds / 1000);
  return text;
}

std::string FileSha256(const std::string& name) {
  const runtime::InputFile file(name);
  return FileSha256(file);
}

std::string FileSha256(const runtime::InputFile& file) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw runtime::EOutOfMemory("Out of memory");
  // One buffer for every hash: the file was just written, and is read from
  // the cache.
  static const runtime::AlignedBuffer buffer(256 * 1024);
  for (std::uint64_t at = 0;;) {
    const std::size_t got = file.ReadAt(at, buffer);
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), got);
    at += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

Manifest::Manifest(const runtime::OutputFolder& folder) : name_(folder.Shown("manifest.jsonl")) {
  fd_ =
      runtime::posix::OpenAtAboveStdio(static_cast<int>(folder.Handle()), "manifest.jsonl",
                                       O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd_ < 0) {
    if (errno == EEXIST)
      runtime::RaiseCreateError(name_, "It exists: a folder is carved into once, so two runs never mix");
    runtime::RaiseCreateError(name_, errno);
  }
}

Manifest::~Manifest() {
  if (fd_ >= 0) runtime::posix::Sys().close(fd_);
}

void Manifest::Fail(int error) const {
  throw ManifestError(runtime::FileMessage("write", name_, runtime::SystemErrorText(error)));
}

void Manifest::Write(const Json& record) {
  const std::string line = record.dump() + "\n";
  if (const int error = runtime::posix::WriteAll(fd_, line.data(), line.size()); error != 0) {
    // A full disk may have taken part of the line: it is cut back to the
    // last whole record.
    if (runtime::posix::Sys().ftruncate(fd_, static_cast<off_t>(size_)) != 0) Fail(errno);
    Fail(error);
  }
  size_ += line.size();
}

void Manifest::Sync() {
  if (runtime::posix::Sys().fsync(fd_) != 0) Fail(errno);
}

void Manifest::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && runtime::posix::Sys().close(fd) != 0 && errno != EINTR) Fail(errno);
}

Json SummaryRecord(const TraceCounts& traces, const FlowCounts& flows, bool interrupted) {
  auto names = [](const std::vector<std::string>& list) {
    Json json = Json::array();
    for (const std::string& name : list) json.push_back(TextValue(name));
    return json;
  };
  // Packets the loop left out and those the flow table did, in one map.
  std::map<std::string, std::uint64_t> skipped = traces.skipped;
  for (const auto& [reason, count] : flows.skipped) skipped[reason] += count;
  Json summary;
  summary["type"] = "summary";
  summary["packets"] = traces.packets;
  summary["bytes"] = traces.bytes;
  summary["connections"] = flows.connections;
  summary["skipped"] = Json::object();
  for (const auto& [reason, count] : skipped) summary["skipped"][KeyText(reason)] = count;
  summary["stray_syn"] = flows.straySyn;
  summary["clock_jumps"] = flows.clockJumps;
  summary["decoder_waits"] = flows.decoderWaits;
  summary["requests_forgotten"] = flows.requestsForgotten;
  summary["undecoded"] = Json::object();
  // A coding's name is the sender's, whatever its bytes.
  for (const auto& [coding, count] : flows.undecoded) summary["undecoded"][KeyText(coding)] = count;
  summary["ranges"] = Json::object();
  for (const auto& [name, count] : flows.ranges) summary["ranges"][name] = count;
  summary["tls"] = Json::object();
  for (const auto& [name, count] : flows.tls) summary["tls"][name] = count;
  summary["http2"] = Json::object();
  for (const auto& [name, count] : flows.http2) summary["http2"][name] = count;
  summary["smb"] = Json::object();
  for (const auto& [name, count] : flows.smb) summary["smb"][name] = count;
  summary["fragments_dropped"] = traces.fragmentsDropped;
  summary["short_frames"] = traces.shortFrames;
  summary["cut_packets"] = traces.cutPackets;
  summary["cut_bytes"] = traces.cutBytes;
  summary["images"] = flows.images;
  summary["partial"] = flows.partial;
  summary["failed"] = flows.failed;
  summary["mid_record"] = names(traces.midRecord);
  summary["corrupt"] = names(traces.corrupt);
  summary["read_errors"] = names(traces.readErrors);
  summary["interrupted"] = interrupted;
  return summary;
}

}  // namespace borvane::pcap
