// The two-byte search against what the C library offers, on random data and on
// all-"M" data (the worst case for a search that looks for the first byte and
// then tests the next), in cache and out of it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "PairSearch.h"
#include "Parsing.h"

namespace {

using borvane::PairKernel;

std::vector<std::uint8_t> MakeData(std::size_t size, bool allM) {
  std::vector<std::uint8_t> data(size, 'M');
  if (!allM) {
    std::mt19937 random(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
  }
  // No "MZ" anywhere but at the very end, so every search runs the whole way.
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 'M' && data[i + 1] == 'Z') data[i + 1] = 'z';
  }
  data[size - 2] = 'M';
  data[size - 1] = 'Z';
  return data;
}

std::size_t Memmem(const std::uint8_t* data, std::size_t size, std::uint8_t a, std::uint8_t b) {
  const std::uint8_t pair[2] = {a, b};
  const void* hit = memmem(data, size, pair, 2);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) : size;
}

std::size_t MemchrLoop(const std::uint8_t* data, std::size_t size, std::uint8_t a, std::uint8_t b) {
  for (const std::uint8_t* p = data; size >= 2 && p < data + size - 1; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, a, static_cast<std::size_t>(data + size - 1 - p)));
    if (!p) break;
    if (p[1] == b) return static_cast<std::size_t>(p - data);
  }
  return size;
}

void Search(benchmark::State& state, PairKernel kernel, bool allM) {
  if (!kernel) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const auto data = MakeData(static_cast<std::size_t>(state.range(0)), allM);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(data.data(), data.size(), 'M', 'Z'));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Register() {
  const borvane::PairKernels k = borvane::AvailablePairKernels();
  const std::pair<const char*, PairKernel> kernels[] = {
      {"FindPair", borvane::FindPair}, {"avx2", k.avx2},   {"sse2", k.sse2},
      {"portable", k.portable},        {"memmem", Memmem}, {"memchr_loop", MemchrLoop}};
  for (bool allM : {false, true}) {
    for (const auto& [name, kernel] : kernels) {
      const std::string label = std::string(name) + (allM ? "/allM" : "/random");
      benchmark::RegisterBenchmark(label.c_str(), Search, kernel, allM)
          ->Arg(64 << 10)   // in L2
          ->Arg(64 << 20);  // out of cache
    }
  }
}

// The header walk of an image with the largest section table there can be.
void ImageLengthLargeTable(benchmark::State& state) {
  const std::size_t sections = 65535;
  std::vector<std::uint8_t> image(0x84 + 20 + 224 + 40 * sections);
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = 0x80;
  image[0x80] = 'P';
  image[0x81] = 'E';
  image[0x84 + 2] = 0xFF;
  image[0x84 + 3] = 0xFF;
  image[0x84 + 16] = 224;
  const borvane::MemoryCapture capture(image);
  for (auto _ : state) {
    borvane::HeaderReader reader(capture, 0);
    benchmark::DoNotOptimize(borvane::ImageLength(reader, 0x84));
  }
}
BENCHMARK(ImageLengthLargeTable);

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
