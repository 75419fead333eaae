// Undoing an HTTP body's codings as the body arrives, in bounded memory:
// gzip (several members after one another), deflate (zlib-wrapped or raw,
// as servers send both), br, zstd (where built with libzstd), chunked where
// it is not the last transfer coding, and identity, stacked ones in reverse
// order. zlib, brotli, libzstd and http-parser do the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace borvane::pcap {

class BodyDecoder {
 public:
  // Decoding stops once this many bytes are decoded and more than the
  // ratio times the coded bytes fed: a body that inflates like that is a bomb.
  static constexpr std::uint64_t kRatioFloor = 64ull << 20;
  static constexpr std::uint64_t kRatio = 1024;
  // What many small bombs may inflate past the ratio, in a whole run: the
  // sum over bodies of what each decoded beyond kRatio times its coded
  // bytes. Once it is spent, a body stops as soon as it passes the ratio
  // by kLeeway, floor or not; one that stays under the ratio never stops.
  static constexpr std::uint64_t kRunExcess = 256ull << 20;
  static constexpr std::uint64_t kLeeway = 1ull << 20;

  // Receives decoded bytes; returns false when it wants no more.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  // `codings`: the body's codings in the order they were applied (its
  // Content-Encoding, then its Transfer-Encoding), lower case, without
  // "identity" and without the last "chunked" that the message's parser
  // undoes; one before other transfer codings is undone here. Those it
  // cannot undo, and every one applied before them, are left as they
  // came. At most `maxBody` decoded bytes are passed on.
  // `runExcess`, where given, is the run's account of what its bodies
  // inflated past the ratio, shared by every body of the run.
  BodyDecoder(const std::vector<std::string>& codings, std::uint64_t maxBody, Sink sink,
              std::uint64_t* runExcess = nullptr);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // The next coded bytes of the body.
  void Feed(std::span<const std::uint8_t> coded);
  // The body has ended: a coded stream still open is cut short.
  void Finish();

  // Whether more bytes would change nothing: decoding stopped, failed or
  // was refused by the sink.
  bool Done() const { return done_; }
  // The codings left as they came, in the order they were applied.
  const std::vector<std::string>& Undecoded() const { return undecoded_; }
  // What went wrong in the coded data, in words.
  const std::optional<std::string>& Fault() const { return fault_; }
  // "max-body" or "ratio", where decoding stopped on a bound.
  const char* Stopped() const { return stopped_; }
  std::uint64_t Decoded() const { return decoded_; }

  class Stage;

 private:
  void Out(std::span<const std::uint8_t> bytes);
  void Push(std::size_t stage, std::span<const std::uint8_t> bytes);

  std::vector<std::unique_ptr<Stage>> stages_;  // outermost coding first
  std::vector<std::string> undecoded_;
  std::uint64_t maxBody_;
  Sink sink_;
  std::uint64_t coded_ = 0;
  std::uint64_t decoded_ = 0;
  std::uint64_t* runExcess_;
  std::uint64_t excess_ = 0;  // what this body counts in *runExcess_
  bool done_ = false;
  std::optional<std::string> fault_;
  const char* stopped_ = nullptr;
};

}  // namespace borvane::pcap
