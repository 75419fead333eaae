// Files read and written over SMB2/3, put together by offset in one
// assembler for the run, and carved as one stream each.
//  - A file is its server (the ServerGuid its NEGOTIATE answer gave, or,
//    where none was captured, the server's address), its SessionId and its
//    FileId: the same file read over two connections of one session
//    (multichannel) is one file.
//  - It lives from its CREATE answer to its CLOSE; a CREATE that gives a
//    FileId still open ends the file that had it. A file whose CREATE was
//    not captured is put together all the same, its path unknown.
//  - Its size is the latest told (CREATE, QUERY_INFO, SET_INFO, a CLOSE
//    that asked for attributes), or the end of a write past it; it is
//    whole where every byte of [0, size) came.
//  - No byte of it lies past --max-body: a piece there is refused.
//  - It is named FLOW-fN: the direction that carried its first piece, and
//    the Nth file of that connection. Never a name from its path, which
//    is the sender's text.
//  - A file ends at its CLOSE, after the idle time with no new piece, at the
//    trace's end, or, past kMostFiles at once or the run's held memory,
//    the one whose last piece came longest ago first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pcap/Assembly.h"
#include "pcap/Carve.h"
#include "pcap/Packet.h"
#include "pcap/Smb2Messages.h"

namespace borvane::pcap {

struct SmbFileKey {
  std::string server;  // "guid:" and its hex, or "address:" and the server's address
  std::uint64_t session = 0;
  SmbFileId id{};
  auto operator<=>(const SmbFileKey&) const = default;
};

// What a CREATE answer said of a file, and of where it is.
struct SmbOpened {
  std::string share;    // the tree's path, as TREE_CONNECT asked for it, UTF-16LE
  std::string path;     // as CREATE named it, UTF-16LE
  std::string dialect;  // "3.1.1", ...; empty where not known
  std::optional<std::uint64_t> size;
};

class SmbFiles {
 public:
  static constexpr std::size_t kMostFiles = 1024;
  enum Op : std::uint8_t { kRead = 1, kWrite = 2 };

  // `counts` counts, by name, what the summary says of SMB. No byte of a
  // file lies at `maxBytes` or past it: a piece there is refused, and
  // counted, so that no write lands at an offset a request made up.
  SmbFiles(const CarveContext& carving, HeldMemory& held, std::map<std::string, std::uint64_t>& counts,
           std::int64_t idle, std::uint64_t maxBytes);
  ~SmbFiles();
  SmbFiles(const SmbFiles&) = delete;
  SmbFiles& operator=(const SmbFiles&) = delete;

  void Count(const std::string& name, std::uint64_t by = 1) { counts_[name] += by; }
  HeldMemory& Held() { return held_; }

  // A CREATE answer: `key` is open, a new file.
  void Opened(const SmbFileKey& key, SmbOpened opened);
  // What an answer told of its size, or of its path.
  void Sized(const SmbFileKey& key, std::uint64_t size);
  void Renamed(const SmbFileKey& key, std::string path);
  // A CLOSE answer, and the size it told where it was asked for.
  void Closed(const SmbFileKey& key, std::optional<std::uint64_t> size);
  // Messages of a session that are encrypted or compressed.
  void Hidden(const std::string& server, std::uint64_t session, bool encrypted);

  // A piece of `key` comes, by `op`, from `origin`; a file it makes is
  // named `name()`. Its bytes follow, at offsets in the file.
  struct Piece {
    std::uint64_t file = 0;  // 0: none, its bytes are dropped
  };
  Piece Begin(const SmbFileKey& key, Op op, Origin& origin, const std::string& connection,
              const std::function<std::string()>& name);
  void Bytes(const Piece& piece, std::uint64_t offset, std::span<const std::uint8_t> bytes,
             const PacketRef& from);

  // A WRITE's data, held until its answer says whether it was written.
  Assembly::FileId Stage();
  void Staged(Assembly::FileId stage, std::uint64_t offset, std::span<const std::uint8_t> bytes,
              const PacketRef& from);
  // It was: its bytes, [0, length), are the piece's at `offset`. Or not:
  // they go.
  void Commit(Assembly::FileId stage, const Piece& piece, std::uint64_t offset, std::uint64_t length);
  void Drop(Assembly::FileId stage);

  // The trace's time: files with no new piece for the idle time end.
  void Tick(std::int64_t now);
  // The run's held memory is past its limit: files end, the oldest first.
  void Shed();
  // The trace is over: every file ends, and the spool goes.
  void End();

 private:
  // A file's pieces are counted; so many of its connections are named.
  static constexpr std::size_t kConnections = 16;
  static constexpr std::size_t kRangesListed = 256;
  static constexpr std::size_t kMostSessions = 4096;  // noted as encrypted or compressed
  struct File {
    SmbFileKey key;
    std::optional<SmbOpened> opened;  // none where its CREATE was not captured
    std::optional<std::uint64_t> size;
    Assembly::FileId id = 0;  // 0 until its first piece
    std::string name, flow;
    FlowFacts facts;
    Json tls;
    std::uint8_t ops = 0;
    bool encrypted = false, compressed = false;
    std::uint64_t pieces = 0;
    std::vector<std::string> connections;
    std::int64_t last = 0;
    std::uint64_t order = 0;
    std::uint64_t held = 0;  // what it counts in the run's held memory
  };
  using Files = std::map<std::uint64_t, File>;

  Assembly& Spool();
  Files::iterator Find(const SmbFileKey& key);
  File& Made(const SmbFileKey& key);
  void Touch(File& file);
  void Recount(File& file);
  void Finish(Files::iterator file);
  void FinishOldest();

  const CarveContext& carving_;
  HeldMemory& held_;
  std::map<std::string, std::uint64_t>& counts_;
  std::int64_t idle_;
  std::uint64_t maxBytes_;
  std::optional<Assembly> assembly_;  // made with the run's first piece
  Files files_;                       // by their own number
  std::map<SmbFileKey, std::uint64_t> byKey_;
  std::set<std::pair<std::string, std::uint64_t>> encrypted_, compressed_;  // sessions, by server
  std::set<Assembly::FileId> staged_;  // WRITEs' data waiting for their answer
  std::uint64_t next_ = 1;
  std::uint64_t order_ = 0;
  std::int64_t now_ = 0;
};

// UTF-16LE text as UTF-8, or none where it holds an unpaired surrogate.
std::optional<std::string> Utf8Of(std::string_view utf16);
// The record's form of UTF-16LE text: a string, or {"hex"} of its bytes.
Json Utf16Value(const std::string& utf16);

}  // namespace borvane::pcap
