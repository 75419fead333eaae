// An index from fixed-size keys to the items that hold them, by open
// addressing with linear probing: each slot is the key's hash and the item.
// A capture opens and closes connections by the hundred thousand, and a
// node-based table's insert, lookup and erase each touch neighbouring nodes
// of other conversations, cold in the cache; here a probe touches a slot or two of
// one array, and the item found.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace borvane::pcap {

// SipHash-1-3 (Aumasson and Bernstein) of `words`, eight bytes each, under
// the 128-bit `key`: one compression round a word, three to finish.
template <std::size_t N>
std::uint64_t SipHash13(const std::array<std::uint64_t, 2>& key, const std::array<std::uint64_t, N>& words) {
  std::uint64_t v0 = key[0] ^ 0x736F6D6570736575ull, v1 = key[1] ^ 0x646F72616E646F6Dull;
  std::uint64_t v2 = key[0] ^ 0x6C7967656E657261ull, v3 = key[1] ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  for (const std::uint64_t word : words) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
  const std::uint64_t last = std::uint64_t{N * 8} << 56;  // the length, with no bytes left over
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// `Item` has a member `key` that `==` compares with a `Key`.
template <class Key, class Item, class Hash>
class KeyIndex {
 public:
  explicit KeyIndex(Hash hash = Hash{}) : hash_(hash) {}

  Item* Find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = HashOf(key);
    for (std::size_t at = Home(hash);; at = Next(at)) {
      const Slot& slot = slots_[at];
      if (!slot.item) return nullptr;
      if (slot.hash == hash && slot.item->key == key) return slot.item;
    }
  }

  // `item` must not be indexed yet under its key.
  void Insert(Item* item) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    Place(HashOf(item->key), item);
    ++used_;
  }

  // Removes the item indexed under `key`, if any.
  void Erase(const Key& key) {
    if (slots_.empty()) return;
    const std::uint64_t hash = HashOf(key);
    std::size_t at = Home(hash);
    for (;; at = Next(at)) {
      if (!slots_[at].item) return;
      if (slots_[at].hash == hash && slots_[at].item->key == key) break;
    }
    // Backward shift: each later slot of the run moves into the hole unless
    // the hole lies before its home, so no probe ever stops short of it.
    std::size_t hole = at;
    for (std::size_t next = Next(hole); slots_[next].item; next = Next(next)) {
      const std::size_t home = Home(slots_[next].hash);
      if (((next - home) & Mask()) >= ((next - hole) & Mask())) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  std::size_t Size() const { return used_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Item* item = nullptr;  // null: empty
  };

  std::uint64_t HashOf(const Key& key) const { return static_cast<std::uint64_t>(hash_(key)); }
  std::size_t Mask() const { return slots_.size() - 1; }
  std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & Mask(); }
  std::size_t Next(std::size_t at) const { return (at + 1) & Mask(); }

  void Place(std::uint64_t hash, Item* item) {
    std::size_t at = Home(hash);
    while (slots_[at].item) at = Next(at);
    slots_[at] = Slot{hash, item};
  }

  // Doubles the slots (a power of two, at most half of them used).
  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.item) Place(slot.hash, slot.item);
  }

  Hash hash_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace borvane::pcap
