// The library's join arithmetic: accurate on real data (gaps, flat
// stretches, offsets), with the index of every window's best match, and the
// same bits on every target, thread count and tile shape.
//
//  * Series are prepared once: missing values (NaN, +-inf) are replaced by
//    the last finite value before them, so every diagonal stays finite, and
//    every window that held one is marked missing: it never matches and is
//    never matched. For the z-normalized distance the series is also
//    shifted by the median of its finite values, so the arithmetic works at
//    the scale of the data's variation, not of its offset (the median, not
//    a value at one place, so that a single spike cannot set the scale).
//  * Window statistics are direct sums per window (mean, then the centred
//    sum of squares), never differences of global prefix sums.
//  * Z-normalized: each diagonal carries the centred covariance of its pair
//    of windows, updated by the two products of differences centred on
//    window means: cov += df[r] * dg[c] + dg[r] * df[c], with
//    df[w] = (x[w+m-1] - x[w-1]) / 2 and
//    dg[w] = (x[w+m-1] - mean[w]) + (x[w-1] - mean[w-1]).
//    A pair is ranked by its Pearson correlation cov * s[r] * s[c] with
//    s = 1 / sqrt(centred sum of squares).
//  * Raw Euclidean: each diagonal carries the squared distance, updated by
//    the squares of the differences leaving and entering it.
//  * Every diagonal starts from a direct sum at its first row and again on
//    every row that is a multiple of the restart period, so rounding never
//    travels further than that.
//  * Constant windows (all values equal, or a spread too small to invert)
//    take no part in the ranking; the finish gives them the usual
//    convention: two constant windows are at distance 0, a constant and a
//    non-constant one at sqrt(m). A window whose spread overflows counts
//    as missing.
//  * The finish recomputes every window's distance directly against its
//    best match (two-pass z-normalization, or plain differences).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane_kernels {

enum WindowKind : uint8_t { kValidWindow = 0, kMissingWindow = 1, kConstantWindow = 2 };

// A series ready for the join: finite values and the kind of every window.
struct PreparedSeries {
  std::vector<double> values;
  std::vector<uint8_t> kinds;
  // What z-normalized values are shifted by: the median of the finite
  // values (the upper one of an even count; +0 when it is zero or there are
  // none).
  double anchor = 0.0;
};

// Requires 1 <= m <= n.
PreparedSeries prepare_series(const RowKernels& k, const double* T, size_t n,
                              size_t m, bool normalize);

// 1 / sqrt(m2), or NaN where a window's centred sum of squares m2 is zero,
// too small to invert, or overflows.
double inverse_norm(double m2);

// Among the windows of T (n values) still marked valid, marks those whose
// values are all equal, or whose m2 is too small to invert, as constant,
// and those whose m2 overflows as missing. m2 holds every window's centred
// sum of squares.
void mark_constant_windows(const double* T, size_t n, size_t m,
                           const double* m2, uint8_t* kinds);

// Direct distances of two windows of m values: z-normalized (two-pass, from
// each window's mean and inverse norm) and raw Euclidean.
double znorm_distance(const double* x, double mean_x, double inv_x,
                      const double* y, double mean_y, double inv_y, size_t m);
double euclidean_distance(const double* x, const double* y, size_t m);

// The per-window arrays of windows [first, end) of a prepared series:
// z-normalized mean, s, df, dg; raw Euclidean the penalty (+0, NaN for
// missing windows). Each window's entries depend on that window (and its
// predecessor) alone, so any range gives the same bits for its windows.
struct WindowArrays {
  ptrdiff_t first = 0;
  std::vector<double> mean, inv, df, dg, pen;
};

WindowArrays window_arrays(const RowKernels& k, const double* values,
                           const uint8_t* kinds, size_t m, bool normalize,
                           ptrdiff_t first, ptrdiff_t end);

// The shape of a join: rows are windows of B (of A for a self-join),
// columns windows of A; the profile is the columns'.
struct AccurateJoin {
  size_t m;
  bool normalize;
  bool self;
  size_t excl;  // self-joins: pairs closer than excl + 1 are trivial
  PairGrid grid;
  ptrdiff_t restart;
};

AccurateJoin accurate_join(size_t p_a, size_t p_b, size_t m, bool normalize,
                           bool self);

// The ranking's identity value (before any candidate).
double accurate_identity(const AccurateJoin& join);

// A plan over the given window arrays (for a self-join, rows and cols are
// the same series and arrays); bests hold ranked values and indices of the
// columns (and rows of a self-join).
JoinPlan accurate_plan(const RowKernels& k, const AccurateJoin& join,
                       const double* row_values, const WindowArrays& rows,
                       const double* col_values, const WindowArrays& cols,
                       const Bests& bests);

// Merges bests (ranked value, index) of windows [0, count) of `from` into
// `into` by value, then smallest index.
void merge_bests(const AccurateJoin& join, const double* from_value,
                 const int64_t* from_index, double* into_value,
                 int64_t* into_index, size_t count);

// The smallest window of B of each kind that a window of A may match.
class PartnerIndex {
 public:
  PartnerIndex(const AccurateJoin& join, const uint8_t* kinds_b, size_t p_b);
  // The smallest admissible window of B of this kind for window i of A, or -1.
  int64_t smallest(WindowKind kind, ptrdiff_t i) const;

 private:
  const AccurateJoin& join_;
  std::vector<int64_t> next_constant_, next_valid_;
};

// Turns the ranked bests of windows [w0, w1) of A into distances: applies
// the constant-window convention, then recomputes each distance directly
// against its match. value/index are indexed by window of A; the arrays
// must cover the windows of A in [w0, w1) and every window of B.
// A prepared series as the finish reads it.
struct SeriesData {
  const double* values;
  const uint8_t* kinds;
};

void finish_profile(const AccurateJoin& join, SeriesData a,
                    const WindowArrays& arrays_a, SeriesData b,
                    const WindowArrays& arrays_b, const PartnerIndex& partners,
                    double* value, int64_t* index, ptrdiff_t w0, ptrdiff_t w1);

}  // namespace corvane_kernels
