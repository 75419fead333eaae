// The portable part of the file streams; each side's own part is in
// posix/Files.cpp or win32/Files.cpp.
#include "runtime/Files.h"

#include <algorithm>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {
namespace platform {

std::string FileMessage(const char* verb, const std::string& name, const std::string& text) {
  return std::string("Cannot ") + verb + " file \"" + AbsoluteName(name) + "\". " + text;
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
  CopyByReading(input, *this, rest.offset, rest.length);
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
