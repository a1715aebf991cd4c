// The multi-dimensional self-join: d series of one length, each window
// compared with every other in every dimension. For a pair of windows the
// per-dimension distances are ordered (the included dimensions first, in
// their order; the others sorted ascending, or descending for discords)
// and summed; row k of the profile is each window's smallest sum of the
// first k + 1 (divided by k + 1), with the smallest index among ties.
//
// Each dimension's diagonals are walked by the one traversal of tiles.h
// with the library's arithmetic (accurate.h), one row at a time for every
// dimension, so that a row's pairs hold every dimension's value when the
// combine step (join_rows.h) ranks them. A distance comes from its
// correlation (or squared difference) except where that has too few
// digits: near 0, and for missing and constant windows, it is computed
// directly. The finish recomputes every match's distances directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane_kernels {

// One prepared dimension: its values, window kinds and window arrays.
struct PreparedDimension {
  const double* values;
  const uint8_t* kinds;
  const WindowArrays* arrays;
};

// The join's shape (a self-join) and the order of its dimensions: the
// included ones first, then the others.
struct MultiDimJoin {
  AccurateJoin join;
  std::vector<PreparedDimension> dims;  // in that order
  std::vector<MultiDimension> windows;  // the same, for direct distances
  size_t included;
  bool descending;
  // Raw: each dimension's close distances (MultiDimension::close), over
  // its window arrays' windows.
  std::vector<std::vector<double>> close;
};

// Requires include to hold distinct dimensions below dims.size().
MultiDimJoin multi_dim_join(const AccurateJoin& join,
                            const std::vector<PreparedDimension>& dims,
                            const std::vector<size_t>& include, bool descending);

// The distance of windows r and c in one dimension, directly: a missing
// window is infinitely far; z-normalized, two constant windows are at 0,
// a constant and another at sqrt(m).
double dimension_distance(const MultiDimension& dim, size_t m, bool normalize,
                          int64_t r, int64_t c);

// The means of the first 1, 2, ..., d distances of windows i and j, in the
// join's order, each distance computed directly: means[k] for k < d.
// scratch: d values.
void pair_means(const MultiDimJoin& mj, int64_t i, int64_t j, double* means,
                double* scratch);

// A walk of a multi-dimensional join: a value-pass plan and the pair
// values of every dimension, and the running bests of the columns (each
// window's matches before it) and the rows (after it) it merges into. The
// window arrays of mj's dimensions must cover the rows and columns walked.
class MultiTileWalk {
 public:
  // width: the widest band walked at once; cols and rows: d rows of bests.
  MultiTileWalk(const RowKernels& k, const MultiDimJoin& mj, ptrdiff_t width,
                const MultiBests& cols, const MultiBests& rows);
  MultiTileWalk(const MultiTileWalk&) = delete;
  MultiTileWalk& operator=(const MultiTileWalk&) = delete;

  // Walks rows [r0, r1) of band [d0, d1) (at most width diagonals) in every
  // dimension; dimension i's state of diagonal d is at state[i * stride + d
  // - d0], as walk_tile's state. The rows of a band must be walked in
  // order. Returns the pairs visited.
  uint64_t walk(ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1, double* state,
                size_t stride);

 private:
  void walk_row(ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r, double* state, size_t stride);

  const RowKernels& k_;
  const MultiDimJoin& mj_;
  ptrdiff_t width_;
  MultiBests cols_, rows_;
  std::vector<JoinPlan> plans_;
  std::vector<double> values_;
  std::vector<MultiDimension> dims_;
  std::vector<Best> row_best_;
  std::vector<double> row_close_;  // MultiRow::close of the row walked
};

}  // namespace corvane_kernels
