// The traversal of a join's pair matrix, shared by every join and every
// driver: the kernels of kernels.h walk all tiles in order on the calling
// thread; the library's engine hands tiles to threads or to a cluster.
//
// Rows r are windows of one series, columns c windows of the other (or the
// same); the pair (r, c) lies on diagonal d = c - r. A tile is a band of
// diagonals [d0, d1) times a range of rows [r0, r1). Each diagonal carries
// one value down the band (the state); a tile receives the state its band
// had after row r0 - 1 and leaves it as it is after row r1 - 1, so walking
// the rows of a band in any number of consecutive tiles gives the same pair
// values. A diagonal starts afresh from a direct sum at its first row, on
// every restart row (a multiple of the plan's restart period) and at every
// line: a row or a column that one of the sides lists (a pair (r, c)
// starts afresh where r is a row line or c a column line), never where a
// tile happens to begin. The bests are merged by order-free rules
// (maxNum/minNum, or value then smallest index), so tiles may run in any
// order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/ranking.h"

namespace corvane_kernels {

// One series' side of a join. Arrays are indexed by window w from `first`:
// series[w - first] is window w's first value, stat[w - first] its
// statistic, and so on. out and in are the values leaving and entering a
// diagonal at window w: out[w - first + out_shift], in[w - first +
// in_shift], read only for windows after the first of a diagonal.
struct Side {
  ptrdiff_t first;
  const double* series;
  const double* mean;  // centred direct starts only; null otherwise
  const double* out;
  ptrdiff_t out_shift;
  const double* in;
  ptrdiff_t in_shift;
  const double* stat;
  const double* inv;   // a valid pointer even where the arithmetic ignores it
  double stat_scale;   // a row's statistic is stat[w - first] * stat_scale
  // Centred direct starts: when set, a window's own values are centred as
  // (value - shift[w - first]) - stat[w - first] (its shift and its mean in
  // that shift), which sum to zero to within a rounding of their spread;
  // the other window's are centred on mean (shift + mean, exact where its
  // values are; its rounding then multiplies that sum and vanishes).
  const double* shift = nullptr;
  // The side's lines: windows, ascending, where its diagonals start afresh
  // (none: only at their first row).
  const ptrdiff_t* lines = nullptr;
  size_t line_count = 0;
};

// Running bests of a range of windows: value[w - first], index[w - first]
// (index null for rankings without index). Passes that keep k nearest hold
// them in lists, and value is then lists->worst.
struct Bests {
  double* value;
  int64_t* index;
  ptrdiff_t first;
  const NeighbourLists* lists = nullptr;
};

// Merges one row's best into the bests of its window, by the ranking's rule.
using BestMerge = void (*)(const Bests& bests, ptrdiff_t w, Best candidate);

// The pair matrix of a join: rows x cols windows, diagonals [d_min, d_max).
struct PairGrid {
  ptrdiff_t rows, cols;
  ptrdiff_t d_min, d_max;
};

// Self-joins compare windows i and j only when |i - j| > exclusion_zone(m)
// = ceil(m/4), computed as m * 0.25 rounded up.
size_t exclusion_zone(size_t m);

// The rows of band [d0, d1) that hold at least one of its pairs.
ptrdiff_t band_first_row(const PairGrid& grid, ptrdiff_t d0, ptrdiff_t d1);
ptrdiff_t band_end_row(const PairGrid& grid, ptrdiff_t d0, ptrdiff_t d1);

// Pairs of band [d0, d1) in rows [r0, r1), and of the whole grid.
uint64_t tile_pairs(const PairGrid& grid, ptrdiff_t d0, ptrdiff_t d1,
                    ptrdiff_t r0, ptrdiff_t r1);
uint64_t grid_pairs(const PairGrid& grid);

struct JoinPlan {
  PairGrid grid;
  size_t m;
  Side row, col;
  RowPass pass;
  DirectStarts direct;
  ptrdiff_t restart;       // rows between fresh starts of every diagonal; 0: none
  BestMerge merge_row;     // null: rows keep no bests (AB-joins)
  Bests col_bests, row_bests;
};

// Walks rows [r0, r1) of band [d0, d1); state[d - d0] holds diagonal d's
// value after row r0 - 1 (unread where the diagonal starts inside the tile)
// and receives it after row r1 - 1. Returns the pairs visited.
uint64_t walk_tile(const JoinPlan& plan, ptrdiff_t d0, ptrdiff_t d1,
                   ptrdiff_t r0, ptrdiff_t r1, double* state);

// Column c of a self-join's pair matrix, rows [r0, r1): the pairs a new
// window c adds to the matrix of the windows before it, one on each
// diagonal c - r. state[r - r0] holds diagonal c - r's value after row
// r - 1 (unread where the pair starts afresh) and receives it after row r,
// so that walking the columns one after another gives the pair values a
// walk of the whole matrix gives. The pairs are ranked into the rows' bests
// (plan.row_bests) and the column's (plan.col_bests) by the plan's rules.
// Requires a plan with a row merge (a self-join) whose sides' statistics
// are unscaled (the library's joins). Returns the pairs visited.
uint64_t walk_column(const JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0, ptrdiff_t r1,
                     double* state);

// The best of column c's pairs with rows [r0, r1), ranked again from the
// values walk_column left in state (state[r - r0]: the pair (r, c)), with
// the values and order the walk ranked them by. Each pair is also merged
// into its row's best again, which changes nothing.
Best rank_column(const JoinPlan& plan, ptrdiff_t c, ptrdiff_t r0, ptrdiff_t r1,
                 const double* state);

// Row-best merges: by a ranking of ranking.h over slots, and by value then
// smallest index.
template <class Slots>
void merge_slot(const Bests& bests, ptrdiff_t w, Best candidate) {
  double& slot = bests.value[w - bests.first];
  slot = Slots::better(candidate.value, slot);
}

template <bool kMax>
void merge_indexed(const Bests& bests, ptrdiff_t w, Best candidate) {
  const ptrdiff_t x = w - bests.first;
  const Best merged =
      IndexRanking<kMax>::better(candidate, {bests.value[x], bests.index[x]});
  bests.value[x] = merged.value;
  bests.index[x] = merged.index;
}

}  // namespace corvane_kernels
