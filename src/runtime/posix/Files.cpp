// The POSIX side of the file streams: opening the capture, opening outputs
// without ever opening the capture for writing, writing them, and the spool.
// The search is in Search.cpp, the copy inside the kernel in KernelCopy.cpp.
#include "runtime/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "runtime/Exceptions.h"
#include "runtime/Platform.h"
#include "runtime/SystemText.h"
#include "runtime/posix/Descriptors.h"

namespace borvane::runtime {
namespace {

using posix::CloseQuietly;
using posix::Descriptor;
using posix::Fd;
using posix::IdentityOf;
using posix::Sys;

// How often the name of an output may turn out to be something else (made,
// linked or replaced by another process) before the output is refused.
constexpr int kOpenAttempts = 8;

// The file that `path` (a descriptor that cannot write) leads to, opened
// for reading and writing through /proc, so the file looked at is the file
// opened; -1 with errno set where it cannot be.
int ReopenForWriting(const Descriptor& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(path.Get());
  return posix::OpenAboveStdio(self.c_str(), O_RDWR | O_NOCTTY);
}

// Why an existing file may not become an output, or nothing.
const char* Refusal(const struct stat& info, std::span<const FileIdentity> inputs) {
  for (const FileIdentity& input : inputs)
    if (IdentityOf(info) == input) return "It is the input file";
  // Console text written after the carve would land over the carved bytes.
  struct {
    int fd;
    const char* refusal;
  } const streams[] = {{STDOUT_FILENO, "It is the standard output"},
                       {STDERR_FILENO, "It is the standard error"}};
  for (const auto& stream : streams) {
    struct stat standard {};
    if (Sys().fstat(stream.fd, &standard) == 0 && S_ISREG(standard.st_mode) &&
        IdentityOf(standard) == IdentityOf(info))
      return stream.refusal;
  }
  return nullptr;
}

// The name a symbolic link `link` leads to: its target, read against the
// link's folder when it is relative.
std::optional<std::string> LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = Sys().readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  const std::string text(target, static_cast<std::size_t>(length));
  if (text.front() == '/') return text;
  return platform::FolderOf(link) + "/" + text;
}

// An output, open for writing; `created` names the file when this open made it.
struct OpenedOutput {
  int fd;
  std::optional<std::string> created;
};

// Opens `name` for writing without ever opening the input, or standard
// output's or standard error's file, for writing, on any path: an existing
// file is looked at through a descriptor that cannot write, compared, and
// only then reopened for writing through that same descriptor, so the file
// compared is the file written. A missing one is created new, and a symbolic
// link to a missing file has its target created new. Raises EFCreateError.
OpenedOutput OpenOutput(const std::string& name, std::span<const FileIdentity> inputs) {
  auto fail = [&](const std::string& why) -> OpenedOutput { RaiseCreateError(name, why); };
  auto failWith = [&](int errorCode) -> OpenedOutput { RaiseCreateError(name, errorCode); };
  std::string target = name;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Descriptor path(posix::OpenAboveStdio(target.c_str(), O_PATH));
    if (path.Get() < 0) {
      if (errno != ENOENT) return failWith(errno);
      const int made = posix::OpenAboveStdio(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
      if (made >= 0) return {made, target};
      if (errno != EEXIST) return failWith(errno);
      // Missing, yet there: made by another process meanwhile, or a
      // symbolic link to a file that does not exist, which an open for
      // writing would create. Its target is created new, as a file that
      // did not exist cannot be the input.
      if (const std::optional<std::string> linked = LinkTarget(target)) target = *linked;
      continue;
    }

    struct stat info {};
    if (Sys().fstat(path.Get(), &info) != 0) return failWith(errno);
    if (const char* refusal = Refusal(info, inputs)) return fail(refusal);

    const int reopened = ReopenForWriting(path);
    if (reopened >= 0) return {reopened, std::nullopt};
    if (errno != ENOENT) return failWith(errno);
    // Without /proc the file compared cannot be reopened, and opening the
    // name again might open another file that took its place: the input.
    return fail("It exists, and without /proc it cannot be reopened safely");
  }
  return fail("It kept changing while it was opened");
}

// Removes `name` if it still leads to the file `identity`.
void RemoveIfSame(const std::string& name, FileIdentity identity) {
  struct stat named {};
  if (lstat(name.c_str(), &named) == 0 && IdentityOf(named) == identity) unlink(name.c_str());
}
void RemoveIfSame(const OutputFolder& folder, const std::string& name, FileIdentity identity) {
  struct stat named {};
  if (fstatat(Fd(folder.Handle()), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      IdentityOf(named) == identity)
    unlinkat(Fd(folder.Handle()), name.c_str(), 0);
}

// Creates `name` new in `folder`: never a file that is there, and never
// through a symbolic link, dangling or not. Raises EFCreateError.
OpenedOutput OpenNew(const OutputFolder& folder, const std::string& name,
                     std::span<const FileIdentity> inputs) {
  const int fd = posix::OpenAtAboveStdio(Fd(folder.Handle()), name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd >= 0) return {fd, name};
  if (errno != EEXIST) RaiseCreateError(folder.Shown(name), errno);
  struct stat info {};
  if (fstatat(Fd(folder.Handle()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    for (const FileIdentity& input : inputs)
      if (IdentityOf(info) == input) RaiseCreateError(folder.Shown(name), "It is the input file");
  RaiseCreateError(folder.Shown(name), "It exists, and a file that was there is never replaced");
}

}  // namespace

namespace platform {

ReadResult ReadFully(std::intptr_t handle, std::uint64_t offset, std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        Sys().pread(Fd(handle), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {done, errno};
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return {done, 0};
}

int LostDataError() noexcept {
  return EIO;
}

}  // namespace platform

// ---- InputFile

InputFile::InputFile(const std::string& name) : name_(name) {
  // Reading evidence should not touch its access time; O_NOATIME is refused
  // for files the caller does not own, and then the plain open is used.
  int fd = posix::OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = posix::OpenAboveStdio(name.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) throw EFOpenError(FileMessage("open", name, SystemErrorText(errno)));
  Adopt(fd);
}

InputFile::InputFile(const OutputFolder& folder, const std::string& name) : name_(folder.Shown(name)) {
  const int fd = posix::OpenAtAboveStdio(Fd(folder.Handle()), name.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) throw EFOpenError(FileMessage("open", name_, SystemErrorText(errno)));
  Adopt(fd);
}

void InputFile::Adopt(int fd) {
  const std::string& name = name_;
  handle_ = fd;

  struct stat info {};
  int error = 0;
  if (Sys().fstat(fd, &info) != 0)
    error = errno;
  else if (S_ISDIR(info.st_mode))
    error = EISDIR;
  if (error != 0) {
    CloseQuietly(std::exchange(handle_, -1));
    throw EFOpenError(FileMessage("open", name, SystemErrorText(error)));
  }
  identity_ = IdentityOf(info);
  // A block device (a raw disk holding a capture) is read at offsets like a
  // regular file; its size is the device's.
  std::uint64_t deviceSize = 0;
  knownSize_ = S_ISREG(info.st_mode) || (S_ISBLK(info.st_mode) && ioctl(fd, BLKGETSIZE64, &deviceSize) == 0);
  size_ = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : deviceSize;
  // Read ahead generously; a small file is read at once anyway.
  if (knownSize_ && size_ > 1024 * 1024) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() {
  CloseQuietly(handle_);
}

std::size_t InputFile::ReadNext(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = Sys().read(Fd(handle_), out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) RaiseReadError(errno);
  }
}

// ---- OutputFile

OutputFile::OutputFile(const std::string& name, std::span<const FileIdentity> inputs,
                       DescriptorBudget* budget, const OutputFolder* folder)
    : name_(folder != nullptr ? folder->Shown(name) : name), budget_(budget), folder_(folder) {
  if (folder_ != nullptr) leaf_ = name;
  if (budget_ != nullptr) budget_->MakeRoom();
  const OpenedOutput opened = folder_ != nullptr ? OpenNew(*folder_, name, inputs) : OpenOutput(name, inputs);
  Descriptor fd(opened.fd);
  const char* refusal = nullptr;
  int error = 0;
  int locked;
  do {
    locked = Sys().flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  struct stat info {};
  // Only a lock held elsewhere refuses the output. A file system that
  // cannot lock (ENOLCK from NFSv3 without a lock daemon, EOPNOTSUPP,
  // ENOSYS) gets its output all the same, unlocked, as other tools do.
  // The system's text for a lock held elsewhere does not say so.
  if (locked != 0 && errno == EWOULDBLOCK)
    refusal = "It is locked by another process";
  else if (!opened.created && Sys().fstat(fd.Get(), &info) != 0)  // a file made just now is empty
    error = errno;
  // An empty file is left as it is: on ext4 a truncation to zero makes the
  // close start write-back of everything written since, which stalls the run.
  else if (info.st_size != 0 && Sys().ftruncate(fd.Get(), 0) != 0)
    error = errno;
  if (refusal != nullptr || error != 0) {
    // A file made here and then refused is not left behind.
    if (opened.created && Sys().fstat(fd.Get(), &info) == 0) {
      if (folder_ != nullptr)
        RemoveIfSame(*folder_, *opened.created, IdentityOf(info));
      else
        RemoveIfSame(*opened.created, IdentityOf(info));
    }
    if (refusal != nullptr) RaiseCreateError(name_, refusal);
    RaiseCreateError(name_, error);
  }
  if (budget_ != nullptr) {
    if (Sys().fstat(fd.Get(), &info) != 0) RaiseCreateError(name_, errno);
    identity_ = IdentityOf(info);
    slot_ = budget_->Opened({this, &OutputFile::Suspend});
  }
  handle_ = fd.Release();
}

OutputFile::~OutputFile() {
  if (slot_) budget_->Closed(*slot_);
  CloseQuietly(handle_);
}

int OutputFile::Flush() noexcept {
  if (gathered_.empty()) return 0;
  const int error = posix::WriteAll(Fd(handle_), gathered_.data(), gathered_.size());
  gathered_.clear();
  return error;
}

void OutputFile::Close() {
  const bool sync = folder_ != nullptr && folder_->Syncs();
  if (const int error = suspended_ ? 0 : Flush(); error != 0) {
    if (slot_) budget_->Closed(*std::exchange(slot_, std::nullopt));
    CloseQuietly(std::exchange(handle_, -1));
    RaiseWriteError(error);
  }
  if (slot_) budget_->Closed(*std::exchange(slot_, std::nullopt));
  if (std::exchange(suspended_, false)) {
    // Closed for now already: what the system said then is what it says.
    if (suspendError_ != 0) RaiseWriteError(suspendError_);
    return;
  }
  const int fd = Fd(std::exchange(handle_, -1));
  // Its write-back starts now, while the run goes on; the folder's Sync
  // waits for it.
  if (sync && fd >= 0 && Sys().sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    const int error = errno;
    CloseQuietly(fd);
    RaiseWriteError(error);
  }
  // Never retried: Linux releases the descriptor even when close fails, and
  // an interrupted close has still closed it.
  if (fd >= 0 && Sys().close(fd) != 0 && errno != EINTR) RaiseWriteError(errno);
}

void OutputFile::Suspend(void* self) noexcept {
  auto& file = *static_cast<OutputFile*>(self);
  file.budget_->Closed(*std::exchange(file.slot_, std::nullopt));
  if (const int error = file.Flush(); error != 0 && file.suspendError_ == 0) file.suspendError_ = error;
  std::vector<std::uint8_t>().swap(file.gathered_);  // a closed file holds no buffer
  const int fd = Fd(std::exchange(file.handle_, -1));
  if (Sys().close(fd) != 0 && errno != EINTR && file.suspendError_ == 0) file.suspendError_ = errno;
  file.suspended_ = true;
}

namespace {

// Reopens `name` for reading and writing, if it still leads to the file
// `identity`; the descriptor, or -1 with errno set (ESTALE where the name
// now leads to another file).
int ReopenSame(const std::string& name, FileIdentity identity, const OutputFolder* folder = nullptr) {
  Descriptor path(folder != nullptr
                      ? posix::OpenAtAboveStdio(Fd(folder->Handle()), name.c_str(), O_PATH | O_NOFOLLOW)
                      : posix::OpenAboveStdio(name.c_str(), O_PATH));
  if (path.Get() < 0) return -1;
  struct stat info {};
  if (Sys().fstat(path.Get(), &info) != 0) return -1;
  if (!(IdentityOf(info) == identity)) {
    errno = ESTALE;
    return -1;
  }
  return ReopenForWriting(path);
}

}  // namespace

void OutputFile::Resume() {
  // A failure met when it was closed for now stops the writing here.
  if (suspendError_ != 0) RaiseWriteError(suspendError_);
  budget_->MakeRoom();
  const int fd = folder_ != nullptr ? ReopenSame(leaf_, identity_, folder_) : ReopenSame(name_, identity_);
  if (fd < 0 || lseek(fd, static_cast<off_t>(written_), SEEK_SET) < 0) {
    const int error = errno;
    CloseQuietly(fd);
    RaiseWriteError(error);
  }
  handle_ = fd;
  suspended_ = false;
  slot_ = budget_->Opened({this, &OutputFile::Suspend});
}

void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  Ready();
  if (slot_) {
    if (gathered_.size() + bytes.size() <= kGathered) {
      if (gathered_.capacity() == 0) gathered_.reserve(kGathered);
      gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
      written_ += bytes.size();
      return;
    }
    if (const int error = Flush(); error != 0) RaiseWriteError(error);
  }
  if (const int error = posix::WriteAll(Fd(handle_), bytes.data(), bytes.size()); error != 0)
    RaiseWriteError(error);
  written_ += bytes.size();
}

namespace {

// Makes the file `fd` writes at its end `end` bytes long, and goes there:
// the bytes added read as zeros, held as a hole. 0, or the system's code.
int Lengthen(int fd, std::uint64_t end) {
  if (Sys().ftruncate(fd, static_cast<off_t>(end)) != 0 || lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0)
    return errno;
  return 0;
}

}  // namespace

void OutputFile::Skip(std::uint64_t length) {
  if (length == 0) return;
  Ready();
  if (const int error = Flush(); error != 0) RaiseWriteError(error);
  if (const int error = Lengthen(Fd(handle_), written_ + length); error != 0) RaiseWriteError(error);
  written_ += length;
}

// ---- OutputFolder

OutputFolder::OutputFolder(const std::string& path, bool sync) : path_(path), sync_(sync) {
  const int fd = posix::OpenAboveStdio(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY);
  if (fd < 0) throw EFOpenError(FileMessage("open", path, SystemErrorText(errno)));
  handle_ = fd;
}

OutputFolder::~OutputFolder() {
  CloseQuietly(handle_);
}

void OutputFolder::RenameNew(const std::string& from, const std::string& to) const {
  const int folder = Fd(handle_);
  if (Sys().renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  // NFS and some others refuse the flag: a link is made under the new name,
  // which fails where the name is taken, and the old name removed.
  if (error == EINVAL || error == ENOSYS) {
    if (Sys().linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
      unlinkat(folder, from.c_str(), 0);
      return;
    }
    error = errno;
    if (error == EPERM || error == EOPNOTSUPP)
      RaiseCreateError(Shown(to), "The file system can neither rename without replacing nor link");
  }
  if (error == EEXIST) RaiseCreateError(Shown(to), "It exists, and a file that was there is never replaced");
  RaiseCreateError(Shown(to), error);
}

void OutputFolder::Sync() const {
  // Every file written in the folder, then its names. syncfs reports a
  // write-back that failed since the folder was opened.
  if (Sys().syncfs(Fd(handle_)) != 0 || Sys().fsync(Fd(handle_)) != 0) RaiseWriteError(path_, errno);
}

// ---- SpoolFile

SpoolFile::SpoolFile(const std::string& besideName, DescriptorBudget* budget, const OutputFolder* in)
    : besideName_(in != nullptr ? in->Shown(besideName) : besideName), budget_(budget) {
  const std::string folder = in != nullptr ? in->Path() : platform::FolderOf(besideName);
  if (budget_ != nullptr) {
    // A spool that may be closed for now needs a name to be reopened by;
    // it is removed with the spool.
    budget_->MakeRoom();
    std::string name = folder + "/.borvane-spool-XXXXXX";
    const int fd = posix::MoveAboveStdio(mkostemp(name.data(), O_CLOEXEC));
    if (fd < 0) {
      openError_ = errno;
      return;
    }
    handle_ = fd;
    name_ = name;
    // Where the file cannot be looked at, no name will match it when it is
    // reopened, and the spool fails then, when it is next used.
    struct stat info {};
    if (Sys().fstat(fd, &info) == 0) identity_ = IdentityOf(info);
    slot_ = budget_->Opened({this, &SpoolFile::Suspend});
    return;
  }
  int fd = posix::OpenAboveStdio(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a named one, removed at once.
    std::string name = folder + "/.borvane-spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
      fd = posix::MoveAboveStdio(fd);
    }
  }
  if (fd < 0) openError_ = errno;
  handle_ = fd;
}

SpoolFile::~SpoolFile() {
  if (slot_) budget_->Closed(*slot_);
  if (!name_.empty()) RemoveIfSame(name_, identity_);
  CloseQuietly(handle_);
}

void SpoolFile::Suspend(void* self) noexcept {
  auto& spool = *static_cast<SpoolFile*>(self);
  spool.budget_->Closed(*std::exchange(spool.slot_, std::nullopt));
  const int fd = Fd(std::exchange(spool.handle_, -1));
  if (Sys().close(fd) != 0 && errno != EINTR && spool.writeError_ == 0) spool.writeError_ = errno;
  spool.suspended_ = true;
}

bool SpoolFile::Resume() const {
  budget_->MakeRoom();
  const int fd = ReopenSame(name_, identity_);
  if (fd < 0 || lseek(fd, static_cast<off_t>(size_), SEEK_SET) < 0) {
    if (writeError_ == 0) writeError_ = errno;
    CloseQuietly(fd);
    return false;
  }
  handle_ = fd;
  suspended_ = false;
  slot_ = budget_->Opened({const_cast<SpoolFile*>(this), &SpoolFile::Suspend});
  return true;
}

void SpoolFile::Append(std::span<const std::uint8_t> bytes) {
  if (Failed() || !Ready()) return;
  if (const int error = posix::WriteAll(Fd(handle_), bytes.data(), bytes.size()); error != 0) {
    writeError_ = error;
    return;
  }
  size_ += bytes.size();
}

void SpoolFile::AppendHole(std::uint64_t length) {
  if (length == 0 || Failed() || !Ready()) return;
  if (const int error = Lengthen(Fd(handle_), size_ + length); error != 0) {
    writeError_ = error;
    return;
  }
  size_ += length;
}

void SpoolFile::CopyTo(OutputFile& out, std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t end = offset + std::min(length, size_ - std::min(offset, size_));
  while (offset < end) {
    if (!Ready()) RaiseWriteError(besideName_, writeError_);
    // The next extent of data, and the hole before it, asked before either
    // is written: writing may close the spool for now. Where the system
    // cannot tell (ENXIO says only a hole is left), all of it is data.
    const int fd = Fd(handle_);
    const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    const std::uint64_t dataAt =
        data < 0 ? (errno == ENXIO ? end : offset) : std::min(static_cast<std::uint64_t>(data), end);
    const off_t hole = dataAt < end ? lseek(fd, static_cast<off_t>(dataAt), SEEK_HOLE) : -1;
    const std::uint64_t dataEnd =
        hole <= static_cast<off_t>(dataAt) ? end : std::min(static_cast<std::uint64_t>(hole), end);
    out.Skip(dataAt - offset);
    CopyByReading(*this, out, dataAt, dataEnd - dataAt);
    offset = dataEnd;
  }
}

}  // namespace borvane::runtime
