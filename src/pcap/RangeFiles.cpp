#include "pcap/RangeFiles.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "pcap/Coding.h"
#include "pcap/FileCarve.h"
#include "runtime/AlignedBuffer.h"

namespace borvane::pcap {
namespace {

// The file's bytes in offset order to its carving, through the decoder of
// its content coding where there is one.
class Feed final : public AssembledSink {
 public:
  explicit Feed(Carve& carve) : carve_(carve) {}
  void Decode(BodyDecoder& decoder) { decoder_ = &decoder; }
  // What the decoder gives.
  bool Decoded(std::span<const std::uint8_t> bytes) {
    carve_.Bytes(at_, bytes, last_);
    at_ += bytes.size();
    return carve_.Wants();
  }
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) override {
    if (decoder_ == nullptr) return carve_.Bytes(offset, bytes, from);
    last_ = from;
    decoder_->Feed(bytes);
  }
  // Never while decoding: only a whole file is decoded.
  void Hole(std::uint64_t offset, std::uint64_t length) override { carve_.Hole(offset, length); }

 private:
  Carve& carve_;
  BodyDecoder* decoder_ = nullptr;
  std::uint64_t at_ = 0;
  PacketRef last_{};
};

std::vector<std::string> Split(const std::string& codings) {
  std::vector<std::string> list;
  std::size_t at = 0;
  while (at < codings.size()) {
    const std::size_t comma = std::min(codings.find(',', at), codings.size());
    list.push_back(codings.substr(at, comma - at));
    at = comma + 1;
  }
  return list;
}

Json Texts(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(TextValue(text));
  return list;
}

}  // namespace

RangeFiles::RangeFiles(const Options& options, const CarveContext& carving, HeldMemory& held,
                       std::map<std::string, std::uint64_t>& counts,
                       std::map<std::string, std::uint64_t>& undecoded, std::uint64_t* excess)
    : options_(options),
      carving_(carving),
      held_(held),
      counts_(counts),
      undecoded_(undecoded),
      excess_(excess) {}

RangeFiles::~RangeFiles() {
  for (const auto& [id, file] : files_) held_.used -= file.held;
}

Assembly& RangeFiles::Spool() {
  if (!assembly_) assembly_.emplace("ranges", carving_.budget, carving_.folder, held_);
  return *assembly_;
}

RangeFiles::File* RangeFiles::Find(std::uint64_t file) {
  const auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

void RangeFiles::Touch(File& file) {
  file.last = now_;
  file.order = ++order_;
}

void RangeFiles::Recount(File& file) {
  std::uint64_t cost = sizeof(File) + file.key.host.size() + file.key.target.size() + file.key.coding.size() +
                       file.key.etag.size() + file.name.size() * 2;
  for (const Listed& piece : file.pieces) cost += sizeof(Listed) + piece.flow.size();
  for (const std::string& other : file.others) cost += sizeof(std::string) + other.size();
  held_.used += cost;
  held_.used -= file.held;
  file.held = cost;
}

RangeFiles::Piece RangeFiles::Begin(const FileKey& key, const ByteRange& range, Origin& origin,
                                    std::uint64_t exchange, const std::function<std::string()>& name) {
  ++counts_["pieces"];
  Assembly& spool = Spool();
  const auto known = byKey_.find(key);
  File* file = known == byKey_.end() ? nullptr : Find(known->second);
  if (file == nullptr) {
    if (files_.size() >= kMostFiles) {
      ++counts_["too_many"];
      FinishOldest(true);
    }
    const Assembly::FileId id = spool.Open();
    File& made = files_[id];
    made.key = key;
    made.id = id;
    made.name = name();
    made.flow = origin.Flow();
    made.facts = origin.Facts();
    made.tls = origin.Tls();
    origin.Carved();  // the name is taken now, whenever the file ends
    ++counts_["files"];
    // Files of one host and target under another total or tag say so of
    // each other.
    for (auto& [otherId, other] : files_)
      if (otherId != id && other.key.host == key.host && other.key.target == key.target &&
          (other.key.total != key.total || other.key.etag != key.etag)) {
        if (other.others.size() < kOthersListed) {
          other.others.push_back(made.name);
          Recount(other);
        }
        if (made.others.size() < kOthersListed) made.others.push_back(other.name);
      }
    byKey_[key] = id;
    file = &made;
    // A complete answer of the same file, cut short before, is its first piece.
    const auto cut =
        std::find_if(cuts_.begin(), cuts_.end(), [&](const auto& each) { return each.first == key; });
    if (cut != cuts_.end()) {
      Join(made, cut->second);
      cuts_.erase(cut);
    }
  }
  ++file->writing;
  Piece piece{file->id, range, range.first, kListed};
  if (file->pieces.size() < kListed) {
    piece.listed = file->pieces.size();
    file->pieces.push_back({origin.Flow(), exchange, range.first, range.first});
  }
  ++file->piecesTotal;
  Touch(*file);
  Recount(*file);
  return piece;
}

void RangeFiles::Bytes(Piece& piece, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (piece.at >= piece.range.End()) return;
  const auto take =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), piece.range.End() - piece.at));
  File* file = Find(piece.file);
  if (file == nullptr) {
    // Its file was made to end early: what comes after is lost, and counted.
    counts_["bytes_lost"] += take;
  } else {
    Spool().Piece(file->id, piece.at, bytes.first(take), from);
    if (piece.listed < kListed) file->pieces[piece.listed].end = piece.at + take;
    Touch(*file);
  }
  piece.at += take;
}

void RangeFiles::Skip(Piece& piece, std::uint64_t length) {
  piece.at = std::min(piece.range.End(), piece.at + length);
}

void RangeFiles::End(Piece& piece) {
  File* file = Find(piece.file);
  if (file == nullptr) return;
  --file->writing;
  FinishIfWhole(*file);
}

void RangeFiles::FinishIfWhole(File& file) {
  // Once every byte has come, and no piece is still being written (its
  // copies of them may differ, and are counted).
  if (file.writing == 0 && file.key.total && Spool().Brought(file.id) >= *file.key.total)
    Finish(files_.find(file.id));
}

void RangeFiles::Cut(const FileKey& key, const std::string& partial, std::uint64_t at,
                     const std::string& flow, std::uint64_t exchange, const PacketRef& first,
                     const PacketRef& last) {
  CutAnswer cut{partial, flow, at, exchange, first, last};
  if (const auto known = byKey_.find(key); known != byKey_.end())
    if (File* file = Find(known->second)) {
      Join(*file, cut);
      return FinishIfWhole(*file);
    }
  cuts_.emplace_back(key, std::move(cut));
  if (cuts_.size() > kMostFiles) cuts_.pop_front();
}

void RangeFiles::Join(File& file, const CutAnswer& cut) {
  // Read back from the output this run wrote: the answer's bytes were
  // carved as they came, and kept nowhere else.
  try {
    const runtime::InputFile input(*carving_.folder, cut.partial);
    const runtime::AlignedBuffer buffer(runtime::kReadPieceSize);
    std::uint64_t done = 0;
    while (done < input.Size()) {
      const std::size_t got = input.ReadAt(done, buffer.First(runtime::kReadPieceSize));
      if (got == 0) break;
      Spool().Piece(file.id, cut.at + done, buffer.First(got),
                    done + got < input.Size() ? cut.first : cut.last);
      done += got;
    }
    input.RaiseDeferredError();
    if (file.pieces.size() < kListed) file.pieces.push_back({cut.flow, cut.exchange, cut.at, cut.at + done});
    ++file.piecesTotal;
    ++counts_["resumed"];
    Recount(file);
  } catch (const std::exception& error) {
    carving_.recorder->Failed(error);
  }
}

void RangeFiles::Tick(std::int64_t now) {
  now_ = now;
  std::vector<std::uint64_t> due;
  for (const auto& [id, file] : files_)
    if (file.writing == 0 && now - file.last >= options_.idle) due.push_back(id);
  for (const std::uint64_t id : due) Finish(files_.find(id));
}

void RangeFiles::Shed() {
  // Files no piece is being written to first; then, as every packet of an
  // interleaved piece may add to the index, the rest.
  while (held_.Over() && (FinishOldest(false) || FinishOldest(true))) ++counts_["shed"];
}

void RangeFiles::End() {
  while (!files_.empty()) Finish(files_.begin());
  cuts_.clear();
  // The spool goes now, before the run's account is written: a run
  // stopped by a signal dies of it without unwinding.
  assembly_.reset();
}

bool RangeFiles::FinishOldest(bool evenWriting) {
  auto oldest = files_.end();
  for (auto it = files_.begin(); it != files_.end(); ++it)
    if ((evenWriting || it->second.writing == 0) &&
        (oldest == files_.end() || it->second.order < oldest->second.order))
      oldest = it;
  if (oldest == files_.end()) return false;
  Finish(oldest);
  return true;
}

void RangeFiles::Finish(Files::iterator node) {
  File file = std::move(node->second);
  files_.erase(node);
  held_.used -= file.held;
  if (const auto known = byKey_.find(file.key); known != byKey_.end() && known->second == file.id)
    byKey_.erase(known);
  Assembly& spool = Spool();
  const std::uint64_t size = file.key.total ? *file.key.total : spool.Reach(file.id);
  const bool whole = spool.Brought(file.id) >= size;
  file.facts.conflicts = spool.Conflicts(file.id);
  file.facts.unchecked = 0;
  FileOrigin origin(file.flow, file.facts, file.tls);
  AssembledCarve carve(carving_, origin, file.name);

  Json http;
  http["method"] = "GET";
  http["host"] = TextValue(file.key.host);
  http["target"] = TextValue(file.key.target);
  http["status"] = 206;
  const std::vector<std::string> codings = Split(file.key.coding);
  http["content_coding"] = Texts(codings);
  http["total"] = file.key.total ? Json(*file.key.total) : Json(nullptr);
  http["etag"] = file.key.etag.empty() ? Json(nullptr) : TextValue(file.key.etag);
  Json pieces = Json::array();
  for (const Listed& piece : file.pieces)
    pieces.push_back(
        {{"flow", piece.flow}, {"exchange", piece.exchange}, {"range", {piece.start, piece.end}}});
  http["pieces"] = std::move(pieces);
  http["pieces_total"] = file.piecesTotal;
  if (!file.others.empty()) http["other_versions"] = Texts(file.others);

  // The content coding is the whole file's: undone where every byte came,
  // else the coded file is carved as it came.
  Feed feed(carve);
  std::optional<BodyDecoder> decoder;
  std::vector<std::string> undone;
  if (!codings.empty() && whole) {
    decoder.emplace(
        codings, options_.maxBody,
        [&](std::span<const std::uint8_t> out) { return feed.Decoded(out) || options_.dump; }, excess_);
    undone = decoder->Undecoded();
    feed.Decode(*decoder);
  } else {
    undone = codings;
  }
  if (!undone.empty()) carve.AsItCame();
  try {
    spool.Finish(file.id, size, feed, file.name + ".pe");
  } catch (const std::exception& error) {
    carving_.recorder->Failed(error);
  }
  if (decoder) {
    decoder->Finish();
    if (decoder->Fault()) http["fault"] = *decoder->Fault();
    if (decoder->Stopped() != nullptr) http["stopped"] = decoder->Stopped();
  }
  for (const std::string& coding : undone) ++undecoded_[coding];
  if (!undone.empty()) http["undecoded"] = Texts(undone);
  carve.End();
  if (!carve.HoldsImage()) return;
  carve.http = std::move(http);
  carve.Record();
}

}  // namespace borvane::pcap
