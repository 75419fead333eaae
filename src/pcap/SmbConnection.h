// A connection read as SMB: what its two directions' messages say, read
// together. Answers are matched to requests by MessageId, never by order;
// an interim STATUS_PENDING answer leaves its request waiting. The bytes
// of files come from successful answers only: a READ answer's data at the
// offset its request asked for, a WRITE request's data once its answer
// says it was written. Related operations of a compound take the FileId
// of the operation before them, and fail with it.
//
// SMB1 is not read: a connection whose server answers in SMB1 is carved
// as it came, never whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pcap/Carve.h"
#include "pcap/Packet.h"
#include "pcap/Smb2Messages.h"
#include "pcap/SmbFiles.h"
#include "pcap/StreamReading.h"

namespace borvane::pcap {

class SmbDirection;

// What both directions of one connection share.
class SmbConversation {
 public:
  // `connection`: the name its files count their connections by.
  SmbConversation(SmbFiles& files, const CarveContext& carving, std::string connection);
  ~SmbConversation();
  SmbConversation(const SmbConversation&) = delete;
  SmbConversation& operator=(const SmbConversation&) = delete;

 private:
  friend class SmbDirection;
  enum class Version : std::uint8_t { kUnknown, kSmb2, kSmb1 };
  struct Tree {
    std::string share;  // UTF-16LE
    bool pipe = false;
  };
  struct Request {
    std::uint16_t command = 0;
    std::uint64_t session = 0;
    std::uint32_t tree = 0;
    SmbFileId file{};
    bool related = false;
    std::uint64_t offset = 0, length = 0;
    std::string name;  // a CREATE's path, a TREE_CONNECT's, a rename's; UTF-16LE
    std::uint8_t infoType = 0, infoClass = 0;
    std::optional<std::uint64_t> endOfFile;  // a SET_INFO's
    bool renames = false;
    Assembly::FileId staged = 0;  // a WRITE's data, held for its answer
  };
  // Requests waiting for their answer, and trees known, at most so many;
  // of a name, so many bytes are kept (a share's path is short, a file's
  // is at most 32,767 UTF-16 units).
  static constexpr std::size_t kMostWaiting = 8192;
  static constexpr std::size_t kMostTrees = 1024;
  static constexpr std::size_t kMostShare = 1024, kMostName = 8192;

  using Waiting = std::map<std::uint64_t, struct Request>;
  // What a waiting request costs in the run's held memory.
  static std::uint64_t Cost(const struct Request& request);
  // A request goes from the waiting ones; forgotten, its held WRITE data
  // goes with it.
  struct Request Take(Waiting::iterator request);
  void Forget(Waiting::iterator request);
  SmbFileKey Key(std::uint64_t session, const SmbFileId& file) const;
  bool Pipe(std::uint64_t session, std::uint32_t tree) const;
  void Version2();
  void Request(const Smb2Header& header, std::span<const std::uint8_t> message);
  // An answer from `origin`: what it says is applied; for a READ, the
  // piece its data is. A WRITE's data came from `writer`.
  std::optional<std::pair<SmbFiles::Piece, std::uint64_t>> Answer(const Smb2Header& header,
                                                                  std::span<const std::uint8_t> message,
                                                                  Origin& origin, Origin& writer);
  std::string NextName(Origin& origin);

  SmbFiles& files_;
  const CarveContext& carving_;
  const std::string connection_;
  Version version_ = Version::kUnknown;
  std::array<SmbDirection*, 2> sides_{};
  std::string serverAddress_, guid_, dialect_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Tree> trees_;
  Waiting waiting_;  // by MessageId
  // The last request of the client's compound, and the last answer of the
  // server's: what a related operation takes.
  std::uint64_t chainSession_ = 0;
  std::uint32_t chainTree_ = 0;
  SmbFileId chainFile_{};
  bool chainFailed_ = false;
  std::uint64_t named_ = 0;  // files named after this connection
};

// One direction of an SMB connection.
class SmbDirection final : public StreamReading, private Smb2Sink {
 public:
  // `synced`: its stream begins with a frame; `smb1`: with an SMB1 message,
  // so that what comes is held until its server says which it speaks.
  SmbDirection(std::shared_ptr<SmbConversation> conversation, Origin& origin, bool synced, bool smb1,
               HeldMemory& held);
  ~SmbDirection() override;

  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override;
  void Hole(std::uint64_t offset, std::uint64_t length) override;
  void StreamEnds() override {}
  void End() override;

  const std::shared_ptr<SmbConversation>& Conversation() const { return conversation_; }

 private:
  friend class SmbConversation;
  static constexpr std::size_t kMostHeld = 64 * 1024;
  void Message(const Smb2Header& header, std::span<const std::uint8_t> message, bool cut,
               const PacketRef& from) override;
  void Data(std::uint64_t at, std::span<const std::uint8_t> bytes, const PacketRef& from) override;
  void DataEnd() override;
  void Encrypted(std::uint64_t sessionId) override;
  void Compressed(std::optional<std::uint64_t> sessionId) override;
  void Smb1(bool reply) override;
  void LostSync() override;
  // Its server speaks SMB1: its stream is carved as it came, from its start.
  void GoRaw();
  void Synced();
  void EndBefore();
  void LetGoOfHeld();

  std::shared_ptr<SmbConversation> conversation_;
  Origin& origin_;
  HeldMemory& heldMemory_;
  Smb2Framing framing_;
  std::unique_ptr<HeldBytes> held_;  // while an SMB1 start waits for its answer
  std::uint64_t heldCounted_ = 0;
  std::unique_ptr<Carve> raw_;
  std::unique_ptr<Carve> before_;  // its bytes as they came, until its first message
  bool synced_ = false;            // a message of its own has come
  std::uint64_t reached_ = 0;      // the stream offset after the last bytes
  bool smb1_ = false;              // it brought SMB1 messages
  // Where the data being read goes: a READ answer's piece and the file
  // offset of its first byte, or a WRITE's held data.
  std::optional<std::pair<SmbFiles::Piece, std::uint64_t>> reading_;
  Assembly::FileId writing_ = 0;
};

}  // namespace borvane::pcap
