// Numeric kernels of corvane: plain C++ over raw pointers, no Python.
//
// Arithmetic is IEEE 754 double precision, round to nearest. Every fused
// multiply-add named below is one operation with a single rounding; every
// other operation is rounded on its own. Accumulation orders are part of the
// result. Kernels check no argument (callers validate lengths), write only the
// outputs named, never read an output's earlier contents, and report nothing
// but std::bad_alloc from their own scratch allocations.
#pragma once

#include <cstddef>

// Rolling mean and population standard deviation of every window of length m
// (p = n - m + 1 windows). Two prefix sums: S and Q take in every element in
// order, S' and Q' lag m elements behind; window j is formed from S - S' and
// Q - Q'. mean = (S - S') * (1/m); var = fma(Q - Q', 1/m, -(mean*mean))
// with Q - Q' and mean*mean rounded first; deviation = sqrt(var), never
// clamped (a negative var gives NaN).
// Requires m >= 1. Writes nothing when n == 0 or m > n.
void compute_mean_std(const double* T, double* means, double* deviations,
                      size_t n, size_t m);

// Sum of squares of every window: Q - Q' of the same two prefix sums of
// squares (fused multiply-adds). Requires m >= 1.
void compute_squared_sum(const double* T, double* sums, size_t n, size_t m);

// Sliding dot product of query Q (m values) against series T (n values) by
// FFT of length 2n (pocketfft, one thread, no plan cache). Writes
// out[0 .. n-m] when 1 <= m <= n; requires m <= 2n.
void sliding_dot_product_fft(const double* T, const double* Q, double* out,
                             size_t n, size_t m);

// Sliding dot product by direct summation: out[i] = fma chain over j = 0..m-1
// of T[i+j]*Q[j], starting from +0.0. Writes n - m + 1 values when m <= n
// (n + 1 zeros when m == 0), nothing when m == n + 1.
void sliding_dot_product_naive(const double* T, const double* Q, double* out,
                               size_t n, size_t m);

// Matrix profile of T against itself, z-normalized Euclidean distance.
// Requires 1 <= m and n >= m + ceil(m/4). Writes P[0 .. n-m].
void selfjoin(const double* T, double* P, size_t n, size_t m);

// Matrix profile of T against itself, raw Euclidean distance.
// Requires 1 <= m and n >= m + ceil(m/4). Writes P[0 .. n-m].
void selfjoin_ed(const double* T, double* P, size_t n, size_t m);

// Matrix profile of T1 against T2, z-normalized Euclidean distance.
// Requires 1 <= m <= min(N1, N2). Writes P[0 .. N1-m].
void abjoin(const double* T1, const double* T2, double* P, size_t N1,
            size_t N2, size_t m);

// Matrix profile of T1 against T2, raw Euclidean distance.
// Requires 1 <= m <= min(N1, N2). Writes P[0 .. N1-m].
void abjoin_ed(const double* T1, const double* T2, double* P, size_t N1,
               size_t N2, size_t m);
