// Reading pcapng block by block: sections in either byte order, one after
// another in one file; each interface with its own link type, snapshot
// length, time resolution and time offset; enhanced, simple and obsolete
// packet blocks. Every other block is passed over by its length. libpcap
// reads only files whose interfaces all share one link type, which a
// capture on two interfaces of different kinds does not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace borvane::pcap {

// Where a reader's bytes come from, in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; fewer only at the end or on an error.
  virtual std::size_t Read(std::span<std::uint8_t> out) = 0;
  // The system's error code for a read that failed; 0 where none did.
  virtual int Error() const = 0;
};

// One interface of a section, as its description block says.
struct Interface {
  int linkType = 0;              // as the file gives it: a LINKTYPE_ value
  std::uint32_t snapLength = 0;  // 0: none
  std::uint8_t resolution = 6;   // if_tsresol: 10^-n seconds, or 2^-n with the high bit
  std::int64_t offset = 0;       // if_tsoffset: seconds added to every time
};

struct PcapngPacket {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::span<const std::uint8_t> bytes;  // as captured; good until the next Next
  std::uint32_t length = 0;             // on the wire
  const Interface* interface = nullptr;
};

class PcapngReader {
 public:
  explicit PcapngReader(ByteSource& source) : source_(source) {}

  enum class Result {
    kPacket,
    kEnd,
    kMidBlock,   // the file ends inside a block, as an interrupted capture leaves it
    kReadError,  // the source failed; ByteSource::Error() says why
    kCorrupt,    // Error() says what, and at which byte the block starts
  };
  // The next packet, past every other block.
  Result Next(PcapngPacket& packet);
  // The interfaces of the current section, as far as they have been read.
  const std::vector<Interface>& Interfaces() const { return interfaces_; }
  // Whether any interface read so far gives times finer than a microsecond.
  bool FinerThanMicroseconds() const { return finer_; }
  // The TLS key logs of the Decryption Secrets Blocks read since the last
  // call, in the file's order: each serves the connections whose first
  // protected record comes after it. Other kinds of secrets are passed over.
  std::vector<std::string> TakeTlsKeyLogs() { return std::exchange(keyLogs_, {}); }
  const std::string& Error() const { return error_; }

  // Block types.
  static constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
  static constexpr std::uint32_t kInterfaceDescription = 1;
  static constexpr std::uint32_t kObsoletePacket = 2;
  static constexpr std::uint32_t kSimplePacket = 3;
  static constexpr std::uint32_t kEnhancedPacket = 6;
  // Holds a TLS key log, among other secrets; its kind of secrets is a
  // number in the section's byte order ("TLSK" on disk from a big-endian
  // writer, "KSLT" from editcap on a little-endian machine).
  static constexpr std::uint32_t kDecryptionSecrets = 0x0000000A;
  static constexpr std::uint32_t kTlsKeyLog = 0x544C534B;

 private:
  // Reads exactly out.size() bytes; false at the end or on an error.
  bool ReadExactly(std::span<std::uint8_t> out);
  // Reads as many of out.size() bytes as come; fewer at the end or on an error.
  std::size_t Fill(std::span<std::uint8_t> out);
  std::uint32_t U32(std::size_t at) const;
  std::uint16_t U16(std::size_t at) const;
  Result Corrupt(const std::string& what);
  Result Section();
  Result Description();
  Result Packet(std::uint32_t type, PcapngPacket& packet);
  Result Secrets();
  void Time(const Interface& interface, std::uint64_t units, PcapngPacket& packet) const;

  ByteSource& source_;
  bool swapped_ = false;  // the section's byte order is not this machine's
  bool started_ = false;  // a section header has been read
  std::vector<Interface> interfaces_;
  bool finer_ = false;
  std::vector<std::uint8_t> block_;  // the block being read, from its type on
  std::uint64_t at_ = 0;             // the file offset of the next block
  std::uint64_t blockAt_ = 0;        // the file offset of the block being read
  std::string error_;
  std::vector<std::string> keyLogs_;
};

}  // namespace borvane::pcap
