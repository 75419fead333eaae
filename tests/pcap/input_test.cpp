// The trace program's input: pcapng of several link types, sections and
// time resolutions; corrupt blocks; FIFOs and /dev/fd names; a thousand
// traces under a low descriptor limit; a snapshot length; a trace that
// cannot be read; an output folder that cannot be one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/Pcapng.h"
#include "pcap/PcapngWriter.h"
#include "pcap/RunProgram.h"
#include "pcap/Trace.h"
#include "pcap/TraceWriter.h"

namespace borvane::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint32_t kClient = 0x0A010002, kServer = 0x0A000001;
constexpr std::uint64_t kSecond = 1797000000;  // 2026-12-11T14:40:00Z

const Bytes& Image() {
  static const Bytes image = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x3000, 0x1000}});
  return image;
}

// The frames of a download of Image() on port `cport`, client's first, each
// with whether it is the server's.
std::vector<std::pair<bool, std::vector<std::uint8_t>>> DownloadFrames(std::uint16_t cport) {
  std::vector<std::pair<bool, std::vector<std::uint8_t>>> frames;
  auto add = [&](bool server, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 const std::uint8_t* data, std::size_t size) {
    frames.emplace_back(
        server, server
                    ? TraceWriter::EthernetFrame(kServer, 8080, kClient, cport, seq, ack, flags, data, size)
                    : TraceWriter::EthernetFrame(kClient, cport, kServer, 8080, seq, ack, flags, data, size));
  };
  add(false, 1000, 0, 0x02, nullptr, 0);
  add(true, 5000, 1001, 0x12, nullptr, 0);
  std::uint32_t seq = 5001;
  for (std::size_t at = 0; at < Image().size(); at += 1448) {
    const std::size_t size = std::min<std::size_t>(1448, Image().size() - at);
    add(true, seq, 1001, 0x18, Image().data() + at, size);
    seq += static_cast<std::uint32_t>(size);
  }
  add(true, seq, 1001, 0x11, nullptr, 0);
  add(false, 1001, seq + 1, 0x11, nullptr, 0);
  return frames;
}

std::span<const std::uint8_t> IpOf(const std::vector<std::uint8_t>& frame) {
  return std::span(frame).subspan(14);
}

std::string Flow(std::uint16_t cport) {
  return "010.000.000.001.08080-010.001.000.002." + std::to_string(cport);
}

const json* RecordOf(const std::vector<json>& records, std::uint16_t cport) {
  for (const json& record : records)
    if (record["type"] == "image" && record["dport"] == cport) return &record;
  return nullptr;
}

// Two sections: the first in this machine's byte order, with an Ethernet
// and a raw-IP interface in nanoseconds (the second's times offset by
// 1,000 s), and a decryption secrets block; the second in the other byte
// order, its raw-IP interface's packets in simple packet blocks and its
// Ethernet interface's in obsolete ones, in microseconds.
void WriteTwoSections(const fs::path& name) {
  PcapngWriter file(name.string());
  file.Section(false);
  file.Interface(1, 262144, 9);
  file.Interface(101, 262144, 9, 1000);
  file.Block(0x0000000A, {'T', 'L', 'S', 'K', 4, 0, 0, 0, 'k', 'e', 'y', 's'});
  std::uint64_t ns = 123456789;
  for (const auto& [server, frame] : DownloadFrames(40001)) {
    const std::uint64_t units = (kSecond - (server ? 1000 : 0)) * 1000000000ull + ns++;
    if (server) {
      file.Enhanced(1, units, IpOf(frame));
    } else {
      file.Enhanced(0, units, frame);
    }
  }
  file.Section(true);
  file.Interface(101, 65535);
  file.Interface(1, 65535);
  std::uint64_t us = (kSecond + 1) * 1000000ull;
  for (const auto& [server, frame] : DownloadFrames(40002)) {
    if (server) {
      file.Simple(IpOf(frame));
    } else {
      file.Obsolete(1, us++, frame);
    }
  }
}

TEST(Input, APcapngOfTwoLinkTypesAndTwoSectionsIsReadWhole) {
  TempDir dir;
  WriteTwoSections(dir / "t.pcapng");
  struct Case {
    const char* filter;
    std::size_t images;
  };
  for (const Case& c : {Case{nullptr, 2}, Case{"tcp port 8080", 2}, Case{"tcp port 9", 0}}) {
    SCOPED_TRACE(c.filter ? c.filter : "no filter");
    fs::remove_all(dir / "out");
    std::vector<std::string> args = {"-q", "--raw", "-o", "out"};
    if (c.filter) args.insert(args.end(), {"-f", c.filter});
    args.push_back("t.pcapng");
    const Finished run = Start(BORVANE_PCAP_EXE, args, dir.Path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<json> records = Records(dir / "out" / "manifest.jsonl");
    ASSERT_EQ(records.size(), c.images + 1);
    const json& summary = records.back();
    EXPECT_EQ(summary["corrupt"], json::array());
    if (c.images == 0) {
      EXPECT_EQ(summary["skipped"]["filtered"], summary["packets"]);
      continue;
    }
    const json* first = RecordOf(records, 40001);
    const json* second = RecordOf(records, 40002);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["complete"], true);
    EXPECT_EQ((*second)["complete"], true);
    EXPECT_EQ(ReadFileBytes(dir / "out" / (Flow(40001) + ".pe")), Image());
    EXPECT_EQ(ReadFileBytes(dir / "out" / (Flow(40002) + ".pe")), Image());
    // The raw-IP interface's offset applied, to the nanosecond. A simple
    // packet block has no time: it says the epoch, as libpcap does.
    EXPECT_EQ((*first)["first_packet"], "2026-12-11T14:40:00.123456791Z");
    EXPECT_EQ((*second)["first_packet"], "1970-01-01T00:00:00.000000000Z");
  }
}

// A block whose length is wrong is reported at its offset; a file that
// ends inside a block ends inside a record.
TEST(Input, ACorruptPcapngBlockIsReportedAtItsOffset) {
  TempDir dir;
  std::uint64_t at = 0;
  {
    PcapngWriter file((dir / "corrupt.pcapng").string());
    file.Section(false);
    file.Interface(1, 262144);
    file.Enhanced(0, 0, DownloadFrames(40001).front().second);
    at = file.Offset();
    file.Block(6, std::vector<std::uint8_t>(8), 13);
  }
  {
    PcapngWriter file((dir / "cut.pcapng").string());
    file.Section(false);
    file.Interface(1, 262144);
    file.Raw(std::vector<std::uint8_t>{6, 0, 0, 0, 64, 0, 0, 0, 0});
  }
  Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "corrupt.pcapng"}, dir.Path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "borvane-pcap: corrupt.pcapng: a block of 13 bytes (the block at byte " +
                         std::to_string(at) + ")\n");
  EXPECT_EQ(Records(dir / "out" / "manifest.jsonl").back()["corrupt"], json::array({"corrupt.pcapng"}));
  run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out2", "cut.pcapng"}, dir.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "borvane-pcap: warning: cut.pcapng ends inside a record\n");
}

// Downloads enough to pass a pipe's buffer many times over.
void WriteDownloads(const fs::path& name, std::uint16_t count) {
  TraceWriter trace(name.string());
  for (std::uint16_t i = 0; i < count; ++i) {
    Download download(kClient, static_cast<std::uint16_t>(40000 + i), Image());
    while (download.Step(trace)) {
    }
  }
}

// A FIFO, and a process substitution's /dev/fd name, are read once, as the
// data comes; nothing opens them twice.
TEST(Input, AFifoAndADevFdNameAreReadOnce) {
  TempDir dir;
  WriteDownloads(dir / "t.pcap", 60);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    if (chdir(dir.Path().c_str()) == 0) execl("/bin/sh", "sh", "-c", "cat t.pcap > fifo", nullptr);
    _exit(127);
  }
  Finished run =
      Start("/usr/bin/timeout", {"20", BORVANE_PCAP_EXE, "-q", "-o", "fifo.out", "fifo"}, dir.Path());
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Records(dir / "fifo.out" / "manifest.jsonl").back()["images"], 60);
  run =
      Start("/bin/bash", {"-c", std::string(BORVANE_PCAP_EXE) + " -q -o sub.out <(cat t.pcap)"}, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Records(dir / "sub.out" / "manifest.jsonl").back()["images"], 60);
}

// A trace closed after its first packet and replaced before its turn is
// not read as if it were the same: it is named, listed as a read error,
// and the status is 1. The trace given after it is a FIFO, which the
// program opens only once it has closed the first: the replacing happens
// then, and its bytes come after.
TEST(Input, ATraceReplacedBeforeItsTurnIsNotRead) {
  TempDir dir;
  {
    TraceWriter trace((dir / "late.pcap").string(), 1);
    trace.StampAhead(60);
    Download download(kClient, 40000, Image());
    while (download.Step(trace)) {
    }
  }
  WriteDownloads(dir / "early.pcap", 1);
  fs::copy_file(dir / "late.pcap", dir / "other.pcap");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const pid_t feeder = fork();
  if (feeder == 0) {
    const int fifo = open((dir / "fifo").c_str(), O_WRONLY);  // once the program opens it
    if (fifo < 0 || rename((dir / "other.pcap").c_str(), (dir / "late.pcap").c_str()) != 0) _exit(1);
    const Bytes bytes = ReadFileBytes(dir / "early.pcap");
    _exit(write(fifo, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  }
  const Finished run =
      Start("/usr/bin/timeout", {"20", BORVANE_PCAP_EXE, "-q", "-o", "out", "late.pcap", "fifo"}, dir.Path());
  int fed = 0;
  waitpid(feeder, &fed, 0);
  ASSERT_TRUE(WIFEXITED(fed) && WEXITSTATUS(fed) == 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "borvane-pcap: late.pcap: it is no longer the file it was when the run began\n");
  const json summary = Records(dir / "out" / "manifest.jsonl").back();
  EXPECT_EQ(summary["read_errors"], json::array({"late.pcap"}));
  EXPECT_EQ(summary["images"], 1);  // the FIFO's
}

// A thousand traces under a limit of 64 descriptors: each is open only
// while it is read. Where the traces that must stay open leave too few for
// the outputs, nothing is written, and the message says why.
TEST(Input, AThousandTracesUnderALowDescriptorLimit) {
  TempDir dir;
  std::vector<std::string> args = {"-q", "-o", "out"};
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "t" + std::to_string(i) + ".pcap";
    TraceWriter trace((dir / name).string());
    Download download(kClient + static_cast<std::uint32_t>(i), 40000,
                      i % 100 == 0 ? Image() : Bytes(100, 'x'));
    while (download.Step(trace)) {
    }
    args.push_back(name);
  }
  Finished run = Start(BORVANE_PCAP_EXE, args, dir.Path(), 64);
  ASSERT_EQ(run.status, 0) << run.err;
  const json summary = Records(dir / "out" / "manifest.jsonl").back();
  EXPECT_EQ(summary["images"], 10);
  EXPECT_EQ(summary["connections"], 1000);

  run = Start("/bin/bash", {"-c", std::string("exec ") + BORVANE_PCAP_EXE + " -q -o few - t0.pcap < t0.pcap"},
              dir.Path(), 24);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      "borvane-pcap: 6 file descriptors are left for outputs, of 24 (ulimit -n), with 1 trace that cannot be "
      "opened again held open: 8 are needed\n");
  EXPECT_FALSE(fs::exists(dir / "few"));
}

// A trace cut by its snapshot length says so, once, and the summary counts
// the packets cut and the bytes they lost.
TEST(Input, ASnapshotLengthIsSaid) {
  TempDir dir;
  {
    TraceWriter trace((dir / "t.pcap").string());
    Download download(kClient, 40000, Bytes(3000, 'x'));
    while (download.Step(trace)) {
      if (download.Sent() == 1448) trace.CutOff(1000);
    }
  }
  const Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", "t.pcap"}, dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "borvane-pcap: warning: t.pcap was captured with a snapshot length of 262144: packets are cut\n");
  const json summary = Records(dir / "out" / "manifest.jsonl").back();
  EXPECT_EQ(summary["cut_packets"], 1);
  EXPECT_EQ(summary["cut_bytes"], 1000);
}

// Bytes from memory that fail with EIO after `good` of them.
class FailingSource final : public pcap::ByteSource {
 public:
  FailingSource(Bytes bytes, std::size_t good) : bytes_(std::move(bytes)), good_(good) {}
  std::size_t Read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), good_ - std::min(good_, at_));
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    if (n < out.size()) error_ = EIO;
    return n;
  }
  int Error() const override { return error_; }

 private:
  Bytes bytes_;
  std::size_t good_, at_ = 0;
  int error_ = 0;
};

// A read the system fails is a read error, not a corrupt trace, in either
// format; before the file header it is the open's error.
TEST(Input, AFailedReadIsAReadError) {
  TempDir dir;
  WriteDownloads(dir / "t.pcap", 1);
  WriteTwoSections(dir / "t.pcapng");
  for (const char* name : {"t.pcap", "t.pcapng"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = ReadFileBytes(dir / name);
    pcap::TraceFile trace(name, std::nullopt, std::make_unique<FailingSource>(bytes, 300));
    pcap::Packet packet;
    pcap::TraceFile::Result result;
    while ((result = trace.Read(packet)) == pcap::TraceFile::Result::kPacket) {
    }
    EXPECT_EQ(result, pcap::TraceFile::Result::kReadError);
    EXPECT_EQ(trace.Error(), std::strerror(EIO));
    EXPECT_THROW(pcap::TraceFile(name, std::nullopt, std::make_unique<FailingSource>(bytes, 2)),
                 pcap::TraceError);
  }
}

// Decryption Secrets Blocks hold TLS key logs, before the packets or among
// them: each comes out in the file's order, in either byte order; other
// kinds of secrets are passed over, and one whose length runs past its
// block is corrupt.
TEST(Input, ThePcapngSecretsBlocksGiveTheirKeyLogsInOrder) {
  TempDir dir;
  const std::string first = "CLIENT_RANDOM " + std::string(64, 'a') + " " + std::string(96, '1') + "\n";
  const std::string second = "CLIENT_RANDOM " + std::string(64, 'b') + " " + std::string(96, '2') + "\n";
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "native");
    {
      PcapngWriter file((dir / "t.pcapng").string());
      file.Section(swapped);
      file.Secrets(pcap::PcapngReader::kTlsKeyLog, first);
      file.Secrets(0x57474B4C, "a WireGuard key");
      file.Interface(1, 65535);
      const std::vector<std::uint8_t> frame(60, 0);
      file.Enhanced(0, 1, frame);
      file.Secrets(pcap::PcapngReader::kTlsKeyLog, second);
      file.Enhanced(0, 2, frame);
      file.Secrets(pcap::PcapngReader::kTlsKeyLog, "CLIENT", 1000);
    }
    const Bytes bytes = ReadFileBytes(dir / "t.pcapng");
    FailingSource source(bytes, bytes.size());
    pcap::PcapngReader reader(source);
    pcap::PcapngPacket packet;
    ASSERT_EQ(reader.Next(packet), pcap::PcapngReader::Result::kPacket);
    EXPECT_EQ(reader.TakeTlsKeyLogs(), std::vector<std::string>{first});
    ASSERT_EQ(reader.Next(packet), pcap::PcapngReader::Result::kPacket);
    EXPECT_EQ(reader.TakeTlsKeyLogs(), std::vector<std::string>{second});
    EXPECT_EQ(reader.Next(packet), pcap::PcapngReader::Result::kCorrupt);
    EXPECT_NE(reader.Error().find("a decryption secrets block whose secrets run past it"), std::string::npos)
        << reader.Error();
    EXPECT_TRUE(reader.TakeTlsKeyLogs().empty());
  }
}

// An output folder that cannot be one is named, with what is wrong.
TEST(Input, AnOutputFolderThatCannotBeOneIsSaid) {
  TempDir dir;
  WriteDownloads(dir / "t.pcap", 1);
  fs::create_symlink("nowhere", dir / "dangling");
  WriteFileBytes(dir / "file", ToBytes("x"));
  struct Case {
    std::string folder, err;
  };
  for (const Case& c :
       {Case{"", "borvane-pcap: the output folder's name (-o) is empty\n"},
        Case{"dangling", "borvane-pcap: dangling: a symbolic link to nowhere, which does not exist\n"},
        Case{"file", "borvane-pcap: file: exists, and is not a folder\n"}}) {
    const Finished run = Start(BORVANE_PCAP_EXE, {"-q", "-o", c.folder, "t.pcap"}, dir.Path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace borvane::test
