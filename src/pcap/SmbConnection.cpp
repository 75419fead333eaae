#include "pcap/SmbConnection.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "pcap/Manifest.h"

namespace borvane::pcap {
namespace {

using smb2::U16;
using smb2::U32;
using smb2::U64;

constexpr std::size_t kBody = Smb2Header::kSize;
constexpr std::uint8_t kPipeShare = 2;
constexpr std::uint8_t kInfoFile = 1;
constexpr std::uint8_t kStandardInformation = 5, kRenameInformation = 10, kAllInformation = 18,
                       kEndOfFileInformation = 20, kNetworkOpenInformation = 34;
constexpr std::uint16_t kPostQueryAttributes = 1;

bool AllOnes(const SmbFileId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

SmbFileId FileIdAt(std::span<const std::uint8_t> message, std::size_t at) {
  SmbFileId id{};
  if (at + id.size() <= message.size())
    std::copy_n(message.begin() + static_cast<long>(at), id.size(), id.begin());
  return id;
}

// `length` bytes at `offset` of the message, where they lie inside it;
// none otherwise.
std::span<const std::uint8_t> Within(std::span<const std::uint8_t> message, std::uint64_t offset,
                                     std::uint64_t length) {
  if (offset > message.size() || length > message.size() - offset) return {};
  return message.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::string Text(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string Dialect(std::uint16_t revision) {
  switch (revision) {
    case 0x0202: return "2.0.2";
    case 0x0210: return "2.1";
    case 0x0300: return "3.0";
    case 0x0302: return "3.0.2";
    case 0x0311: return "3.1.1";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04x", revision);
      return text;
    }
  }
}

// An SMB1 connection's stream, carved as it came: never the served files.
class Smb1Carve final : public Carve {
 public:
  Smb1Carve(const CarveContext& context, Origin& from) : Carve(context, from) { AsItCame(); }
  Json Smb() const override { return {{"undecoded", {"smb1"}}}; }
};

}  // namespace

SmbConversation::SmbConversation(SmbFiles& files, const CarveContext& carving, std::string connection)
    : files_(files), carving_(carving), connection_(std::move(connection)) {
  files_.Count("connections");
}

SmbConversation::~SmbConversation() {
  while (!waiting_.empty()) Forget(waiting_.begin());
}

std::uint64_t SmbConversation::Cost(const struct Request& request) {
  return sizeof(std::pair<const std::uint64_t, struct Request>) + 48 + request.name.size();
}

struct SmbConversation::Request SmbConversation::Take(Waiting::iterator node) {
  struct Request request = std::move(node->second);
  files_.Held().used -= Cost(request);
  waiting_.erase(node);
  return request;
}

void SmbConversation::Forget(Waiting::iterator node) {
  const struct Request request = Take(node);
  if (request.staged != 0) files_.Drop(request.staged);
}

SmbFileKey SmbConversation::Key(std::uint64_t session, const SmbFileId& file) const {
  return {guid_.empty() ? "address:" + serverAddress_ : "guid:" + guid_, session, file};
}

bool SmbConversation::Pipe(std::uint64_t session, std::uint32_t tree) const {
  const auto it = trees_.find({session, tree});
  return it != trees_.end() && it->second.pipe;
}

std::string SmbConversation::NextName(Origin& origin) {
  return origin.Flow() + "-f" + std::to_string(++named_);
}

void SmbConversation::Version2() {
  if (version_ != Version::kUnknown) return;
  version_ = Version::kSmb2;
  for (SmbDirection* side : sides_)
    if (side != nullptr) side->LetGoOfHeld();
}

void SmbConversation::Request(const Smb2Header& header, std::span<const std::uint8_t> message) {
  struct Request request;
  request.command = header.command;
  request.related = header.Related();
  // A related operation is of the session and tree of the one before it.
  request.session = request.related ? chainSession_ : header.sessionId;
  request.tree = request.related ? chainTree_ : header.treeId;
  chainSession_ = request.session;
  chainTree_ = request.tree;
  switch (header.command) {
    case smb2::kTreeConnect:
      request.name = Text(Within(message, U16(message, kBody + 4),
                                 std::min<std::size_t>(U16(message, kBody + 6), kMostShare)));
      break;
    case smb2::kCreate:
      request.name = Text(Within(message, U16(message, kBody + 44),
                                 std::min<std::size_t>(U16(message, kBody + 46), kMostName)));
      break;
    case smb2::kRead:
      request.length = U32(message, kBody + 4);
      request.offset = U64(message, kBody + 8);
      request.file = FileIdAt(message, kBody + 16);
      break;
    case smb2::kWrite:
      request.length = U32(message, kBody + 4);
      request.offset = U64(message, kBody + 8);
      request.file = FileIdAt(message, kBody + 16);
      if (!Pipe(request.session, request.tree)) request.staged = files_.Stage();
      break;
    case smb2::kQueryInfo:
      request.infoType = message.size() > kBody + 3 ? message[kBody + 2] : 0;
      request.infoClass = message.size() > kBody + 3 ? message[kBody + 3] : 0;
      request.file = FileIdAt(message, kBody + 24);
      break;
    case smb2::kSetInfo: {
      request.infoType = message.size() > kBody + 3 ? message[kBody + 2] : 0;
      request.infoClass = message.size() > kBody + 3 ? message[kBody + 3] : 0;
      request.file = FileIdAt(message, kBody + 16);
      const auto bytes = Within(message, U16(message, kBody + 8), U32(message, kBody + 4));
      if (request.infoType == kInfoFile && request.infoClass == kEndOfFileInformation && bytes.size() >= 8)
        request.endOfFile = U64(bytes, 0);
      if (request.infoType == kInfoFile && request.infoClass == kRenameInformation && bytes.size() >= 20) {
        request.renames = true;
        request.name =
            Text(bytes.subspan(20, std::min<std::size_t>({U32(bytes, 16), bytes.size() - 20, kMostName})));
      }
      break;
    }
    case smb2::kClose: request.file = FileIdAt(message, kBody + 8); break;
    case smb2::kNegotiate:
    case smb2::kSessionSetup: break;
    default: return;  // nothing it says is read
  }
  // The same MessageId again: a copy the reassembler let through, or a
  // client out of step. The later request is the one answered.
  if (auto old = waiting_.find(header.messageId); old != waiting_.end()) Forget(old);
  files_.Held().used += Cost(request);
  waiting_.emplace(header.messageId, std::move(request));
  // Requests no answer came for (a capture of the client's side alone) go,
  // the oldest first, and are counted: past so many, or past the run's
  // held memory.
  while (waiting_.size() > 1 && (waiting_.size() > kMostWaiting || files_.Held().Over())) {
    Forget(waiting_.begin());
    files_.Count("requests_forgotten");
  }
}

std::optional<std::pair<SmbFiles::Piece, std::uint64_t>> SmbConversation::Answer(
    const Smb2Header& header, std::span<const std::uint8_t> message, Origin& origin, Origin& writer) {
  if (header.status == smb2::kPending && (header.flags & Smb2Header::kAsync) != 0) {
    files_.Count("interim");
    return std::nullopt;  // its request waits for the final answer
  }
  const auto found = waiting_.find(header.messageId);
  if (found == waiting_.end()) {
    if (header.command == smb2::kRead || header.command == smb2::kWrite) files_.Count("unmatched");
    if (header.command != smb2::kNegotiate) return std::nullopt;
  }
  // A WRITE's held data is committed, or dropped, below.
  struct Request request;
  if (found != waiting_.end()) request = Take(found);
  bool ok = header.status == smb2::kSuccess;
  // A related operation works on the FileId the one before it gave, and
  // fails where that one failed.
  if (request.related) {
    if (chainFailed_) ok = false;
    if (AllOnes(request.file)) request.file = chainFile_;
  }
  chainFailed_ = !ok;
  chainFile_ = request.file;
  std::optional<std::pair<SmbFiles::Piece, std::uint64_t>> piece;
  const SmbFileKey key = Key(request.session, request.file);
  switch (header.command) {
    case smb2::kNegotiate:
      if (ok && message.size() >= kBody + 24) {
        dialect_ = Dialect(U16(message, kBody + 4));
        guid_ = HexOf(FileIdAt(message, kBody + 8));
      }
      break;
    case smb2::kTreeConnect:
      if (ok && message.size() > kBody + 2 && trees_.size() < kMostTrees)
        trees_[{header.sessionId, header.treeId}] = {request.name, message[kBody + 2] == kPipeShare};
      break;
    case smb2::kCreate: {
      if (!ok || Pipe(request.session, request.tree)) break;
      chainFile_ = FileIdAt(message, kBody + 64);
      const auto tree = trees_.find({request.session, request.tree});
      files_.Opened(Key(request.session, chainFile_),
                    {tree == trees_.end() ? std::string() : tree->second.share, request.name, dialect_,
                     U64(message, kBody + 48)});
      break;
    }
    case smb2::kRead:
      if (!ok || Pipe(request.session, request.tree)) break;
      piece.emplace(files_.Begin(key, SmbFiles::kRead, origin, connection_, [&] { return NextName(origin); }),
                    request.offset);
      break;
    case smb2::kWrite:
      if (request.staged == 0) break;
      if (!ok) {
        files_.Drop(request.staged);
        break;
      }
      files_.Commit(
          request.staged,
          files_.Begin(key, SmbFiles::kWrite, writer, connection_, [&] { return NextName(writer); }),
          request.offset, request.length);
      break;
    case smb2::kQueryInfo: {
      if (!ok || request.infoType != kInfoFile) break;
      const auto bytes = Within(message, U16(message, kBody + 2), U32(message, kBody + 4));
      const std::size_t endOfFile = request.infoClass == kStandardInformation      ? 8
                                    : request.infoClass == kAllInformation         ? 48
                                    : request.infoClass == kNetworkOpenInformation ? 40
                                                                                   : 0;
      if (endOfFile != 0 && bytes.size() >= endOfFile + 8) files_.Sized(key, U64(bytes, endOfFile));
      break;
    }
    case smb2::kSetInfo:
      if (!ok) break;
      if (request.endOfFile) files_.Sized(key, *request.endOfFile);
      if (request.renames) files_.Renamed(key, request.name);
      break;
    case smb2::kClose: {
      if (!ok) break;
      // Only a CLOSE that asked for the attributes tells the size: others
      // say zero (impacket's does).
      const bool told = (U16(message, kBody + 2) & kPostQueryAttributes) != 0 && message.size() >= kBody + 56;
      files_.Closed(key, told ? std::optional(U64(message, kBody + 48)) : std::nullopt);
      break;
    }
    default: break;
  }
  return piece;
}

SmbDirection::SmbDirection(std::shared_ptr<SmbConversation> conversation, Origin& origin, bool synced,
                           bool smb1, HeldMemory& held)
    : conversation_(std::move(conversation)), origin_(origin), heldMemory_(held), framing_(*this, synced) {
  auto& sides = conversation_->sides_;
  *std::find(sides.begin(), sides.end(), nullptr) = this;
  if (smb1 && conversation_->version_ == SmbConversation::Version::kUnknown)
    held_ = std::make_unique<HeldBytes>();
  // Taken for SMB by its peer or its port, not by its own first bytes: until
  // a message of its own says so, its bytes are carved as they came too, so
  // that a stream that only sits beside SMB is not lost.
  if (!synced) before_ = std::make_unique<Carve>(conversation_->carving_, origin_);
}

SmbDirection::~SmbDirection() {
  LetGoOfHeld();
  auto& sides = conversation_->sides_;
  *std::find(sides.begin(), sides.end(), this) = nullptr;
  if (writing_ != 0) conversation_->files_.Count("write_cut");
}

void SmbDirection::LetGoOfHeld() {
  heldMemory_.used -= heldCounted_;
  heldCounted_ = 0;
  held_.reset();
}

void SmbDirection::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (raw_) return raw_->Bytes(offset, bytes, from);
  reached_ = offset + bytes.size();
  if (held_) {
    held_->Add(bytes, from);
    const std::uint64_t now = held_->Memory();
    heldMemory_.used += now - heldCounted_;
    heldCounted_ = now;
    // An SMB1 start held too long, or past the run's memory: its server
    // is taken to speak SMB1.
    if (held_->bytes.size() > kMostHeld || heldMemory_.Over()) {
      for (SmbDirection* side : conversation_->sides_)
        if (side != nullptr) side->GoRaw();
      conversation_->version_ = SmbConversation::Version::kSmb1;
      return;
    }
  }
  const bool wasSynced = synced_;
  const std::uint64_t skipped = framing_.Skipped();
  framing_.Bytes(bytes, from);
  if (!before_) return;
  if (synced_ && !wasSynced) {
    // This piece brought its first message: the bytes before it were
    // passed over, and are the last of the stream as it came, unless an
    // image had begun in them, which goes on to its end.
    const auto passed =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), framing_.Skipped() - skipped));
    if (passed > 0) before_->Bytes(offset, bytes.first(passed), from);
    if (before_->Untouched()) return before_.reset();
    if (passed < bytes.size()) before_->Bytes(offset + passed, bytes.subspan(passed), from);
  } else {
    before_->Bytes(offset, bytes, from);
  }
  if (synced_ && before_->Done()) EndBefore();
}

void SmbDirection::Hole(std::uint64_t offset, std::uint64_t length) {
  if (raw_) return raw_->Hole(offset, length);
  reached_ = offset + length;
  if (before_) before_->Hole(offset, length);
  if (held_) LetGoOfHeld();  // an SMB1 start with a hole in it is not carved
  framing_.Hole(length);
}

// Its first message of its own has come.
void SmbDirection::Synced() {
  synced_ = true;
}

void SmbDirection::EndBefore() {
  before_->End();
  before_.reset();
}

void SmbDirection::End() {
  if (before_) EndBefore();
  // Its peer spoke no more: an SMB1 start no SMB2 answered is carved.
  if (!raw_ && smb1_ && conversation_->version_ != SmbConversation::Version::kSmb2 && held_) GoRaw();
  if (raw_) raw_->End();
  reading_.reset();
}

void SmbDirection::GoRaw() {
  if (raw_) return;
  conversation_->files_.Count("smb1");
  if (before_) {
    // Its stream as it came is being carved already, from its start.
    raw_ = std::move(before_);
    raw_->AsItCame();
    return;
  }
  raw_ = std::make_unique<Smb1Carve>(conversation_->carving_, origin_);
  if (held_) {
    const std::unique_ptr<HeldBytes> held = std::move(held_);
    held->Replay([this](std::uint64_t offset, std::span<const std::uint8_t> piece, const PacketRef& from) {
      raw_->Bytes(offset, piece, from);
    });
    heldMemory_.used -= heldCounted_;
    heldCounted_ = 0;
  } else if (reached_ > 0) {
    raw_->Hole(0, reached_);
  }
}

void SmbDirection::Message(const Smb2Header& header, std::span<const std::uint8_t> message, bool cut,
                           const PacketRef&) {
  if (raw_) return;
  Synced();
  SmbConversation& conversation = *conversation_;
  conversation.Version2();
  if (cut) conversation.files_.Count("messages_too_long");
  if (conversation.serverAddress_.empty()) {
    const FlowFacts facts = origin_.Facts();
    conversation.serverAddress_ = TextOf(header.Response() ? facts.src : facts.dst);
  }
  reading_.reset();
  writing_ = 0;
  if (!header.Response()) {
    conversation.Request(header, message);
    const auto request = conversation.waiting_.find(header.messageId);
    if (header.command == smb2::kWrite && request != conversation.waiting_.end())
      writing_ = request->second.staged;
    return;
  }
  // A WRITE's data came from the other direction, which names its file.
  SmbDirection* writer = nullptr;
  for (SmbDirection* side : conversation.sides_)
    if (side != nullptr && side != this) writer = side;
  reading_ = conversation.Answer(header, message, origin_, writer != nullptr ? writer->origin_ : origin_);
}

void SmbDirection::Data(std::uint64_t at, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (raw_) return;
  if (reading_) return conversation_->files_.Bytes(reading_->first, reading_->second + at, bytes, from);
  if (writing_ != 0) return conversation_->files_.Staged(writing_, at, bytes, from);
  conversation_->files_.Count("bytes_unplaced", bytes.size());
}

void SmbDirection::DataEnd() {
  reading_.reset();
  writing_ = 0;
}

void SmbDirection::Encrypted(std::uint64_t sessionId) {
  if (raw_) return;
  Synced();
  SmbConversation& conversation = *conversation_;
  conversation.Version2();
  conversation.files_.Count("encrypted");
  conversation.files_.Hidden(conversation.Key(sessionId, {}).server, sessionId, true);
}

void SmbDirection::Compressed(std::optional<std::uint64_t> sessionId) {
  if (raw_) return;
  Synced();
  SmbConversation& conversation = *conversation_;
  conversation.Version2();
  conversation.files_.Count("compressed");
  if (sessionId) conversation.files_.Hidden(conversation.Key(*sessionId, {}).server, *sessionId, false);
}

void SmbDirection::Smb1(bool reply) {
  if (raw_) return;
  Synced();
  smb1_ = true;
  SmbConversation& conversation = *conversation_;
  if (!reply || conversation.version_ != SmbConversation::Version::kUnknown) return;
  // The server answers in SMB1: neither direction is read.
  conversation.version_ = SmbConversation::Version::kSmb1;
  for (SmbDirection* side : conversation.sides_)
    if (side != nullptr) side->GoRaw();
}

void SmbDirection::LostSync() {
  if (raw_) return;
  reading_.reset();
  writing_ = 0;
  conversation_->files_.Count("lost_sync");
}

}  // namespace borvane::pcap
