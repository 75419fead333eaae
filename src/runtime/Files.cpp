// The portable part of the file streams; each side's own part is in
// posix/Files.cpp or win32/Files.cpp.
#include "runtime/Files.h"

#include <algorithm>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"

namespace borvane::runtime {

void RaiseCreateError(const std::string& name, int errorCode) {
  RaiseCreateError(name, SystemErrorText(errorCode));
}

void RaiseCreateError(const std::string& name, const std::string& text) {
  throw EFCreateError(FileMessage("create", name, text));
}

void RaiseWriteError(const std::string& name, int errorCode) {
  throw EWriteError(FileMessage("write", name, SystemErrorText(errorCode)));
}

void InputFile::RaiseReadError(int errorCode) const {
  throw EReadError(FileMessage("read", name_, SystemErrorText(errorCode)));
}

std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  RaiseDeferredError();
  if (offset >= size_) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  // Fewer bytes where the file has shrunk since it was opened.
  const platform::ReadResult read = platform::ReadFully(handle_, offset, out.first(wanted));
  if (read.error != 0 && read.count == 0) RaiseReadError(read.error);
  // The bytes read before a failure are the capture's: they are given, and
  // the failure is raised where the reader goes on.
  deferredError_ = read.error;
  return read.count;
}

void OutputFile::RaiseWriteError(int errorCode) const {
  runtime::RaiseWriteError(name_, errorCode);
}

void DescriptorBudget::MakeRoom() noexcept {
  while (open_.size() >= limit_) {
    const Member oldest = open_.front();
    oldest.suspend(oldest.file);  // leaves the list
  }
}

void OutputFile::CopyFrom(const InputFile& input, std::uint64_t offset, std::uint64_t length) {
  Range rest{offset, offset < input.Size() ? std::min(length, input.Size() - offset) : 0};
  if (rest.length == 0) return;
  Ready();
  if (const int error = Flush(); error != 0) RaiseWriteError(error);
  if (input.HasKnownSize() && CopyInSystem(input, rest)) return;
  CopyByReading(input, *this, rest.offset, rest.length);
}

void SpoolFile::RaiseFailureAs(const std::string& name) const {
  if (openError_ != 0) RaiseCreateError(name, openError_);
  if (writeError_ != 0) RaiseWriteError(name, writeError_);
}

std::size_t SpoolFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  if (!Ready()) RaiseWriteError(besideName_, writeError_);
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  const platform::ReadResult read = platform::ReadFully(handle_, offset, out.first(wanted));
  // Every byte was written here: one that cannot be read back is lost.
  if (read.count < wanted)
    RaiseWriteError(besideName_, read.error != 0 ? read.error : platform::LostDataError());
  return read.count;
}

}  // namespace borvane::runtime
