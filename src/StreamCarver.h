// Carving a capture that arrives once, front to back: a pipe, a FIFO or a
// character device read by borvane, or one direction of a TCP conversation
// reassembled from a trace. The bytes are fed in as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "PairSearch.h"
#include "runtime/Files.h"

namespace borvane {

// The names of the files one stream's image gives.
struct CarveNames {
  std::string Pe, Pre, Post;
  // baseName + ".pe", ".pre" and ".post".
  static CarveNames From(const std::string& baseName);
};

// Carves a stream as CarveImage carves a file, with the same files, bytes
// and errors, in bounded memory: nothing is held until an "MZ" comes; then
// the bytes before it are spooled (with `dumpData`), the headers held until
// the image is measured, and the image and what follows it written as they
// arrive. Each call may raise the runtime's file errors. `input` is the
// stream's identity, which no output may have.
class StreamCarver {
 public:
  StreamCarver(runtime::FileIdentity input, CarveNames names, bool dumpData)
      : StreamCarver(std::span(&input, 1), std::move(names), dumpData) {}
  // The bytes from the "MZ" on are held in memory up to this bound while the
  // image is not yet measured, then spooled.
  static constexpr std::size_t kHeldInMemory = 1024 * 1024;
  // The same, where no output may be any of several inputs, with a budget
  // for the handles its outputs and spools keep open, and another bound on
  // the bytes held in memory (a program carving many streams at once). In
  // a folder, the names are names in it, and every output is made new.
  StreamCarver(std::span<const runtime::FileIdentity> inputs, CarveNames names, bool dumpData,
               runtime::DescriptorBudget* budget = nullptr, std::size_t heldInMemory = kHeldInMemory,
               const runtime::OutputFolder* folder = nullptr);

  // What a carver made late needs once it is made: the arguments above.
  struct Setup {
    std::span<const runtime::FileIdentity> inputs;
    CarveNames names;
    runtime::DescriptorBudget* budget = nullptr;
    std::size_t heldInMemory = kHeldInMemory;
    const runtime::OutputFolder* folder = nullptr;
  };
  class Maker {
   public:
    virtual Setup Make() const = 0;

   protected:
    ~Maker() = default;
  };
  // A carver that allocates nothing until it must: until its stream's
  // first "MZ", or with `dumpData` its first byte, it only searches, and
  // then asks `maker` for its names and the rest. A program carving many
  // streams at once, most without an image, keeps each at that.
  StreamCarver(const Maker& maker, bool dumpData);
  ~StreamCarver();
  StreamCarver(const StreamCarver&) = delete;
  StreamCarver& operator=(const StreamCarver&) = delete;

  // Before the first byte: the stream is fed from `offset` on, nothing
  // before it, and its offsets count from there (without `dumpData`).
  void StartAt(std::uint64_t offset);
  // The next bytes of the stream.
  void Feed(std::span<const std::uint8_t> bytes);
  // `length` bytes the stream lacks here; they read as zero.
  void Hole(std::uint64_t length);
  // The stream has ended: what is held is written, and every output closed.
  void End();

  // Where the "MZ" of the image being carved starts, in stream offsets.
  std::optional<std::uint64_t> ImageStart() const;
  // The image's length from its headers, once they are measured.
  std::optional<std::uint64_t> ImageLength() const;
  // How many bytes from the "MZ" the length was read from (the headers to
  // the section table's end), once it is measured; 0 before.
  std::uint64_t HeaderExtent() const;
  // Whether more bytes can change no output: no image can come, or the
  // image is written and nothing after it is wanted. The rest may still be
  // fed; it is dropped.
  bool Decided() const;
  // Whether the ".pe" file has been written and closed.
  bool ImageClosed() const;
  // Whether it has made what it carves with: always, but for a carver made
  // late that is still searching.
  bool Started() const { return state_ != nullptr; }
  // It is done with: what it holds goes, and nothing more may be fed.
  void Close();

 private:
  struct State;
  void Make(std::uint64_t at);
  std::unique_ptr<State> state_;
  // A carver made late, until it is made: where the next byte stands, and
  // the search for the "MZ".
  const Maker* maker_ = nullptr;
  std::uint64_t pos_ = 0;
  PairScanner mz_{'M', 'Z'};
  bool dumpData_ = false;
};

// A stream, read once, front to back.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Reads the next bytes; 0 at the end.
  virtual std::size_t ReadNext(std::span<std::uint8_t> out) = 0;
};

// Reads `stream` to its end in pieces and carves it into `baseName` +
// ".pe" and, with `dumpData`, ".pre" and ".post". The rest of the stream is
// read to its end in every case, so its writer is not cut off.
void CarveStream(StreamSource& stream, runtime::FileIdentity input, const std::string& baseName,
                 bool dumpData);

}  // namespace borvane
