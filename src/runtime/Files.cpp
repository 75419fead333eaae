// The portable part of the file streams; each side's own part is in
// posix/Files.cpp or win32/Files.cpp.
#include "runtime/Files.h"

#include <algorithm>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace {

// Pieces of a search by reading, and of a copy through a buffer: small
// enough to be still in the CPU cache when they are used right after the
// read, which was measured fastest.
constexpr std::size_t kPieceSize = 64 * 1024;

}  // namespace

namespace platform {

std::string FileMessage(const char* verb, const std::string& name, const std::string& text) {
  return std::string("Cannot ") + verb + " file \"" + AbsoluteName(name) + "\". " + text;
}

std::optional<std::uint64_t> FindPairByReading(const InputFile& input, PairScanner& scanner,
                                               std::uint64_t pos, std::uint64_t end) {
  if (pos >= end) return std::nullopt;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, end - pos)));
  while (pos < end) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - pos));
    const std::size_t got = input.ReadAt(pos, std::span(piece.data(), wanted));
    if (got == 0) break;  // the file has shrunk
    if (const auto hit = scanner.Scan(pos, std::span<const std::uint8_t>(piece.data(), got))) return hit;
    pos += got;
  }
  return std::nullopt;
}

}  // namespace platform

void InputFile::RaiseReadError(int errorCode) const {
  throw EReadError(platform::FileMessage("read", name_, SystemErrorText(errorCode)));
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  // Fewer bytes where the file has shrunk since it was opened.
  const platform::ReadResult read = platform::ReadFully(handle_, offset, out.first(wanted));
  if (read.error != 0) RaiseReadError(read.error);
  return read.count;
}

void OutputFile::RaiseWriteError(int errorCode) const {
  throw EWriteError(platform::FileMessage("write", name_, SystemErrorText(errorCode)));
}

void OutputFile::CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length) {
  Range rest{offset, offset < input.Size() ? std::min(length, input.Size() - offset) : 0};
  if (rest.length == 0) return;
  if (input.IsRegular() && CopyInSystem(input, rest)) return;
  CopyThroughBuffer(input, rest);
}

void OutputFile::CopyThroughBuffer(const InputFile& input, Range rest) {
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPieceSize, rest.length)));
  while (rest.length > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(rest.length, buffer.size()));
    const std::size_t got = input.ReadAt(rest.offset, std::span(buffer.data(), wanted));
    if (got == 0) return;  // the input has shrunk
    Write(std::span(buffer.data(), got));
    rest.offset += got;
    rest.length -= got;
  }
}

void SpoolFile::RaiseWriteError(int errorCode) const {
  throw EWriteError(platform::FileMessage("write", besideName_, SystemErrorText(errorCode)));
}

std::size_t SpoolFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  const platform::ReadResult read = platform::ReadFully(handle_, offset, out.first(wanted));
  // Every byte was written here: one that cannot be read back is lost.
  if (read.count < wanted) RaiseWriteError(read.error != 0 ? read.error : platform::LostDataError());
  return read.count;
}

}  // namespace borvane::runtime
