// Blocks of one type's size, let go and kept to be used again: a busy trace
// opens and closes connections by the thousand a second, and the allocator
// spends more on taking and freeing such a block (it merges it with its
// neighbours) than a short connection's packets cost. A type derived from
// T, of another size, is allocated as usual. At most kKept blocks wait.
// Under ASan (g++ says so by a macro, clang by a feature) each block is its
// own, for it to watch.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BORVANE_ASAN 1
#endif
#endif

namespace borvane::pcap {

template <typename T>
class Recycled {
 public:
#if !defined(__SANITIZE_ADDRESS__) && !defined(BORVANE_ASAN)
  static void* operator new(std::size_t size) {
    std::vector<void*>& spare = Spare().blocks;
    if (size != sizeof(T) || spare.empty()) return ::operator new(size);
    void* block = spare.back();
    spare.pop_back();
    return block;
  }
  static void operator delete(void* block, std::size_t size) {
    std::vector<void*>& spare = Spare().blocks;
    if (size == sizeof(T) && spare.size() < kKept) return spare.push_back(block);
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kKept = 4096;
  struct Blocks {
    std::vector<void*> blocks;
    ~Blocks() {
      for (void* block : blocks) ::operator delete(block);
    }
  };
  static Blocks& Spare() {
    static Blocks spare;
    return spare;
  }
#else
  static void* operator new(std::size_t size) {
    return ::operator new(size);
  }
  static void operator delete(void* block) {
    ::operator delete(block);
  }
#endif
};

}  // namespace borvane::pcap
