// Row kernels of the matrix-profile joins, one set per SIMD target, and the
// drivers that run a join with a chosen set. This header carries no SIMD
// types; the per-target bodies live in join_rows_<target>.cpp around the
// shared body join_rows-inl.h, and join_dispatch.cpp picks the target.
//
// Arithmetic shared by every target (all bit-identical to a scalar loop):
//
//  * Dot-product recurrence along a diagonal, one column l of row k:
//      q = fma(-a_out, b[l-1], prev)      (leaving pair, one rounding)
//      q = fma( a_in,  b[l+m-1], q)       (entering pair, one rounding)
//    where a_out = a[k-1] and a_in = a[k+m-1] are the row's values.
//  * Z-normalized: c = fma(-M_k, mu[l], q) * (s_k * s[l]) with M_k = m*mu[k]
//    and s_k * s[l] rounded first; the best of a window is the largest c
//    under IEEE 754-2008 maxNum (NaN loses, +0 beats -0).
//  * Raw Euclidean: d = (S[l] + S_k) - (q + q); the best is the smallest d
//    under minNum (NaN loses, -0 beats +0).
//  * Row 0 and the first element of every AB-join row are direct dot
//    products (fma chains from +0.0 in increasing t).
//
// Lanes of a vector only ever hold independent columns; no sum is split.
// The running bests are held in one of two rankings (ranking.h): ordered
// 64-bit keys, exact for every input, or plain values where every candidate
// is known to be a finite number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane_kernels {

// One step of a row over a run of len consecutive columns l0 .. l0+len-1.
// Pointers are pre-offset to column l0: b_out = b + l0 - 1, b_in = b + l0 +
// m - 1, stat = mu + l0 (or S + l0), inv = s + l0 (never read by the
// Euclidean steps, but a valid pointer), best = P + l0 holding the running
// bests as slots of one ranking (ranking.h), qt = dot-product state of these
// columns, updated in place. Returns the row's best over these columns as a
// slot of the same ranking.
struct RowScalars {
  double a_out;  // a[k-1]
  double a_in;   // a[k+m-1]
  double stat;   // z-normalized: M_k = m * mu[k]; Euclidean: S_k
  double inv;    // z-normalized: s_k = 1 / sigma_k; unused for Euclidean
};

using RowStep = double (*)(const RowScalars& row, const double* b_out,
                           const double* b_in, const double* stat,
                           const double* inv, double* best, double* qt,
                           size_t len);

// Rows k .. k + kGroupRows - 1 of a band at once (a register tile): row r
// runs over len[r] columns starting one column right of row r-1 (pointers
// are offset for row 0) on the same diagonals, so qt serves every row; len
// is non-increasing. Writes each row's best to row_best[r]. Same arithmetic
// as RowStep.
constexpr size_t kGroupRows = 4;
using GroupStep = void (*)(const RowScalars* rows, const size_t* len,
                           const double* b_out, const double* b_in,
                           const double* stat, const double* inv,
                           double* best, double* qt, double* row_best);

struct RowPass {
  RowStep row;
  GroupStep group;
};

// The self passes also return each row's best (for the row's own window);
// the AB passes only update best[] and return the ranking's identity.
struct JoinPasses {
  RowPass znorm_self, znorm_ab, euclid_self, euclid_ab;
};

// out[i] = fma(T[i+j], Q[j], out[i]) for j = 0 .. m-1 (outer), i = 0 .. p-1
// (inner); out must hold +0.0 on entry.
using DotRows = void (*)(const double* T, const double* Q, double* out,
                         size_t p, size_t m);

struct RowKernels {
  const char* name;
  bool (*supported)();
  DotRows dot_rows;
  JoinPasses exact;   // KeyRanking: any input
  JoinPasses finite;  // FloatRanking: joins whose candidates are all finite
};

// Every target compiled into this build, widest first.
const std::vector<const RowKernels*>& compiled_row_kernels();
// The compiled targets this CPU can run, widest first (never empty).
std::vector<const RowKernels*> supported_row_kernels();
// The first supported target; chosen once.
const RowKernels& best_row_kernels();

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
