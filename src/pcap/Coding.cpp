#include "pcap/Coding.h"

#include <brotli/decode.h>
#include <http_parser.h>
#include <zlib.h>
#ifdef BORVANE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <array>
#include <utility>

namespace borvane::pcap {
namespace {

constexpr std::size_t kOut = 64 * 1024;  // decoded bytes a stage passes on at a time

}  // namespace

// One coding undone: coded bytes in, decoded bytes out to `emit`, which
// says whether more are wanted: once they are not, the stage stops at once,
// so a body stopped at a bound costs no more decoding. A fault is the coded
// data's, in words; after one the stage takes nothing more.
class BodyDecoder::Stage {
 public:
  using Emit = std::function<bool(std::span<const std::uint8_t>)>;
  virtual ~Stage() = default;
  // False on a fault, described in `fault`.
  virtual bool Run(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault) = 0;
  // The body has ended; false where the coded stream was cut short.
  virtual bool Finish(const Emit& emit, std::string& fault) = 0;
};

namespace {

// gzip and deflate, by zlib. A gzip body may hold several members, one
// after another; deflate is zlib-wrapped where its first two bytes pass the
// zlib header check, and raw otherwise.
class Inflate final : public BodyDecoder::Stage {
 public:
  enum class Kind { kGzip, kDeflate };
  explicit Inflate(Kind kind) : kind_(kind) {}
  ~Inflate() override {
    if (open_) inflateEnd(&stream_);
  }

  bool Run(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault) override {
    while (!in.empty()) {
      if (ended_) {
        // After a gzip member, only another member goes on; anything else
        // is trailing bytes, as gzip itself ignores them.
        if (kind_ != Kind::kGzip || in[0] != 0x1F) return true;
        inflateReset(&stream_);
        ended_ = false;
      }
      if (!open_) {
        int window = 15 + 16;  // gzip
        if (kind_ == Kind::kDeflate) {
          // The wrapped form's first two bytes: method 8, a window of at
          // most 32 KiB, and a check that makes them a multiple of 31.
          const std::size_t take = std::min(2 - head_.size(), in.size());
          head_.insert(head_.end(), in.begin(), in.begin() + static_cast<long>(take));
          in = in.subspan(take);
          if (head_.size() < 2) return true;
          const bool wrapped =
              (head_[0] & 0x0F) == 8 && (head_[0] >> 4) <= 7 && (head_[0] << 8 | head_[1]) % 31 == 0;
          window = wrapped ? 15 : -15;
        }
        if (inflateInit2(&stream_, window) != Z_OK) {
          fault = "zlib could not start";
          return false;
        }
        open_ = true;
        const std::vector<std::uint8_t> head = std::exchange(head_, {});
        if (!head.empty() && !Inflate1(head, emit, fault)) return false;
        continue;
      }
      const std::size_t before = in.size();
      std::size_t used = 0;
      if (!Inflate1(in, emit, fault, &used)) return false;
      if (stopped_) return true;
      in = in.subspan(used);
      if (used == 0 && before > 0 && !ended_) return true;
    }
    return true;
  }

  bool Finish(const Emit& emit, std::string& fault) override {
    (void)emit;
    if ((!open_ && head_.empty()) || ended_) return true;
    fault = kind_ == Kind::kGzip ? "gzip: the stream ends early" : "deflate: the stream ends early";
    return false;
  }

 private:
  // Inflates `in` until it is used up or a member ends; `used` says how
  // much of it was taken.
  bool Inflate1(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault,
                std::size_t* used = nullptr) {
    stream_.next_in = const_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !emit(std::span(out_.data(), produced))) {
        stopped_ = true;
        break;
      }
      if (result == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (result == Z_BUF_ERROR || (result == Z_OK && stream_.avail_in == 0 && stream_.avail_out > 0)) break;
      if (result != Z_OK) {
        fault = std::string(kind_ == Kind::kGzip ? "gzip: " : "deflate: ") +
                (stream_.msg != nullptr ? stream_.msg : "corrupt data");
        return false;
      }
    }
    if (used != nullptr) *used = in.size() - stream_.avail_in;
    return true;
  }

  Kind kind_;
  z_stream stream_{};
  bool open_ = false;
  bool ended_ = false;    // a member (or the deflate stream) has ended
  bool stopped_ = false;  // no more is wanted
  std::vector<std::uint8_t> head_;
  std::array<std::uint8_t, kOut> out_;
};

class Brotli final : public BodyDecoder::Stage {
 public:
  Brotli() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Brotli() override { BrotliDecoderDestroyInstance(state_); }

  bool Run(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault) override {
    if (state_ == nullptr) {
      fault = "brotli could not start";
      return false;
    }
    std::size_t availableIn = in.size();
    const std::uint8_t* nextIn = in.data();
    for (;;) {
      std::size_t availableOut = out_.size();
      std::uint8_t* nextOut = out_.data();
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      const std::size_t produced = out_.size() - availableOut;
      if (produced > 0 && !emit(std::span(out_.data(), produced))) return true;
      if (result == BROTLI_DECODER_RESULT_ERROR) {
        fault = std::string("br: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
        return false;
      }
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return true;  // what follows the stream is ignored
      }
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }

  bool Finish(const Emit&, std::string& fault) override {
    if (ended_) return true;
    fault = "br: the stream ends early";
    return false;
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
  std::array<std::uint8_t, kOut> out_;
};

// chunked, where it is not the last transfer coding: http-parser undoes it,
// told by a status line and one header that what follows is a chunked body.
class Dechunk final : public BodyDecoder::Stage {
 public:
  Dechunk() {
    http_parser_init(&parser_, HTTP_RESPONSE);
    parser_.data = this;
    settings_.on_body = [](http_parser* parser, const char* at, std::size_t length) {
      auto* self = static_cast<Dechunk*>(parser->data);
      if (!self->emit_(std::span(reinterpret_cast<const std::uint8_t*>(at), length))) {
        self->stopped_ = true;
        http_parser_pause(parser, 1);
      }
      return 0;
    };
    settings_.on_message_complete = [](http_parser* parser) {
      static_cast<Dechunk*>(parser->data)->ended_ = true;
      http_parser_pause(parser, 1);
      return 0;
    };
    static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    http_parser_execute(&parser_, &settings_, kHead, sizeof kHead - 1);
  }

  bool Run(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault) override {
    if (ended_ || stopped_) return true;  // what follows the last chunk is ignored
    emit_ = emit;
    http_parser_execute(&parser_, &settings_, reinterpret_cast<const char*>(in.data()), in.size());
    emit_ = nullptr;
    const auto error = HTTP_PARSER_ERRNO(&parser_);
    if (error == HPE_OK || (error == HPE_PAUSED && (ended_ || stopped_))) return true;
    fault = std::string("chunked: ") + http_errno_description(error);
    return false;
  }

  bool Finish(const Emit&, std::string& fault) override {
    if (ended_) return true;
    fault = "chunked: the stream ends early";
    return false;
  }

 private:
  http_parser parser_{};
  http_parser_settings settings_{};
  Emit emit_;
  bool ended_ = false;
  bool stopped_ = false;  // no more is wanted
};

#ifdef BORVANE_ZSTD
// zstd, by libzstd's streaming decoder: frames one after another, skippable
// frames passed over. The window is held to 8 MiB, as an HTTP decoder may
// hold it (RFC 9659): a frame that asks for more is a fault, not memory.
class Zstd final : public BodyDecoder::Stage {
 public:
  static constexpr int kWindowLogMax = 23;

  Zstd() : context_(ZSTD_createDCtx()) {
    if (context_ != nullptr) ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLogMax);
  }
  ~Zstd() override { ZSTD_freeDCtx(context_); }

  bool Run(std::span<const std::uint8_t> in, const Emit& emit, std::string& fault) override {
    if (context_ == nullptr) {
      fault = "zstd could not start";
      return false;
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    while (input.pos < input.size || more_ == kOutputFull) {
      ZSTD_outBuffer output{out_.data(), out_.size(), 0};
      const std::size_t result = ZSTD_decompressStream(context_, &output, &input);
      if (output.pos > 0 && !emit(std::span(out_.data(), output.pos))) return true;
      if (ZSTD_isError(result)) {
        fault = std::string("zstd: ") + ZSTD_getErrorName(result);
        return false;
      }
      // 0 where a frame has just ended; the output filled, more may wait.
      more_ = result == 0 ? kFrameEnd : output.pos == output.size ? kOutputFull : kInFrame;
      if (input.pos == input.size && more_ != kOutputFull) break;
    }
    return true;
  }

  bool Finish(const Emit&, std::string& fault) override {
    if (more_ == kFrameEnd || more_ == kNothing) return true;
    fault = "zstd: the stream ends early";
    return false;
  }

 private:
  enum More { kNothing, kInFrame, kOutputFull, kFrameEnd };
  ZSTD_DCtx* context_;
  More more_ = kNothing;
  std::array<std::uint8_t, kOut> out_;
};
#endif

std::unique_ptr<BodyDecoder::Stage> StageFor(const std::string& coding) {
  if (coding == "chunked") return std::make_unique<Dechunk>();
#ifdef BORVANE_ZSTD
  if (coding == "zstd" || coding == "x-zstd") return std::make_unique<Zstd>();
#endif
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<Inflate>(Inflate::Kind::kGzip);
  if (coding == "deflate") return std::make_unique<Inflate>(Inflate::Kind::kDeflate);
  if (coding == "br") return std::make_unique<Brotli>();
  return nullptr;
}

}  // namespace

BodyDecoder::BodyDecoder(const std::vector<std::string>& codings, std::uint64_t maxBody, Sink sink,
                         std::uint64_t* runExcess)
    : maxBody_(maxBody), sink_(std::move(sink)), runExcess_(runExcess) {
  // Undone from the last applied on, as long as each can be.
  std::size_t known = codings.size();
  while (known > 0) {
    auto stage = StageFor(codings[known - 1]);
    if (!stage) break;
    stages_.push_back(std::move(stage));
    --known;
  }
  undecoded_.assign(codings.begin(), codings.begin() + static_cast<long>(known));
}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::Feed(std::span<const std::uint8_t> coded) {
  if (done_ || coded.empty()) return;
  coded_ += coded.size();
  Push(0, coded);
}

void BodyDecoder::Finish() {
  for (std::size_t i = 0; i < stages_.size() && !done_; ++i) {
    std::string fault;
    const bool ok = stages_[i]->Finish(
        [&](std::span<const std::uint8_t> bytes) {
          Push(i + 1, bytes);
          return !done_;
        },
        fault);
    if (!ok && !done_) {
      fault_ = fault;
      done_ = true;
    }
  }
  done_ = true;
}

// Passes `bytes` through stage `stage` and those after it, then out.
void BodyDecoder::Push(std::size_t stage, std::span<const std::uint8_t> bytes) {
  if (done_) return;
  if (stage == stages_.size()) return Out(bytes);
  std::string fault;
  const bool ok = stages_[stage]->Run(
      bytes,
      [&](std::span<const std::uint8_t> out) {
        Push(stage + 1, out);
        return !done_;
      },
      fault);
  if (!ok && !done_) {
    fault_ = fault;
    done_ = true;
  }
}

void BodyDecoder::Out(std::span<const std::uint8_t> bytes) {
  if (done_) return;
  if (decoded_ + bytes.size() > maxBody_) {
    bytes = bytes.first(static_cast<std::size_t>(maxBody_ - decoded_));
    stopped_ = "max-body";
    done_ = true;
  }
  decoded_ += bytes.size();
  if (!stages_.empty()) {
    const std::uint64_t allowed = kRatio * coded_;
    const std::uint64_t excess = decoded_ > allowed ? decoded_ - allowed : 0;
    bool spent = false;
    if (runExcess_ != nullptr) {
      *runExcess_ += excess;
      *runExcess_ -= std::min(*runExcess_, excess_);
      excess_ = excess;
      spent = *runExcess_ > kRunExcess;
    }
    if ((decoded_ > kRatioFloor && excess > 0) || (spent && excess > kLeeway)) {
      stopped_ = "ratio";
      done_ = true;
    }
  }
  if (!bytes.empty() && !sink_(bytes)) done_ = true;
}

}  // namespace borvane::pcap
