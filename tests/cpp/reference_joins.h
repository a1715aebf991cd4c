// Scalar reference of the four matrix-profile joins for the kernel tests.
//
// Written as plainly as possible: one element at a time, two row buffers,
// std::fma wherever the kernels use a fused operation, maxNum/minNum spelled
// out, no clamping. The window statistics come from the library's
// compute_mean_std / compute_squared_sum (tested on their own); dot products
// are this file's own fma loops. Compiled with -ffp-contract=off so that the
// compiler adds no fusion of its own.
#pragma once

#include <cstddef>
#include <vector>

namespace reference {

// Exclusion zone ceil(m / 4), computed as ceil(double(m) * 0.25).
size_t exclusion_zone(size_t m);

// IEEE 754-2008 maxNum / minNum: a NaN loses to a number, two NaNs give NaN,
// +0 beats -0 for the maximum and -0 beats +0 for the minimum.
double max_num(double a, double b);
double min_num(double a, double b);

// Dot product of a[0..m-1] and b[0..m-1]: acc = fma(a[t], b[t], acc) from
// +0.0 for t ascending.
double dot(const double* a, const double* b, size_t m);

// Self-joins of T (n values); need 1 <= m <= n. Profiles shorter than
// exclusion_zone(m) + 1 entries are filled with the start values only.
std::vector<double> selfjoin(const double* T, size_t n, size_t m);
std::vector<double> selfjoin_ed(const double* T, size_t n, size_t m);

// AB-joins of T1 (N1 values) against T2 (N2 values); need
// 1 <= m <= min(N1, N2). The profile has N1 - m + 1 entries.
std::vector<double> abjoin(const double* T1, const double* T2, size_t N1,
                           size_t N2, size_t m);
std::vector<double> abjoin_ed(const double* T1, const double* T2, size_t N1,
                              size_t N2, size_t m);

}  // namespace reference
