// One stream's carving: the first "MZ" of the bytes fed, the image measured
// and written as borvane carves a stream, and what the manifest record needs
// to know of it. A direction's whole stream is one carving; so is each HTTP
// body, and the raw rest of a direction that stopped being HTTP.
//
// A carving is given what it needs: the run's outputs and inputs in a
// CarveContext, and its origin, which names its outputs. Its record is
// written by the context's Recorder, once the image is closed, or, for a
// body, once its message's facts are known (Record()).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "StreamCarver.h"
#include "pcap/Decode.h"
#include "pcap/Manifest.h"
#include "pcap/Packet.h"
#include "pcap/Recycled.h"
#include "runtime/Files.h"

namespace borvane::pcap {

class Carve;

// Writes an image's record, and hears of an image whose carving failed.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Record(const Carve& carve) = 0;
  // One image's carving failed on a file error: the run goes on.
  virtual void Failed(const std::exception& error) = 0;
};

// What a record says of the flow an image came from.
struct FlowFacts {
  Address src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::vector<std::uint16_t> vlans;
  std::uint64_t connection = 0;  // N: the conversation's Nth
  std::uint64_t conflicts = 0, unchecked = 0;
};

// Where a carving's bytes come from: a direction of a connection.
class Origin {
 public:
  // The flow's name, which its outputs' names begin with.
  virtual std::string Flow() const = 0;
  virtual FlowFacts Facts() const = 0;
  // The record's "tls" object, where its stream was TLS; null otherwise.
  virtual Json Tls() const { return nullptr; }
  // An image came out of it, under its name.
  virtual void Carved() = 0;

 protected:
  ~Origin() = default;
};

// What every carving of the run shares.
struct CarveContext {
  bool dump = false;  // -d: every stream's bytes before and after its image are written too
  const std::vector<runtime::FileIdentity>* inputs;  // no output may be one of them
  runtime::DescriptorBudget* budget;                 // every output's and spool's handle
  const runtime::OutputFolder* folder;               // where every output is made new
  Recorder* recorder;
};

// Its carver is made only at the stream's first "MZ" (with -d, its first
// byte): most streams hold none, and keep only the carver's search.
class Carve : public StreamCarver::Maker, public Recycled<Carve> {
 public:
  // `holdRecord`: its record waits for Record(), as a body's facts come at
  // its end.
  Carve(const CarveContext& context, Origin& from, bool holdRecord = false);
  virtual ~Carve();
  Carve(const Carve&) = delete;
  Carve& operator=(const Carve&) = delete;

  // The outputs' name in DIR, without ".pe": the flow, or a body's name.
  virtual std::string Name() const;
  // The record's "http" object, for a body; null for none.
  virtual Json Http() const { return nullptr; }
  // The record's "smb" object, for a file read or written over SMB; null for none.
  virtual Json Smb() const { return nullptr; }

  // The stream's next bytes at `offset`, and bytes it lacks.
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  void Hole(std::uint64_t offset, std::uint64_t length);
  // The stream is over: a record not held is written where there is an image.
  void End();
  // A held record is written, where there is an image.
  void Record();

  // Whether more bytes can change nothing: the image is written and
  // recorded, or the stream is over.
  bool Done() const { return stage_ != Stage::kOpen; }
  // Whether more bytes are wanted: no image is decided yet.
  bool Wants() const;
  // Whether an image was found and measured.
  bool HoldsImage() const;
  // Whether nothing of the stream was written, nor will be by its record:
  // no "MZ" came (nor, with -d, any byte).
  bool Untouched() const { return stage_ == Stage::kOpen && !carver_.Started(); }

  // Its bytes are never the whole served file: a body with codings left
  // undone, a file put together with bytes missing, an SMB1 stream.
  void AsItCame() { asItCame_ = true; }

  // What its record says, once there is an image.
  Origin& origin;
  // Its image is whole, and named ".pe".
  bool Complete() const { return complete_; }
  std::uint64_t ImageStart() const;
  std::uint64_t ImageLength() const;
  // The packets that brought the image's first and last bytes.
  PacketRef FirstPacket() const;
  PacketRef LastPacket() const;
  // The holes up to the image's end: the first listed, all counted.
  struct Holes {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lastEnd = 0;
    std::optional<std::uint64_t> inImage;  // where the first hole from the "MZ" on starts
  };
  const Holes* HolesNoted() const { return holes_.get(); }
  // Whether a byte that gives the length (the headers, to the section
  // table's end) lay in a hole: then the length was read from zeros.
  bool LengthFromHoles() const;

 private:
  // Open: the image (if one comes) is still being carved. Decided: the
  // carver is done and gone. Ended: the stream is over.
  enum class Stage : std::uint8_t { kOpen, kDecided, kEnded };
  // How its record is written: when its image closes; held for Record();
  // or written (or failed) already.
  enum class RecordWhen : std::uint8_t { kOnClose, kHeld, kWritten };

  StreamCarver::Setup Make() const override;
  void Carry(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef& from);
  void CarryHole(std::uint64_t offset, std::uint64_t length);
  void NoteHole(std::uint64_t offset, std::uint64_t length);
  void LetGo();
  // The carver is done with, and what tracks its image.
  void Drop();
  void Track(std::uint64_t offset, const PacketRef& from);
  std::uint64_t Reach() const;
  bool WholeSoFar() const;
  void Settle();
  void ImageClosed();
  void WriteRecord();
  template <typename Step>
  void Guarded(Step&& step);

  const CarveContext& context_;
  // The small fields together: a carve is made for every direction that
  // brings bytes.
  Stage stage_ = Stage::kOpen;
  RecordWhen record_;
  bool settled_ = false;   // whether the image is whole is decided
  bool complete_ = false;  // decided when settled
  bool asItCame_ = false;  // never the whole served file
  bool fed_ = false;       // the carver knows where the stream starts
  StreamCarver carver_;
  std::uint64_t received_ = 0;  // the stream offset reached
  // None is noted once the record can no longer change. Made at the
  // first: most streams have none.
  std::unique_ptr<Holes> holes_;
  std::optional<PacketRef> lastPacket_;
  std::optional<std::pair<std::uint64_t, PacketRef>> previous_;  // the bytes passed on last, before an "MZ"
  // The packets that brought the image's first and last bytes, once a
  // carver runs.
  struct ImageTrack {
    std::vector<std::pair<std::uint64_t, PacketRef>> sinceImage;  // from the "MZ" until the length is known
    std::optional<PacketRef> first, last;
  };
  std::unique_ptr<ImageTrack> track_;
};

// A body's carving, or the raw rest of a direction that stopped being HTTP:
// named after its exchange, its record held until its message is read.
class BodyCarve final : public Carve, public Recycled<BodyCarve> {
 public:
  // A body's carving is made for every body: kept for reuse, as its base's.
  using Recycled<BodyCarve>::operator new;
  using Recycled<BodyCarve>::operator delete;

  // `kind`: 'm' for an HTTP/1.x message's, 's' for an HTTP/2 stream's (N
  // its stream ID).
  BodyCarve(const CarveContext& context, Origin& from, std::uint64_t n, bool rest, char kind = 'm')
      : Carve(context, from, true), exchange(n), raw(rest), letter(kind) {}
  std::string Name() const override;
  Json Http() const override { return http; }

  const std::uint64_t exchange;
  const bool raw;  // the raw rest of the direction, not a body
  const char letter;
  Json http;             // what the record says of it, once known
  std::uint64_t at = 0;  // the next offset in the body; for the raw rest, the stream offset it starts at
};

}  // namespace borvane::pcap
