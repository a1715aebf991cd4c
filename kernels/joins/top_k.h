// The library's join keeping every window's k nearest windows (k > 1): the
// passes of TopKPasses on the one traversal of tiles.h, lists merged by
// their order-free rule, and a finish that turns each window's ranked
// candidates into its k nearest by direct distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/joins/accurate.h"
#include "kernels/joins/neighbour_lists.h"

namespace corvane_kernels {

// The storage of NeighbourLists for windows [first, first + count), every
// entry empty (the ranking's identity, -1) to begin with.
struct NeighbourListStore {
  ptrdiff_t first = 0;
  size_t k = 0;
  std::vector<double> value, worst;
  std::vector<int64_t> index;

  NeighbourListStore() = default;
  NeighbourListStore(const AccurateJoin& join, ptrdiff_t first, size_t count, size_t k);
  size_t count() const { return worst.size(); }
  // The lists over this storage (valid while it is neither resized nor
  // moved).
  NeighbourLists view() { return {value.data(), index.data(), worst.data(), first, k}; }
};

// The join's plan keeping the columns' lists and, for a self-join, the
// rows' (each row's nearest windows after it; each column's are then those
// before it). Lists cover the windows the plan's tiles touch.
JoinPlan top_k_plan(const RowKernels& k, const AccurateJoin& join,
                    const double* row_values, const WindowArrays& rows,
                    const double* col_values, const WindowArrays& cols,
                    const NeighbourLists& col_lists, const NeighbourLists& row_lists);

// Offers the entries of windows [first, first + count), k = into.k each
// (value[(w - first) * k + e], index[...]; empty entries have index -1), to
// the same windows' lists in `into` (order-free), ranked as a z-normalized
// join (normalize) or a raw one ranks them.
void merge_lists(bool normalize, ptrdiff_t first, size_t count,
                 const double* value, const int64_t* index, const NeighbourLists& into);

// Window w's ranked candidates: the windows in its lists (index[w * k + e]
// of each side: the columns' and a self-join's rows', null where there is
// none) and one more (its nearest as the k = 1 join finds it, or -1).
struct RankedCandidates {
  const int64_t* sides[2];
  size_t k;
  const int64_t* nearest;
};

// Turns the candidates of windows [w0, w1) of A into their k nearest:
// distance[(i - w0) * k + e] and index[...], nearest first (the smaller
// index on equal distances), inf and -1 past the windows there are.
// Missing windows have none; constant windows follow the k = 1 join's
// convention (two constant windows at 0, a constant and another at
// sqrt(m)); among exact copies the smallest admissible windows are taken,
// at one distance.
void finish_top_k(const RowKernels& k, const AccurateJoin& join, SeriesData a,
                  const WindowArrays& arrays_a, SeriesData b,
                  const WindowArrays& arrays_b, const Partners& partners,
                  const RankedCandidates& candidates, size_t neighbours, double* distance,
                  int64_t* index, ptrdiff_t w0, ptrdiff_t w1);

}  // namespace corvane_kernels
