// Distance profiles: the distance of one query to every window of a series
// (pattern search), held to the joins' promise (kernels/joins/accurate.h):
// within 1e-8 z-normalized, within 1e-10 of the window's scale raw, on
// every finite series whatever its level and magnitude.
//
//  * Windows of T holding NaN or +-inf are missing: distance inf.
//    Z-normalized, constant windows (all values equal) follow the joins'
//    convention: 0 between a constant query and a constant window, sqrt(m)
//    between a constant and a non-constant one.
//  * Z-normalized: the query, and each block of windows, is taken relative
//    to its first value and scaled by a power of two so that its largest
//    difference lies just under 1 (exact), so the arithmetic works at the
//    scale of the data's local variation wherever its level and magnitude.
//    Each window's mean and centred sum of squares come from direct sums
//    (or rolled from one, FFT), its centred covariance with the query,
//    sum over t of (q[t] - mean_q) * (x[t] - mean_x), from direct sums (the
//    per-target centred_starts kernel the joins start their diagonals with:
//    one fma chain per window, the same bits on every target) or from FFT
//    correlation in overlap-save blocks; then
//    d^2 = 2m (1 - cov s_q s_x) with s = 1 / sqrt(centred sum of squares).
//  * Raw Euclidean: the series and the query scaled together by a power of
//    two into range (the distances scaled back), then direct sums of
//    squared differences (sqdiff_starts), or per FFT block, in values
//    relative to the block's first,
//    d^2 = m2_x + m2_q - 2 cov + m (mean_x - mean_q)^2.
//  * Where that arithmetic cannot vouch for a window's distance, the
//    window is recomputed on its own from its values (each relative to its
//    first and scaled into range; raw, its differences with the query
//    scaled into range): a close match (d^2 below a hundredth of the terms
//    it is the difference of), a window whose level lies far from its
//    block's first value (direct sums centre each value with a rounding of
//    that distance), a spread or sum of squares that may have left the
//    normal range, or an FFT rounding bound (from the norms of the block and
//    the query, and the rounding of the means) beyond a small fraction of
//    the window's terms. So exact copies of the query (z-normalized, also
//    at another level and scaled by a power of two) are at 0, and no finite
//    window is inf or 0 by overflow or underflow.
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
