// Fuzzes the SMB2 framing and what it hands the file assembler: the input's
// first byte says how the rest is cut into segments and whether the stream
// begins at a frame; the rest is a direction's stream. Cut any way, the
// stream must give the same messages and the same data, each message's
// data from offset 0 on, never more than it declared. The data of READ
// answers goes into the assembler at offsets its MessageId gives, and
// each assembled file must agree with a byte map in which the first copy
// of each byte wins.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pcap/Assembly.h"
#include "pcap/Smb2Messages.h"
#include "runtime/Files.h"

using namespace borvane::pcap;

namespace {

constexpr std::size_t kFiles = 4;

struct Heard final : Smb2Sink {
  std::string log;
  // The data of the message being read: where it goes, and how much it declared.
  std::size_t file = 0;
  std::uint64_t base = 0, declared = 0, next = 0;
  bool placed = false;
  struct Piece {
    std::size_t file;
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Piece> pieces;

  void Message(const Smb2Header& header, std::span<const std::uint8_t> message, bool cut,
               const PacketRef&) override {
    if (message.size() < Smb2Header::kSize || message.size() > Smb2Framing::kMostHeld) std::abort();
    log += "m" + std::to_string(header.command) + "." + std::to_string(header.messageId) + "." +
           std::to_string(message.size()) + (cut ? "c" : "") + ";";
    placed = true;
    file = header.messageId % kFiles;
    base = (header.messageId / kFiles % 16) * 1024;
    declared = smb2::U32(message, 68);
    next = 0;
  }
  void Data(std::uint64_t at, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    if (!placed || at != next || bytes.empty() || at + bytes.size() > declared) std::abort();
    next = at + bytes.size();
    log += "d" + std::to_string(bytes.size()) + ";";
    pieces.push_back({file, base + at, {bytes.begin(), bytes.end()}});
  }
  void DataEnd() override {
    if (!placed || next != declared) std::abort();
    placed = false;
    log += "e;";
  }
  void Encrypted(std::uint64_t session) override { log += "x" + std::to_string(session) + ";"; }
  void Compressed(std::optional<std::uint64_t> session) override {
    log += "z" + (session ? std::to_string(*session) : std::string("-")) + ";";
  }
  void Smb1(bool reply) override { log += reply ? "R;" : "Q;"; }
  void LostSync() override { log += "l;"; }
};

// The log joins data that came in pieces: only its sum is the stream's.
std::string Joined(const std::string& log) {
  std::string out;
  std::uint64_t run = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find(';', at);
    const std::string event = log.substr(at, end - at);
    at = end + 1;
    if (event[0] == 'd') {
      run += std::stoull(event.substr(1));
      continue;
    }
    if (run != 0) out += "d" + std::to_string(run) + ";";
    run = 0;
    out += event + ";";
  }
  if (run != 0) out += "d" + std::to_string(run) + ";";
  return out;
}

struct Collected final : AssembledSink {
  std::vector<int> file;  // a byte, or -1 for a hole
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    if (offset != file.size()) std::abort();
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override {
    if (offset != file.size()) std::abort();
    file.insert(file.end(), length, -1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::filesystem::path folderPath = [] {
    char name[] = "/tmp/smb-fuzz-XXXXXX";
    return std::filesystem::path(mkdtemp(name));
  }();
  const bool synced = (data[0] & 0x80) != 0;
  const std::size_t cut = 1 + (data[0] & 0x7F);
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  Heard whole;
  Smb2Framing(whole, synced).Bytes(stream, {});
  Heard pieces;
  Smb2Framing framing(pieces, synced);
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    // Pieces of every size up to `cut`, as segments come.
    const std::size_t take = std::min(stream.size() - at, 1 + (i * 7 + cut) % cut);
    framing.Bytes(stream.subspan(at, take), {});
    if (framing.Held() > Smb2Framing::kMostHeld * 2) std::abort();
    at += take;
  }
  if (Joined(whole.log) != Joined(pieces.log)) std::abort();

  // The data into the assembler, and into the model.
  const borvane::runtime::OutputFolder folder(folderPath.string(), false);
  borvane::runtime::DescriptorBudget budget(2);
  HeldMemory held{0, 1 << 30};
  {
    Assembly assembly("spool", &budget, &folder, held);
    Assembly::FileId ids[kFiles];
    std::map<std::uint64_t, std::uint8_t> model[kFiles];
    std::uint64_t conflicts[kFiles] = {}, reach[kFiles] = {};
    for (auto& id : ids) id = assembly.Open();
    for (const Heard::Piece& piece : pieces.pieces) {
      assembly.Piece(ids[piece.file], piece.offset, piece.bytes, {});
      for (std::size_t i = 0; i < piece.bytes.size(); ++i) {
        const auto [it, fresh] = model[piece.file].emplace(piece.offset + i, piece.bytes[i]);
        if (!fresh && it->second != piece.bytes[i]) ++conflicts[piece.file];
      }
      reach[piece.file] = std::max<std::uint64_t>(reach[piece.file], piece.offset + piece.bytes.size());
    }
    for (std::size_t f = 0; f < kFiles; ++f) {
      if (assembly.Conflicts(ids[f]) != conflicts[f] || assembly.Reach(ids[f]) != reach[f]) std::abort();
      if (assembly.Covers(ids[f], reach[f]) != (model[f].size() == reach[f])) std::abort();
      Collected out;
      assembly.Finish(ids[f], reach[f], out, "f.pe");
      for (std::uint64_t i = 0; i < reach[f]; ++i) {
        const auto known = model[f].find(i);
        if (out.file[i] != (known == model[f].end() ? -1 : known->second)) std::abort();
      }
    }
  }
  if (held.used != 0) std::abort();
  return 0;
}
