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
        const std::size_t got = spool_.ReadAt(run.spoolAt + (lo - runStart), held);
        for (std::size_t i = 0; i < got; ++i)
          if (held[i] != bytes[static_cast<std::size_t>(lo - offset) + i]) ++file.conflicts;
      });
  for (const auto& [at, until] : gaps) {
    const std::uint64_t spoolAt = spool_.Size();
    spool_.Append(bytes.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(until - at)));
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

void Assembly::Finish(FileId id, std::uint64_t size, AssembledSink& to, const std::string& name) {
  const auto node = files_.find(id);
  const File file = std::move(node->second);
  files_.erase(node);
  Hold(-static_cast<std::int64_t>(sizeof(File) + kRunCost * (1 + file.runs.size())));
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
      const std::size_t got = spool_.ReadAt(run.spoolAt + done, buffer.First(want));
      if (got == 0) break;  // never past what was spooled
      to.Bytes(start + done, buffer.First(got), run.from);
      done += got;
    }
    at = start + length;
  }
  if (at < size) to.Hole(at, size - at);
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
