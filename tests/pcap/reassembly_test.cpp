// The reassembly rules on lists of segments, with no trace at all.
#include "pcap/Reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcap/FlowTable.h"

namespace borvane::pcap {
namespace {

// What a direction's stream came out as: its bytes, with '_' where a hole was.
struct Recorder final : StreamSink {
  std::string stream;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
  void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef&) override {
    EXPECT_EQ(offset, stream.size()) << "bytes out of order";
    stream.append(bytes.begin(), bytes.end());
  }
  void Hole(std::uint64_t offset, std::uint64_t length) override {
    EXPECT_EQ(offset, stream.size()) << "a hole out of order";
    holes.emplace_back(offset, length);
    stream.append(length, '_');
  }
};

struct Seg {
  std::uint32_t seq;
  std::string payload;
  std::uint32_t missing = 0;
  bool syn = false;  // a SYN: `seq` is the ISN, and payload follows it
};

struct Case {
  const char* name;
  std::vector<Seg> segments;
  std::string stream;  // after Close
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
  std::uint64_t conflicts = 0;
  std::uint64_t unchecked = 0;
  std::uint64_t beforeStart = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, GiveTheStreamHolesAndCounts) {
  const Case& c = GetParam();
  Recorder sink;
  Reassembler reassembler(sink);
  for (const Seg& s : c.segments) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.payload.data()),
                                              s.payload.size());
    if (s.syn) {
      reassembler.Syn(s.seq);
      reassembler.Segment(s.seq + 1, bytes, s.missing, {});
    } else {
      reassembler.Segment(s.seq, bytes, s.missing, {});
    }
  }
  reassembler.Close();
  EXPECT_EQ(sink.stream, c.stream);
  EXPECT_EQ(sink.holes, c.holes);
  EXPECT_EQ(reassembler.Conflicts(), c.conflicts);
  EXPECT_EQ(reassembler.Unchecked(), c.unchecked);
  EXPECT_EQ(reassembler.BeforeStart(), c.beforeStart);
  EXPECT_EQ(reassembler.Held(), 0u);
}

constexpr std::uint32_t kIsn = 1000;

INSTANTIATE_TEST_SUITE_P(
    Reassembly, Rules,
    ::testing::Values(Case{"InOrder", {{kIsn, "", 0, true}, {kIsn + 1, "abc"}, {kIsn + 4, "def"}}, "abcdef"},
                      Case{
                          "Reordered", {{kIsn, "", 0, true}, {kIsn + 4, "def"}, {kIsn + 1, "abc"}}, "abcdef"},
                      Case{"RetransmittedAfterPassingOn",
                           {{kIsn, "", 0, true}, {kIsn + 1, "abc"}, {kIsn + 1, "abc"}, {kIsn + 4, "d"}},
                           "abcd",
                           {},
                           0,
                           3},
                      // The first copy wins; a later one that differs while the first is
                      // held counts its differing bytes.
                      Case{"OverlapWithOtherBytes",
                           {{kIsn, "", 0, true}, {kIsn + 4, "defg"}, {kIsn + 3, "cdXfY"}, {kIsn + 1, "ab"}},
                           "abcdefg",
                           {},
                           2},
                      Case{"OneSegmentDropped",
                           {{kIsn, "", 0, true}, {kIsn + 1, "abc"}, {kIsn + 7, "ghi"}},
                           "abc___ghi",
                           {{3, 3}}},
                      Case{"IsnNearTheWrap",
                           {{0xFFFFFFFEu, "", 0, true}, {0xFFFFFFFFu, "ab"}, {1, "cd"}, {3, "ef"}},
                           "abcdef"},
                      // Without a SYN the stream starts at the first payload segment; one
                      // wholly before it is dropped, one partly before it is cut.
                      Case{"NoSyn", {{5000, "abc"}, {4990, "xyz"}, {4998, "12abcde"}}, "abcde", {}, 0, 3, 1},
                      Case{"KeepAliveProbeIgnored",
                           {{kIsn, "", 0, true}, {kIsn + 1, "abc"}, {kIsn + 3, "\x00"}, {kIsn + 4, "d"}},
                           "abcd"},
                      // Bytes the IP length states and the capture lacks are a hole.
                      Case{"SnapshotLength",
                           {{kIsn, "", 0, true}, {kIsn + 1, "ab", 4}, {kIsn + 7, "gh"}},
                           "ab____gh",
                           {{2, 4}}},
                      // A held run of bytes a snapshot length cut off gives way to
                      // a copy that carries them.
                      Case{"CapturedBytesReplaceAHeldMissingRun",
                           {{kIsn, "", 0, true}, {kIsn + 4, "d", 3}, {kIsn + 5, "efg"}, {kIsn + 1, "abc"}},
                           "abcdefg"},
                      Case{"PayloadInTheSyn", {{kIsn, "ab", 0, true}, {kIsn + 3, "cd"}}, "abcd"},
                      Case{"RetransmittedSynChangesNothing",
                           {{kIsn, "", 0, true}, {kIsn + 1, "ab"}, {kIsn, "", 0, true}},
                           "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembly, StreamsGoOnBeyondFourGiB) {
  // Offsets are 64-bit: the sequence numbers wrap twice and the stream goes on.
  Recorder sink;
  struct Counter final : StreamSink {
    std::uint64_t end = 0;
    void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, const PacketRef&) override {
      EXPECT_EQ(offset, end);
      end += bytes.size();
    }
    void Hole(std::uint64_t, std::uint64_t) override { ADD_FAILURE() << "no hole"; }
  } counter;
  Reassembler reassembler(counter);
  reassembler.Syn(7);
  const std::vector<std::uint8_t> piece(1 << 16, 'x');
  std::uint32_t seq = 8;
  for (std::uint64_t i = 0; i < (9ull << 29) / piece.size();
       ++i, seq += static_cast<std::uint32_t>(piece.size()))
    reassembler.Segment(seq, piece, 0, {});
  EXPECT_EQ(counter.end, 9ull << 29);
}

TEST(Reassembly, TheFinIsReachedOnceEveryByteBeforeItHasCome) {
  Recorder sink;
  Reassembler reassembler(sink);
  reassembler.Syn(0);
  const std::uint8_t ab[] = {'a', 'b'};
  reassembler.Segment(1, ab, 0, {});
  reassembler.Fin(5);  // two more bytes to come
  EXPECT_FALSE(reassembler.ReachedFin());
  reassembler.Segment(3, ab, 0, {});
  EXPECT_TRUE(reassembler.ReachedFin());
}

TEST(Reassembly, AGapGivenUpBecomesAHoleAndWhatWaitedIsPassedOn) {
  Recorder sink;
  Reassembler reassembler(sink);
  reassembler.Syn(0);
  const auto bytes = [](const char* text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text), std::char_traits<char>::length(text));
  };
  reassembler.Segment(1, bytes("ab"), 0, {});
  reassembler.Segment(5, bytes("ef"), 0, {});
  reassembler.Segment(9, bytes("ij"), 0, {});
  const std::uint64_t twoBlocks = reassembler.Held();
  EXPECT_TRUE(reassembler.GiveUpGap());
  EXPECT_EQ(sink.stream, "ab__ef");
  EXPECT_EQ(reassembler.Held() * 2, twoBlocks);  // each block counts the same
  reassembler.Segment(7, bytes("gh"), 0, {});    // fills the next gap
  EXPECT_EQ(sink.stream, "ab__efghij");
  EXPECT_FALSE(reassembler.GiveUpGap());
}

// The trace clock never goes back, and follows a step of more than the
// idle time only when the next packet is that far ahead too.
TEST(TraceClock, OnePacketCannotMoveIt) {
  const struct {
    const char* name;
    std::vector<std::int64_t> stamps;
    std::vector<std::int64_t> clock;
    std::uint64_t disbelieved;
  } cases[] = {
      {"steps", {100, 101, 150, 160}, {100, 101, 150, 160}, 0},
      {"behind", {100, 90, 101}, {100, 100, 101}, 0},
      {"one ahead", {100, 86500, 101, 102}, {100, 100, 101, 102}, 1},
      {"two ahead", {100, 86500, 86501, 86502}, {100, 100, 86501, 86502}, 0},
      {"ahead last", {100, 86500}, {100, 100}, 1},
      {"ahead then behind", {100, 86500, 50}, {100, 100, 100}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceClock clock;
    std::vector<std::int64_t> seen;
    for (const std::int64_t stamp : c.stamps) seen.push_back(clock.Tick(stamp, 300));
    EXPECT_EQ(seen, c.clock);
    EXPECT_EQ(clock.Disbelieved(), c.disbelieved);
  }
}

}  // namespace
}  // namespace borvane::pcap
