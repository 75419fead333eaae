#include "pcap/Assembly.h"

#include <algorithm>
#include <vector>

#include "pcap/FirstCopy.h"
#include "runtime/AlignedBuffer.h"

namespace borvane::pcap {

Assembly::Assembly(const std::string& besideName, runtime::DescriptorBudget* budget,
                   const runtime::OutputFolder* folder, HeldMemory& held)
    : spool_(besideName, budget, folder), held_(held) {}

Assembly::~Assembly() {
  held_.used -= counted_;
}

void Assembly::Append(std::span<const std::uint8_t> bytes) {
  if (pending_.size() + bytes.size() > kBuffered) Flush();
  if (bytes.size() >= kBuffered) {
    spool_.Append(bytes);
    spooled_ += bytes.size();
    return;
  }
  if (pending_.capacity() < kBuffered) {
    pending_.reserve(kBuffered);
    Hold(static_cast<std::int64_t>(pending_.capacity()));
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void Assembly::Flush() {
  spool_.Append(pending_);
  spooled_ += pending_.size();
  pending_.clear();
}

// A run joined to the one before it may lie partly in the spool, partly
// in the buffer.
std::size_t Assembly::ReadSpool(std::uint64_t at, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  if (at < spooled_) {
    const auto inSpool = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), spooled_ - at));
    got = spool_.ReadAt(at, out.first(inSpool));
    if (got < inSpool) return got;
  }
  const std::uint64_t from = at + got - spooled_;
  if (from >= pending_.size()) return got;
  const auto size =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - got, pending_.size() - from));
  std::copy_n(pending_.begin() + static_cast<long>(from), size, out.begin() + static_cast<long>(got));
  return got + size;
}

void Assembly::Hold(std::int64_t change) {
  counted_ += static_cast<std::uint64_t>(change);
  held_.used += static_cast<std::uint64_t>(change);
}

Assembly::FileId Assembly::Open() {
  const FileId file = next_++;
  files_[file].lastPiece = pieces_;
  Hold(static_cast<std::int64_t>(sizeof(File) + kRunCost));
  return file;
}

void Assembly::Piece(FileId id, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                     const PacketRef& from) {
  File& file = files_.at(id);
  file.lastPiece = ++pieces_;
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  file.reach = std::max(file.reach, end);
  // Where a held run overlaps, its bytes are read back and compared.
  std::vector<std::uint8_t> held;
  const auto gaps = Gaps(
      file.runs, offset, end, [](const Run& run) { return run.length; },
      [&](std::uint64_t lo, std::uint64_t hi, std::uint64_t runStart, const Run& run) {
        held.resize(static_cast<std::size_t>(hi - lo));
        const std::size_t got = ReadSpool(run.spoolAt + (lo - runStart), held);
        for (std::size_t i = 0; i < got; ++i)
          if (held[i] != bytes[static_cast<std::size_t>(lo - offset) + i]) ++file.conflicts;
      });
  for (const auto& [at, until] : gaps) {
    const std::uint64_t spoolAt = spooled_ + pending_.size();
    Append(bytes.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(until - at)));
    file.brought += until - at;
    // A run that goes on where the last one ended, in the file and in the
    // spool, is that run, longer: a file sent in order is one run.
    if (auto before = file.runs.lower_bound(at); before != file.runs.begin()) {
      Run& last = std::prev(before)->second;
      if (std::prev(before)->first + last.length == at && last.spoolAt + last.length == spoolAt) {
        last.length += until - at;
        continue;
      }
    }
    file.runs.emplace(at, Run{spoolAt, until - at, from});
    Hold(kRunCost);
  }
}

Assembly::File Assembly::Take(FileId id) {
  const auto node = files_.find(id);
  File file = std::move(node->second);
  files_.erase(node);
  Hold(-static_cast<std::int64_t>(sizeof(File) + kRunCost * (1 + file.runs.size())));
  return file;
}

void Assembly::Forget(FileId id) {
  Take(id);
  LetGoOfBuffer();
}

void Assembly::Finish(FileId id, std::uint64_t size, AssembledSink& to, const std::string& name) {
  const File file = Take(id);
  // Once the last file is given (or fails), the buffer goes.
  struct LetGo {
    Assembly& assembly;
    ~LetGo() { assembly.LetGoOfBuffer(); }
  } letGo{*this};
  spool_.RaiseFailureAs(name);
  const runtime::AlignedBuffer buffer(runtime::kReadPieceSize);
  std::uint64_t at = 0;
  for (const auto& [start, run] : file.runs) {
    if (start >= size) break;
    if (at < start) to.Hole(at, start - at);
    const std::uint64_t length = std::min(run.length, size - start);
    for (std::uint64_t done = 0; done < length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(runtime::kReadPieceSize, length - done));
      const std::size_t got = ReadSpool(run.spoolAt + done, buffer.First(want));
      if (got == 0) break;  // never past what was spooled
      to.Bytes(start + done, buffer.First(got), run.from);
      done += got;
    }
    at = start + length;
  }
  if (at < size) to.Hole(at, size - at);
}

void Assembly::LetGoOfBuffer() {
  if (!files_.empty() || pending_.capacity() == 0) return;
  // What the buffer holds is no file's any more: it goes, unwritten.
  Hold(-static_cast<std::int64_t>(pending_.capacity()));
  pending_ = {};
}

Assembly::Present Assembly::Ranges(FileId id, std::size_t most) const {
  Present present;
  const auto add = [&](std::uint64_t start, std::uint64_t end) {
    ++present.total;
    if (present.listed.size() < most) present.listed.emplace_back(start, end);
  };
  std::optional<std::pair<std::uint64_t, std::uint64_t>> open;
  for (const auto& [start, run] : files_.at(id).runs) {
    // Runs that touch in the file are one range, wherever they lie in the spool.
    if (open && open->second == start) {
      open->second += run.length;
      continue;
    }
    if (open) add(open->first, open->second);
    open.emplace(start, start + run.length);
  }
  if (open) add(open->first, open->second);
  return present;
}

bool Assembly::Covers(FileId id, std::uint64_t size) const {
  std::uint64_t at = 0;
  for (const auto& [start, run] : files_.at(id).runs) {
    if (at >= size) break;
    if (start > at) return false;
    at = std::max(at, start + run.length);
  }
  return at >= size;
}

std::optional<Assembly::FileId> Assembly::Oldest() const {
  std::optional<FileId> oldest;
  std::uint64_t when = 0;
  for (const auto& [id, file] : files_)
    if (!oldest || file.lastPiece < when) {
      oldest = id;
      when = file.lastPiece;
    }
  return oldest;
}

}  // namespace borvane::pcap
