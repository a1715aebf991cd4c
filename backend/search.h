// Distance profiles: the distance of one query to every window of a series
// (pattern search), with the library's arithmetic (kernels/joins/accurate.h).
//
//  * Windows of T holding NaN or +-inf are missing: distance inf.
//  * Window statistics are direct sums per window (or rolled from one, in
//    runs whose values are taken relative to the run's first), and the
//    query is taken relative to its own first value, so the arithmetic
//    works at the scale of the data's local variation wherever its level.
//    Constant windows follow the joins' convention: 0 between a constant
//    query and a constant window, sqrt(m) between a constant and a
//    non-constant one.
//  * Each window's centred covariance with the query, sum over t of
//    (q[t] - mean_q) * (x[t] - mean_x), comes either from direct sums (the
//    per-target centred_starts kernel the joins start their diagonals with:
//    one fma chain per window, the same bits on every target) or from FFT
//    correlation in overlap-save blocks (each block shifted by its own first
//    value, so its rounding scales with the block's local range).
//    Z-normalized: d^2 = 2m (1 - cov s_q s_x) with s = 1 / sqrt(centred sum
//    of squares). Raw Euclidean: direct sums of squared differences
//    (sqdiff_starts), or from the FFT covariance
//    d^2 = m2_x + m2_q - 2 cov + m (mean_x - mean_q)^2.
//  * Where that difference cancels (a close match: d^2 below a hundredth
//    of its terms), or where the FFT's rounding bound (from the norms of
//    the block and the query) passes a small fraction of the window's
//    spread (a glitch or a far level in the block), the distance is
//    recomputed directly from the two windows' values, each relative to
//    its first value, so exact copies of the query are at 0.
#pragma once

#include <cstddef>
#include <vector>

namespace corvane_kernels {
struct RowKernels;
}

namespace corvane {

enum class ProfileMethod { kAuto, kDirect, kFFT };

// kAuto sums directly for queries of at most this many values (measured:
// benchmarks/bench_distance_profile.py; the z-normalized direct path also
// sums every window's moments directly, the FFT path rolls them), or when
// the series has so few windows that a transform costs more than the sums.
constexpr size_t kDirectQueryLimitZNormalized = 40;
constexpr size_t kDirectQueryLimitRaw = 160;

// The method kAuto takes for a series of n values and a query of m.
ProfileMethod choose_profile_method(size_t n, size_t m, bool normalize);

// Distances of the query Q (m values, all finite) to every window of T
// (n - m + 1 values). Throws std::invalid_argument when m == 0, m > n or Q
// holds a non-finite value; std::bad_alloc when memory runs out.
std::vector<double> distance_profile(const double* Q, size_t m,
                                     const double* T, size_t n, bool normalize,
                                     ProfileMethod method = ProfileMethod::kAuto);

// The same with a chosen SIMD target (every target gives the same bits on
// the direct path).
std::vector<double> distance_profile(const corvane_kernels::RowKernels& kernels,
                                     const double* Q, size_t m,
                                     const double* T, size_t n, bool normalize,
                                     ProfileMethod method);

}  // namespace corvane
