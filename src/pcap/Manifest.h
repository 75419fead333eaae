// The manifest: DIR/manifest.jsonl, one JSON record per carved image and a
// summary last. Each record is written with one write(2), once every file it
// names is closed, so a reader never meets a record for a file that is not
// whole on disk.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pcap/Reassembly.h"

namespace borvane::pcap {

using Json = nlohmann::ordered_json;

// `text` as a JSON string, or {"hex": "..."} where it is not valid UTF-8.
Json TextValue(const std::string& text);
// ISO 8601 in UTC at the trace's precision: "2026-12-18T12:34:56.123456Z".
std::string Timestamp(const PacketRef& at, bool nanoseconds);
// The SHA-256 of a file's bytes, in lower-case hex. Raises EReadError.
std::string FileSha256(const std::string& name);

class Manifest {
 public:
  // Creates DIR/manifest.jsonl; refuses one that exists, so two runs never
  // mix. Raises EFCreateError.
  explicit Manifest(const std::string& dir);
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Appends one record as one line, in one write. Raises EWriteError.
  void Write(const Json& record);
  // Closes the file. Raises EWriteError where the system reports a failure.
  void Close();

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace borvane::pcap
