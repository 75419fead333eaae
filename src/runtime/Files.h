// File streams: the input, opened read-only and shared, and the outputs,
// created or truncated and held exclusively while they are written. Every
// handle is released by its destructor, on every way out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace borvane::runtime {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class InputFile {
 public:
  // Raises EFOpenError when `name` cannot be opened or is a directory.
  explicit InputFile(const std::string& name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }
  FileIdentity Identity() const { return identity_; }
  // Regular files are read at offsets; anything else only front to back.
  bool IsRegular() const { return regular_; }
  // The size when the file was opened (regular files only). What the file
  // holds beyond it is not part of the capture.
  std::uint64_t Size() const { return size_; }

  // Reads up to out.size() bytes at `offset`, never past Size(). Returns
  // fewer only where the capture or the file ends. Raises EReadError.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads the next bytes of a stream; 0 at its end. Raises EReadError.
  std::size_t ReadNext(std::span<std::uint8_t> out);

  // Offers the bytes from `offset`, at most `length` of them and never past
  // Size(), to `visit` in consecutive pieces mapped straight from the page
  // cache, until `visit` returns true. Returns where the walk ended: the
  // offset of the piece that `visit` stopped at, or the first offset not
  // offered. The walk ends early, with `stopped` false, where the file cannot
  // be mapped or has shrunk under the mapping; the piece being visited then
  // counts as not offered, so `visit` must change nothing it keeps until it
  // has read its piece, and it must not own resources while it reads.
  struct MappedWalk {
    bool stopped;
    std::uint64_t end;
  };
  using PieceVisitor = std::function<bool(std::span<const std::uint8_t>)>;
  MappedWalk VisitMapped(std::uint64_t offset, std::uint64_t length, const PieceVisitor& visit) const;

  // Raises EReadError for this file with the system's text for `errorCode`.
  [[noreturn]] void RaiseReadError(int errorCode) const;

 private:
  std::string name_;
  int fd_ = -1;
  FileIdentity identity_;
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

enum class CopyMethod {
  kAuto,       // the kernel copies, by copy_file_range or splice; a buffer where it refuses
  kReadWrite,  // always through a buffer
};

class OutputFile {
 public:
  // Creates `name` or truncates it. Raises EFCreateError when it cannot be
  // opened, is locked by another process, or is the file `input` itself; in
  // the last case it is never truncated.
  OutputFile(const std::string& name, FileIdentity input);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Each raises EWriteError unless every byte reaches the file.
  void Write(std::span<const std::uint8_t> bytes);
  // Appends `length` bytes of `input` from `offset`, or what the input
  // still holds of them if it has shrunk.
  void CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length,
                CopyMethod method = CopyMethod::kAuto);

 private:
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  [[noreturn]] void RaiseWriteError(int errorCode) const;
  // Each copies all of `rest`, or what the input still holds of it, and
  // returns true; or returns false where the kernel refuses, with `rest`
  // left as what remains to be copied.
  bool CopyInKernel(const InputFile& input, Range& rest);
  bool CopyBySplice(const InputFile& input, Range& rest);
  void CopyThroughBuffer(const InputFile& input, std::uint64_t offset, std::uint64_t length);

  std::string name_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Opens like open(2), but never returns one of the standard descriptors 0 to
// 2, so console text cannot land in a file when one of them was closed.
int OpenAboveStdio(const char* name, int flags, mode_t mode = 0);
// `fd` itself if it is above 2; otherwise a copy above 2, and `fd` is closed.
int MoveAboveStdio(int fd);
// Writes all `size` bytes to `fd`, going on after partial writes and EINTR.
// Returns 0, or the errno of the write that failed.
int WriteAll(int fd, const void* data, std::size_t size) noexcept;

}  // namespace borvane::runtime
