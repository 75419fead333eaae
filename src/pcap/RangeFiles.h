// Files that HTTP range answers bring in pieces, joined across connections
// and put together by offset in the run's one assembler, then carved as
// one stream each.
//  - A file is the request's Host and target, its total, its content
//    coding, and its strong entity tag; without one, only pieces between one
//    client address and one server address join (RFC 9110 lets parts be
//    combined only under the same strong tag).
//  - A file ends once every byte of its total has come, after the idle time
//    of trace time with no new piece, or at the trace's end. Past
//    kMostFiles at once, the one whose last piece came longest ago ends.
//  - It is carved as borvane carves a file whose missing bytes read as
//    zeros, its content coding undone once it is whole, and named
//    FLOW-rN: the connection that brought its first piece, and its Nth
//    file in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pcap/Assembly.h"
#include "pcap/Carve.h"
#include "pcap/Decode.h"
#include "pcap/Packet.h"
#include "pcap/RangeHeaders.h"

namespace borvane::pcap {

// Which file a piece is of.
struct FileKey {
  std::string host, target;
  std::optional<std::uint64_t> total;  // none where the sender did not know it
  std::string coding;                  // its content codings, as listed, comma-separated
  std::string etag;                    // its strong tag; empty for none
  Address client, server;              // only where it has no strong tag
  auto operator<=>(const FileKey&) const = default;
};

class RangeFiles {
 public:
  static constexpr std::size_t kMostFiles = 1024;
  struct Options {
    std::uint64_t maxBody;  // decoded bytes written of one file
    std::int64_t idle;      // trace seconds a file waits for its next piece
    bool dump;              // -d: decoded to its end
  };
  // `counts` counts, by name, what the summary says of files in pieces;
  // `excess` is the run's account of what bodies inflated past the ratio.
  RangeFiles(const Options& options, const CarveContext& carving, HeldMemory& held,
             std::map<std::string, std::uint64_t>& counts, std::map<std::string, std::uint64_t>& undecoded,
             std::uint64_t* excess);
  ~RangeFiles();
  RangeFiles(const RangeFiles&) = delete;
  RangeFiles& operator=(const RangeFiles&) = delete;

  // A piece being written: its file, its range, and the next offset in it.
  struct Piece {
    std::uint64_t file = 0;
    ByteRange range;
    std::uint64_t at = 0;
    std::size_t listed = 0;  // its place in its file's list of pieces
  };
  // A piece of file `key` begins, exchange `exchange` of `origin`; a new
  // file is named `name()`.
  Piece Begin(const FileKey& key, const ByteRange& range, Origin& origin, std::uint64_t exchange,
              const std::function<std::string()>& name);
  // Its next bytes; bytes past its range are not the file's.
  void Bytes(Piece& piece, std::span<const std::uint8_t> bytes, const PacketRef& from);
  // Bytes it lacks: left as holes.
  void Skip(Piece& piece, std::uint64_t length);
  void End(Piece& piece);

  // A complete answer (a 200) cut short, its image's first bytes written as
  // `partial`, at offset `at` of file `key`: should ranges of that file
  // come, it is their piece there.
  void Cut(const FileKey& key, const std::string& partial, std::uint64_t at, const std::string& flow,
           std::uint64_t exchange, const PacketRef& first, const PacketRef& last);

  // The trace's time: files with no new piece for the idle time end.
  void Tick(std::int64_t now);
  // The run's held memory is past its limit: files end, the one whose last
  // piece came longest ago first (of those no piece is being written to,
  // then of the rest), until it is not.
  void Shed();
  // The trace is over: every file ends, and the spool goes.
  void End();

 private:
  struct Listed {
    std::string flow;
    std::uint64_t exchange;
    std::uint64_t start, end;
  };
  // A file's pieces are listed up to this many; all are counted. Of the
  // files of its target under another total or tag, so many are named.
  static constexpr std::size_t kListed = 256;
  static constexpr std::size_t kOthersListed = 16;
  struct File {
    FileKey key;
    std::string name, flow;
    FlowFacts facts;  // of the connection that brought its first piece
    Json tls;         // and what it was of TLS, where it was
    Assembly::FileId id = 0;
    std::vector<Listed> pieces;
    std::uint64_t piecesTotal = 0;
    std::vector<std::string> others;  // files of its host and target with another total or tag
    std::int64_t last = 0;            // the trace time of its last bytes
    std::uint64_t order = 0;          // the order of its last bytes among all files'
    std::uint32_t writing = 0;        // pieces being written
    std::uint64_t held = 0;           // what it counts in the run's held memory
  };
  struct CutAnswer {
    std::string partial, flow;
    std::uint64_t at, exchange;
    PacketRef first, last;
  };
  using Files = std::map<std::uint64_t, File>;

  Assembly& Spool();
  File* Find(std::uint64_t file);
  void Touch(File& file);
  void Recount(File& file);
  // Where `cut` is: its bytes, read back from its output, are `file`'s piece.
  void Join(File& file, const CutAnswer& cut);
  void Finish(Files::iterator file);
  void FinishIfWhole(File& file);
  // Whether there was one to finish: the file whose last bytes came
  // longest ago, and that no piece is being written to unless `evenWriting`.
  bool FinishOldest(bool evenWriting);

  Options options_;
  const CarveContext& carving_;
  HeldMemory& held_;
  std::map<std::string, std::uint64_t>& counts_;
  std::map<std::string, std::uint64_t>& undecoded_;
  std::uint64_t* excess_;
  std::optional<Assembly> assembly_;  // made with the run's first piece
  Files files_;                       // by their number in the assembler
  std::map<FileKey, std::uint64_t> byKey_;
  std::list<std::pair<FileKey, CutAnswer>> cuts_;  // oldest first, at most kMostFiles
  std::uint64_t order_ = 0;
  std::int64_t now_ = 0;
};

}  // namespace borvane::pcap
