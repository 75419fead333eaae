// borvane-pcap: reassembles every TCP conversation of pcap and pcapng
// traces and carves each direction as borvane carves a stream, with a
// manifest of what was carved and whether each image is whole.
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pcap/FlowTable.h"
#include "pcap/Manifest.h"
#include "pcap/Replay.h"
#include "pcap/Trace.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace {

using namespace borvane::pcap;

constexpr const char* kUsage =
    "usage: borvane-pcap [-o DIR] [-d] [-q] [-f EXPR] [--raw] [--max-body SIZE] [--max-decoders N]\n"
    "                    [--max-buffer SIZE] [--max-held SIZE] [--idle SECONDS] [--keylog FILE] TRACE...\n";

constexpr const char* kHelp =
    "Reassembles every TCP conversation of pcap and pcapng traces (plain or\n"
    "gzipped; - reads standard input) and carves the first PE image of each\n"
    "direction into DIR, with DIR/manifest.jsonl saying where each came from and\n"
    "whether every byte of it was in the trace. Several traces are one capture,\n"
    "read in the order of their first packets. A direction that is HTTP/1.x has\n"
    "each body carved on its own, dechunked and decoded (gzip, deflate, br, zstd).\n"
    "\n"
    "  -o DIR            write into DIR (default .), made if missing\n"
    "  -d                also write the bytes before and after each image\n"
    "  -q                no summary line\n"
    "  -f EXPR           read only the packets the BPF filter EXPR takes\n"
    "  --raw             carve every direction as one raw stream, HTTP, SMB or not\n"
    "  --max-body SIZE   decoded bytes written of one HTTP body (default 4G)\n"
    "  --max-decoders N  HTTP bodies decoded at once; the others wait (default 64)\n"
    "  --max-buffer SIZE memory held beyond a gap in one direction (default 16M)\n"
    "  --max-held SIZE   memory held for later in all directions (default 64M)\n"
    "  --idle SECONDS    a connection idle this long in trace time ends (default 300)\n"
    "  --keylog FILE     TLS secrets in the NSS key log format (SSLKEYLOGFILE)\n"
    "  -h, --help        this text\n"
    "  -V, --version     the version\n";

// A progress line on standard error, where it is a terminal: bytes read
// and percent of the file traces, rate, images so far, a few times a second.
class Progress {
 public:
  Progress(bool shown, std::uint64_t total) : shown_(shown && isatty(STDERR_FILENO)), total_(total) {}
  // Whether to look at the time now: a few thousand packets apart, and only
  // on a terminal, so a run that shows nothing asks nothing per packet.
  bool Due() { return shown_ && ++calls_ % 4096 == 0; }
  void Update(std::uint64_t bytes, std::uint64_t images) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    std::snprintf(line, sizeof line, "\r%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    std::string text = line;
    if (total_ > 0) {
      std::snprintf(line, sizeof line, " (%.0f%%)",
                    100.0 * static_cast<double>(bytes) / static_cast<double>(total_));
      text += line;
    }
    std::snprintf(line, sizeof line, ", %.0f MiB/s, %llu images   ",
                  static_cast<double>(bytes) / (1 << 20) / seconds, static_cast<unsigned long long>(images));
    text += line;
    std::cerr << text << std::flush;
    drawn_ = true;
  }
  // Clears the line before anything else is said.
  void Clear() {
    if (std::exchange(drawn_, false)) std::cerr << "\r\033[K" << std::flush;
  }

 private:
  bool shown_;
  std::uint64_t total_;  // bytes of the file traces; 0 where one is a pipe
  std::uint64_t calls_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
};

// SIGINT, SIGTERM or SIGHUP: the run stops at the next packet's boundary
// and leaves a true account of itself; a second one ends it at once.
volatile std::sig_atomic_t g_stopSignal = 0;
// The descriptor the trace being read may wait on, or -1.
volatile std::sig_atomic_t g_waitingOn = -1;

extern "C" void OnStopSignal(int signal) {
  if (g_stopSignal != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  g_stopSignal = signal;
  // A read that waits is cut short by the signal itself; one about to
  // start would wait for a writer that may never write again, so it is
  // made to return at once instead.
  if (const int fd = g_waitingOn; fd >= 0) {
    const int saved = errno;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    errno = saved;
  }
}

// What the packet loop asks of the program: the stop signal, the
// descriptor a read waits on, and the progress line.
struct RunWatch final : ReplayWatch {
  Progress* progress = nullptr;  // once the traces are open
  bool Stopped() const override { return g_stopSignal != 0; }
  void Waiting(int descriptor) override { g_waitingOn = descriptor; }
  bool ProgressDue() override { return progress != nullptr && progress->Due(); }
  void ShowProgress(std::uint64_t bytes, std::uint64_t images) override { progress->Update(bytes, images); }
  void Saying() override {
    if (progress != nullptr) progress->Clear();
  }
};

// Without SA_RESTART, so a read that waits for a pipe returns at once.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// The run was stopped by a signal: it dies of it, as its caller expects
// (a shell, xargs, GNU parallel), once its account is written.
[[noreturn]] void DieOfStopSignal() {
  const int signal = g_stopSignal;
  // Standard input's file is shared with the caller: it is left blocking.
  if (const int fd = g_waitingOn; fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::signal(signal, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

// What is wrong with `dir` as the output folder, said whole; empty where
// nothing is (it is a folder, a link to one, or can be made).
std::string FolderFault(const std::string& dir) {
  if (dir.empty()) return "the output folder's name (-o) is empty";
  std::error_code error;
  const auto status = std::filesystem::symlink_status(dir, error);
  if (std::filesystem::is_symlink(status) && !std::filesystem::exists(dir, error)) {
    std::error_code unread;
    const auto target = std::filesystem::read_symlink(dir, unread);
    return dir + ": a symbolic link to " + target.string() + ", which does not exist";
  }
  if (std::filesystem::exists(dir, error) && !std::filesystem::is_directory(dir, error))
    return dir + ": exists, and is not a folder";
  return {};
}

// A size with K, M or G as powers of 1,024; none where `text` is not one.
std::optional<std::uint64_t> ParseSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  std::uint64_t scale = 1;
  if (end != text && *end != '\0') {
    switch (*end) {
      case 'K':
      case 'k': scale = 1ull << 10; break;
      case 'M':
      case 'm': scale = 1ull << 20; break;
      case 'G':
      case 'g': scale = 1ull << 30; break;
      default: return std::nullopt;
    }
    if (end[1] != '\0') return std::nullopt;
  }
  if (end == text || errno != 0 || *text == '-' || value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

// What the command line asks for.
struct Invocation {
  enum class Ask { kRun, kHelpText, kVersion } ask = Ask::kRun;
  FlowOptions options;
  bool quiet = false;
  std::optional<std::string> filter;
  std::optional<std::string> keylog;
  std::vector<std::string> traces;
};

// Reads the command line into `invocation`; the usage error, in words,
// where it is not one the program takes.
std::optional<std::string> ParseOptions(int argc, char** argv, Invocation& invocation) {
  FlowOptions& options = invocation.options;
  static const option kLong[] = {
      {"max-buffer", required_argument, nullptr, 'B'}, {"max-held", required_argument, nullptr, 'H'},
      {"idle", required_argument, nullptr, 'I'},       {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},          {"raw", no_argument, nullptr, 'R'},
      {"max-body", required_argument, nullptr, 'M'},   {"max-decoders", required_argument, nullptr, 'D'},
      {"keylog", required_argument, nullptr, 'K'},     {nullptr, 0, nullptr, 0}};
  auto size = [](const char* option, const char* text, std::uint64_t& to) -> std::optional<std::string> {
    const std::optional<std::uint64_t> value = ParseSize(text);
    if (!value) return std::string("invalid size for ") + option + ": " + text;
    to = *value;
    return std::nullopt;
  };
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "+o:dqf:hV", kLong, nullptr)) != -1;) {
    std::optional<std::string> wrong;
    switch (c) {
      case 'o': options.dir = optarg; break;
      case 'd': options.dump = true; break;
      case 'q': invocation.quiet = true; break;
      case 'f': invocation.filter = optarg; break;
      case 'B': wrong = size("--max-buffer", optarg, options.maxBuffer); break;
      case 'H': wrong = size("--max-held", optarg, options.maxHeld); break;
      case 'R': options.http = false; break;
      case 'M': wrong = size("--max-body", optarg, options.maxBody); break;
      case 'K': invocation.keylog = optarg; break;
      case 'D': {
        char* end = nullptr;
        errno = 0;
        const unsigned long long count = std::strtoull(optarg, &end, 10);
        if (end == optarg || *end != '\0' || errno != 0 || *optarg == '-' || count == 0 || count > 1000000)
          return std::string("invalid --max-decoders: ") + optarg;
        options.maxDecoders = static_cast<std::size_t>(count);
        break;
      }
      case 'I': {
        char* end = nullptr;
        const long long idle = std::strtoll(optarg, &end, 10);
        if (end == optarg || *end != '\0' || idle <= 0) return std::string("invalid --idle: ") + optarg;
        options.idle = idle;
        break;
      }
      case 'h': invocation.ask = Invocation::Ask::kHelpText; return std::nullopt;
      case 'V': invocation.ask = Invocation::Ask::kVersion; return std::nullopt;
      case ':': return std::string("option needs a value: ") + argv[optind - 1];
      default: return std::string("unknown option: ") + argv[optind - 1];
    }
    if (wrong) return wrong;
  }
  if (optind >= argc) return std::string("no trace given");
  invocation.traces.assign(argv + optind, argv + argc);
  return std::nullopt;
}

int Run(int argc, char** argv) {
  Invocation invocation;
  if (const std::optional<std::string> wrong = ParseOptions(argc, argv, invocation)) {
    std::cerr << "borvane-pcap: " << *wrong << "\n" << kUsage;
    return 2;
  }
  if (invocation.ask == Invocation::Ask::kHelpText) {
    std::cout << kUsage << "\n" << kHelp;
    return 0;
  }
  if (invocation.ask == Invocation::Ask::kVersion) {
    std::cout << "borvane-pcap " << BORVANE_VERSION
              << (!HttpBuilt()   ? " (built without HTTP decoding)"
                  : !ZstdBuilt() ? " (built without zstd decoding)"
                                 : "")
              << "\n";
    return 0;
  }
  FlowOptions& options = invocation.options;
  const bool quiet = invocation.quiet;
  const std::optional<std::string>& filter = invocation.filter;

  RunWatch watch;
  std::optional<TraceSet> traces;
  try {
    traces.emplace(invocation.traces, filter, watch);
  } catch (const TraceError& error) {
    std::cerr << "borvane-pcap: " << error.what() << "\n";
    return 1;
  }
  const std::size_t stayOpen = traces->HeldOpen();
  // A key log that cannot be read is said before anything is written.
  if (invocation.keylog) try {
      options.keylog = KeyLog::Read(*invocation.keylog);
    } catch (const KeyLogError& error) {
      std::cerr << "borvane-pcap: " << error.what() << "\n";
      return 1;
    }

  // Outputs and spools share what the descriptor limit leaves once the
  // traces that stay open, the one being read, the manifest, the folder
  // and the standard streams are open. Too few, and nothing is written.
  constexpr rlim_t kFewestForOutputs = 8;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t reserved = stayOpen + 1 + 16;
    if (files.rlim_cur < reserved + kFewestForOutputs) {
      std::cerr << "borvane-pcap: " << (files.rlim_cur > reserved ? files.rlim_cur - reserved : 0)
                << " file descriptors are left for outputs, of " << files.rlim_cur << " (ulimit -n), with "
                << stayOpen << (stayOpen == 1 ? " trace" : " traces")
                << " that cannot be opened again held open: " << kFewestForOutputs << " are needed\n";
      return 1;
    }
    options.descriptors = static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur - reserved, 1024));
  }

  if (const std::string wrong = FolderFault(options.dir); !wrong.empty()) {
    std::cerr << "borvane-pcap: " << wrong << "\n";
    return 1;
  }
  std::error_code made;
  std::filesystem::create_directories(options.dir, made);
  if (made) {
    std::cerr << "borvane-pcap: " << options.dir << ": " << made.message() << "\n";
    return 1;
  }
  const borvane::runtime::OutputFolder folder(options.dir, true);
  Manifest manifest(folder);
  FlowTable flows(options, traces->Infos(), traces->Identities(), folder, manifest);
  Progress progress(!quiet, traces->Size());
  watch.progress = &progress;
  TraceCounts counts;
  int status = Replay(*traces, flows, counts, watch) ? 0 : 1;
  progress.Clear();
  flows.End();
  const FlowCounts& carved = flows.Counts();
  // Every output started its write-back as it closed: the folder's file
  // system and its names are synced, then the summary is written and the
  // manifest synced, so a manifest that ends in its summary survives a
  // power cut whole.
  folder.Sync();
  manifest.Write(SummaryRecord(counts, carved, g_stopSignal != 0));
  manifest.Sync();
  manifest.Close();
  if (!quiet)
    std::cerr << "borvane-pcap: " << counts.packets << " packets, " << carved.connections << " connections, "
              << carved.images << " images (" << carved.partial << " partial"
              << (carved.failed > 0 ? ", " + std::to_string(carved.failed) + " failed" : std::string())
              << ")\n";
  if (g_stopSignal != 0) DieOfStopSignal();
  if (carved.failed > 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);  // the file-size limit becomes EFBIG on the write
  // A closed standard error turns a warning into EPIPE, which changes nothing.
  std::signal(SIGPIPE, SIG_IGN);
  CatchStopSignals();
  try {
    return Run(argc, argv);
  } catch (const borvane::runtime::Exception& error) {
    std::cerr << "borvane-pcap: " << error.what() << "\n";
  } catch (const ManifestError& error) {
    std::cerr << "borvane-pcap: " << error.what() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "borvane-pcap: out of memory\n";
  }
  return 1;
}
