#include "pcap/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "pcap/Decode.h"
#include "runtime/SystemText.h"
#include "runtime/posix/SystemCalls.h"

namespace borvane::pcap {

using runtime::posix::Sys;
namespace {

constexpr std::uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr std::uint32_t kPcapNano = 0xA1B23C4D;
constexpr std::uint32_t kPcapng = 0x0A0D0D0A;
constexpr int kLinkRaw = 101;  // LINKTYPE_RAW

bool IsPcap(std::uint32_t magic) {
  return magic == kPcapMicro || magic == __builtin_bswap32(kPcapMicro) || magic == kPcapNano ||
         magic == __builtin_bswap32(kPcapNano);
}

bool IsNano(std::uint32_t magic) {
  return magic == kPcapNano || magic == __builtin_bswap32(kPcapNano);
}

// Names that lead to a descriptor of this process, not to a file that can
// be opened again once closed.
bool NamesADescriptor(const std::string& name) {
  return name.starts_with("/dev/fd/") || name.starts_with("/proc/self/fd/") || name == "/dev/stdin";
}

}  // namespace

int DltOf(int linkType) {
  return linkType == kLinkRaw ? DLT_RAW : linkType;
}

// The bytes of a trace: through zlib, which reads a gzipped file and a
// plain one alike (or from a test's source), with the first four bytes,
// read to tell the format, handed on again. libpcap reads it through a FILE
// of our own, the pcapng reader directly.
struct TraceFile::Source final : ByteSource {
  gzFile gz = nullptr;
  std::unique_ptr<ByteSource> given;
  std::uint64_t read = 0;
  unsigned char head[4] = {};
  std::size_t headLeft = 0;  // sniffed bytes not yet handed on
  int error = 0;             // the system's, for a read that failed
  std::string fault;         // the gzip data's, where it is corrupt

  ~Source() override {
    if (gz != nullptr) gzclose(gz);
  }

  std::size_t Raw(std::span<std::uint8_t> out) {
    if (given) {
      const std::size_t got = given->Read(out);
      error = given->Error();
      return got;
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const int got = gzread(gz, out.data() + done,
                             static_cast<unsigned>(std::min<std::size_t>(out.size() - done, 1 << 30)));
      if (got < 0) {
        int code = Z_OK;
        const char* text = gzerror(gz, &code);
        if (code == Z_ERRNO) {
          error = errno;
        } else {
          fault = std::string("gzip: ") + text;
        }
        break;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  std::size_t Read(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    if (headLeft > 0) {
      done = std::min(out.size(), headLeft);
      std::memcpy(out.data(), head + (4 - headLeft), done);
      headLeft -= done;
    }
    if (done < out.size()) done += Raw(out.subspan(done));
    read += done;
    return done;
  }
  int Error() const override { return error; }

  static ssize_t CookieRead(void* cookie, char* out, std::size_t size) {
    auto& self = *static_cast<Source*>(cookie);
    const std::size_t got = self.Read(std::span(reinterpret_cast<std::uint8_t*>(out), size));
    if (got == 0 && (self.error != 0 || !self.fault.empty())) return -1;
    return static_cast<ssize_t>(got);
  }
};

TraceFile::TraceFile(const std::string& name, const std::optional<std::string>& filter)
    : name_(name), source_(std::make_unique<Source>()), filter_(filter) {
  const bool standardInput = name == "-";
  const int fd =
      standardInput ? dup(STDIN_FILENO) : Sys().open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) throw TraceError(name + ": " + runtime::SystemErrorText(errno));
  struct stat info {};
  if (Sys().fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    Sys().close(fd);
    throw TraceError(name + ": " + runtime::SystemErrorText(error));
  }
  identity_ =
      runtime::FileIdentity(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
  const bool regular = S_ISREG(info.st_mode);
  if (regular && !standardInput) fileSize_ = static_cast<std::uint64_t>(info.st_size);
  reopenable_ = regular && !standardInput && !NamesADescriptor(name);
  if (!regular && !S_ISBLK(info.st_mode)) waiting_ = fd;
  // A plain pcap file is read by libpcap itself, without zlib's copy
  // between; its first bytes are looked at where they lie.
  std::uint32_t magic = 0;
  if (regular && Sys().pread(fd, &magic, 4, 0) == 4 && IsPcap(magic)) {
    plain_ = fdopen(fd, "rb");
    if (plain_ == nullptr) {
      const int error = errno;
      Sys().close(fd);
      throw TraceError(name + ": " + runtime::SystemErrorText(error));
    }
    std::setvbuf(plain_, nullptr, _IOFBF, 256 * 1024);
  } else {
    source_->gz = gzdopen(fd, "rb");
    if (source_->gz == nullptr) {
      Sys().close(fd);
      throw TraceError(name + ": out of memory");
    }
    gzbuffer(source_->gz, 256 * 1024);
  }
  Open(magic);
}

TraceFile::TraceFile(const std::string& name, const std::optional<std::string>& filter,
                     std::unique_ptr<ByteSource> source)
    : name_(name), source_(std::make_unique<Source>()), filter_(filter) {
  source_->given = std::move(source);
  Open(0);
}

void TraceFile::Open(std::uint32_t magic) {
  FILE* file = plain_;
  if (file == nullptr) {
    // The magic number says what the file is before anything else is asked.
    magic = 0;
    const std::size_t got = source_->Raw(std::span(source_->head));
    if (got == 4) std::memcpy(&magic, source_->head, 4);
    if (got < 4 && source_->error != 0)
      throw TraceError(name_ + ": " + runtime::SystemErrorText(source_->error));
    source_->headLeft = got;
    if (got < 4) std::memmove(source_->head + (4 - got), source_->head, got);
    source_->read = 0;
  }
  if (magic == kPcapng) {
    pcapng_ = std::make_unique<PcapngReader>(*source_);
    pendingResult_ = pcapng_->Next(pending_);
    if (*pendingResult_ == PcapngReader::Result::kCorrupt) throw TraceError(name_ + ": " + pcapng_->Error());
    if (*pendingResult_ == PcapngReader::Result::kReadError)
      throw TraceError(name_ + ": " + runtime::SystemErrorText(source_->error));
    // The interfaces described before the first packet: one at least must
    // be of a link type that is read, and the filter must take each.
    bool known = pcapng_->Interfaces().empty();
    for (const Interface& interface : pcapng_->Interfaces()) {
      known = known || LinkTypeKnown(DltOf(interface.linkType));
      if (filter_ && !FilterFor(DltOf(interface.linkType)))
        throw TraceError(name_ + ": filter: " + filterError_);
    }
    if (!known) {
      const int type = pcapng_->Interfaces().front().linkType;
      throw TraceError(name_ + ": link type " + std::to_string(type) +
                       " is not read: Ethernet, Linux cooked, raw IP and BSD loopback are");
    }
    return;
  }
  if (!IsPcap(magic)) throw TraceError(name_ + ": not a pcap or pcapng file");
  nanoseconds_ = IsNano(magic);
  if (file == nullptr) {
    file = fopencookie(source_.get(), "r", {Source::CookieRead, nullptr, nullptr, nullptr});
    if (file == nullptr) throw TraceError(name_ + ": " + runtime::SystemErrorText(errno));
  }
  char errors[PCAP_ERRBUF_SIZE] = "";
  pcap_.reset(pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errors));
  if (!pcap_) {
    fclose(file);
    plain_ = nullptr;
    throw TraceError(name_ + ": " + errors);
  }
  linkType_ = pcap_datalink(pcap_.get());
  snapLength_ = static_cast<std::uint32_t>(pcap_snapshot(pcap_.get()));
  if (!LinkTypeKnown(linkType_)) {
    const char* known = pcap_datalink_val_to_name(linkType_);
    throw TraceError(name_ + ": link type " + std::to_string(linkType_) +
                     (known ? std::string(" (") + known + ")" : "") +
                     " is not read: Ethernet, Linux cooked, raw IP and BSD loopback are");
  }
  if (filter_ && !FilterFor(linkType_)) throw TraceError(name_ + ": filter: " + filterError_);
}

TraceFile::~TraceFile() = default;

const bpf_program* TraceFile::FilterFor(int linkType) {
  if (const auto known = filters_.find(linkType); known != filters_.end()) return &known->second.code;
  // A pcap file's own handle compiles for its link type; for a pcapng
  // interface, a handle made for the link type alone.
  std::unique_ptr<pcap_t, PcapClose> dead;
  if (!pcap_) dead.reset(pcap_open_dead(linkType, 262144));
  pcap_t* handle = pcap_ ? pcap_.get() : dead.get();
  if (handle == nullptr) {
    filterError_ = "link type " + std::to_string(linkType) + " cannot be filtered";
    return nullptr;
  }
  bpf_program code{};
  if (pcap_compile(handle, &code, filter_->c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    filterError_ = pcap_geterr(handle);
    return nullptr;
  }
  Program& program = filters_[linkType];
  program.code = code;
  return &program.code;
}

bool TraceFile::Nanoseconds() const {
  return pcapng_ ? pcapng_->FinerThanMicroseconds() : nanoseconds_;
}

std::uint64_t TraceFile::BytesRead() const {
  if (plain_ != nullptr) {
    const long at = std::ftell(plain_);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  return source_->read;
}

TraceFile::Result TraceFile::Read(Packet& packet) {
  return pcapng_ ? ReadPcapng(packet) : ReadPcap(packet);
}

TraceFile::Result TraceFile::ReadPcap(Packet& packet) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const std::uint64_t at = recordOffset_;
  const int result = pcap_next_ex(pcap_.get(), &header, &data);
  if (result == PCAP_ERROR_BREAK) return Result::kEnd;
  if (result != 1) {
    const int error = plain_ != nullptr ? (ferror(plain_) ? errno : 0) : source_->error;
    if (error != 0) {
      error_ = runtime::SystemErrorText(error);
      return Result::kReadError;
    }
    if (source_->fault.empty() && feof(pcap_file(pcap_.get()))) return Result::kMidRecord;
    error_ = source_->fault.empty() ? std::string(pcap_geterr(pcap_.get())) : source_->fault;
    error_ += " (the record at byte " + std::to_string(at) + ")";
    return Result::kCorrupt;
  }
  recordOffset_ += 16 + header->caplen;
  packet.seconds = header->ts.tv_sec;
  packet.nanoseconds = static_cast<std::uint32_t>(header->ts.tv_usec);  // nanoseconds, as asked for
  packet.bytes = {data, header->caplen};
  packet.length = header->len;
  packet.linkType = linkType_;
  packet.snapLength = snapLength_;
  if (!filters_.empty() && pcap_offline_filter(&filters_.begin()->second.code, header, data) == 0)
    return Result::kFiltered;
  return Result::kPacket;
}

TraceFile::Result TraceFile::ReadPcapng(Packet& packet) {
  PcapngPacket next;
  PcapngReader::Result result;
  if (pendingResult_) {
    result = *std::exchange(pendingResult_, std::nullopt);
    next = pending_;
  } else {
    result = pcapng_->Next(next);
  }
  if (result != PcapngReader::Result::kPacket && !source_->fault.empty()) {
    error_ = source_->fault;
    return Result::kCorrupt;
  }
  switch (result) {
    case PcapngReader::Result::kPacket: break;
    case PcapngReader::Result::kEnd: return Result::kEnd;
    case PcapngReader::Result::kMidBlock: return Result::kMidRecord;
    case PcapngReader::Result::kReadError:
      error_ = runtime::SystemErrorText(source_->error);
      return Result::kReadError;
    case PcapngReader::Result::kCorrupt: error_ = pcapng_->Error(); return Result::kCorrupt;
  }
  packet.seconds = next.seconds;
  packet.nanoseconds = next.nanoseconds;
  packet.bytes = next.bytes;
  packet.length = next.length;
  packet.linkType = DltOf(next.interface->linkType);
  packet.snapLength = next.interface->snapLength;
  if (filter_) {
    const bpf_program* program = FilterFor(packet.linkType);
    if (program == nullptr) {
      error_ = "filter: " + filterError_ + " (an interface of link type " +
               std::to_string(next.interface->linkType) + ")";
      return Result::kCorrupt;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(packet.seconds);
    header.caplen = static_cast<bpf_u_int32>(packet.bytes.size());
    header.len = packet.length;
    if (pcap_offline_filter(program, &header, packet.bytes.data()) == 0) return Result::kFiltered;
  }
  return Result::kPacket;
}

TraceSet::TraceSet(const std::vector<std::string>& names, const std::optional<std::string>& filter,
                   ReadWatch& watch)
    : filter_(filter) {
  for (const std::string& name : names) {
    if (watch.Stopped()) break;
    Trace trace{name, std::make_unique<TraceFile>(name, filter), {}, false, 0, TraceFile::Result::kEnd, {}};
    watch.Waiting(trace.open->WaitingDescriptor());
    trace.first = trace.open->Read(trace.packet);
    watch.Waiting(-1);
    trace.identity = trace.open->Identity();
    trace.nanoseconds = trace.open->Nanoseconds();
    trace.size = trace.open->FileSize();
    if (trace.open->Reopenable()) {
      trace.open.reset();
    } else {
      ++heldOpen_;
    }
    traces_.push_back(std::move(trace));
  }
  order_.resize(traces_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  auto startOf = [&](std::size_t i) {
    const Trace& trace = traces_[i];
    const bool packet =
        trace.first == TraceFile::Result::kPacket || trace.first == TraceFile::Result::kFiltered;
    return std::tuple(!packet, packet ? trace.packet.seconds : 0, packet ? trace.packet.nanoseconds : 0u);
  };
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return startOf(a) < startOf(b); });
}

TraceSet::~TraceSet() = default;

std::uint64_t TraceSet::Size() const {
  std::uint64_t total = 0;
  for (const Trace& trace : traces_) {
    if (trace.size == 0) return 0;
    total += trace.size;
  }
  return total;
}

std::vector<TraceInfo> TraceSet::Infos() const {
  std::vector<TraceInfo> infos;
  for (const Trace& trace : traces_) infos.push_back({trace.name, trace.nanoseconds});
  return infos;
}

std::vector<runtime::FileIdentity> TraceSet::Identities() const {
  std::vector<runtime::FileIdentity> identities;
  for (const Trace& trace : traces_) identities.push_back(trace.identity);
  return identities;
}

TraceFile& TraceSet::Open(std::size_t index, TraceFile::Result& first, Packet& packet) {
  Trace& trace = traces_[index];
  if (trace.open) {
    first = trace.first;
    packet = trace.packet;
    return *trace.open;
  }
  auto reopened = std::make_unique<TraceFile>(trace.name, filter_);
  if (!(reopened->Identity() == trace.identity))
    throw TraceError(trace.name + ": it is no longer the file it was when the run began");
  trace.open = std::move(reopened);
  first = trace.open->Read(packet);
  return *trace.open;
}

}  // namespace borvane::pcap
