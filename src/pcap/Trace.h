// Reading traces with libpcap: pcap in both byte orders, microsecond and
// nanosecond, pcapng, each plain or gzipped, or standard input. Every file
// header is checked when the trace is opened, before anything is written.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "runtime/Files.h"

namespace borvane::pcap {

// A trace that cannot be read: the message names it and says why.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Packet {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::span<const std::uint8_t> bytes;  // as captured; good until the next Read
  std::uint32_t length = 0;             // the frame's length on the wire
};

class TraceFile {
 public:
  // Opens `name` ("-" for standard input), checks its file header and link
  // type, and compiles `filter` against it. Raises TraceError.
  TraceFile(const std::string& name, const std::optional<std::string>& filter);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  enum class Result {
    kPacket,
    kFiltered,  // a packet the filter leaves out
    kEnd,
    kMidRecord,  // the file ends inside a record, as an interrupted capture leaves it
    kCorrupt,    // any other failure; Error() says what
  };
  Result Read(Packet& packet);

  const std::string& Name() const { return name_; }
  int LinkType() const { return linkType_; }
  bool Nanoseconds() const { return nanoseconds_; }
  runtime::FileIdentity Identity() const { return identity_; }
  // The descriptor a read of the trace may wait on (a pipe, a FIFO, a
  // terminal); -1 where reads never wait (a regular file, a device).
  int WaitingDescriptor() const { return waiting_; }
  // Bytes of the trace read so far, as the file holds them uncompressed.
  std::uint64_t BytesRead() const;
  const std::string& Error() const { return error_; }

 private:
  struct Source;
  std::string name_;
  std::unique_ptr<Source> source_;
  pcap_t* pcap_ = nullptr;
  FILE* plain_ = nullptr;  // a plain file's stream, which libpcap reads and closes
  bpf_program filter_{};
  bool filtered_ = false;
  int linkType_ = 0;
  bool nanoseconds_ = false;
  bool pcapng_ = false;
  std::uint64_t recordOffset_ = 24;  // where the next record starts, in a pcap file
  runtime::FileIdentity identity_;
  int waiting_ = -1;
  std::string error_;
};

}  // namespace borvane::pcap
