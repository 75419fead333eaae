// The manifest: DIR/manifest.jsonl, one JSON record per carved image and a
// summary last. Each record is written once every file it names is closed,
// so a reader never meets a record for a file that is not whole on disk; a
// record that cannot be written whole is taken back, so the manifest is
// always whole lines of JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pcap/Packet.h"
#include "runtime/Files.h"

namespace borvane::pcap {

using Json = nlohmann::ordered_json;

// Bytes as lower-case hex, two digits each; text's bytes the same.
std::string HexOf(std::span<const std::uint8_t> bytes);
inline std::string HexOf(std::string_view text) {
  return HexOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `text` as a JSON string, or {"hex": "..."} where it is not valid UTF-8.
Json TextValue(const std::string& text);
// `text` as an object's key: as it is where it is valid UTF-8 and does not
// begin with "hex:"; else "hex:" and its bytes in hex.
std::string KeyText(const std::string& text);
// ISO 8601 in UTC at the trace's precision: "2026-12-18T12:34:56.123456Z".
std::string Timestamp(const PacketRef& at, bool nanoseconds);
// The SHA-256 of a file's bytes, in lower-case hex. Raises EReadError.
std::string FileSha256(const runtime::InputFile& file);
std::string FileSha256(const std::string& name);

// What the summary record counts of the flows.
struct FlowCounts {
  std::uint64_t connections = 0;
  std::uint64_t straySyn = 0;
  std::uint64_t decoderWaits = 0;       // HTTP bodies that waited for a decoder
  std::uint64_t requestsForgotten = 0;  // HTTP requests let go unanswered
  std::uint64_t images = 0;
  std::uint64_t partial = 0;
  std::uint64_t failed = 0;      // images whose carving failed on a file error
  std::uint64_t clockJumps = 0;  // packets stamped far ahead that the clock did not follow
  std::map<std::string, std::uint64_t> skipped;
  std::map<std::string, std::uint64_t> undecoded;  // bodies with a coding left undone, by coding
  std::map<std::string, std::uint64_t> ranges;     // what files in pieces counted, by name
  std::map<std::string, std::uint64_t> tls;        // what TLS connections counted, by name
  std::map<std::string, std::uint64_t> http2;      // what HTTP/2 connections counted, by name
  std::map<std::string, std::uint64_t> smb;        // what SMB connections and their files counted, by name
};

// What the summary record counts of the traces read.
struct TraceCounts {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // of the traces read to their end, as the files hold them uncompressed
  std::uint64_t cutPackets = 0, cutBytes = 0;  // packets cut by a snapshot length, and the bytes cut
  std::uint64_t fragmentsDropped = 0, shortFrames = 0;
  std::map<std::string, std::uint64_t> skipped;  // packets not carved, by why
  // Traces by name: that end inside a record, that are corrupt, that could
  // not be read.
  std::vector<std::string> midRecord, corrupt, readErrors;
};

// The summary record, last in the manifest: what the traces and the flows
// counted, and whether a stop signal cut the run short.
Json SummaryRecord(const TraceCounts& traces, const FlowCounts& flows, bool interrupted);

// The manifest cannot be written: the run's account is lost from here on,
// so the run ends.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Manifest {
 public:
  // Creates manifest.jsonl in `folder`; refuses one that exists, so two
  // runs never mix. Raises EFCreateError.
  explicit Manifest(const runtime::OutputFolder& folder);
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Appends one record as one line. Where it cannot be written whole, what
  // was written of it is taken back, and ManifestError raised.
  void Write(const Json& record);
  // What was written reaches the disk. Raises ManifestError.
  void Sync();
  // Closes the file. Raises ManifestError where the system reports a failure.
  void Close();

 private:
  [[noreturn]] void Fail(int error) const;
  std::string name_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // bytes of whole records
};

}  // namespace borvane::pcap
