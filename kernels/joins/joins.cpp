// The four matrix-profile joins of kernels.h. Each computes its window
// statistics, then walks every tile of the pair matrix in order on the
// calling thread (tiles.h): bands of diagonals, each from its direct first
// row down to its last, so that a band's dot-product state and its stretch
// of every column array stay in cache while the band moves down the rows;
// inside a band the rows go four at a time through a register tile
// (join_rows-inl.h). Along each diagonal the recurrence is evaluated row by
// row exactly as in a row-by-row pass, from the same first values, so only
// the visiting order changes, and the running bests (maxNum/minNum) do not
// depend on the order.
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
#include "kernels/joins/tiles.h"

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
  // A row's statistic M_k = m * mu[k], one rounded product.
  static double stat_scale(size_t m) { return static_cast<double>(m); }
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
  static double stat_scale(size_t) { return 1.0; }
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

template <class Metric, class Slots>
void finish(double* P, size_t p, size_t m) {
  for (size_t j = 0; j < p; ++j) P[j] = Metric::distance(Slots::decode(P[j]), m);
}

// The side of a series for the dot-product recurrence: T[w-1] leaves and
// T[w+m-1] enters a diagonal at window w.
Side dot_side(const double* T, const WindowStats& w, size_t m) {
  return {0,  T, nullptr, T, -1, T, ptrdiff_t(m) - 1, w.stat.get(),
          inverse_or_dummy(w), 1.0};
}

// Every band of the plan, rows top to bottom, on this thread.
void walk_all(const JoinPlan& plan) {
  Scratch state = scratch(size_t(kBandWidth));
  const PairGrid& g = plan.grid;
  for (ptrdiff_t d0 = g.d_min; d0 < g.d_max; d0 += kBandWidth) {
    const ptrdiff_t d1 = std::min(d0 + kBandWidth, g.d_max);
    walk_tile(plan, d0, d1, 0, g.rows, state.get());
  }
}

// Windows 0 .. excl start from the metric's trivial value, every other
// window from the ranking's identity, which its value against window 0
// (the first row) then replaces.
template <class Metric, class Slots>
void self_join_ranked(const RowPass& pass, const RowKernels& k,
                      const double* T, const WindowStats& w, double* P,
                      size_t p, size_t m, size_t excl) {
  const size_t trivial = std::min(excl + 1, p);
  std::fill(P, P + trivial, Slots::encode(Metric::kTrivialStart));
  std::fill(P + trivial, P + p, Slots::identity());
  Side side = dot_side(T, w, m);
  side.stat_scale = Metric::stat_scale(m);
  const Bests bests{P, nullptr, 0};
  const JoinPlan plan{{ptrdiff_t(p), ptrdiff_t(p), ptrdiff_t(excl) + 1,
                       ptrdiff_t(p)},
                      m, side, side, pass, k.dot_starts, 0,
                      &merge_slot<Slots>, bests, bests};
  walk_all(plan);
  finish<Metric, Slots>(P, p, m);
}

template <class Metric>
void self_join(const RowKernels& k, const double* T, double* P, size_t n,
               size_t m) {
  const size_t p = n - m + 1, excl = exclusion_zone(m);
  WindowStats w = Metric::allocate(p);
  Metric::compute(T, n, m, w);
  if (finite_candidates<Metric>(T, n, w, p, m))
    self_join_ranked<Metric, FloatRanking<Metric::kMax>>(
        Metric::self_pass(k.finite), k, T, w, P, p, m, excl);
  else
    self_join_ranked<Metric, KeyRanking<Metric::kMax>>(
        Metric::self_pass(k.exact), k, T, w, P, p, m, excl);
}

// Every window of T1 starts from the ranking's identity, which its value
// against window 0 of T2 (the first row) then replaces.
template <class Metric, class Slots>
void ab_join_ranked(const RowPass& pass, const RowKernels& k,
                    const double* T1, const double* T2, const WindowStats& w1,
                    const WindowStats& w2, double* P, size_t p1, size_t p2,
                    size_t m) {
  std::fill(P, P + p1, Slots::identity());
  Side rows = dot_side(T2, w2, m);
  rows.stat_scale = Metric::stat_scale(m);
  const Bests bests{P, nullptr, 0};
  const JoinPlan plan{{ptrdiff_t(p2), ptrdiff_t(p1), 1 - ptrdiff_t(p2),
                       ptrdiff_t(p1)},
                      m, rows, dot_side(T1, w1, m), pass,
                      k.dot_starts, 0, nullptr, bests, bests};
  walk_all(plan);
  finish<Metric, Slots>(P, p1, m);
}

template <class Metric>
void ab_join(const RowKernels& k, const double* T1, const double* T2,
             double* P, size_t N1, size_t N2, size_t m) {
  const size_t p1 = N1 - m + 1, p2 = N2 - m + 1;
  WindowStats w1 = Metric::allocate(p1);
  WindowStats w2 = Metric::allocate(p2);
  Metric::compute(T1, N1, m, w1);
  Metric::compute(T2, N2, m, w2);
  if (finite_candidates<Metric>(T1, N1, w1, p1, m) &&
      finite_candidates<Metric>(T2, N2, w2, p2, m))
    ab_join_ranked<Metric, FloatRanking<Metric::kMax>>(
        Metric::ab_pass(k.finite), k, T1, T2, w1, w2, P, p1, p2, m);
  else
    ab_join_ranked<Metric, KeyRanking<Metric::kMax>>(
        Metric::ab_pass(k.exact), k, T1, T2, w1, w2, P, p1, p2, m);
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
