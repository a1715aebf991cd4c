// The library's multi-dimensional matrix profile: d series of one length
// (sensors recorded together), with the accurate arithmetic of the
// one-dimensional joins in every dimension, a pool of threads, and the same
// bits for every thread count, tile shape and SIMD target
// (kernels/joins/multi_dim.h describes the join).
//
// Row k of the profile: for every pair of windows outside the exclusion
// zone, the d per-dimension distances (z-normalized or raw) are ordered,
// the included dimensions first in their order and the others ascending
// (descending for discords), and the first k + 1 averaged; P[k][i] is
// window i's smallest such mean, I[k][i] the window that gives it (the
// smallest index among ties), inf and -1 where no window gives a finite
// mean. A window missing (holding NaN or +-inf) in a dimension is
// infinitely far from every window there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"

namespace corvane {

struct MultiProfile {
  size_t dims = 0;
  std::vector<double> P;   // P[k * windows + i]
  std::vector<int64_t> I;  // likewise
};

struct MultiDimOptions {
  std::vector<size_t> include;  // distinct dimensions, below dims
  bool discords = false;
};

// T holds dims series of n values, one after another. Requires dims >= 1,
// 1 <= m <= n, exclusion_zone >= 0, threads >= 1 and valid include;
// throws std::invalid_argument otherwise, JoinCancelled when cancelled.
MultiProfile multi_dim_profile(const double* T, size_t dims, size_t n, size_t m,
                               bool normalize, ptrdiff_t exclusion_zone,
                               const MultiDimOptions& options, unsigned threads,
                               JoinControl* control = nullptr, TileShape shape = {});

// The same with a chosen SIMD target (every target gives the same bits).
MultiProfile multi_dim_profile(const corvane_kernels::RowKernels& kernels,
                               const double* T, size_t dims, size_t n, size_t m,
                               bool normalize, ptrdiff_t exclusion_zone,
                               const MultiDimOptions& options, unsigned threads,
                               JoinControl* control, TileShape shape);

// The join in tiles, for a cluster: every dimension prepared once (as a
// one-dimensional join prepares its series, raw ones at one shared scale),
// tiles run anywhere, their bests merged in any order, and the finish.

// dims series of n values, one after another, prepared: each dimension's
// values and window kinds, and the power of two they are scaled by.
struct PreparedMulti {
  std::vector<PreparedSeries> dims;
  int scale = 0;
};
PreparedMulti prepare_multi(const double* T, size_t dims, size_t n, size_t m,
                            bool normalize);

// A multi-dimensional join of prepared dimensions.
struct MultiDimInputs {
  std::vector<SeriesView> dims;
  size_t m;
  bool normalize;
  ptrdiff_t exclusion_zone;
  MultiDimOptions options;
  size_t windows() const { return dims.front().n - m + 1; }
};

// Bests of the windows [first, first + count) a tile touched, for every
// dimension count k: value[k * count + x]; of its rows (each window's
// matches after it) or of its columns (before it).
struct MultiTileBests {
  ptrdiff_t first = 0;
  size_t count = 0;
  bool rows = false;
  std::vector<double> value;
  std::vector<int64_t> index;
};

// Rows [r0, r1) of band [d0, d1) of the join, as run_join_tile runs a
// one-dimensional tile: state holds dims x (d1 - d0) values, dimension
// i's band state at state[i * (d1 - d0)]. Throws std::invalid_argument
// for invalid inputs or a band that reaches into the exclusion zone.
std::vector<MultiTileBests> run_multi_tile(const MultiDimInputs& in, ptrdiff_t d0,
                                           ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                           double* state);

// Merges a tile's bests into running bests of dims x windows (order-free).
void merge_multi_tile(const MultiTileBests& tile, size_t dims, size_t windows, double* value,
                      int64_t* index);

// The profile from the merged bests of the columns and the rows (each dims
// x windows, from inf and -1), scaled back by 2^-scale.
MultiProfile finish_multi(const MultiDimInputs& in, const double* col_value,
                          const int64_t* col_index, const double* row_value,
                          const int64_t* row_index, int scale, unsigned threads);

}  // namespace corvane
