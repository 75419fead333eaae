// Reading traces: pcap in both byte orders, microsecond and nanosecond, by
// libpcap, and pcapng block by block by our own reader (libpcap refuses a
// pcapng whose interfaces differ in link type); each plain or gzipped, a
// file, a FIFO, a process substitution or standard input. A trace is opened
// once, and read through that one descriptor. Its file header is checked
// when it is opened, before anything is written.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pcap/Packet.h"
#include "pcap/Pcapng.h"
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
  int linkType = 0;                     // a DLT_ value, as the decoder takes it
  std::uint32_t snapLength = 0;         // of its file or interface; 0 where none is said
};

class TraceFile {
 public:
  // Opens `name` ("-" for standard input), checks its file header and link
  // type, and compiles `filter` against it. Raises TraceError.
  TraceFile(const std::string& name, const std::optional<std::string>& filter);
  // The same, reading the trace's bytes from `source` (tests).
  TraceFile(const std::string& name, const std::optional<std::string>& filter,
            std::unique_ptr<ByteSource> source);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  enum class Result {
    kPacket,
    kFiltered,  // a packet the filter leaves out
    kEnd,
    kMidRecord,  // the file ends inside a record, as an interrupted capture leaves it
    kReadError,  // the system failed to read it; Error() says why
    kCorrupt,    // any other failure; Error() says what
  };
  Result Read(Packet& packet);

  const std::string& Name() const { return name_; }
  // Whether its times are finer than microseconds, as far as it has been
  // read: a nanosecond pcap, or a pcapng with such an interface.
  bool Nanoseconds() const;
  runtime::FileIdentity Identity() const { return identity_; }
  // Whether it can be closed and opened again by its name: a regular file
  // named by a path, not standard input nor a /dev/fd name.
  bool Reopenable() const { return reopenable_; }
  // Its size as it was opened, where it is a regular file named by a path;
  // 0 otherwise.
  std::uint64_t FileSize() const { return fileSize_; }
  // The descriptor a read of the trace may wait on (a pipe, a FIFO, a
  // terminal); -1 where reads never wait (a regular file, a device).
  int WaitingDescriptor() const { return waiting_; }
  // Bytes of the trace read so far, as the file holds them uncompressed.
  std::uint64_t BytesRead() const;
  const std::string& Error() const { return error_; }
  // The TLS key logs of the pcapng secrets blocks read since the last call,
  // in the file's order.
  std::vector<std::string> TakeTlsKeyLogs() {
    return pcapng_ ? pcapng_->TakeTlsKeyLogs() : std::vector<std::string>();
  }

 private:
  struct Source;
  // Tells the format and checks the header. `magic` is the file's first
  // four bytes where a plain pcap is read by libpcap; else they are read
  // from the source.
  void Open(std::uint32_t magic);
  // The filter, compiled for `linkType` once; null where none is given.
  const bpf_program* FilterFor(int linkType);
  Result ReadPcap(Packet& packet);
  Result ReadPcapng(Packet& packet);

  struct PcapClose {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
  };
  // A compiled filter, freed with it.
  struct Program {
    bpf_program code{};
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { pcap_freecode(&code); }
  };

  std::string name_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<pcap_t, PcapClose> pcap_;  // closes the FILE it reads
  FILE* plain_ = nullptr;                    // a plain pcap file's stream, which libpcap reads and closes
  std::unique_ptr<PcapngReader> pcapng_;
  // What the pcapng reader gave when the trace was opened: its first
  // packet, or why there is none.
  std::optional<PcapngReader::Result> pendingResult_;
  PcapngPacket pending_;
  std::optional<std::string> filter_;
  std::map<int, Program> filters_;   // compiled, by link type
  std::string filterError_;          // where one could not be compiled
  int linkType_ = 0;                 // a pcap file's
  std::uint32_t snapLength_ = 0;     // a pcap file's
  bool nanoseconds_ = false;         // a pcap file's
  std::uint64_t recordOffset_ = 24;  // where the next record starts, in a pcap file
  runtime::FileIdentity identity_;
  bool reopenable_ = false;
  std::uint64_t fileSize_ = 0;
  int waiting_ = -1;
  std::string error_;
};

// The DLT_ value libpcap's filters and the decoder take for a pcapng
// LINKTYPE_ value (they differ for raw IP).
int DltOf(int linkType);

// What reading traces asks of the run: whether a stop signal came, and
// which descriptor a read may wait on (-1: none), so that a signal can cut
// the wait short.
class ReadWatch {
 public:
  virtual bool Stopped() const { return false; }
  virtual void Waiting(int /*descriptor*/) {}

 protected:
  ~ReadWatch() = default;
};

// The traces of a run. Every trace's header is checked before anything is
// written, and its first packet read, to put the traces in order. A
// regular file is closed again and opened anew when its turn comes, so a
// thousand traces never hold a thousand descriptors at once; one that
// cannot be opened again (a FIFO, standard input, a /dev/fd name) stays
// open, its packet held.
class TraceSet {
 public:
  // Opens each of `names` in turn, until `watch` says stop. Raises
  // TraceError for the first that cannot be opened.
  TraceSet(const std::vector<std::string>& names, const std::optional<std::string>& filter, ReadWatch& watch);
  ~TraceSet();
  TraceSet(const TraceSet&) = delete;
  TraceSet& operator=(const TraceSet&) = delete;

  std::size_t Count() const { return traces_.size(); }
  // The traces held open, as they cannot be opened again.
  std::size_t HeldOpen() const { return heldOpen_; }
  // Their indexes in the order of their first packets; those with none
  // last, each group as named.
  const std::vector<std::size_t>& Order() const { return order_; }
  // The bytes of them all, where every one is a regular file; 0 where one
  // is not, as then the whole is not known.
  std::uint64_t Size() const;
  // As the records name them, and their identities, by index.
  std::vector<TraceInfo> Infos() const;
  std::vector<runtime::FileIdentity> Identities() const;
  const std::string& Name(std::size_t index) const { return traces_[index].name; }
  bool Nanoseconds(std::size_t index) const { return traces_[index].nanoseconds; }

  // Trace `index`, its turn come: opened again where it was closed, which
  // must find the same file, and read to its first packet, which `first`
  // and `packet` take. Raises TraceError.
  TraceFile& Open(std::size_t index, TraceFile::Result& first, Packet& packet);
  // Its turn is over: it is closed.
  void Close(std::size_t index) { traces_[index].open.reset(); }

 private:
  struct Trace {
    std::string name;
    std::unique_ptr<TraceFile> open;
    runtime::FileIdentity identity;
    bool nanoseconds = false;
    std::uint64_t size = 0;  // as it was opened; 0 where not a regular file
    TraceFile::Result first = TraceFile::Result::kEnd;
    Packet packet;  // the first, while the trace stays open
  };
  std::optional<std::string> filter_;
  std::vector<Trace> traces_;
  std::vector<std::size_t> order_;
  std::size_t heldOpen_ = 0;
};

}  // namespace borvane::pcap
