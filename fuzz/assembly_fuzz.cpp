// Fuzzes the file assembler: the input is a list of operations on four
// files (a piece at an offset, or the file's end at a size). The model is a
// byte map a file, where the first copy of each byte wins: each assembled
// file, its holes and its conflicting bytes must agree with it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "pcap/Assembly.h"
#include "runtime/Files.h"

namespace {

using borvane::pcap::Assembly;
using borvane::pcap::PacketRef;

struct Collected final : borvane::pcap::AssembledSink {
  std::vector<int> file;  // a byte, or -1 for a hole
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    if (offset != file.size() || bytes.empty()) std::abort();
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override {
    if (offset != file.size() || length == 0) std::abort();
    file.insert(file.end(), length, -1);
  }
};

struct Model {
  std::map<std::uint64_t, std::uint8_t> bytes;
  std::uint64_t conflicts = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folderPath = [] {
    char name[] = "/tmp/assembly-fuzz-XXXXXX";
    return std::filesystem::path(mkdtemp(name));
  }();
  const borvane::runtime::OutputFolder folder(folderPath.string(), false);
  borvane::runtime::DescriptorBudget budget(4);
  borvane::pcap::HeldMemory held{0, 1 << 30};
  {
    Assembly assembly("spool", &budget, &folder, held);
    Assembly::FileId ids[4];
    Model models[4];
    bool open[4] = {false, false, false, false};
    // Each operation: a byte (the file in its low two bits, an end where
    // bit 2 is set, the piece's length in the rest), two bytes of offset,
    // then the piece's bytes.
    std::size_t at = 0;
    while (at + 3 <= size) {
      const std::uint8_t op = data[at];
      const std::size_t which = op & 3;
      const std::uint64_t offset = data[at + 1] | std::uint64_t{data[at + 2]} << 8;
      at += 3;
      if (!open[which]) {
        ids[which] = assembly.Open();
        models[which] = Model{};
        open[which] = true;
      }
      Model& model = models[which];
      if (op & 4) {
        // The end, at `offset` bytes.
        Collected out;
        if (assembly.Conflicts(ids[which]) != model.conflicts) std::abort();
        assembly.Finish(ids[which], offset, out, "f.pe");
        if (out.file.size() != offset) std::abort();
        for (std::uint64_t i = 0; i < offset; ++i) {
          const auto known = model.bytes.find(i);
          if (out.file[i] != (known == model.bytes.end() ? -1 : known->second)) std::abort();
        }
        open[which] = false;
        continue;
      }
      const std::size_t length = std::min<std::size_t>(op >> 3, size - at);
      const std::span<const std::uint8_t> piece(data + at, length);
      at += length;
      for (std::size_t i = 0; i < length; ++i) {
        const auto [it, fresh] = model.bytes.emplace(offset + i, piece[i]);
        if (!fresh && it->second != piece[i]) ++model.conflicts;
      }
      assembly.Piece(ids[which], offset, piece, {});
      if (assembly.Reach(ids[which]) != (model.bytes.empty() ? 0 : model.bytes.rbegin()->first + 1))
        std::abort();
    }
  }
  if (held.used != 0) std::abort();
  return 0;
}
