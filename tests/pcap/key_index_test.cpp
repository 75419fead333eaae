// The open-addressing index against a std::map, with hashes made to collide:
// long runs, runs that wrap past the last slot, and erasing from their middle.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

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

}  // namespace
}  // namespace borvane::pcap
