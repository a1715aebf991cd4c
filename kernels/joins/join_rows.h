// Row kernels of the matrix-profile joins, one set per SIMD target. This
// header carries no SIMD types; the per-target bodies live in
// join_rows_<target>.cpp around the shared body join_rows-inl.h, and
// join_dispatch.cpp picks the target. The traversal of the pair matrix that
// calls them is tiles.h.
//
// A join walks rows r (windows of one series) against columns c (windows of
// the other, or the same) along diagonals d = c - r. Each diagonal carries
// one running value from row to row (the "state"); a row step advances the
// state of a run of consecutive diagonals by one row, turns each state into
// the pair's ranked value and keeps the bests.
//
// Recurrences (one column l of row k, row values a, column values b):
//  * Dot product (the z-normalized and raw kernels of kernels.h):
//      q = fma(-a_out, b_out[l], q); q = fma(a_in, b_in[l], q)
//  * Centred covariance (the library's z-normalized join):
//      q = fma(a_out, b_out[l], q);  q = fma(a_in, b_in[l], q)
//    with a_out = df[k], b_out = dg, a_in = dg[k], b_in = df.
//  * Squared difference (the library's raw Euclidean join):
//      u = a_out - b_out[l]; q = fma(-u, u, q); v = a_in - b_in[l];
//      q = fma(v, v, q)
// Values ranked:
//  * dot, z-normalized: c = fma(-M_k, mu[l], q) * (s_k * s[l]); largest wins
//    (IEEE 754-2008 maxNum: NaN loses, +0 beats -0).
//  * dot, raw: d = (S[l] + S_k) - (q + q); smallest wins (minNum).
//  * covariance: rho = q * (s_k * s[l]); largest wins, NaN never.
//  * squared difference: q + (pen_k + pen[l]) (pen is +0 or NaN); smallest
//    wins, NaN never.
// The library's rankings carry the index of each best; among equal values
// the smallest index wins, so the result does not depend on the order in
// which candidates arrive.
//
// Lanes of a vector only ever hold independent columns; no sum is split, and
// every target gives the bits of the scalar loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane_kernels {

struct NeighbourLists;

// The scalars of one row: the values leaving and entering its diagonals,
// its statistic and inverse deviation, and its window index; lists, for
// passes that keep each row's k nearest in place (null otherwise).
struct RowScalars {
  double a_out;
  double a_in;
  double stat;
  double inv;
  int64_t index;
  const NeighbourLists* lists = nullptr;
};

// A run of consecutive columns, every pointer at the run's first column l0:
// out[x], in[x] are the column values leaving and entering the diagonal of
// column l0 + x (read by advancing steps only), stat/inv the column
// statistics (inv a valid pointer even where unused), best/index the running
// bests of the columns (index null for rankings without index), first = l0.
// Passes that keep each column's k nearest hold them in lists; best is
// then each column's worst entry (neighbour_lists.h).
struct Columns {
  const double* out;
  const double* in;
  const double* stat;
  const double* inv;
  double* best;
  int64_t* index;
  int64_t first;
  const NeighbourLists* lists = nullptr;
};

// A best value as a slot of its ranking, and its index (-1: none).
struct Best {
  double value;
  int64_t index;
};

// Advances the state qt[0 .. len) of one row by one step over len columns,
// ranks the new values and updates the columns' bests. Returns the row's
// best over these columns.
using RowStep = Best (*)(const RowScalars& row, const Columns& cols,
                         double* qt, size_t len);

// Ranks the values qt[0 .. len) of one row as they are (fresh direct starts
// of diagonals), updating the columns' bests; returns the row's best.
using RankStep = Best (*)(const RowScalars& row, const Columns& cols,
                          const double* qt, size_t len);

// Rows k .. k + kGroupRows - 1 of a band at once (a register tile): row r
// runs over len[r] columns starting one column right of row r-1 (cols is at
// row 0's first column) on the same diagonals, so qt serves every row; len
// is non-increasing. Writes each row's best to row_best[r].
constexpr size_t kGroupRows = 4;
using GroupStep = void (*)(const RowScalars* rows, const size_t* len,
                           const Columns& cols, double* qt, Best* row_best);

struct RowPass {
  RowStep row;
  GroupStep group;
  RankStep rank;
};

// The self passes also return each row's best (for the row's own window);
// the AB passes only update the columns' bests.
struct JoinPasses {
  RowPass znorm_self, znorm_ab, euclid_self, euclid_ab;
};

// Fresh diagonal starts: out[x] for the count columns c0 + x against one row
// window, accumulated in t = 0 .. m-1 from +0.0, where series and mean are
// at column c0 and query holds the row window's m values:
//  * dot:      out[x] = fma(series[x+t], query[t], out[x])
//  * centred:  out[x] = fma(query[t], series[x+t] - mean[x], out[x]) with
//              query already centred on the row window's mean
//  * sqdiff:   u = series[x+t] - query[t]; out[x] = fma(u, u, out[x])
using DirectStarts = void (*)(const double* series, const double* mean,
                              const double* query, double* out, size_t count,
                              size_t m);

// out[i] = fma(T[i+j], Q[j], out[i]) for j = 0 .. m-1 (outer), i = 0 .. p-1
// (inner); out must hold +0.0 on entry.
using DotRows = void (*)(const double* T, const double* Q, double* out,
                         size_t p, size_t m);

// Mean and centred sum of squares of count consecutive windows of length m:
// mean[x] = mu + (sum of (X[x+t] - mu)) / m with mu = (X[x] + ... +
// X[x+m-1]) / m, each sum added in t order from +0.0;
// m2[x] = fma chain of (X[x+t] - mean[x])^2 in t order from +0.0.
// own_moments: the same with each window's values taken relative to its
// first value, X[x+t] - X[x] for X[x+t].
using WindowMoments = void (*)(const double* X, double* mean, double* m2,
                               size_t count, size_t m);

// Windows of a prepared series for direct distances: the values and, for
// z-normalized distances, each window's shift, mean and inverse norm from
// window `first` on (null for raw Euclidean distances).
struct DistanceWindows {
  const double* values;
  const double* shift;
  const double* mean;
  const double* inv;
  ptrdiff_t first;
};

// out[k] = the direct distance between window x_index[k] of x and window
// y_index[k] of y, for k < count; each a chain in t = 0 .. m-1 from +0.0:
//  * z-normalized: u = ((x[t] - shift) - mean) * inv less the same of y;
//    sum = fma(u, u, sum); out = sqrt(m * sum)
//  * raw Euclidean (x.shift null): u = x[t] - y[t]; sum = fma(u, u, sum);
//    out = sqrt(sum)
using PairDistances = void (*)(const DistanceWindows& x, const DistanceWindows& y,
                               const int64_t* x_index, const int64_t* y_index,
                               double* out, size_t count, size_t m);

// The library's join keeping each window's k nearest (k > 1): every pass
// keeps its columns' lists and, for self-joins, its rows' (RowScalars::lists)
// in place, and returns no row best.
struct TopKPasses {
  RowPass covariance_self, covariance_ab, sqdiff_self, sqdiff_ab;
};

// The multi-dimensional join: each dimension's diagonals are walked by a
// value pass, which advances the states as the join's passes do and stores
// each pair's value (the correlation, or the squared difference plus the
// penalties) in the columns' best array, ranking nothing. A combine step
// then turns one row's values into per-dimension distances, orders them,
// and ranks the running sums of the first 1, 2, ..., d of them.

// One dimension of a row, as the combine step reads it: its pairs' values
// (value[x] for column first + x), its window kinds (by window) and its
// windows for direct distances.
struct MultiDimension {
  const double* value;
  const uint8_t* kinds;
  DistanceWindows windows;
  // Raw: each window's close distance, from window close_first on; a
  // pair's distance below the smaller of its two windows' is recomputed
  // directly (null z-normalized, where kDirectPerValue * m is the limit).
  const double* close = nullptr;
  ptrdiff_t close_first = 0;
};

// Distances below this many units per window value are recomputed
// directly: from a correlation near 1 the square root keeps too few digits.
constexpr double kDirectPerValue = 1e-5;

// One row of a multi-dimensional join over len columns from `first`: the
// dimensions in the order they are summed (the `included` ones first, in
// that order; the others sorted, ascending or descending).
struct MultiRow {
  const MultiDimension* dims;
  size_t count;
  size_t included;
  bool descending;
  bool normalize;
  size_t m;
  int64_t row;
  int64_t first;
  size_t len;
  // A pair's distance in one dimension where the value cannot give it: a
  // missing or constant window, or a distance below the row's close
  // distance in that dimension (raw: or below the column's).
  double (*direct)(const MultiRow& row, size_t dim, int64_t col);
  // Each dimension's close distance for this row: kDirectPerValue * m
  // z-normalized, the row window's (MultiDimension::close) raw; and the
  // largest of them, at or above which every distance is settled.
  const double* close;
  double settled;
};

// Running bests of the sums of k + 1 dimensions, k < count: value[k *
// stride + w - first], index likewise.
struct MultiBests {
  double* value;
  int64_t* index;
  ptrdiff_t first;
  size_t stride;
};

// Ranks one row's pairs: merges every column's sums into cols (value, then
// smallest index) and writes the row's best sum of k + 1 dimensions to
// row_best[k]. rows: the rows' running bests (each window's matches after
// it); with cols they tell which pairs can no longer win, which the step
// may skip.
using MultiCombine = void (*)(const MultiRow& row, const MultiBests& cols,
                              const MultiBests& rows, Best* row_best);

struct MultiDimPasses {
  RowPass covariance_values, sqdiff_values;
  MultiCombine combine;
};

struct RowKernels {
  const char* name;
  bool (*supported)();
  DotRows dot_rows;
  JoinPasses exact;   // KeyRanking: any input
  JoinPasses finite;  // FloatRanking: joins whose candidates are all finite
  // The library's join: (value, index) bests.
  RowPass covariance_self, covariance_ab, sqdiff_self, sqdiff_ab;
  TopKPasses top_k;
  MultiDimPasses multi_dim;
  DirectStarts dot_starts, centred_starts, sqdiff_starts;
  WindowMoments moments, own_moments;
  PairDistances pair_distances;
};

// Every target compiled into this build, widest first.
const std::vector<const RowKernels*>& compiled_row_kernels();
// The compiled targets this CPU can run, widest first (never empty).
std::vector<const RowKernels*> supported_row_kernels();
// The first supported target; chosen once.
const RowKernels& best_row_kernels();
// The scalar target (the reference every other target must match).
const RowKernels& baseline_row_kernels();

// The kernels of kernels.h, run with a chosen target. The global kernels
// call these with best_row_kernels().
void sliding_dot_product_naive(const RowKernels& k, const double* T,
                               const double* Q, double* out, size_t n,
                               size_t m);
void selfjoin(const RowKernels& k, const double* T, double* P, size_t n,
              size_t m);
void selfjoin_ed(const RowKernels& k, const double* T, double* P, size_t n,
                 size_t m);
void abjoin(const RowKernels& k, const double* T1, const double* T2,
            double* P, size_t N1, size_t N2, size_t m);
void abjoin_ed(const RowKernels& k, const double* T1, const double* T2,
               double* P, size_t N1, size_t N2, size_t m);

}  // namespace corvane_kernels
