// File streams: the input, opened read-only and shared, and the outputs,
// created or truncated and held exclusively while they are written. Every
// handle is released by its destructor, on every way out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PairSearch.h"
#include "runtime/AlignedBuffer.h"

namespace borvane::runtime {

// Pieces of a search by reading, and of a copy through a buffer: small
// enough to be still in the CPU cache when they are used right after the
// read, which was measured fastest.
inline constexpr std::size_t kReadPieceSize = 64 * 1024;

// Which file a name or handle leads to, whatever the spelling: device and
// inode on POSIX, volume serial and file index on Windows.
class FileIdentity {
 public:
  FileIdentity() = default;
  FileIdentity(std::uint64_t volume, std::uint64_t index) : volume_(volume), index_(index) {}
  bool operator==(const FileIdentity&) const = default;

 private:
  std::uint64_t volume_ = 0;
  std::uint64_t index_ = 0;
};

class OutputFolder;

class InputFile {
 public:
  // Raises EFOpenError when `name` cannot be opened or is a directory.
  explicit InputFile(const std::string& name);
  // `name` in `folder`, where it is not a symbolic link (POSIX only).
  InputFile(const OutputFolder& folder, const std::string& name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  FileIdentity Identity() const { return identity_; }
  // Regular files and block devices have a size and are read at offsets;
  // anything else only front to back.
  bool HasKnownSize() const { return knownSize_; }
  // The size when the file was opened (where it is known). What the file
  // holds beyond it is not part of the capture.
  std::uint64_t Size() const { return size_; }

  // Reads up to out.size() bytes at `offset`, never past Size(). Returns
  // fewer where the capture or the file ends, or where a read failed after
  // some bytes: then those bytes are returned, and the next call raises the
  // failure as EReadError.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Raises the failure that ReadAt met after the bytes it returned, if any.
  void RaiseDeferredError() const {
    if (deferredError_ != 0) RaiseReadError(deferredError_);
  }
  // Reads the next bytes of a stream; 0 at its end. Raises EReadError.
  std::size_t ReadNext(std::span<std::uint8_t> out);

  // The offset of the first pair `first`, `second` that lies wholly within
  // the `limit` bytes from `from` (and before Size()), or none. A file that
  // shrinks meanwhile is searched as far as it still goes. Raises EReadError.
  std::optional<std::uint64_t> FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                        std::uint8_t second) const;

  // Raises EReadError for this file with the system's text for `errorCode`.
  [[noreturn]] void RaiseReadError(int errorCode) const;

 private:
  friend class OutputFile;
  // Takes the system's handle `fd`, opened for reading (POSIX).
  void Adopt(int fd);

  std::string name_;
  std::intptr_t handle_ = -1;  // the system's handle; -1 is "none" on both sides
  FileIdentity identity_;
  bool knownSize_ = false;
  std::uint64_t size_ = 0;
  mutable int deferredError_ = 0;  // a failure met after bytes that ReadAt returned
};

class OutputFile;
class SpoolFile;

// A folder that a program writes new files into and replaces nothing in:
// it is held open by its handle, and each file in it is named by one
// component relative to it. A file is created in it only where its name is
// free, never through a symbolic link, and renamed only to a free name, so
// no file that was there before, nor anything a link planted in it leads
// to, is ever opened for writing. The folder itself may be a link. POSIX
// only: the trace program's.
class OutputFolder {
 public:
  // With `sync`, each file written in it starts its write-back as it is
  // closed, and Sync() waits for them all. Raises EFOpenError where `path`
  // cannot be opened as a folder.
  OutputFolder(const std::string& path, bool sync);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::string& Path() const { return path_; }
  // `name` in the folder, as messages show it.
  std::string Shown(const std::string& name) const { return path_ + "/" + name; }
  std::intptr_t Handle() const { return handle_; }
  bool Syncs() const { return sync_; }
  // Renames `from` to `to` unless `to` exists. Where the file system
  // cannot rename without replacing, the file is linked under `to` and
  // `from` removed. Raises EFCreateError for `to`.
  void RenameNew(const std::string& from, const std::string& to) const;
  // Every file on the folder's file system, and the folder's entries
  // (renames, files made), reach the disk. Raises EWriteError.
  void Sync() const;

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
  bool sync_;
};

// A bound on how many outputs and spools hold a handle open at once, for a
// program that writes many at a time. Past the bound, the one used least
// recently is closed; it is reopened when it is used again, by its name, and
// only if the name still leads to the same file. Not for threads: every file
// of one budget is used on one thread.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;
  std::size_t Open() const { return open_.size(); }

 private:
  friend class OutputFile;
  friend class SpoolFile;
  // One file of the budget: how to close it for now.
  struct Member {
    void* file;
    void (*suspend)(void* file) noexcept;
  };
  using Slot = std::list<Member>::iterator;
  // Makes room for one more handle, closing the least recently used.
  void MakeRoom() noexcept;
  Slot Opened(Member member) { return open_.insert(open_.end(), member); }
  void Used(Slot slot) { open_.splice(open_.end(), open_, slot); }
  void Closed(Slot slot) { open_.erase(slot); }

  std::size_t limit_;
  std::list<Member> open_;  // least recently used first
};

class OutputFile {
 public:
  // Creates `name` or truncates it. Raises EFCreateError when it cannot be
  // opened, is locked by another process, or is the file `input` itself or
  // the file that standard output or standard error write to; then it is
  // neither created nor changed.
  OutputFile(const std::string& name, FileIdentity input) : OutputFile(name, std::span(&input, 1)) {}
  // The same, where any of several inputs may not be written; with a
  // budget, the file may be closed between writes and reopened.
  // In a folder, `name` is one component in it, and the file is created
  // new: EFCreateError where the name is taken.
  OutputFile(const std::string& name, std::span<const FileIdentity> inputs,
             DescriptorBudget* budget = nullptr, const OutputFolder* folder = nullptr);
  // Closes quietly, for the way out of an earlier error; Close() reports.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Each raises EWriteError unless every byte reaches the file.
  void Write(std::span<const std::uint8_t> bytes);
  // Appends `length` bytes that read as zero, without writing them where
  // the file system keeps holes (POSIX): they take no room on the disk.
  void Skip(std::uint64_t length);
  // Appends `length` bytes of `input` from `offset`, or what the input
  // still holds of them if it has shrunk. Raises EReadError or EWriteError
  // for the side that failed.
  void CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length);
  // Closes the file. Raises EWriteError when the system reports that what
  // was written did not reach it (file systems that report at close).
  void Close();

 private:
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  [[noreturn]] void RaiseWriteError(int errorCode) const;
  // Copies as much of `rest` as the system will copy without the bytes
  // passing through the program; `rest` is left as what remains. Returns
  // true when nothing remains that the input still holds.
  bool CopyInSystem(const InputFile& input, Range& rest);
  // A budget's file: closed for now, and reopened (or EWriteError) before
  // it is written again.
  static void Suspend(void* self) noexcept;
  void Resume();
  // Before each use: reopened if the budget closed it, and most recent.
  void Ready() {
    if (suspended_) Resume();
    if (slot_) budget_->Used(*slot_);
  }

  std::string name_;  // as messages show it
  std::intptr_t handle_ = -1;
  std::uint64_t written_ = 0;
  DescriptorBudget* budget_ = nullptr;
  const OutputFolder* folder_ = nullptr;
  std::string leaf_;                            // its name in the folder
  std::optional<DescriptorBudget::Slot> slot_;  // while open under the budget
  FileIdentity identity_;                       // what a reopened name must lead to
  bool suspended_ = false;
  int suspendError_ = 0;  // what the system said when it was closed for now
  // Under a budget, writes are gathered up to this much before they go to
  // the system: a trace program writes a segment at a time.
  static constexpr std::size_t kGathered = 64 * 1024;
  std::vector<std::uint8_t> gathered_;
  // Writes what was gathered; 0, or the system's code for what failed.
  int Flush() noexcept;
};

// An unnamed scratch file in the folder of `besideName`, gone when it is
// closed: room for bytes that a stream gives once and that are written out
// later. It sits beside the output, on the same file system. It never raises
// while it is filled: a failure is kept, what came before it stays readable,
// and RaiseFailureAs reports it for the output that needed the bytes.
class SpoolFile {
 public:
  // In a folder, `besideName` is an output's name in it.
  explicit SpoolFile(const std::string& besideName, DescriptorBudget* budget = nullptr,
                     const OutputFolder* folder = nullptr);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  bool Failed() const { return openError_ != 0 || writeError_ != 0; }
  // The bytes it holds: all that was appended before a failure.
  std::uint64_t Size() const { return size_; }
  // Appends nothing once the file could not be made or written.
  void Append(std::span<const std::uint8_t> bytes);
  // Appends `length` bytes that read as zero, as OutputFile::Skip does.
  void AppendHole(std::uint64_t length);
  // Reads up to out.size() bytes at `offset`, never past Size(). Raises
  // EWriteError for `besideName` where a byte cannot be read back.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Appends `length` bytes of it from `offset` to `out`, never past Size():
  // where the file system tells holes from data, a hole is skipped in `out`
  // too, and only the data is read and written. Raises as ReadAt and
  // OutputFile::Write do.
  void CopyTo(OutputFile& out, std::uint64_t offset, std::uint64_t length) const;
  // Raises the failure as the failure of the output `name`: EFCreateError
  // where the file could not be made, EWriteError where it could not be
  // written. Returns where nothing failed.
  void RaiseFailureAs(const std::string& name) const;

 private:
  static void Suspend(void* self) noexcept;
  // Reopens a spool its budget closed; false (with the failure kept) where
  // it cannot be.
  bool Resume() const;
  // Before each use: reopened if the budget closed it, and most recent;
  // false where it cannot be reopened.
  bool Ready() const {
    if (suspended_ && !Resume()) return false;
    if (slot_) budget_->Used(*slot_);
    return true;
  }

  std::string besideName_;
  mutable std::intptr_t handle_ = -1;
  int openError_ = 0;
  mutable int writeError_ = 0;
  std::uint64_t size_ = 0;
  DescriptorBudget* budget_ = nullptr;
  mutable std::optional<DescriptorBudget::Slot> slot_;
  std::string name_;  // a spool under a budget has a name, removed with it
  FileIdentity identity_;
  mutable bool suspended_ = false;
};

// The file errors, worded as every file error is: EFCreateError and
// EWriteError for the file `name`, with the system's text for `errorCode`,
// or the given text.
[[noreturn]] void RaiseCreateError(const std::string& name, int errorCode);
[[noreturn]] void RaiseCreateError(const std::string& name, const std::string& text);
[[noreturn]] void RaiseWriteError(const std::string& name, int errorCode);

// Appends `length` bytes of `from` at `offset` to `out`, read in pieces
// through its ReadAt(offset, span); stops early where the source ends.
template <typename Source>
void CopyByReading(const Source& from, OutputFile& out, std::uint64_t offset, std::uint64_t length) {
  const AlignedBuffer buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPieceSize, length)));
  while (length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = from.ReadAt(offset, buffer.First(wanted));
    if (got == 0) return;
    out.Write(buffer.First(got));
    offset += got;
    length -= got;
  }
}

// Goes on with `scanner` from `pos` to `end` of `source`, reading pieces of
// `pieceSize` through its ReadAt(offset, span); stops early where the source
// ends (a ReadAt that gives nothing).
template <typename Source>
std::optional<std::uint64_t> FindPairByReading(const Source& source, PairScanner& scanner, std::uint64_t pos,
                                               std::uint64_t end, std::size_t pieceSize) {
  if (pos >= end) return std::nullopt;
  const AlignedBuffer piece(static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, end - pos)));
  while (pos < end) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - pos));
    const std::size_t got = source.ReadAt(pos, piece.First(wanted));
    if (got == 0) break;
    if (const auto hit = scanner.Scan(pos, piece.First(got))) return hit;
    pos += got;
  }
  return std::nullopt;
}

}  // namespace borvane::runtime
