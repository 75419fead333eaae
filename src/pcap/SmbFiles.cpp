#include "pcap/SmbFiles.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "pcap/FileCarve.h"
#include "pcap/Manifest.h"

namespace borvane::pcap {
namespace {

void Utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::optional<std::string> Utf8Of(std::string_view utf16) {
  std::string out;
  const auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(utf16[2 * i]) |
                                      static_cast<std::uint8_t>(utf16[2 * i + 1]) << 8);
  };
  const std::size_t units = utf16.size() / 2;
  if (utf16.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t first = unit(i);
    if (first >= 0xDC00 && first < 0xE000) return std::nullopt;
    if (first >= 0xD800 && first < 0xDC00) {
      if (i + 1 >= units) return std::nullopt;
      const std::uint32_t second = unit(i + 1);
      if (second < 0xDC00 || second >= 0xE000) return std::nullopt;
      Utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      ++i;
      continue;
    }
    Utf8(out, first);
  }
  return out;
}

Json Utf16Value(const std::string& utf16) {
  if (auto text = Utf8Of(utf16)) return *text;
  return Json{{"hex", HexOf(utf16)}};
}

SmbFiles::SmbFiles(const CarveContext& carving, HeldMemory& held,
                   std::map<std::string, std::uint64_t>& counts, std::int64_t idle, std::uint64_t maxBytes)
    : carving_(carving), held_(held), counts_(counts), idle_(idle), maxBytes_(maxBytes) {}

SmbFiles::~SmbFiles() {
  for (const auto& [number, file] : files_) held_.used -= file.held;
}

Assembly& SmbFiles::Spool() {
  if (!assembly_) assembly_.emplace("smb", carving_.budget, carving_.folder, held_);
  return *assembly_;
}

SmbFiles::Files::iterator SmbFiles::Find(const SmbFileKey& key) {
  const auto known = byKey_.find(key);
  return known == byKey_.end() ? files_.end() : files_.find(known->second);
}

void SmbFiles::Touch(File& file) {
  file.last = now_;
  file.order = ++order_;
}

void SmbFiles::Recount(File& file) {
  std::uint64_t cost = sizeof(File) + file.key.server.size() + file.name.size() + file.flow.size();
  if (file.opened) cost += file.opened->share.size() + file.opened->path.size();
  for (const std::string& connection : file.connections) cost += sizeof(std::string) + connection.size();
  held_.used += cost;
  held_.used -= file.held;
  file.held = cost;
}

SmbFiles::File& SmbFiles::Made(const SmbFileKey& key) {
  if (files_.size() >= kMostFiles) {
    ++counts_["too_many"];
    FinishOldest();
  }
  const std::uint64_t number = next_++;
  File& file = files_[number];
  file.key = key;
  file.encrypted = encrypted_.contains({key.server, key.session});
  file.compressed = compressed_.contains({key.server, key.session});
  byKey_[key] = number;
  Touch(file);
  Recount(file);
  return file;
}

void SmbFiles::Opened(const SmbFileKey& key, SmbOpened opened) {
  // A FileId still open is the server's again: its old file is over.
  if (const auto old = Find(key); old != files_.end()) {
    ++counts_["file_id_reused"];
    Finish(old);
  }
  File& file = Made(key);
  file.size = opened.size;
  file.opened = std::move(opened);
  Recount(file);
}

void SmbFiles::Sized(const SmbFileKey& key, std::uint64_t size) {
  const auto file = Find(key);
  if (file != files_.end()) file->second.size = size;
}

void SmbFiles::Renamed(const SmbFileKey& key, std::string path) {
  const auto file = Find(key);
  if (file == files_.end() || !file->second.opened) return;
  file->second.opened->path = std::move(path);
  Recount(file->second);
}

void SmbFiles::Closed(const SmbFileKey& key, std::optional<std::uint64_t> size) {
  const auto file = Find(key);
  if (file == files_.end()) return;
  if (size) file->second.size = size;
  Finish(file);
}

void SmbFiles::Hidden(const std::string& server, std::uint64_t session, bool encrypted) {
  auto& sessions = encrypted ? encrypted_ : compressed_;
  if (sessions.contains({server, session})) return;  // its files say so already
  if (sessions.size() < kMostSessions) sessions.emplace(server, session);
  for (auto& [number, file] : files_)
    if (file.key.server == server && file.key.session == session)
      (encrypted ? file.encrypted : file.compressed) = true;
}

SmbFiles::Piece SmbFiles::Begin(const SmbFileKey& key, Op op, Origin& origin, const std::string& connection,
                                const std::function<std::string()>& name) {
  ++counts_["pieces"];
  auto found = Find(key);
  File& file = found != files_.end() ? found->second : Made(key);
  if (file.id == 0) {
    // Its first piece: the file takes its name, and its origin, now.
    file.id = Spool().Open();
    file.name = name();
    file.flow = origin.Flow();
    file.facts = origin.Facts();
    file.tls = origin.Tls();
    origin.Carved();
    ++counts_["files"];
  }
  file.ops |= op;
  ++file.pieces;
  if (std::find(file.connections.begin(), file.connections.end(), connection) == file.connections.end() &&
      file.connections.size() < kConnections)
    file.connections.push_back(connection);
  Touch(file);
  Recount(file);
  return {byKey_.at(key)};
}

void SmbFiles::Bytes(const Piece& piece, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                     const PacketRef& from) {
  if (offset >= maxBytes_ || bytes.size() > maxBytes_ - offset) {
    counts_["bytes_refused"] += bytes.size();
    return;
  }
  const auto file = files_.find(piece.file);
  if (file == files_.end()) {
    // Its file was made to end early: what comes after is lost, and counted.
    counts_["bytes_lost"] += bytes.size();
    return;
  }
  Spool().Piece(file->second.id, offset, bytes, from);
  Touch(file->second);
}

Assembly::FileId SmbFiles::Stage() {
  const Assembly::FileId stage = Spool().Open();
  staged_.insert(stage);
  return stage;
}

void SmbFiles::Staged(Assembly::FileId stage, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                      const PacketRef& from) {
  if (staged_.contains(stage)) Spool().Piece(stage, offset, bytes, from);
}

namespace {

// A WRITE's held data, given again as the file's piece.
class Moved final : public AssembledSink {
 public:
  Moved(Assembly& spool, Assembly::FileId to, std::uint64_t at) : spool_(spool), to_(to), at_(at) {}
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    spool_.Piece(to_, at_ + offset, bytes, from);
  }
  void Hole(std::uint64_t, std::uint64_t) override {}

 private:
  Assembly& spool_;
  Assembly::FileId to_;
  std::uint64_t at_;
};

}  // namespace

void SmbFiles::Commit(Assembly::FileId stage, const Piece& piece, std::uint64_t offset,
                      std::uint64_t length) {
  if (!staged_.contains(stage)) return;
  const auto file = files_.find(piece.file);
  if (file == files_.end()) return Drop(stage);
  if (offset >= maxBytes_ || length > maxBytes_ - offset) {
    counts_["bytes_refused"] += length;
    return Drop(stage);
  }
  File& to = file->second;
  // A write past the end makes the file that long.
  if (!to.size || *to.size < offset + length) to.size = offset + length;
  Moved moved(Spool(), to.id, offset);
  staged_.erase(stage);
  try {
    Spool().Finish(stage, length, moved, to.name + ".pe");
  } catch (const std::exception& error) {
    carving_.recorder->Failed(error);
  }
  Touch(to);
}

void SmbFiles::Drop(Assembly::FileId stage) {
  // From destructors too: a spool that failed is said where a file needs it.
  if (staged_.erase(stage) != 0) Spool().Forget(stage);
}

void SmbFiles::Tick(std::int64_t now) {
  now_ = now;
  std::vector<std::uint64_t> due;
  for (const auto& [number, file] : files_)
    if (now - file.last >= idle_) due.push_back(number);
  for (const std::uint64_t number : due) Finish(files_.find(number));
}

void SmbFiles::Shed() {
  while (held_.Over() && !files_.empty()) {
    FinishOldest();
    ++counts_["shed"];
  }
}

void SmbFiles::End() {
  while (!staged_.empty()) Drop(*staged_.begin());
  while (!files_.empty()) Finish(files_.begin());
  assembly_.reset();
}

void SmbFiles::FinishOldest() {
  const auto oldest = std::min_element(files_.begin(), files_.end(), [](const auto& a, const auto& b) {
    return a.second.order < b.second.order;
  });
  if (oldest != files_.end()) Finish(oldest);
}

void SmbFiles::Finish(Files::iterator node) {
  const std::uint64_t number = node->first;
  File file = std::move(node->second);
  files_.erase(node);
  held_.used -= file.held;
  if (const auto known = byKey_.find(file.key); known != byKey_.end() && known->second == number)
    byKey_.erase(known);
  if (file.id == 0) return;  // opened, never read nor written
  Assembly& spool = Spool();
  // A size told past the bound is of a file that cannot be whole here.
  const std::uint64_t size = std::min(file.size ? *file.size : spool.Reach(file.id), maxBytes_);
  file.facts.conflicts = spool.Conflicts(file.id);
  file.facts.unchecked = 0;
  FileOrigin origin(file.flow, file.facts, file.tls);
  AssembledCarve carve(carving_, origin, file.name);
  // Whole only where every byte of its size came.
  if (!spool.Covers(file.id, size) || (file.size && *file.size > maxBytes_)) carve.AsItCame();

  // Its ranges are read before the assembler lets go of it.
  const Assembly::Present present = spool.Ranges(file.id, kRangesListed);
  try {
    ToCarve feed(carve);
    spool.Finish(file.id, size, feed, file.name + ".pe");
  } catch (const std::exception& error) {
    carving_.recorder->Failed(error);
  }
  carve.End();
  if (!carve.HoldsImage()) return;  // most files are not images: nothing to say of them
  Json smb;
  smb["share"] = file.opened ? Utf16Value(file.opened->share) : Json(nullptr);
  smb["path"] = file.opened ? Utf16Value(file.opened->path) : Json(nullptr);
  smb["file_id"] = HexOf(file.key.id);
  char session[24];
  std::snprintf(session, sizeof session, "0x%016llx", static_cast<unsigned long long>(file.key.session));
  smb["session_id"] = session;
  smb["dialect"] = file.opened && !file.opened->dialect.empty() ? Json(file.opened->dialect) : Json(nullptr);
  Json ops = Json::array();
  if (file.ops & kRead) ops.push_back("read");
  if (file.ops & kWrite) ops.push_back("write");
  smb["op"] = std::move(ops);
  smb["size"] = file.size ? Json(*file.size) : Json(nullptr);
  Json ranges = Json::array();
  for (const auto& [start, end] : present.listed) ranges.push_back({start, end});
  smb["ranges"] = std::move(ranges);
  smb["ranges_total"] = present.total;
  smb["pieces"] = {{"count", file.pieces}, {"connections", file.connections.size()}};
  if (file.encrypted) smb["encrypted"] = true;
  if (file.compressed) smb["compressed"] = true;
  carve.smb = std::move(smb);
  carve.Record();
}

}  // namespace borvane::pcap
