// The Win32 side of the file streams: only Win32 code belongs here.
//
// The capture is read through buffers, never mapped: a mapped view would make
// a writer's SetEndOfFile on it fail, and the input is opened shared precisely
// so that others may go on writing it.
#include "runtime/Files.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "PairSearch.h"
#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"
#include "runtime/win32/WriteAll.h"

namespace borvane::runtime {
namespace {

HANDLE Handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t FromHandle(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

bool IsOpen(std::intptr_t handle) {
  return Handle(handle) != INVALID_HANDLE_VALUE;
}

int LastError() {
  return static_cast<int>(GetLastError());
}

std::optional<FileIdentity> IdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return FileIdentity(info.dwVolumeSerialNumber,
                      static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
}

// A handle that closes itself unless it is released.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE Get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Why an existing file may not become an output, or nothing.
const char* Refusal(const FileIdentity& file, std::span<const FileIdentity> inputs) {
  for (const FileIdentity& input : inputs)
    if (file == input) return "It is the input file";
  // Console text written after the carve would land over the carved bytes.
  const std::pair<DWORD, const char*> streams[] = {{STD_OUTPUT_HANDLE, "It is the standard output"},
                                                   {STD_ERROR_HANDLE, "It is the standard error"}};
  for (const auto& [which, refusal] : streams) {
    const HANDLE standard = GetStdHandle(which);
    if (standard == nullptr || standard == INVALID_HANDLE_VALUE || GetFileType(standard) != FILE_TYPE_DISK)
      continue;
    if (IdentityOf(standard) == file) return refusal;
  }
  return nullptr;
}

// Opens `name` for writing, held exclusively, without ever opening the input
// or a standard stream's file for writing: an existing file is opened for
// its attributes only, compared, and only then reopened for writing through
// that same handle, so the file compared is the file written. A missing one
// is created new.
HANDLE OpenOutput(const std::string& name, std::span<const FileIdentity> inputs) {
  auto fail = [&](const std::string& why) -> HANDLE { RaiseCreateError(name, why); };
  for (;;) {
    OwnedHandle look(CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (look.Get() == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) fail(SystemErrorText(LastError()));
      const HANDLE created = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
      if (created != INVALID_HANDLE_VALUE) return created;
      if (GetLastError() != ERROR_FILE_EXISTS) fail(SystemErrorText(LastError()));
      continue;  // made by another process meanwhile: look again
    }
    const std::optional<FileIdentity> identity = IdentityOf(look.Get());
    if (!identity) fail(SystemErrorText(LastError()));
    if (const char* refusal = Refusal(*identity, inputs)) fail(refusal);
    const HANDLE reopened = ReOpenFile(look.Get(), GENERIC_READ | GENERIC_WRITE, 0, 0);
    if (reopened != INVALID_HANDLE_VALUE) return reopened;
    fail(SystemErrorText(LastError()));
  }
}

}  // namespace

namespace platform {

ReadResult ReadFully(std::intptr_t handle, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, win32::kLargestTransfer));
    DWORD got = 0;
    if (!ReadFile(Handle(handle), out.data() + done, chunk, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return {done, LastError()};
    }
    if (got == 0) break;
    done += got;
  }
  return {done, 0};
}

int LostDataError() noexcept {
  return ERROR_HANDLE_EOF;
}

}  // namespace platform

// ---- InputFile

InputFile::InputFile(const std::string& name) : name_(name) {
  const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw EFOpenError(FileMessage("open", name, SystemErrorText(LastError())));
  handle_ = FromHandle(handle);
  knownSize_ = GetFileType(handle) == FILE_TYPE_DISK;
  if (knownSize_) {
    LARGE_INTEGER size{};
    const std::optional<FileIdentity> identity = IdentityOf(handle);
    if (!GetFileSizeEx(handle, &size) || !identity) {
      const int error = LastError();
      CloseHandle(Handle(std::exchange(handle_, FromHandle(INVALID_HANDLE_VALUE))));
      throw EFOpenError(FileMessage("open", name, SystemErrorText(error)));
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    identity_ = *identity;
  }
}

InputFile::~InputFile() {
  if (IsOpen(handle_)) CloseHandle(Handle(handle_));
}

std::size_t InputFile::ReadNext(std::span<std::uint8_t> out) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), win32::kLargestTransfer));
  if (!ReadFile(Handle(handle_), out.data(), chunk, &got, nullptr)) {
    // A pipe whose writer has gone has ended.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    RaiseReadError(LastError());
  }
  return got;
}

std::optional<std::uint64_t> InputFile::FindPair(std::uint64_t from, std::uint64_t limit, std::uint8_t first,
                                                 std::uint8_t second) const {
  if (from >= size_) return std::nullopt;
  PairScanner scanner(first, second);
  return FindPairByReading(*this, scanner, from, from + std::min(limit, size_ - from), kReadPieceSize);
}

// ---- OutputFile

// A budget is not kept on Windows: the trace program, its one user, is not
// built there, and every file stays open until it is closed.
OutputFile::OutputFile(const std::string& name, std::span<const FileIdentity> inputs, DescriptorBudget*,
                       const OutputFolder*)
    : name_(name) {
  OwnedHandle file(OpenOutput(name, inputs));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size) || (size.QuadPart != 0 && !SetEndOfFile(file.Get())))
    RaiseCreateError(name, LastError());
  handle_ = FromHandle(file.Release());
}

OutputFile::~OutputFile() {
  if (IsOpen(handle_)) CloseHandle(Handle(handle_));
}

void OutputFile::Close() {
  const HANDLE handle = Handle(std::exchange(handle_, FromHandle(INVALID_HANDLE_VALUE)));
  if (handle != INVALID_HANDLE_VALUE && !CloseHandle(handle)) RaiseWriteError(LastError());
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (const int error = win32::WriteAll(Handle(handle_), bytes.data(), bytes.size()); error != 0)
    RaiseWriteError(error);
  written_ += bytes.size();
}

// Holes are written out as zeros here: only the trace program, not built
// on Windows, has any.
void OutputFile::Skip(std::uint64_t length) {
  static const std::vector<std::uint8_t> kZeros(kReadPieceSize);
  for (; length > 0; length -= std::min<std::uint64_t>(length, kZeros.size()))
    Write(std::span(kZeros).first(static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeros.size()))));
}

void OutputFile::Suspend(void*) noexcept {}

int OutputFile::Flush() noexcept {
  return 0;  // nothing is gathered without a budget
}

void OutputFile::Resume() {
  RaiseWriteError(ERROR_INVALID_HANDLE);  // never suspended: see the constructor
}

bool OutputFile::CopyInSystem(const InputFile&, Range&) {
  return false;  // every copy goes through the buffer
}

// ---- SpoolFile

SpoolFile::SpoolFile(const std::string& besideName, DescriptorBudget*, const OutputFolder*)
    : besideName_(besideName) {
  char name[MAX_PATH + 1];
  if (GetTempFileNameA(platform::FolderOf(besideName).c_str(), "bvs", 0, name) == 0) {
    openError_ = LastError();
    return;
  }
  const HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    openError_ = LastError();
    DeleteFileA(name);
    return;
  }
  handle_ = FromHandle(handle);
}

SpoolFile::~SpoolFile() {
  if (IsOpen(handle_)) CloseHandle(Handle(handle_));
}

void SpoolFile::Suspend(void*) noexcept {}

bool SpoolFile::Resume() const {
  return false;  // never suspended: see OutputFile's constructor
}

void SpoolFile::Append(std::span<const std::uint8_t> bytes) {
  if (Failed()) return;
  // At the end by offset, since reads at offsets move the file pointer.
  if (const int error = win32::WriteAll(Handle(handle_), bytes.data(), bytes.size(), size_); error != 0) {
    writeError_ = error;
    return;
  }
  size_ += bytes.size();
}

void SpoolFile::AppendHole(std::uint64_t length) {
  static const std::vector<std::uint8_t> kZeros(kReadPieceSize);
  for (; length > 0; length -= std::min<std::uint64_t>(length, kZeros.size()))
    Append(std::span(kZeros).first(static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeros.size()))));
}

void SpoolFile::CopyTo(OutputFile& out, std::uint64_t offset, std::uint64_t length) const {
  CopyByReading(*this, out, offset, length);
}

}  // namespace borvane::runtime
