#include "PairSearch.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace borvane {
namespace {

std::size_t FindPairPortable(const std::uint8_t* data, std::size_t size, std::uint8_t first,
                             std::uint8_t second) {
  if (size < 2) return size;
  const std::uint8_t* const last = data + size - 1;  // a match must start before it
  for (const std::uint8_t* p = data; p < last;) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(last - p)));
    if (p == nullptr) break;
    if (p[1] == second) return static_cast<std::size_t>(p - data);
    ++p;
  }
  return size;
}

#if defined(__x86_64__)

// Both kernels compare each block with `first` and the same block moved on by
// one byte with `second`; a set bit in both marks a match. Four blocks are
// tested per round so the branch is taken rarely.

std::size_t FindPairSse2(const std::uint8_t* data, std::size_t size, std::uint8_t first,
                         std::uint8_t second) {
  const __m128i f = _mm_set1_epi8(static_cast<char>(first));
  const __m128i s = _mm_set1_epi8(static_cast<char>(second));
  auto block = [&](std::size_t i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, s));
  };
  std::size_t i = 0;
  for (; i + 65 <= size; i += 64) {
    const __m128i m0 = block(i), m1 = block(i + 16), m2 = block(i + 32), m3 = block(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) == 0) continue;
    const std::uint64_t bits =
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m0))) |
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m1))) << 16 |
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m2))) << 32 |
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m3))) << 48;
    return i + static_cast<std::size_t>(__builtin_ctzll(bits));
  }
  for (; i + 17 <= size; i += 16) {
    const int bits = _mm_movemask_epi8(block(i));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
  const std::size_t rest = FindPairPortable(data + i, size - i, first, second);
  return rest == size - i ? size : i + rest;
}

__attribute__((target("avx2"))) std::size_t FindPairAvx2(const std::uint8_t* data, std::size_t size,
                                                         std::uint8_t first, std::uint8_t second) {
  const __m256i f = _mm256_set1_epi8(static_cast<char>(first));
  const __m256i s = _mm256_set1_epi8(static_cast<char>(second));
  auto block = [&](std::size_t i) __attribute__((target("avx2"))) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, f), _mm256_cmpeq_epi8(b, s));
  };
  std::size_t i = 0;
  for (; i + 129 <= size; i += 128) {
    const __m256i m0 = block(i), m1 = block(i + 32), m2 = block(i + 64), m3 = block(i + 96);
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3)),
                           _mm256_set1_epi8(-1)))
      continue;
    const std::uint64_t low = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m0))) |
                              static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m1)))
                                  << 32;
    if (low != 0) return i + static_cast<std::size_t>(__builtin_ctzll(low));
    const std::uint64_t high = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m2))) |
                               static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(m3)))
                                   << 32;
    return i + 64 + static_cast<std::size_t>(__builtin_ctzll(high));
  }
  const std::size_t rest = FindPairSse2(data + i, size - i, first, second);
  return rest == size - i ? size : i + rest;
}

#endif

PairKernel ChooseKernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return FindPairAvx2;
  return FindPairSse2;
#else
  return FindPairPortable;
#endif
}

}  // namespace

std::size_t FindPair(const std::uint8_t* data, std::size_t size, std::uint8_t first, std::uint8_t second) {
  static const PairKernel kernel = ChooseKernel();
  return kernel(data, size, first, second);
}

PairKernels AvailablePairKernels() {
  PairKernels kernels{FindPairPortable, nullptr, nullptr};
#if defined(__x86_64__)
  kernels.sse2 = FindPairSse2;
  if (__builtin_cpu_supports("avx2")) kernels.avx2 = FindPairAvx2;
#endif
  return kernels;
}

}  // namespace borvane
