// The open-addressing index against a std::map, with hashes made to collide:
// long runs, runs that wrap past the last slot, and erasing from their middle.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "pcap/ConversationKey.h"
#include "pcap/KeyIndex.h"

namespace borvane::pcap {
namespace {

struct Item {
  int key;
};

// Few home slots, all near the end of the array, so runs collide and wrap.
struct Crowded {
  std::size_t operator()(int key) const { return static_cast<std::size_t>(61 + key % 5); }
};

TEST(KeyIndex, AgreesWithAMapThroughInsertsAndErases) {
  KeyIndex<int, Item, Crowded> index;
  std::map<int, std::unique_ptr<Item>> model;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(random() % 200);
    const bool insert = random() % 3 != 0;  // grows to most keys, then churns
    if (insert && !model.count(key)) {
      auto item = std::make_unique<Item>(Item{key});
      index.Insert(item.get());
      model[key] = std::move(item);
    } else if (!insert) {
      index.Erase(key);
      model.erase(key);
    }
    ASSERT_EQ(index.Size(), model.size()) << "step " << step;
    if (step % 97 == 0)
      for (int probe = 0; probe < 200; ++probe) {
        const auto known = model.find(probe);
        ASSERT_EQ(index.Find(probe), known == model.end() ? nullptr : known->second.get())
            << "step " << step << ", key " << probe;
      }
  }
}

TEST(KeyIndex, EmptyIndexFindsNothingAndErasesNothing) {
  KeyIndex<int, Item, Crowded> index;
  EXPECT_EQ(index.Find(3), nullptr);
  index.Erase(3);
  EXPECT_EQ(index.Size(), 0u);
}

// A mix of six words that anyone can invert, as the table once used: the
// last word that gives any hash is found from the five before it.
std::uint64_t UnkeyedMix(const std::array<std::uint64_t, 6>& words) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t word : words) {
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  return hash;
}

std::uint64_t LastWordFor(std::array<std::uint64_t, 6> words, std::uint64_t target) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < 5; ++i) {
    hash = (hash ^ words[i]) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  const std::uint64_t unshifted = target ^ (target >> 32);  // x ^ x >> 32 undone
  std::uint64_t inverse = 1;                                // of the odd multiplier, mod 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - 0xFF51AFD7ED558CCDull * inverse;
  return hash ^ (unshifted * inverse);
}

// Conversations chosen to share one hash under an unkeyed mix (the last
// eight bytes of an IPv6 address solved for) spread over the table under
// the keyed hash, and a key of another run places them elsewhere again.
TEST(KeyIndex, TheConversationHashIsKeyed) {
  std::vector<ConversationKey> keys;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    ConversationKey key{{std::uint64_t{3} << 56, 80 | (40000 + i) << 16, 0x20010DB8, 1, 0x20010DB8, 0}};
    key.words[5] = LastWordFor(key.words, 0x1234);
    ASSERT_EQ(UnkeyedMix(key.words), 0x1234u);
    keys.push_back(key);
  }
  const KeyHash hash{{1, 2}}, other{{3, 4}};
  std::set<std::size_t> homes;
  std::size_t same = 0;
  for (const auto& key : keys) {
    homes.insert(hash(key) & 0xFFFF);
    if (hash(key) == other(key)) ++same;
  }
  EXPECT_GT(homes.size(), 3900u);  // about 3,970 of 65,536 homes for 4,096 random ones
  EXPECT_EQ(same, 0u);
}

}  // namespace
}  // namespace borvane::pcap
