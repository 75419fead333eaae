// Reading TLS in the clear: records however segments cut them, handshake
// messages across records, and the hellos a real client and server sent
// (Python's ssl module, on memory BIOs: SNI example.test, ALPN h2 and
// http/1.1 offered, http/1.1 chosen, TLS 1.3).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/TlsHandshake.h"

namespace borvane::test {
namespace {

const std::string kClientHello =
    "1603010200010001fc030394025e10b72138950e9a9daa2cbac6b9de22ae56d077c5a0ccfd6ec66a45fa802077dedd4e4050"
    "f299b8c7f4cddf78c1fe1972eadebcb1f6e77f823b723ad57b000024130213031301c02cc030c02bc02fcca9cca8c024c028"
    "c023c027009f009e006b006700ff0100018f00000011000f00000c6578616d706c652e74657374000b000403000102000a00"
    "160014001d0017001e0019001801000101010201030104002300000010000e000c02683208687474702f312e310016000000"
    "170000000d002a0028040305030603080708080809080a080b08040805080604010501060103030301030204020502060200"
    "2b00050403040303002d00020101003300260024001d0020b22943892e375d8cd000d3acda3fd9daff4e43537dbf130bc99f"
    "1eb1c85e4a0e001500cf00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000";
const std::string kServerHello =
    "160303007a020000760303fb0478bd3b6ef7b58cfeb3c3051b23426b753f43de6d941478b0dca7efc097ee2077dedd4e4050"
    "f299b8c7f4cddf78c1fe1972eadebcb1f6e77f823b723ad57b00130200002e002b0002030400330024001d00202d8f3bf156"
    "c7acc0a23ad4c8a5455319f929d4284a929c192b283b3c82b2e578";

// The one handshake message of `stream`'s records, fed `piece` bytes at a time.
pcap::HandshakeReader::Message FirstMessage(const std::vector<std::uint8_t>& stream, std::size_t piece) {
  pcap::RecordSplitter records;
  pcap::HandshakeReader handshake;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    records.Add(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
    while (const auto record = records.Next()) {
      EXPECT_EQ(record->type, pcap::kTlsHandshake);
      handshake.Add(record->fragment);
    }
  }
  EXPECT_FALSE(records.Failed());
  auto message = handshake.Next();
  EXPECT_TRUE(message);
  return message ? *message : pcap::HandshakeReader::Message{};
}

TEST(TlsHandshake, TheHellosOfARealHandshake) {
  const std::vector<std::uint8_t> client = FromHex(kClientHello), server = FromHex(kServerHello);
  EXPECT_EQ(pcap::BeginsTls(client), true);
  EXPECT_EQ(pcap::BeginsTls(server), true);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, client.size()}) {
    SCOPED_TRACE(piece);
    const auto hello = FirstMessage(client, piece);
    EXPECT_EQ(hello.type, 1);
    const auto parsed = pcap::ParseClientHello(hello.body);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::equal(parsed->random.begin(), parsed->random.end(), client.begin() + 11));
    EXPECT_EQ(parsed->sni, "example.test");
    EXPECT_EQ(parsed->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_NE(std::find(parsed->versions.begin(), parsed->versions.end(), 0x0304), parsed->versions.end());
    EXPECT_NE(std::find(parsed->suites.begin(), parsed->suites.end(), 0x1301), parsed->suites.end());
    EXPECT_EQ(parsed->sessionId.size(), 32u);

    const auto answer = FirstMessage(server, piece);
    EXPECT_EQ(answer.type, 2);
    const auto chosen = pcap::ParseServerHello(answer.body);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(std::equal(chosen->random.begin(), chosen->random.end(), server.begin() + 11));
    EXPECT_EQ(chosen->version, 0x0304);
    EXPECT_EQ(chosen->suite & 0xFF00, 0x1300);
    EXPECT_FALSE(chosen->helloRetry);
  }
}

TEST(TlsHandshake, WhatIsNotAHelloIsNone) {
  const std::vector<std::uint8_t> client = FromHex(kClientHello);
  // Not TLS, and too few bytes to tell.
  const std::string get = "GET / HTTP/1.1\r\n";
  EXPECT_EQ(pcap::BeginsTls(std::span(reinterpret_cast<const std::uint8_t*>(get.data()), get.size())), false);
  EXPECT_EQ(pcap::BeginsTls(std::span(client).first(3)), std::nullopt);
  // Every cut of the hello's body is refused, not read past its end, but
  // one: where its extensions begin, as a hello may have none.
  const auto body = std::span(client).subspan(9);
  std::size_t extensions = 2 + 32 + 1 + body[34];
  extensions += 2 + (std::size_t{body[extensions]} << 8 | body[extensions + 1]);
  extensions += 1 + body[extensions];
  for (std::size_t length = 0; length < body.size(); ++length)
    EXPECT_EQ(pcap::ParseClientHello(body.first(length)).has_value(), length == extensions) << length;
  // A record that says it is longer than any may be: the splitter stops.
  pcap::RecordSplitter records;
  const std::vector<std::uint8_t> huge = {22, 3, 3, 0xFF, 0xFF};
  records.Add(huge);
  EXPECT_FALSE(records.Next());
  EXPECT_TRUE(records.Failed());
}

}  // namespace
}  // namespace borvane::test
