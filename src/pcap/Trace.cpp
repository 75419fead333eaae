#include "pcap/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pcap/Decode.h"

namespace borvane::pcap {
namespace {

constexpr std::uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr std::uint32_t kPcapNano = 0xA1B23C4D;
constexpr std::uint32_t kPcapng = 0x0A0D0D0A;

std::uint32_t Swapped(std::uint32_t value) {
  return __builtin_bswap32(value);
}

}  // namespace

// The bytes of a trace as libpcap reads them: through zlib, which reads a
// gzipped file and a plain one alike, behind a FILE of our own, so standard
// input and rotated .gz traces are read as any other.
struct TraceFile::Source {
  gzFile gz = nullptr;
  std::uint64_t read = 0;
  unsigned char head[4];
  std::size_t headLeft = 0;  // sniffed bytes not yet handed on

  static ssize_t Read(void* cookie, char* out, std::size_t size) {
    auto& self = *static_cast<Source*>(cookie);
    std::size_t done = 0;
    if (self.headLeft > 0) {
      done = std::min(size, self.headLeft);
      std::memcpy(out, self.head + (4 - self.headLeft), done);
      self.headLeft -= done;
    }
    while (done < size) {
      const int got =
          gzread(self.gz, out + done, static_cast<unsigned>(std::min<std::size_t>(size - done, 1 << 30)));
      if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    self.read += done;
    return static_cast<ssize_t>(done);
  }
  static int Close(void* cookie) {
    auto& self = *static_cast<Source*>(cookie);
    return self.gz != nullptr && gzclose(std::exchange(self.gz, nullptr)) != Z_OK ? -1 : 0;
  }
};

TraceFile::TraceFile(const std::string& name, const std::optional<std::string>& filter)
    : name_(name), source_(std::make_unique<Source>()) {
  const bool standardInput = name == "-";
  const int fd = standardInput ? dup(STDIN_FILENO) : open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw TraceError(name + ": " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    close(fd);
    throw TraceError(name + ": " + std::strerror(error));
  }
  identity_ =
      runtime::FileIdentity(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) waiting_ = fd;
  source_->gz = gzdopen(fd, "rb");
  if (source_->gz == nullptr) {
    close(fd);
    throw TraceError(name + ": out of memory");
  }
  gzbuffer(source_->gz, 256 * 1024);
  // The magic number says what the file is before libpcap is asked.
  const int got = gzread(source_->gz, source_->head, 4);
  std::uint32_t magic = 0;
  if (got == 4) std::memcpy(&magic, source_->head, 4);
  const bool pcap = magic == kPcapMicro || magic == Swapped(kPcapMicro) || magic == kPcapNano ||
                    magic == Swapped(kPcapNano);
  pcapng_ = magic == kPcapng;
  if (!pcap && !pcapng_) {
    gzclose(source_->gz);
    source_->gz = nullptr;
    throw TraceError(name + ": not a pcap or pcapng file");
  }
  nanoseconds_ = magic == kPcapNano || magic == Swapped(kPcapNano);
  char errors[PCAP_ERRBUF_SIZE] = "";
  const bool gzipped = source_->head[0] == 0x1F && source_->head[1] == 0x8B;
  FILE* file = nullptr;
  if (!standardInput && !gzipped && gzdirect(source_->gz)) {
    // A plain file is read by libpcap itself, without zlib's copy between.
    gzclose(std::exchange(source_->gz, nullptr));
    waiting_ = -1;
    file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) throw TraceError(name + ": " + std::strerror(errno));
    std::setvbuf(file, nullptr, _IOFBF, 256 * 1024);
    plain_ = file;
  } else {
    source_->headLeft = 4;
    source_->read = 0;
    file = fopencookie(source_.get(), "r", {Source::Read, nullptr, nullptr, Source::Close});
    if (file == nullptr) {
      const int error = errno;
      gzclose(std::exchange(source_->gz, nullptr));
      throw TraceError(name + ": " + std::strerror(error));
    }
  }
  pcap_ = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errors);
  if (pcap_ == nullptr) {
    fclose(file);
    throw TraceError(name + ": " + errors);
  }
  linkType_ = pcap_datalink(pcap_);
  if (!LinkTypeKnown(linkType_)) {
    const char* known = pcap_datalink_val_to_name(linkType_);
    pcap_close(std::exchange(pcap_, nullptr));
    throw TraceError(name + ": link type " + std::to_string(linkType_) +
                     (known ? std::string(" (") + known + ")" : "") +
                     " is not read: Ethernet, Linux cooked, raw IP and BSD loopback are");
  }
  if (filter) {
    if (pcap_compile(pcap_, &filter_, filter->c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      const std::string why = pcap_geterr(pcap_);
      pcap_close(std::exchange(pcap_, nullptr));
      throw TraceError(name + ": filter: " + why);
    }
    filtered_ = true;
  }
}

TraceFile::~TraceFile() {
  if (filtered_) pcap_freecode(&filter_);
  if (pcap_ != nullptr) pcap_close(pcap_);  // closes the FILE, and so the gzFile
}

std::uint64_t TraceFile::BytesRead() const {
  if (plain_ != nullptr) {
    const long at = std::ftell(plain_);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  return source_->read;
}

TraceFile::Result TraceFile::Read(Packet& packet) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const std::uint64_t at = recordOffset_;
  const int result = pcap_next_ex(pcap_, &header, &data);
  if (result == PCAP_ERROR_BREAK) return Result::kEnd;
  if (result != 1) {
    if (feof(pcap_file(pcap_))) return Result::kMidRecord;
    error_ = std::string(pcap_geterr(pcap_));
    if (!pcapng_) error_ += " (the record at byte " + std::to_string(at) + ")";
    return Result::kCorrupt;
  }
  recordOffset_ += 16 + header->caplen;
  packet.seconds = header->ts.tv_sec;
  packet.nanoseconds = static_cast<std::uint32_t>(header->ts.tv_usec);  // nanoseconds, as asked for
  packet.bytes = {data, header->caplen};
  packet.length = header->len;
  if (filtered_ && pcap_offline_filter(&filter_, header, data) == 0) return Result::kFiltered;
  return Result::kPacket;
}

}  // namespace borvane::pcap
