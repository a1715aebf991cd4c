// Every window's k nearest windows (k >= 1): the library's join keeping k
// candidates a window, with the arithmetic, exclusion zones, missing and
// constant windows of matrix_profile.h and the same bits for every thread
// count, SIMD target, tile shape and cluster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"
#include "kernels/joins/top_k.h"

namespace corvane {

// P[i * k + e], I[i * k + e]: window i's e-th nearest window, nearest first
// (the smaller index on equal distances), k distinct windows outside the
// exclusion zone, inf and -1 past the admissible windows there are. Entry 0
// is matrix_profile's nearest window or, where another lies at the same
// distance to within rounding, that one; left and right are matrix_profile's
// left and right profiles (empty for an AB-join).
struct NearestProfiles {
  size_t k = 0;
  std::vector<double> P;
  std::vector<int64_t> I;
  Profile left, right;
};

// As matrix_profile, keeping k >= 1 windows a window (std::invalid_argument
// for k = 0).
NearestProfiles nearest_profiles(const double* A, size_t n_a, const double* B,
                                 size_t n_b, size_t m, bool normalize,
                                 ptrdiff_t exclusion_zone, size_t k, unsigned threads,
                                 JoinControl* control = nullptr, TileShape shape = {});

// The same with a chosen SIMD target.
NearestProfiles nearest_profiles(const corvane_kernels::RowKernels& kernels,
                                 const double* A, size_t n_a, const double* B,
                                 size_t n_b, size_t m, bool normalize,
                                 ptrdiff_t exclusion_zone, size_t k, unsigned threads,
                                 JoinControl* control, TileShape shape);

// The same as independent tiles (join_tiles.h), for drivers that run tiles
// elsewhere. A tile's lists: its columns' and, for a self-join, its rows'
// apart (`rows`), k entries a window.
struct TileLists {
  bool rows = false;
  corvane_kernels::NeighbourListStore lists;
};

// As run_join_tile, keeping k >= 1 windows a window.
std::vector<TileLists> run_nearest_tile(const JoinInputs& in, size_t k, ptrdiff_t d0,
                                        ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                                        double* state);

// Merges a tile's lists into running lists of `count` windows, k entries
// each (value[w * k + e], index[...]; all empty to begin with), in any
// order, ranked as a z-normalized join (normalize) or a raw one.
void merge_tile_lists(bool normalize, const TileLists& tile, double* value,
                      int64_t* index, size_t count);

// The merged lists of every window of A (the columns'; and a self-join's
// rows', rows_value null for an AB-join), k entries each, into the result,
// on `threads` threads. Throws JoinCancelled if control's flag is set.
NearestProfiles finish_nearest(const JoinInputs& in, size_t k, const double* cols_value,
                               const int64_t* cols_index, const double* rows_value,
                               const int64_t* rows_index, unsigned threads,
                               JoinControl* control = nullptr);

}  // namespace corvane
