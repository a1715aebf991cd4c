// Each window's k nearest candidates so far, as the library's top-k joins
// keep them: k entries a window, best first by the ranking of IndexRanking
// (value, then smallest index), (identity, -1) where there are fewer. A
// window's candidates arrive at most once each, so the lists hold the k
// first of all candidates in that order whatever the order of arrival:
// tiles, threads and merges may run in any order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/ranking.h"

namespace corvane_kernels {

// Windows [first, first + count): window w's entries are value[(w - first) *
// k + e] and index[...] for e < k; worst[w - first] is its last entry's
// value, which a candidate must reach to enter (contiguous, so the kernels
// test a run of columns at once).
struct NeighbourLists {
  double* value;
  int64_t* index;
  double* worst;
  ptrdiff_t first;
  size_t k;
};

// Takes candidate c into window w's list if it comes before the list's
// last entry.
template <bool kMax>
inline void insert_neighbour(const NeighbourLists& lists, ptrdiff_t w, Best c) {
  const size_t x = size_t(w - lists.first);
  double* value = lists.value + x * lists.k;
  int64_t* index = lists.index + x * lists.k;
  size_t at = lists.k;
  while (at > 0 && IndexRanking<kMax>::precedes(c, {value[at - 1], index[at - 1]}))
    --at;
  if (at == lists.k) return;
  for (size_t e = lists.k - 1; e > at; --e) {
    value[e] = value[e - 1];
    index[e] = index[e - 1];
  }
  value[at] = c.value;
  index[at] = c.index;
  lists.worst[x] = value[lists.k - 1];
}

}  // namespace corvane_kernels
