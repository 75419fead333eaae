// TLS records opened with keys derived from logged secrets. The records
// were sealed by Python's `cryptography` (AESGCM, ChaCha20Poly1305) with
// keys derived by hand-written HKDF and P_hash over `hmac`: an
// implementation apart from OpenSSL's, so a wrong nonce, AAD or key block
// here cannot agree with it by accident.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "pcap/TlsRecords.h"

namespace borvane::test {
namespace {

using pcap::RecordCipher;

// Opens `record` (hex, header included) with `cipher`: its text, or "none".
std::string Open(RecordCipher& cipher, const std::string& record, std::uint8_t& type) {
  const std::vector<std::uint8_t> bytes = FromHex(record);
  const auto plain = cipher.Open(std::span(bytes).first(5), std::span(bytes).subspan(5), type);
  return plain ? std::string(plain->begin(), plain->end()) : "none";
}

// Secrets of 0, 1, ... (32 or 48 bytes); records "hello" then "MZ world",
// each application data with two bytes of padding.
TEST(TlsRecords, Tls13RecordsOpenUnderEachSuite) {
  const struct {
    std::uint16_t suite;
    std::string first, second;
  } cases[] = {
      {0x1301, "17030300184d6d8b52c4216f9d340fe9a66e37ece98741f3f86d9d6c7c",
       "170303001b18a71e68c21045f79db0ea14025c3b0cb3c015e3905d6335eec0ef"},
      {0x1303, "1703030018dacb07926862bae11fc895b585585715169d7fc6b695dc07",
       "170303001b46ef15ade85eafb7990b3fffcdbfe044fec4cce9b8352d0ebfac02"},
      {0x1302, "1703030018205213507a1ab685c4e38d7bded1127031bf252f000eef35",
       "170303001bd04b5987ab3c614d435cda0af61a187f4142fca8b84b858e44bc59"},
  };
  for (const auto& c : cases) {
    const pcap::TlsSuite* suite = pcap::FindSuite(c.suite);
    ASSERT_NE(suite, nullptr);
    SCOPED_TRACE(suite->name);
    std::vector<std::uint8_t> secret(suite->sha384 ? 48 : 32);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    auto cipher = RecordCipher::FromSecret(*suite, secret);
    ASSERT_TRUE(cipher);
    std::uint8_t type = 0;
    // Out of order, the sequence number is wrong: nothing opens, and it
    // does not move on.
    EXPECT_EQ(Open(*cipher, c.second, type), "none");
    EXPECT_EQ(Open(*cipher, c.first, type), "hello");
    EXPECT_EQ(type, 23);
    std::string tampered = c.second;
    tampered[20] = tampered[20] == '0' ? '1' : '0';
    EXPECT_EQ(Open(*cipher, tampered, type), "none");
    EXPECT_EQ(Open(*cipher, c.second, type), "MZ world");
    EXPECT_EQ(cipher->Sequence(), 2u);
    // A secret of the other hash's length is a wrong key for the suite.
    EXPECT_FALSE(RecordCipher::FromSecret(*suite, std::vector<std::uint8_t>(suite->sha384 ? 32 : 48)));
  }
}

// A master secret of 100, 101, ... 147, client random C1..., server random
// 5E...; each side's Finished (record 0, a handshake record) then "MZ data".
TEST(TlsRecords, Tls12RecordsOpenFromTheKeyBlock) {
  const struct {
    std::uint16_t suite;
    std::string client[2], server[2];
  } cases[] = {
      {0xC030,
       {"16030300200000000000001000a8b25fad3e3608ae8e3fd8c3cf72013b630427859b010da5",
        "170303001f0000000000001001a4d59e0542cf2f6d9a658069837b636cdeee07d3f60c69"},
       {"160303002000000000000010005cd5684738cf4cb446168f5a8df77757a2a43e6dfde5a810",
        "170303001f00000000000010010185cf174f697ca213c1c736c8f90a4edb8c48b65b3ccf"}},
      {0xC02F,
       {"1603030020000000000000100055d04b216803d4f55c84d81af23ee8035628f4208fd2aea8",
        "170303001f0000000000001001d44c3c2d80ba5e6b1f0803b36b4291f878a12ab0d4f37e"},
       {"160303002000000000000010000396ceb8911cc0f5bbde04e3f5ce4753d6f9516576e06b87",
        "170303001f00000000000010018c9309e294a47eadaa2de07c9be8bfffd8877d674d770f"}},
      {0xCCA8,
       {"160303001820fb7b40e261fd06b99c6c659fb551ce00be25882d0191b0",
        "1703030017fa4f32690c32716db90372bc1291c0f3af6687a6e85671"},
       {"1603030018f72c11904be1ca7a41616de2caf3139f3f0fffe902bdda51",
        "1703030017bf9fa5302b72db990eb8280aa0f7c110c47cc1a01d9a45"}},
  };
  std::vector<std::uint8_t> master(48);
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(100 + i);
  pcap::KeyLog::Random client, server;
  client.fill(0xC1);
  server.fill(0x5E);
  for (const auto& c : cases) {
    const pcap::TlsSuite* suite = pcap::FindSuite(c.suite);
    ASSERT_NE(suite, nullptr);
    SCOPED_TRACE(suite->name);
    auto ciphers = RecordCipher::FromMasterSecret(*suite, master, client, server);
    ASSERT_TRUE(ciphers);
    std::uint8_t type = 0;
    EXPECT_EQ(Open(ciphers->first, c.client[0], type), "finished");
    EXPECT_EQ(type, 22);
    EXPECT_EQ(Open(ciphers->first, c.client[1], type), "MZ data");
    EXPECT_EQ(type, 23);
    EXPECT_EQ(Open(ciphers->second, c.server[0], type), "finished");
    EXPECT_EQ(Open(ciphers->second, c.server[1], type), "MZ data");
    // The randoms swapped give another key block: record 0 fails, the sign
    // of a wrong key.
    auto swapped = RecordCipher::FromMasterSecret(*suite, master, server, client);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(Open(swapped->first, c.client[0], type), "none");
  }
  // CBC and CCM suites are not decrypted here.
  EXPECT_EQ(pcap::FindSuite(0xC013), nullptr);  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
  EXPECT_EQ(pcap::FindSuite(0x1304), nullptr);  // TLS_AES_128_CCM_SHA256
}

}  // namespace
}  // namespace borvane::test
