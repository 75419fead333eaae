// The least that undoing the gzip bodies of a trace can cost: zlib's inflate
// over the coded bodies, one gzip member after another, into a buffer that
// is thrown away. The trace program's gzip figure is measured against it.
//   inflate_loop FILE
#include <zlib.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: inflate_loop FILE\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return 1;
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  unsigned long long total = 0;
  std::size_t got;
  while ((got = std::fread(in.data(), 1, in.size(), file)) > 0) {
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      total += out.size() - z.avail_out;
      if (status == Z_STREAM_END) {
        inflateReset(&z);  // the next body's member
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        std::fprintf(stderr, "inflate_loop: %s\n", z.msg != nullptr ? z.msg : "corrupt data");
        return 1;
      }
    }
  }
  inflateEnd(&z);
  std::fclose(file);
  std::printf("%llu\n", total);
  return 0;
}
