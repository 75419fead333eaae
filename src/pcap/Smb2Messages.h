// One direction of an SMB connection read as its messages: the 4-byte
// session header (direct TCP on 445, NetBIOS on 139: a zero type and a
// 24-bit length), then SMB2 messages, several to a frame where NextCommand
// chains them. What a message says before its data is held (at most
// kMostHeld bytes); the data of a READ answer and of a WRITE request, which
// may be megabytes, is passed on as it comes.
//  - NetBIOS session requests, answers and keep-alives are passed over
//    wherever they come.
//  - A transform (encrypted) frame, a compressed one, and an SMB1 message
//    are passed over whole, and said to the sink.
//  - Bytes that do not frame (a capture begun mid-connection, a hole in a
//    header) are passed over until `00 len24 FE 'S' 'M' 'B'` with a
//    header's StructureSize of 64, and the lengths are followed from there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pcap/Packet.h"

namespace borvane::pcap {

using SmbFileId = std::array<std::uint8_t, 16>;

// The fields of an SMB2 header this program reads.
struct Smb2Header {
  static constexpr std::size_t kSize = 64;
  static constexpr std::uint32_t kResponse = 0x1, kAsync = 0x2, kRelated = 0x4;
  std::uint16_t command = 0;
  std::uint32_t status = 0;
  std::uint32_t flags = 0;
  std::uint32_t next = 0;
  std::uint64_t messageId = 0;
  std::uint32_t treeId = 0;  // of a synchronous message
  std::uint64_t sessionId = 0;
  bool Response() const { return (flags & kResponse) != 0; }
  bool Related() const { return (flags & kRelated) != 0; }
};

namespace smb2 {
enum Command : std::uint16_t {
  kNegotiate = 0,
  kSessionSetup = 1,
  kTreeConnect = 3,
  kCreate = 5,
  kClose = 6,
  kRead = 8,
  kWrite = 9,
  kQueryInfo = 16,
  kSetInfo = 17,
};
constexpr std::uint32_t kSuccess = 0, kPending = 0x00000103;

inline std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
inline std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return at + 4 <= b.size()
             ? static_cast<std::uint32_t>(U16(b, at)) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16
             : 0;
}
inline std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at) {
  return at + 8 <= b.size()
             ? static_cast<std::uint64_t>(U32(b, at)) | static_cast<std::uint64_t>(U32(b, at + 4)) << 32
             : 0;
}
}  // namespace smb2

// Whether `first`, a stream's first bytes, begin an SMB frame: the session
// header's zero type, then SMB2's protocol ID, its transform's, its
// compression's or SMB1's; none while too few have come to tell.
std::optional<bool> BeginsSmbFrame(std::span<const std::uint8_t> first);
// Whether they begin with one of NetBIOS's own messages.
bool BeginsNetbios(std::span<const std::uint8_t> first);

// Hears a direction's messages, in order.
class Smb2Sink {
 public:
  // A message: its header, and its bytes from the header's first on (the
  // whole message, or, for a READ answer or WRITE request, up to its data;
  // at most kMostHeld; `cut` where it was longer).
  virtual void Message(const Smb2Header& header, std::span<const std::uint8_t> message, bool cut,
                       const PacketRef& from) = 0;
  // The last message's data: `bytes` at `at` within it. Data a hole took
  // is not given: its offsets are skipped.
  virtual void Data(std::uint64_t at, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  // The last message's data is over.
  virtual void DataEnd() = 0;
  // A transform header, and the session it names; a compressed message,
  // and its session where its uncompressed start names one.
  virtual void Encrypted(std::uint64_t sessionId) = 0;
  virtual void Compressed(std::optional<std::uint64_t> sessionId) = 0;
  // An SMB1 message: whether it is a reply.
  virtual void Smb1(bool reply) = 0;
  // The stream stopped framing (a hole in a header, bytes that are not
  // SMB): what follows is found again by its next header.
  virtual void LostSync() = 0;

 protected:
  ~Smb2Sink() = default;
};

class Smb2Framing {
 public:
  static constexpr std::size_t kMostHeld = 64 * 1024;
  // `synced`: the stream begins at a frame; otherwise it is scanned for one.
  Smb2Framing(Smb2Sink& sink, bool synced) : sink_(sink), state_(synced ? State::kFrame : State::kScan) {}

  void Bytes(std::span<const std::uint8_t> bytes, const PacketRef& from);
  void Hole(std::uint64_t length);
  // Bytes passed over while out of step.
  std::uint64_t Skipped() const { return skipped_; }
  std::size_t Held() const { return held_.capacity(); }

 private:
  enum class State : std::uint8_t {
    kScan,     // looking for a frame
    kFrame,    // its 4-byte session header
    kMessage,  // a message's head, held
    kData,     // a READ answer's or WRITE request's data
    kSkip,     // the rest of a message or frame, passed over
  };
  // What the held head of a message holds so far, looked at once it has
  // want_ bytes: the header, then for READ answers and WRITE requests the
  // fixed part that places the data, then up to the data (or the whole
  // message).
  enum class Kind : std::uint8_t {
    kStart,      // the protocol ID
    kSmb2,       // an SMB2 header
    kFixed,      // a READ answer's or WRITE request's fixed part
    kPlaced,     // up to its data
    kWhole,      // any other message, whole
    kTransform,  // an encrypted frame's header
    kCompressed,
    kSmb1,
  };
  void Look(const PacketRef& from);
  void Whole(const PacketRef& from);
  void Consume(std::uint64_t length);
  void SkipRest(std::uint64_t length);
  void NextMessage();
  void AfterMessage();
  void Lose();
  void ScanFor(std::span<const std::uint8_t> bytes, const PacketRef& from);

  Smb2Sink& sink_;
  State state_;
  Kind kind_ = Kind::kStart;
  Smb2Header header_;  // the message being read
  std::uint64_t messageSize_ = 0;
  std::uint64_t frameLeft_ = 0;    // bytes of the frame after the current point
  std::uint64_t messageLeft_ = 0;  // of the current message, after the current point
  std::uint64_t dataAt_ = 0, dataLeft_ = 0;
  std::size_t want_ = 4;  // bytes of the head to hold before the next look
  std::vector<std::uint8_t> held_;
  std::uint64_t skipped_ = 0;
};

}  // namespace borvane::pcap
