// The four matrix-profile joins. Each computes its window statistics and the
// first dot-product row, then walks the pair matrix in bands of diagonals:
// a band's dot-product state (one value per diagonal) and the stretch of
// every column array it touches stay in cache while the band moves down the
// rows, instead of streaming every array once per row; inside a band the
// rows go four at a time through a register tile (join_rows-inl.h). Along
// each diagonal the recurrence is evaluated row by row exactly as in a
// row-by-row pass, from the same first values, so only the visiting order
// changes, and the running bests (maxNum/minNum) do not depend on the order.
#include "kernels/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "kernels/joins/join_rows.h"
#include "kernels/joins/ranking.h"

namespace corvane_kernels {
namespace {

// Diagonals per band: the band's state and its stretch of the column arrays
// (about six arrays of this many doubles) fit in L2 with room to spare.
constexpr ptrdiff_t kBandWidth = 1024;

using Scratch = std::unique_ptr<double[]>;

// Uninitialised scratch. A count whose byte size cannot exist (a wrapped
// window count) is a failed allocation, not a length error.
Scratch scratch(size_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(double))
    throw std::bad_alloc();
  return Scratch(new double[count]);
}

size_t exclusion_zone(size_t m) {
  return static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.25));
}

// Per-window statistics of one series, in the form its metric needs.
struct WindowStats {
  Scratch stat;  // means (z-normalized) or sums of squares (Euclidean)
  Scratch inv;   // inverse deviations (z-normalized); null for Euclidean
};

// Bounds under which every candidate value of a join is a finite number:
// |T| <= 2^200 keeps dot products, means and sums of squares below 2^450
// for any series shorter than 2^40 values, and inverse deviations up to
// 2^280 keep scaled correlations below 2^1010.
constexpr double kMaxFiniteValue = 0x1p200;
constexpr double kMaxFiniteInverse = 0x1p280;
constexpr size_t kMaxFiniteLength = size_t{1} << 40;

bool values_within(const double* x, size_t count, double bound) {
  for (size_t i = 0; i < count; ++i)
    if (!(std::fabs(x[i]) <= bound)) return false;  // NaN fails too
  return true;
}

// Z-normalized: best = largest scaled correlation
// c = fma(-m*mu_row, mu_col, qt) * (s_row * s_col).
struct ZNorm {
  static constexpr bool kMax = true;
  static constexpr double kTrivialStart = 0.0;

  static WindowStats allocate(size_t p) { return {scratch(p), scratch(p)}; }
  static void compute(const double* T, size_t n, size_t m, WindowStats& w) {
    ::compute_mean_std(T, w.stat.get(), w.inv.get(), n, m);
    double* s = w.inv.get();
    for (size_t j = 0; j + m <= n; ++j) s[j] = 1.0 / s[j];
  }
  // Inverse deviations must be finite and positive (no constant or
  // NaN-deviation window) and bounded.
  static bool finite(const WindowStats& w, size_t p) {
    const double* s = w.inv.get();
    for (size_t j = 0; j < p; ++j)
      if (!(s[j] > 0.0 && s[j] <= kMaxFiniteInverse)) return false;
    return true;
  }
  static double row_stat(const WindowStats& w, size_t k, size_t m) {
    return w.stat[k] * static_cast<double>(m);
  }
  static double row_inv(const WindowStats& w, size_t k) { return w.inv[k]; }
  static double value(double qt, double row_stat, double row_inv,
                      const WindowStats& col, size_t l) {
    return std::fma(-row_stat, col.stat[l], qt) * (row_inv * col.inv[l]);
  }
  static const RowPass& self_pass(const JoinPasses& j) { return j.znorm_self; }
  static const RowPass& ab_pass(const JoinPasses& j) { return j.znorm_ab; }
  // sqrt(2m - (c * (1/m)) * 2m) with the last two operations fused; a
  // negative radicand gives NaN, never 0.
  static double distance(double c, size_t m) {
    const double m_d = static_cast<double>(m), two_m = m_d + m_d;
    const double inv_m = 1.0 / m_d;
    return std::sqrt(std::fma(-(c * inv_m), two_m, two_m));
  }
};

// Raw Euclidean: best = smallest squared distance (S_col + S_row) - 2 qt.
struct Euclid {
  static constexpr bool kMax = false;
  static constexpr double kTrivialStart = std::numeric_limits<double>::infinity();

  static WindowStats allocate(size_t p) { return {scratch(p), nullptr}; }
  static void compute(const double* T, size_t n, size_t m, WindowStats& w) {
    ::compute_squared_sum(T, w.stat.get(), n, m);
  }
  static bool finite(const WindowStats&, size_t) { return true; }
  static double row_stat(const WindowStats& w, size_t k, size_t) {
    return w.stat[k];
  }
  static double row_inv(const WindowStats&, size_t) { return 0.0; }
  static double value(double qt, double row_stat, double,
                      const WindowStats& col, size_t l) {
    return (col.stat[l] + row_stat) - (qt + qt);
  }
  static const RowPass& self_pass(const JoinPasses& j) { return j.euclid_self; }
  static const RowPass& ab_pass(const JoinPasses& j) { return j.euclid_ab; }
  static double distance(double d, size_t) { return std::sqrt(d); }
};

// Whether every candidate value of a join over these series is a finite
// number, so that the running bests may be compared as plain values.
template <class Metric>
bool finite_candidates(const double* T, size_t n, const WindowStats& w,
                       size_t p, size_t m) {
  return n < kMaxFiniteLength && m < kMaxFiniteLength &&
         values_within(T, n, kMaxFiniteValue) && Metric::finite(w, p);
}

// The row kernels take an inverse-deviation pointer for every metric; the
// Euclidean ones never read it.
const double* inverse_or_dummy(const WindowStats& w) {
  return w.inv ? w.inv.get() : w.stat.get();
}

template <class Slots>
void improve(double* slot, double candidate) {
  *slot = Slots::better(candidate, *slot);
}

template <class Metric, class Slots>
void finish(double* P, size_t p, size_t m) {
  for (size_t j = 0; j < p; ++j) P[j] = Metric::distance(Slots::decode(P[j]), m);
}

template <class Metric>
RowScalars row_scalars(const double* a, const WindowStats& w, size_t k,
                       size_t m) {
  return {a[k - 1], a[k + m - 1], Metric::row_stat(w, k, m),
          Metric::row_inv(w, k)};
}

// Row 0 of a self-join: windows 0 .. excl start from the metric's trivial
// value, every later window from its value against window 0, and window 0
// takes the best of those.
template <class Metric, class Slots>
void self_join_first_row(const double* qt, const WindowStats& w, double* P,
                         size_t p, size_t m, size_t excl) {
  const size_t trivial = std::min(excl + 1, p);
  for (size_t j = 0; j < trivial; ++j) P[j] = Slots::encode(Metric::kTrivialStart);
  const double rs = Metric::row_stat(w, 0, m), ri = Metric::row_inv(w, 0);
  double best = Slots::identity();
  for (size_t j = trivial; j < p; ++j) {
    P[j] = Slots::encode(Metric::value(qt[j], rs, ri, w, j));
    best = Slots::better(P[j], best);
  }
  if (p > 0) improve<Slots>(P, best);
}

// Rows 1 .. p-1 over the diagonals d > excl, band by band, in groups of
// kGroupRows rows where every row of the group has a column in the band.
// qt[d] holds the dot product of the band's current row on diagonal d.
template <class Metric, class Slots>
void self_join_bands(const RowPass& pass, const double* T,
                     const WindowStats& w, double* qt, double* P, size_t p,
                     size_t m, size_t excl) {
  const double* stat = w.stat.get();
  const double* inv = inverse_or_dummy(w);
  for (size_t d0 = excl + 1; d0 < p; d0 += kBandWidth) {
    const size_t d1 = std::min(d0 + kBandWidth, p);
    auto run = [&](size_t row) { return std::min(d1, p - row) - d0; };
    size_t row = 1;
    for (; row + (kGroupRows - 1) + d0 < p; row += kGroupRows) {
      RowScalars rows[kGroupRows];
      size_t len[kGroupRows];
      double best[kGroupRows];
      for (size_t r = 0; r < kGroupRows; ++r) {
        rows[r] = row_scalars<Metric>(T, w, row + r, m);
        len[r] = run(row + r);
      }
      const size_t l0 = row + d0;
      pass.group(rows, len, T + l0 - 1, T + l0 + m - 1, stat + l0, inv + l0,
                 P + l0, qt + d0, best);
      for (size_t r = 0; r < kGroupRows; ++r) improve<Slots>(P + row + r, best[r]);
    }
    for (; row + d0 < p; ++row) {
      const size_t l0 = row + d0;
      improve<Slots>(P + row, pass.row(row_scalars<Metric>(T, w, row, m),
                                       T + l0 - 1, T + l0 + m - 1, stat + l0,
                                       inv + l0, P + l0, qt + d0, run(row)));
    }
  }
}

template <class Metric, class Slots>
void self_join_ranked(const RowPass& pass, const double* T,
                      const WindowStats& w, double* qt, double* P, size_t p,
                      size_t m, size_t excl) {
  self_join_first_row<Metric, Slots>(qt, w, P, p, m, excl);
  self_join_bands<Metric, Slots>(pass, T, w, qt, P, p, m, excl);
  finish<Metric, Slots>(P, p, m);
}

template <class Metric>
void self_join(const RowKernels& k, const double* T, double* P, size_t n,
               size_t m) {
  const size_t p = n - m + 1, excl = exclusion_zone(m);
  WindowStats w = Metric::allocate(p);
  Scratch qt = scratch(p);
  Metric::compute(T, n, m, w);
  sliding_dot_product_naive(k, T, T, qt.get(), n, m);
  if (finite_candidates<Metric>(T, n, w, p, m))
    self_join_ranked<Metric, FloatRanking<Metric::kMax>>(
        Metric::self_pass(k.finite), T, w, qt.get(), P, p, m, excl);
  else
    self_join_ranked<Metric, KeyRanking<Metric::kMax>>(
        Metric::self_pass(k.exact), T, w, qt.get(), P, p, m, excl);
}

// The two series of an AB-join and their statistics.
struct AbInputs {
  const double* T1;
  const double* T2;
  const WindowStats& w1;
  const WindowStats& w2;
  ptrdiff_t p1, p2;
  size_t m;
};

// Rows j >= 1 of an AB-join over the diagonals delta = i - j, band by band.
// diag[delta] holds the dot product of the band's current row on diagonal
// delta; a diagonal with delta < 0 starts at column 0 of row -delta with a
// direct dot product. Rows past those starts, all of whose group has a
// column in the band, go kGroupRows at a time.
template <class Metric, class Slots>
void ab_join_bands(const RowKernels& k, const RowPass& pass,
                   const AbInputs& in, double* diag, double* P) {
  const double* T1 = in.T1;
  const double* T2 = in.T2;
  const double* stat = in.w1.stat.get();
  const double* inv = inverse_or_dummy(in.w1);
  const ptrdiff_t p1 = in.p1, p2 = in.p2;
  const size_t m = in.m;
  constexpr ptrdiff_t R = ptrdiff_t(kGroupRows);
  for (ptrdiff_t d0 = 1 - p2; d0 < p1; d0 += kBandWidth) {
    const ptrdiff_t d1 = std::min(d0 + kBandWidth, p1);
    const ptrdiff_t j_last = std::min(p2 - 1, p1 - 1 - d0);
    ptrdiff_t j = std::max<ptrdiff_t>(1, 1 - d1);
    while (j <= j_last) {
      if (j > -d0 && j + R - 1 <= j_last) {
        RowScalars rows[kGroupRows];
        size_t len[kGroupRows];
        double unused[kGroupRows];
        for (ptrdiff_t r = 0; r < R; ++r) {
          rows[r] = row_scalars<Metric>(T2, in.w2, size_t(j + r), m);
          len[r] = size_t(std::min(d1, p1 - j - r) - d0);
        }
        const size_t i0 = size_t(j + d0);
        pass.group(rows, len, T1 + i0 - 1, T1 + i0 + m - 1, stat + i0,
                   inv + i0, P + i0, diag + d0, unused);
        j += R;
        continue;
      }
      const RowScalars row = row_scalars<Metric>(T2, in.w2, size_t(j), m);
      ptrdiff_t lo = std::max(d0, -j);
      const ptrdiff_t hi = std::min(d1, p1 - j);
      if (lo == -j) {
        double* start = diag - j;
        sliding_dot_product_naive(k, T1, T2 + j, start, m, m);
        improve<Slots>(P, Slots::encode(Metric::value(*start, row.stat,
                                                       row.inv, in.w1, 0)));
        ++lo;
      }
      if (lo < hi) {
        const size_t i0 = size_t(j + lo);
        pass.row(row, T1 + i0 - 1, T1 + i0 + m - 1, stat + i0, inv + i0,
                 P + i0, diag + lo, size_t(hi - lo));
      }
      ++j;
    }
  }
}

// Row 0 (an assignment of every window's value against window 0 of T2),
// the bands, and the distances.
template <class Metric, class Slots>
void ab_join_ranked(const RowKernels& k, const RowPass& pass,
                    const AbInputs& in, double* diag, double* P) {
  const double rs = Metric::row_stat(in.w2, 0, in.m);
  const double ri = Metric::row_inv(in.w2, 0);
  for (ptrdiff_t i = 0; i < in.p1; ++i)
    P[i] = Slots::encode(Metric::value(diag[i], rs, ri, in.w1, size_t(i)));
  ab_join_bands<Metric, Slots>(k, pass, in, diag, P);
  finish<Metric, Slots>(P, size_t(in.p1), in.m);
}

template <class Metric>
void ab_join(const RowKernels& k, const double* T1, const double* T2,
             double* P, size_t N1, size_t N2, size_t m) {
  const size_t p1 = N1 - m + 1, p2 = N2 - m + 1;
  WindowStats w1 = Metric::allocate(p1);
  WindowStats w2 = Metric::allocate(p2);
  Scratch diagonals = scratch(p1 + (p2 - 1));
  Metric::compute(T1, N1, m, w1);
  Metric::compute(T2, N2, m, w2);
  double* diag = diagonals.get() + (p2 - 1);
  sliding_dot_product_naive(k, T1, T2, diag, N1, m);
  const AbInputs in{T1, T2, w1, w2, ptrdiff_t(p1), ptrdiff_t(p2), m};
  if (finite_candidates<Metric>(T1, N1, w1, p1, m) &&
      finite_candidates<Metric>(T2, N2, w2, p2, m))
    ab_join_ranked<Metric, FloatRanking<Metric::kMax>>(
        k, Metric::ab_pass(k.finite), in, diag, P);
  else
    ab_join_ranked<Metric, KeyRanking<Metric::kMax>>(
        k, Metric::ab_pass(k.exact), in, diag, P);
}

}  // namespace

void sliding_dot_product_naive(const RowKernels& k, const double* T,
                               const double* Q, double* out, size_t n,
                               size_t m) {
  const size_t p = n - m + 1;
  if (p == 0) return;
  std::fill(out, out + p, 0.0);
  if (m == 0) return;
  k.dot_rows(T, Q, out, p, m);
}

void selfjoin(const RowKernels& k, const double* T, double* P, size_t n,
              size_t m) {
  self_join<ZNorm>(k, T, P, n, m);
}

void selfjoin_ed(const RowKernels& k, const double* T, double* P, size_t n,
                 size_t m) {
  self_join<Euclid>(k, T, P, n, m);
}

void abjoin(const RowKernels& k, const double* T1, const double* T2,
            double* P, size_t N1, size_t N2, size_t m) {
  ab_join<ZNorm>(k, T1, T2, P, N1, N2, m);
}

void abjoin_ed(const RowKernels& k, const double* T1, const double* T2,
               double* P, size_t N1, size_t N2, size_t m) {
  ab_join<Euclid>(k, T1, T2, P, N1, N2, m);
}

}  // namespace corvane_kernels

void selfjoin(const double* T, double* P, size_t n, size_t m) {
  corvane_kernels::selfjoin(corvane_kernels::best_row_kernels(), T, P, n, m);
}

void selfjoin_ed(const double* T, double* P, size_t n, size_t m) {
  corvane_kernels::selfjoin_ed(corvane_kernels::best_row_kernels(), T, P, n,
                               m);
}

void abjoin(const double* T1, const double* T2, double* P, size_t N1,
            size_t N2, size_t m) {
  corvane_kernels::abjoin(corvane_kernels::best_row_kernels(), T1, T2, P, N1,
                          N2, m);
}

void abjoin_ed(const double* T1, const double* T2, double* P, size_t N1,
               size_t N2, size_t m) {
  corvane_kernels::abjoin_ed(corvane_kernels::best_row_kernels(), T1, T2, P,
                             N1, N2, m);
}
