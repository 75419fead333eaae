// The rule both reassemblers share, TCP's streams and IP's fragments: the
// first copy of each byte wins, and a later copy only fills the gaps
// between what is held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace borvane::pcap {

// Of a new copy of the bytes [from, to), the runs that no held piece
// covers, in order. `pieces` maps each held piece's start to it, the pieces
// apart; `size(piece)` is its length. `overlap(start, end, pieceStart,
// piece)` is shown each stretch of the new copy that a held piece holds
// already, for what only TCP does there (counting the bytes that differ).
template <typename Pieces, typename Size, typename Overlap>
std::vector<std::pair<std::uint64_t, std::uint64_t>> Gaps(const Pieces& pieces, std::uint64_t from,
                                                          std::uint64_t to, Size size, Overlap overlap) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  std::uint64_t at = from;
  auto it = pieces.upper_bound(from);
  if (it != pieces.begin() && std::prev(it)->first + size(std::prev(it)->second) > from) --it;
  for (; it != pieces.end() && it->first < to; ++it) {
    const std::uint64_t pieceStart = it->first;
    const std::uint64_t pieceEnd = pieceStart + size(it->second);
    if (at < pieceStart) gaps.emplace_back(at, pieceStart);
    overlap(std::max(at, pieceStart), std::min(to, pieceEnd), pieceStart, it->second);
    at = std::max(at, pieceEnd);
  }
  if (at < to) gaps.emplace_back(at, to);
  return gaps;
}

}  // namespace borvane::pcap
