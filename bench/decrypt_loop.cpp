// The least the TLS figure's decryption can cost: every server record of
// the TLS benchmark trace (FILE.records, written by make_traces tls)
// opened by OpenSSL's AES-128-GCM in a bare loop, each connection's key set
// once, each record's nonce and tag, as the trace program must.
//   decrypt_loop FILE.records
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decrypt_loop FILE.records\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> record(1 << 15), plain(1 << 15);
  std::uint64_t opened = 0, failed = 0;
  for (std::uint32_t count = 0; std::fread(&count, sizeof count, 1, in) == 1;) {
    std::uint8_t key[16], iv[12];
    if (std::fread(key, 1, 16, in) != 16 || std::fread(iv, 1, 12, in) != 12) break;
    EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key, nullptr);
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      std::uint16_t size = 0;
      if (std::fread(&size, sizeof size, 1, in) != 1 || std::fread(record.data(), 1, size, in) != size) break;
      std::uint8_t nonce[12];
      for (int i = 0; i < 12; ++i) nonce[i] = iv[i];
      for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
      const int length = size - 5 - 16;
      int out = 0, last = 0;
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(context, nullptr, &out, record.data(), 5);
      EVP_DecryptUpdate(context, plain.data(), &out, record.data() + 5, length);
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, record.data() + 5 + length);
      (EVP_DecryptFinal_ex(context, plain.data() + out, &last) == 1 ? opened : failed) += 1;
    }
  }
  EVP_CIPHER_CTX_free(context);
  std::fclose(in);
  std::printf("%llu records opened, %llu failed\n", static_cast<unsigned long long>(opened),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
