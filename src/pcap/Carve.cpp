#include "pcap/Carve.h"

#include <algorithm>

#include "runtime/Exceptions.h"

namespace borvane::pcap {
namespace {

// What a carver holds in memory while it measures an image; the rest waits
// in a spool.
constexpr std::size_t kHeldPerCarve = 64 * 1024;
// The packets remembered between an "MZ" and the image's length, for the
// manifest's last packet: past this, the oldest are forgotten.
constexpr std::size_t kPacketsRemembered = 256;
// The holes a record lists; past them it gives only their count and bytes.
constexpr std::size_t kHolesListed = 1000;

}  // namespace

Carve::Carve(const CarveContext& context, Origin& from, bool holdRecord)
    : origin(from),
      context_(context),
      record_(holdRecord ? RecordWhen::kHeld : RecordWhen::kOnClose),
      carver_(*this, context.dump) {}
Carve::~Carve() = default;

std::string Carve::Name() const {
  return origin.Flow();
}

std::string BodyCarve::Name() const {
  std::string name = origin.Flow();
  name.append(1, '-').append(1, letter).append(std::to_string(exchange));
  if (raw) name.append("-raw");
  return name;
}

bool Carve::Wants() const {
  return stage_ != Stage::kDecided && !carver_.Decided();
}
bool Carve::HoldsImage() const {
  return carver_.ImageLength().has_value();
}
std::uint64_t Carve::ImageStart() const {
  return *carver_.ImageStart();
}
std::uint64_t Carve::ImageLength() const {
  return *carver_.ImageLength();
}
PacketRef Carve::FirstPacket() const {
  return track_->first.value_or(*lastPacket_);
}
PacketRef Carve::LastPacket() const {
  return complete_ && track_->last ? *track_->last : *lastPacket_;
}

StreamCarver::Setup Carve::Make() const {
  const std::string base = Name();
  return {*context_.inputs, CarveNames{base + ".pe.partial", base + ".pre", base + ".post"}, context_.budget,
          kHeldPerCarve, context_.folder};
}

void Carve::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  received_ = offset + bytes.size();
  lastPacket_ = from;
  if (Done()) return;
  Guarded([&] { Carry(offset, bytes, from); });
}

void Carve::Carry(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from) {
  if (!std::exchange(fed_, true)) carver_.StartAt(offset);
  const bool closed = carver_.ImageClosed();
  carver_.Feed(bytes);
  if (!carver_.Started()) {
    previous_ = {offset, from};
    return;
  }
  if (!track_) track_ = std::make_unique<ImageTrack>();
  Track(offset, from);
  if (!closed && carver_.ImageClosed()) ImageClosed();
  LetGo();
}

void Carve::Hole(std::uint64_t offset, std::uint64_t length) {
  received_ = offset + length;
  if (Done()) return;
  if (!carver_.ImageLength() || offset < Reach()) NoteHole(offset, length);
  Guarded([&] { CarryHole(offset, length); });
}

// A hole adjacent to the last is the same hole, longer.
void Carve::NoteHole(std::uint64_t offset, std::uint64_t length) {
  if (!holes_) holes_ = std::make_unique<Holes>();
  Holes& h = *holes_;
  if (carver_.ImageStart() && !h.inImage) h.inImage = offset;
  h.bytes += length;
  const bool adjacent = h.total > 0 && offset == h.lastEnd;
  h.lastEnd = offset + length;
  if (adjacent) {
    if (h.listed.size() == h.total) h.listed.back().second += length;
    return;
  }
  ++h.total;
  if (h.listed.size() < kHolesListed) h.listed.emplace_back(offset, length);
}

void Carve::CarryHole(std::uint64_t offset, std::uint64_t length) {
  if (!std::exchange(fed_, true)) carver_.StartAt(offset);
  const bool closed = carver_.ImageClosed();
  carver_.Hole(length);
  if (!carver_.Started()) return;
  if (!track_) track_ = std::make_unique<ImageTrack>();
  if (!closed && carver_.ImageClosed()) ImageClosed();
  LetGo();
}

// Once the carver can change no output, and its image (if any) is
// recorded, it goes: only the first "MZ" of a stream is ever tried.
void Carve::LetGo() {
  if (!carver_.Decided() || (carver_.ImageLength() && record_ != RecordWhen::kWritten)) return;
  Drop();
  stage_ = Stage::kDecided;
}

void Carve::Drop() {
  carver_.Close();
  track_.reset();
}

// Finds the packets that brought the image's first and last bytes. Until
// the length is known, the packets since the "MZ" are kept: the headers
// held may reach past the image's end.
void Carve::Track(std::uint64_t offset, const PacketRef& from) {
  const auto start = carver_.ImageStart();
  if (!start) {
    previous_ = {offset, from};
    return;
  }
  auto& [sinceImage, imageFirst, imageLast] = *track_;
  if (!imageFirst) {
    // The "M" may have ended the bytes before.
    const bool before = *start < offset && previous_;
    if (before) sinceImage.push_back(*previous_);
    imageFirst = before ? previous_->second : from;
  }
  if (imageLast) return;
  if (sinceImage.size() == kPacketsRemembered) sinceImage.erase(sinceImage.begin());
  sinceImage.emplace_back(offset, from);
  const auto length = carver_.ImageLength();
  if (!length) return;
  const std::uint64_t last = *start + (*length == 0 ? 0 : *length - 1);
  if (last < received_)
    for (const auto& [at, packet] : sinceImage)
      if (at <= last) imageLast = packet;
  sinceImage.clear();
}

// How far from the stream's start the image's measure reaches: its length,
// or its headers where they reach further (a length read from zeros may
// be 0).
std::uint64_t Carve::Reach() const {
  return *carver_.ImageStart() + std::max<std::uint64_t>(*carver_.ImageLength(), carver_.HeaderExtent());
}

// Whether the image is whole: every byte of its headers and of its length
// came, with no hole among them.
bool Carve::WholeSoFar() const {
  const auto start = carver_.ImageStart();
  if (asItCame_ || !start || !carver_.ImageLength()) return false;
  const std::uint64_t reach = Reach();
  return received_ >= reach && !(holes_ && holes_->inImage && *holes_->inImage < reach);
}

bool Carve::LengthFromHoles() const {
  return holes_ && holes_->inImage && *holes_->inImage < *carver_.ImageStart() + carver_.HeaderExtent();
}

// The image's file is closed: whether it is whole is decided here, once,
// and a whole one takes its final name. The record names what is on disk.
void Carve::Settle() {
  if (std::exchange(settled_, true)) return;
  complete_ = WholeSoFar();
  if (complete_) context_.folder->RenameNew(Name() + ".pe.partial", Name() + ".pe");
}

void Carve::ImageClosed() {
  Settle();
  if (!context_.dump && record_ == RecordWhen::kOnClose) WriteRecord();
}

void Carve::WriteRecord() {
  record_ = RecordWhen::kWritten;
  origin.Carved();  // its name is taken, whether or not the record can be written
  context_.recorder->Record(*this);
}

void Carve::End() {
  if (stage_ != Stage::kOpen) return;
  stage_ = Stage::kEnded;
  if (!carver_.Started()) return;
  Guarded([&] {
    carver_.End();
    if (carver_.ImageLength()) {
      // The stream ended inside the image: its missing tail is a hole.
      if (const std::uint64_t reach = Reach(); received_ < reach) {
        NoteHole(received_, reach - received_);
        received_ = reach;
      }
      Settle();
    }
    if (record_ == RecordWhen::kHeld) return;  // Record() follows
    if (carver_.ImageLength() && record_ != RecordWhen::kWritten) WriteRecord();
    Drop();
  });
}

void Carve::Record() {
  if (record_ == RecordWhen::kHeld) record_ = RecordWhen::kOnClose;
  Guarded([&] {
    if (carver_.ImageLength() && record_ != RecordWhen::kWritten &&
        (stage_ == Stage::kEnded || carver_.ImageClosed()))
      WriteRecord();
    if (stage_ == Stage::kEnded) Drop();
  });
}

// Runs one step of the carving; a file error ends this image's carving
// alone, said on standard error, and the run goes on.
template <typename Step>
void Carve::Guarded(Step&& step) {
  try {
    step();
  } catch (const runtime::Exception& error) {
    Drop();
    stage_ = Stage::kDecided;
    record_ = RecordWhen::kWritten;
    context_.recorder->Failed(error);
  }
}

}  // namespace borvane::pcap
