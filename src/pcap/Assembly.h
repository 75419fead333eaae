// Files put together from pieces at offsets, as range answers (and, next,
// SMB reads) bring them: a file is not a stream. Every piece's bytes go into
// one append-only spool for the run, and an index says where each run of a
// file's bytes lies in it, so any number of files in pieces needs one
// descriptor and no sparse files. The first copy of each byte wins; a later
// copy that differs counts as conflicting bytes, as in the reassembler. Once
// a file is over, its bytes are given in offset order, holes as holes, to
// be carved as a stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pcap/Packet.h"
#include "runtime/Files.h"

namespace borvane::pcap {

// Receives an assembled file in offset order.
class AssembledSink {
 public:
  virtual void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) = 0;
  virtual void Hole(std::uint64_t offset, std::uint64_t length) = 0;

 protected:
  ~AssembledSink() = default;
};

class Assembly {
 public:
  using FileId = std::uint64_t;

  // The spool is made in `folder` beside `besideName`, under `budget`; the
  // index counts in `held`, the run's held memory.
  Assembly(const std::string& besideName, runtime::DescriptorBudget* budget,
           const runtime::OutputFolder* folder, HeldMemory& held);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // A new file, with no bytes yet.
  FileId Open();
  // `bytes` of `file` at `offset`, which `from` brought.
  void Piece(FileId file, std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  // The file is over: its bytes from 0 to `size` go to `to` in order, what
  // no piece brought as holes, and the file is forgotten. Raises the
  // spool's failure as the failure of the output `name`, and EWriteError
  // for it where a spooled byte cannot be read back.
  void Finish(FileId file, std::uint64_t size, AssembledSink& to, const std::string& name);
  // The file goes unread, its bytes no one's: nothing is raised, whatever
  // became of the spool.
  void Forget(FileId file);

  // Bytes of `file` that a later copy brought otherwise.
  std::uint64_t Conflicts(FileId file) const { return files_.at(file).conflicts; }
  // The highest offset any piece of `file` reached.
  std::uint64_t Reach(FileId file) const { return files_.at(file).reach; }
  // The bytes of `file` its pieces brought, each counted once.
  std::uint64_t Brought(FileId file) const { return files_.at(file).brought; }
  // Whether every byte of [0, `size`) of `file` came.
  bool Covers(FileId file, std::uint64_t size) const;
  // The runs of `file` that came, as [start, end), apart and in order: the
  // first `most` listed, all counted.
  struct Present {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    std::uint64_t total = 0;
  };
  Present Ranges(FileId file, std::size_t most) const;
  // Files in pieces now, and the one whose last piece came longest ago.
  std::size_t Count() const { return files_.size(); }
  std::optional<FileId> Oldest() const;

 private:
  // A run of a file's bytes: where it lies in the spool, its length, and
  // the packet that brought it.
  struct Run {
    std::uint64_t spoolAt = 0;
    std::uint64_t length = 0;
    PacketRef from;
  };
  struct File {
    std::map<std::uint64_t, Run> runs;  // by file offset, apart
    std::uint64_t conflicts = 0;
    std::uint64_t reach = 0;
    std::uint64_t brought = 0;
    std::uint64_t lastPiece = 0;  // the order of its last piece among all pieces
  };
  // What one run costs in memory: its map node.
  static constexpr std::uint64_t kRunCost = 80;
  // Pieces are appended to the spool this many bytes at a time: most come a
  // packet at a time, from many connections at once.
  static constexpr std::size_t kBuffered = 256 * 1024;
  void Hold(std::int64_t change);
  // The file leaves the index, and what its index took is given back.
  File Take(FileId file);
  // Appends to the spool, through the buffer; reads back from either.
  void Append(std::span<const std::uint8_t> bytes);
  void Flush();
  // With no file left in pieces, the buffer is let go.
  void LetGoOfBuffer();
  std::size_t ReadSpool(std::uint64_t at, std::span<std::uint8_t> out) const;

  runtime::SpoolFile spool_;
  std::vector<std::uint8_t> pending_;  // appended, not yet written
  std::uint64_t spooled_ = 0;          // bytes handed to the spool before them
  HeldMemory& held_;
  std::uint64_t counted_ = 0;  // what the index takes, as counted in held_
  std::unordered_map<FileId, File> files_;
  FileId next_ = 1;
  std::uint64_t pieces_ = 0;
};

}  // namespace borvane::pcap
