// Files over SMB2/3: messages framed from any pieces, answers matched to
// their requests, files put together by offset from READs and WRITEs, and
// captured transfers between smbd and its clients carved whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pcap/Manifest.h"
#include "pcap/RunProgram.h"
#include "pcap/Smb2Messages.h"
#include "pcap/SmbFiles.h"
#include "pcap/SmbTraces.h"

namespace borvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace smb_traces;

const std::string& Image() {
  static const std::string image = [] {
    const Bytes bytes = BuildImage({.SizeOfHeaders = 0x400, .Sections = {0x3000, 0x1000}});
    return std::string(bytes.begin(), bytes.end());
  }();
  return image;
}
std::string Part(std::size_t from, std::size_t to) {
  return Image().substr(from, to - from);
}
std::uint32_t Size() {
  return static_cast<std::uint32_t>(Image().size());
}

constexpr const char* kServerFlow = "010.000.000.001.00445-010.001.000.002.40001";
constexpr const char* kClientFlow = "010.001.000.002.40001-010.000.000.001.00445";

struct Ran {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished finished;
  std::vector<json> records;  // the images'
  json summary;
  std::vector<std::string> Outputs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(*dir / "out"))
      if (entry.path().filename() != "manifest.jsonl") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Sha(const std::string& name) const { return pcap::FileSha256((*dir / "out" / name).string()); }
};

Ran Carve(const std::function<void(TraceWriter&)>& write, std::vector<std::string> options = {}) {
  Ran run;
  {
    TraceWriter trace((*run.dir / "t.pcap").string());
    write(trace);
  }
  options.insert(options.begin(), {"-q", "-o", "out"});
  options.push_back("t.pcap");
  run.finished = Start(BORVANE_PCAP_EXE, options, run.dir->Path());
  for (json& record : Records(*run.dir / "out" / "manifest.jsonl"))
    (record["type"] == "summary" ? run.summary : run.records.emplace_back()) = std::move(record);
  return run;
}

// The start every client makes: NEGOTIATE, and a tree.
void Open(Connection& c, const std::string& guid = "server-guid-0001") {
  c.Server(Frame(NegotiateAnswer(guid)));
  c.Client(Frame(TreeConnect(2, "\\\\srv\\share")));
  c.Server(Frame(TreeAnswer(2, 7)));
}

std::string Sha(const std::string& bytes) {
  TempDir dir;
  WriteFileBytes(dir / "f", Bytes(bytes.begin(), bytes.end()));
  return pcap::FileSha256((dir / "f").string());
}

TEST(Smb, ReadsAnsweredOutOfOrderAfterPendingAreTheFileWhole) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "tools\\a.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size())));
    c.Client(Frame(Read(4, Id(1), 0, 8192)));
    c.Client(Frame(Read(5, Id(1), 8192, Size() - 8192)));
    c.Server(Frame(Pending(8, 4)));
    c.Server(Frame(Pending(8, 5)));
    c.Server(Frame(ReadAnswer(5, Part(8192, Size()))));
    c.Server(Frame(ReadAnswer(4, Part(0, 8192))));
    c.Client(Frame(Close(6, Id(1))));
    c.Server(Frame(CloseAnswer(6, false, 0)));  // no size asked for: its zero is not the size
    c.End();
  });
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  // Never the connection's raw streams: its one file alone.
  EXPECT_EQ(run.Outputs(), std::vector<std::string>{std::string(kServerFlow) + "-f1.pe"});
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["sha256"], Sha(Image()));
  const json expected = {{"share", "\\\\srv\\share"},
                         {"path", "tools\\a.exe"},
                         {"file_id", "01000000000000008100000000000000"},
                         {"session_id", "0x0000000000001111"},
                         {"dialect", "3.1.1"},
                         {"op", {"read"}},
                         {"size", Size()},
                         {"ranges", {{0, Size()}}},
                         {"ranges_total", 1},
                         {"pieces", {{"count", 2}, {"connections", 1}}}};
  EXPECT_EQ(record["smb"], expected);
  EXPECT_EQ(run.summary["smb"]["interim"], 2);
}

// A compound: CREATE, then READ and CLOSE related to it, their FileId all
// ones; the answers come as one compound too.
Ran Compound(std::uint32_t createStatus) {
  return Carve([=](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    Message read = Read(4, kRelatedId, 0, Size(), true);
    Message close = Close(5, kRelatedId);
    Put(close, 16, 4, 4);  // related
    c.Client(Frame({Create(3, "a.exe"), read, close}));
    Message closed = CloseAnswer(5, false, 0);
    Put(closed, 16, 5, 4);
    c.Server(Frame({CreateAnswer(3, Id(2), Size(), createStatus), ReadAnswer(4, Image(), 0, true), closed}));
    c.End();
  });
}

// The size is the latest told, in the order the answers came; a CLOSE
// that did not ask for attributes tells nothing.
struct SizeCase {
  std::string name;
  std::function<void(Connection&)> after;  // once the file was read whole
  std::uint64_t size;
  bool complete;
};

class Sized : public testing::TestWithParam<SizeCase> {};

TEST_P(Sized, TheLatestToldIsTheFileSize) {
  const SizeCase& given = GetParam();
  const Ran run = Carve([&](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "a.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size() + 1000)));  // told too long: later answers say otherwise
    c.Client(Frame(QueryInfo(4, Id(1))));
    c.Server(Frame(QueryInfoAnswer(4, Size())));
    c.Client(Frame(Read(5, Id(1), 0, Size())));
    c.Server(Frame(ReadAnswer(5, Image())));
    given.after(c);
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["smb"]["size"], given.size);
  EXPECT_EQ(run.records[0]["complete"], given.complete);
}

INSTANTIATE_TEST_SUITE_P(Smb, Sized,
                         testing::Values(SizeCase{"queried", [](Connection&) {}, Size(), true},
                                         SizeCase{"unflagged_close",
                                                  [](Connection& c) {
                                                    c.Client(Frame(Close(6, Id(1))));
                                                    c.Server(Frame(CloseAnswer(6, false, 0)));
                                                  },
                                                  Size(), true},
                                         SizeCase{"flagged_close",
                                                  [](Connection& c) {
                                                    c.Client(Frame(Close(6, Id(1), true)));
                                                    c.Server(Frame(CloseAnswer(6, true, Size() + 4)));
                                                  },
                                                  Size() + 4, false},
                                         SizeCase{"set_end_of_file",
                                                  [](Connection& c) {
                                                    c.Client(
                                                        Frame(SetInfo(6, Id(1), 20, EndOfFile(Size() + 10))));
                                                    c.Server(Frame(Answer(17, 6)));
                                                  },
                                                  Size() + 10, false},
                                         SizeCase{"refused_end_of_file",
                                                  [](Connection& c) {
                                                    c.Client(
                                                        Frame(SetInfo(6, Id(1), 20, EndOfFile(Size() + 10))));
                                                    c.Server(Frame(Answer(17, 6, 0xC0000022)));
                                                  },
                                                  Size(), true}),
                         [](const auto& info) { return info.param.name; });

TEST(Smb, ARenameIsThePathTheRecordSays) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "a.tmp")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size())));
    c.Client(Frame(Read(4, Id(1), 0, Size())));
    c.Server(Frame(ReadAnswer(4, Image())));
    c.Client(Frame(SetInfo(5, Id(1), 10, RenameTo("dir\\svc.exe"))));
    c.Server(Frame(Answer(17, 5)));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["smb"]["path"], "dir\\svc.exe");
}

// A direction is SMB because its peer is, but until a message of its own
// says so its bytes are carved as they came too: a stream that only sits
// beside an SMB-looking one is not lost.
TEST(Smb, AStreamBesideSmbThatIsNotSmbIsCarvedAsItCame) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001, 8080);
    Message negotiate = Start({.command = 0, .messageId = 0, .session = 0, .tree = 0}, 36);
    c.Client(Frame(negotiate));
    c.Server(Message(Image().begin(), Image().end()));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], "010.000.000.001.08080-010.001.000.002.40001.pe");
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
}

// Captured from the middle, on a port of its own, the server's bytes first
// (inside a READ answer's data): once the client's side says SMB, the
// server's is SMB too, found again at its next header, and nothing is
// carved raw.
TEST(Smb, APeerTakenForRawBeforeTheOtherSideSaidSmbIsSmb) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001, 44445, 0x0A010002, false);
    c.Server(Message(1000, 'd'));  // the end of an answer begun before the capture
    c.Client(Frame(Read(20, Id(9), 0, Size())));
    c.Server(Frame(ReadAnswer(20, Image())));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.Outputs(), std::vector<std::string>{"010.000.000.001.44445-010.001.000.002.40001-f1.pe"});
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
}

// On 139, NetBIOS's session request and answer, and keep-alives wherever
// they come, are passed over.
TEST(Smb, NetbiosMessagesArePassedOver) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001, 139);
    Message request(4 + 68, 0x20);
    request[0] = 0x81, request[1] = 0, request[2] = 0, request[3] = 68;
    c.Client(request);
    c.Server({0x82, 0, 0, 0});
    Open(c);
    c.Client(Frame(Create(3, "a.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size())));
    c.Client({0x85, 0, 0, 0});
    c.Client(Frame(Read(4, Id(1), 0, Size())));
    c.Server({0x85, 0, 0, 0});
    c.Server(Frame(ReadAnswer(4, Image())));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], "010.000.000.001.00139-010.001.000.002.40001-f1.pe");
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
}

TEST(Smb, RelatedOperationsTakeTheFileIdOfTheCreateBeforeThem) {
  const Ran run = Compound(0);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["complete"], true);
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
  EXPECT_EQ(run.records[0]["smb"]["file_id"], "02000000000000008200000000000000");
  // The CREATE failed: the operations related to it fail with it.
  const Ran failed = Compound(0xC0000034);
  EXPECT_TRUE(failed.records.empty());
  EXPECT_TRUE(failed.Outputs().empty());
}

TEST(Smb, OneSessionOverTwoConnectionsIsOneFile) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection first(trace, 40001), second(trace, 40002);
    Open(first);
    Open(second);
    first.Client(Frame(Create(3, "a.exe")));
    first.Server(Frame(CreateAnswer(3, Id(1), Size())));
    first.Client(Frame(Read(4, Id(1), 0, 4096)));
    second.Client(Frame(Read(4, Id(1), 4096, Size() - 4096)));
    second.Server(Frame(ReadAnswer(4, Part(4096, Size()))));
    first.Server(Frame(ReadAnswer(4, Part(0, 4096))));
    first.Client(Frame(Close(5, Id(1))));
    first.Server(Frame(CloseAnswer(5, false, 0)));
    first.End();
    second.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  EXPECT_EQ(record["pe"], std::string(kServerFlow).substr(0, 38) + "40002-f1.pe");  // its first piece's
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["sha256"], Sha(Image()));
  EXPECT_EQ(record["smb"]["pieces"], json({{"count", 2}, {"connections", 2}}));
}

TEST(Smb, AFileWhoseCreateWasNotCapturedIsPutTogetherAllTheSame) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001, 445, 0x0A010002, false);  // begun before the capture
    c.Client(Frame(Read(20, Id(9), 0, 10000)));
    c.Client(Frame(Read(21, Id(9), 10000, Size() - 10000)));
    c.Server(Frame(ReadAnswer(21, Part(10000, Size()))));
    c.Server(Frame(ReadAnswer(20, Part(0, 10000))));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  const json& smb = run.records[0]["smb"];
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
  EXPECT_EQ(smb["path"], nullptr);
  EXPECT_EQ(smb["share"], nullptr);
  EXPECT_EQ(smb["size"], nullptr);
  EXPECT_EQ(smb["dialect"], nullptr);
}

TEST(Smb, TheFirstCopyOfAByteWinsAndALaterOtherCopyIsCounted) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "a.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size())));
    c.Client(Frame(Read(4, Id(1), 0, Size())));
    c.Server(Frame(ReadAnswer(4, Image())));
    std::string other = Part(0, 100);
    other[80] ^= 0x5A;
    c.Client(Frame(Read(5, Id(1), 0, 100)));
    c.Server(Frame(ReadAnswer(5, other)));  // the same bytes again, one of them otherwise
    c.Client(Frame(Read(6, Id(1), 0, 100)));
    c.Server(Frame(ReadAnswer(6, Part(0, 100))));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
  EXPECT_EQ(run.records[0]["conflicts"], 1);
}

TEST(Smb, AHoleAcrossAMessageHeaderIsPassedAndTheFileKeepsItsHole) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "a.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), Size())));
    for (std::uint32_t at = 0, id = 4; at < Size(); at += 2048, ++id)
      c.Client(Frame(Read(id, Id(1), at, std::min<std::uint32_t>(2048, Size() - at))));
    for (std::uint32_t at = 0, id = 4; at < Size(); at += 2048, ++id) {
      const Message answer = Frame(ReadAnswer(id, Part(at, std::min<std::uint32_t>(at + 2048, Size()))));
      if (at == 8192) {
        // This answer's header and the start of its data are lost.
        c.LoseServer(100);
        c.Server(Message(answer.begin() + 100, answer.end()));
        continue;
      }
      c.Server(answer);
    }
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  EXPECT_EQ(record["complete"], false);
  EXPECT_EQ(record["pe"], std::string(kServerFlow) + "-f1.pe.partial");
  EXPECT_EQ(record["holes"], json({{8192, 2048}}));
  EXPECT_EQ(record["smb"]["ranges"], json({{0, 8192}, {10240, Size()}}));
  EXPECT_EQ(run.summary["smb"]["lost_sync"], 1);
}

TEST(Smb, AWriteCountsOnceItsAnswerSaysItWasWritten) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(Create(3, "up.exe")));
    c.Server(Frame(CreateAnswer(3, Id(1), 0)));  // an upload's CREATE says 0
    std::string wrong = Part(0, 4096);
    wrong[10] ^= 1;
    c.Client(Frame(Write(4, Id(1), 0, wrong)));
    c.Server(Frame(WriteAnswer(4, 0, 0xC0000022)));  // refused: not the file's
    c.Client(Frame(Write(5, Id(1), 0, Part(0, 4096))));
    c.Client(Frame(Write(6, Id(1), 4096, Part(4096, Size()))));
    c.Server(Frame(WriteAnswer(6, Size() - 4096)));
    c.Server(Frame(WriteAnswer(5, 4096)));
    c.Client(Frame(Close(7, Id(1), true)));
    c.Server(Frame(CloseAnswer(7, true, Size())));
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  const json& record = run.records[0];
  EXPECT_EQ(record["pe"], std::string(kClientFlow) + "-f1.pe");
  EXPECT_EQ(record["sha256"], Sha(Image()));
  EXPECT_EQ(record["conflicts"], 0);
  EXPECT_EQ(record["smb"]["op"], json({"write"}));
  EXPECT_EQ(record["smb"]["size"], Size());
}

TEST(Smb, AReusedFileIdIsANewFileAndPipesAreNotFiles) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Open(c);
    c.Client(Frame(TreeConnect(10, "\\\\srv\\IPC$")));
    c.Server(Frame(TreeAnswer(10, 8, 2)));
    Message pipe = Read(11, Id(5), 0, Size());
    Put(pipe, 36, 8, 4);
    c.Client(Frame(pipe));
    c.Server(Frame(ReadAnswer(11, Image())));
    for (std::uint64_t round = 0; round < 2; ++round) {
      // samba gives volatile FileIds again: the second CREATE ends the first file.
      c.Client(Frame(Create(20 + round * 10, round == 0 ? "one.exe" : "two.exe")));
      c.Server(Frame(CreateAnswer(20 + round * 10, Id(1), Size())));
      c.Client(Frame(Read(21 + round * 10, Id(1), 0, Size())));
      c.Server(Frame(ReadAnswer(21 + round * 10, Image())));
    }
    c.End();
  });
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0]["smb"]["path"], "one.exe");
  EXPECT_EQ(run.records[0]["pe"], std::string(kServerFlow) + "-f1.pe");
  EXPECT_EQ(run.records[1]["smb"]["path"], "two.exe");
  EXPECT_EQ(run.records[1]["pe"], std::string(kServerFlow) + "-f2.pe");
  EXPECT_EQ(run.summary["smb"]["file_id_reused"], 1);
}

TEST(Smb, AnSmb1ConnectionIsCarvedAsItCameAndNeverWhole) {
  const Ran run = Carve([](TraceWriter& trace) {
    Connection c(trace, 40001);
    Message smb1 = {0, 0, 0, 35, 0xFF, 'S', 'M', 'B', 0x72};
    smb1.resize(39, 0);
    c.Client(smb1);
    smb1[13] = 0x80;  // a reply
    c.Server(smb1);
    Message data = {0, 0, 0, 0};
    data.insert(data.end(), Image().begin(), Image().end());
    c.Server(data);
    c.End();
  });
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["pe"], std::string(kServerFlow) + ".pe.partial");
  EXPECT_EQ(run.records[0]["smb"], json({{"undecoded", {"smb1"}}}));
  EXPECT_EQ(run.summary["smb"]["smb1"], 2);
}

// What a request says is the sender's: an offset far past --max-body is
// refused, not written there, and requests no answer comes for are let go
// past the run's held memory.
TEST(Smb, MadeUpOffsetsAndUnansweredRequestsAreBounded) {
  const Ran run = Carve(
      [](TraceWriter& trace) {
        Connection c(trace, 40001);
        Open(c);
        c.Client(Frame(Create(3, "a.exe")));
        c.Server(Frame(CreateAnswer(3, Id(1), std::uint64_t{1} << 62)));
        c.Client(Frame(Read(4, Id(1), 0, Size())));
        c.Server(Frame(ReadAnswer(4, Image())));
        c.Client(Frame(Read(5, Id(1), std::uint64_t{1} << 62, 100)));
        c.Server(Frame(ReadAnswer(5, std::string(100, 'x'))));
        for (std::uint64_t id = 100; id < 400; ++id) c.Client(Frame(Create(id, std::string(4000, 'n'))));
        c.End();
      },
      {"--max-body", "1M", "--max-held", "1M"});
  ASSERT_EQ(run.finished.status, 0) << run.finished.err;
  ASSERT_EQ(run.records.size(), 1u);
  // Its image is whole; the file, told to be 2^62 bytes long, is not.
  EXPECT_EQ(run.records[0]["sha256"], Sha(Image()));
  EXPECT_EQ(run.records[0]["complete"], false);
  EXPECT_EQ(run.records[0]["smb"]["ranges"], json({{0, Size()}}));
  EXPECT_EQ(run.summary["smb"]["bytes_refused"], 100);
  EXPECT_GT(run.summary["smb"]["requests_forgotten"], 0);
}

// The framing, fed a stream in every size of piece, gives the same messages.
class Heard final : public pcap::Smb2Sink {
 public:
  std::vector<std::string> said;
  void Message(const pcap::Smb2Header& header, std::span<const std::uint8_t> message, bool cut,
               const pcap::PacketRef&) override {
    said.push_back("message " + std::to_string(header.command) + " " + std::to_string(header.messageId) +
                   " " + std::to_string(message.size()) + (cut ? " cut" : ""));
  }
  void Data(std::uint64_t at, std::span<const std::uint8_t> bytes, const pcap::PacketRef&) override {
    data.resize(std::max<std::size_t>(data.size(), at + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(at));
  }
  void DataEnd() override {
    said.push_back("data " + std::to_string(data.size()));
    data.clear();
  }
  void Encrypted(std::uint64_t session) override { said.push_back("encrypted " + std::to_string(session)); }
  void Compressed(std::optional<std::uint64_t> session) override {
    said.push_back("compressed " + (session ? std::to_string(*session) : std::string("-")));
  }
  void Smb1(bool reply) override { said.push_back(reply ? "smb1 reply" : "smb1"); }
  void LostSync() override { said.push_back("lost"); }
  std::string data;
};

TEST(Smb2Framing, AnyPiecesGiveTheSameMessages) {
  Message stream = {0x85, 0, 0, 0};  // a NetBIOS keep-alive
  for (const Message& frame : {Frame({Create(3, "a.exe"), Read(4, kRelatedId, 0, 100, true)}),
                               Frame(ReadAnswer(4, Part(0, 3000))), Frame(Write(5, Id(1), 0, Part(0, 500)))})
    stream.insert(stream.end(), frame.begin(), frame.end());
  Message transform(4 + 52 + 40, 0);
  transform[3] = 92, transform[4] = 0xFD, transform[5] = 'S', transform[6] = 'M', transform[7] = 'B';
  Put(transform, 4 + 44, 77, 8);
  stream.insert(stream.end(), transform.begin(), transform.end());
  // A compressed message whose first 64 bytes, its header, are not compressed.
  Message compressed = {0, 0, 0, 0, 0xFC, 'S', 'M', 'B'};
  compressed.resize(4 + 16 + 100, 0);
  Put(compressed, 4 + 12, 64, 4);
  const Message header = Start({.command = 8, .messageId = 9, .response = true, .session = 55}, 0);
  std::copy(header.begin(), header.end(), compressed.begin() + 20);
  compressed[3] = 116;
  stream.insert(stream.end(), compressed.begin(), compressed.end());
  Message smb1 = {0, 0, 0, 35, 0xFF, 'S', 'M', 'B', 0x72};
  smb1.resize(39, 0);
  stream.insert(stream.end(), smb1.begin(), smb1.end());
  const std::vector<std::string> expected = {"message 5 3 136", "message 8 4 112", "message 8 4 80",
                                             "data 3000",       "message 9 5 112", "data 500",
                                             "encrypted 77",    "compressed 55",   "smb1"};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, stream.size()}) {
    Heard heard;
    pcap::Smb2Framing framing(heard, true);
    for (std::size_t at = 0; at < stream.size(); at += piece)
      framing.Bytes(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), {});
    EXPECT_EQ(heard.said, expected) << piece;
  }
  // Begun mid-stream, it finds the next frame and goes on from there.
  Heard heard;
  pcap::Smb2Framing framing(heard, false);
  framing.Bytes(std::span(stream).subspan(30), {});
  EXPECT_EQ(std::vector<std::string>(heard.said.begin(), heard.said.begin() + 2),
            std::vector<std::string>({"message 8 4 80", "data 3000"}));
}

TEST(Smb2Framing, AStreamBeginsAnSmbFrameOnceEnoughBytesTell) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {std::string("\0", 1), std::nullopt},
      {std::string("\0\0\0\x10\xFE", 5), std::nullopt},
      {std::string("\0\0\0\x10\xFESM", 7), std::nullopt},
      {std::string("\0\0\0\x10\xFESMB", 8), true},
      {std::string("\0\0\0\x10\xFDSMB", 8), true},
      {std::string("\0\0\0\x10\xFCSMB", 8), true},
      {std::string("\0\0\0\x10\xFFSMB", 8), true},
      {std::string("\0\0\0\x10\xABS", 6), false},
      {std::string("\0\0\0\x10\xFEX", 6), false},
      {"GET / HTTP/1.1", false},
  };
  for (const auto& [bytes, begins] : cases)
    EXPECT_EQ(
        pcap::BeginsSmbFrame(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        begins)
        << bytes.size();
}

TEST(SmbText, Utf16IsUtf8OrItsHex) {
  const auto text = [](const std::string& utf16) { return pcap::Utf16Value(utf16).dump(); };
  EXPECT_EQ(text(Utf16("a\\b.exe")), R"("a\\b.exe")");
  EXPECT_EQ(text(std::string("\x3D\xD8\x00\xDE", 4)), "\"\xF0\x9F\x98\x80\"");  // a pair
  EXPECT_EQ(text(std::string("a\0\x3D\xD8", 4)), R"({"hex":"61003dd8"})");      // unpaired
  EXPECT_EQ(text(std::string("\xe9\x00", 2)), "\"\xC3\xA9\"");
}

// Transfers between smbd and its clients, captured on the loopback
// interface (tools/make-smb-fixtures.sh).
json SmbFixtures() {
  std::ifstream in(fs::path(BORVANE_PCAP_FIXTURES) / ".." / "smb" / "expected.json");
  return json::parse(in);
}

class Captured : public testing::TestWithParam<std::string> {};

TEST_P(Captured, GiveTheMovedFilesWhole) {
  const json expected = SmbFixtures()[GetParam()];
  const std::string trace =
      (fs::path(BORVANE_PCAP_FIXTURES) / ".." / "smb" / (GetParam() + ".pcap.gz")).string();
  TempDir dir;
  const Finished finished = Start(BORVANE_PCAP_EXE, {"-q", "-o", "out", trace}, dir.Path());
  ASSERT_EQ(finished.status, 0) << finished.err;
  std::vector<std::string> whole;
  json summary;
  for (const json& record : Records(dir / "out" / "manifest.jsonl")) {
    if (record["type"] == "summary") {
      summary = record;
      continue;
    }
    ASSERT_TRUE(record.contains("smb")) << record.dump();
    if (record["complete"] == true) whole.push_back(record["sha256"]);
    EXPECT_EQ(record["smb"]["op"], json({expected["op"]}));
  }
  EXPECT_EQ(json(whole), expected["whole"]);
  if (expected.contains("encrypted")) EXPECT_GT(summary["smb"]["encrypted"], 0);
}

INSTANTIATE_TEST_SUITE_P(Smb, Captured,
                         testing::Values("smb2_10-small-reads", "smb2_10-large-reads", "smb3_00-large-reads",
                                         "smb3_00-put", "smb3_11-small-reads", "smb3_11-put", "impacket-get",
                                         "encrypted"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace borvane::test
