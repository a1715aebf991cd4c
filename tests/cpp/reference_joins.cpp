/*
 * Computes z-normalized and raw matrix profiles, for a series against itself or against another.
 * Each join keeps one row of sliding dot products, derives the next row from it along the
 * diagonals, and folds every row into P. The z-normalized joins maximize correlations and the raw
 * ones minimize squared distances; both turn P into distances only after the last row. The
 * self-joins visit each pair once and credit it to both windows. Fused steps and their order
 * decide the rounding, so rearranging the arithmetic can change the low bits of a profile.
 */
#include "reference_joins.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kernels/kernels.h"

namespace reference {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Means and inverse deviations 1/sigma of the p windows of T.
void znorm_stats(const double* T, size_t n, size_t m, std::vector<double>& mu,
                 std::vector<double>& s) {
  const size_t p = n - m + 1;
  mu.assign(p, 0.0);
  s.assign(p, 0.0);
  compute_mean_std(T, mu.data(), s.data(), n, m);
  // A deviation of 0 becomes an infinite inverse here. Multiplied by a zero numerator it gives
  // NaN, which max_num drops in favour of a number.
  for (size_t j = 0; j < p; ++j) s[j] = 1.0 / s[j];
}

std::vector<double> squared_sums(const double* T, size_t n, size_t m) {
  std::vector<double> S(n - m + 1, 0.0);
  compute_squared_sum(T, S.data(), n, m);
  return S;
}

// Correlations to distances: sqrt(2m - (c * (1/m)) * 2m), the last
// multiplication and the subtraction fused.
void correlations_to_distances(std::vector<double>& P, size_t m) {
  const double md = static_cast<double>(m);
  const double two_m = md + md;
  const double inv_m = 1.0 / md;
  for (double& x : P) {
    // x is m times the correlation coefficient, so it has to be scaled first. With m = 4 and x =
    // 3, scaled is 0.75 and the distance is sqrt(8 - 0.75 * 8) = sqrt(2).
    const double scaled = x * inv_m;
    x = std::sqrt(std::fma(-scaled, two_m, two_m));
  }
}

}  // namespace

size_t exclusion_zone(size_t m) {
  return static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.25));
}

double max_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  // +0 and -0 compare equal, so the sign bit has to choose between them; for other equal values
  // either operand will do.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double min_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double dot(const double* a, const double* b, size_t m) {
  double acc = 0.0;
  for (size_t t = 0; t < m; ++t) acc = std::fma(a[t], b[t], acc);
  return acc;
}

std::vector<double> selfjoin(const double* T, size_t n, size_t m) {
  const size_t p = n - m + 1;
  const size_t excl = exclusion_zone(m);
  const double md = static_cast<double>(m);

  std::vector<double> mu, s;
  znorm_stats(T, n, m, mu, s);

  std::vector<double> prev(p), cur(p);
  // Row 0 is the only row computed in full; each later row is updated from the one before.
  for (size_t j = 0; j < p; ++j) prev[j] = dot(T + j, T, m);

  // Row 0. Windows 0..excl start from a correlation of 0; every other window
  // starts from its correlation with window 0.
  std::vector<double> P(p);
  for (size_t j = 0; j < p; ++j) {
    if (j <= excl) {
      P[j] = 0.0;
    } else {
      const double M0 = mu[0] * md;
      // The sum of products less m * mu[0] * mu[j] is the co-deviation of the two windows.
      const double X = std::fma(-M0, mu[j], prev[j]);
      P[j] = X * (s[0] * s[j]);
    }
  }
  // P[j] already holds the pair (0, j) for window j; this credits the same pairs to window 0.
  for (size_t j = excl + 1; j < p; ++j) P[0] = max_num(P[0], P[j]);

  for (size_t k = 1; k < p; ++k) {
    // P[k] already holds the best of the earlier rows, where window k was the column, so r must
    // start from it.
    double r = P[k];
    const double Mk = mu[k] * md;
    // Starting at k + excl + 1 skips the exclusion zone. The first read, prev[k + excl], is
    // exactly where the previous row began writing, so stale entries to its left are never used.
    for (size_t l = k + excl + 1; l < p; ++l) {
      // Moving both windows on by one drops the product of their old first values, then adds that
      // of their new last values.
      double q = std::fma(-T[k - 1], T[l - 1], prev[l - 1]);
      q = std::fma(T[k - 1 + m], T[l - 1 + m], q);
      cur[l] = q;
      const double ss = s[k] * s[l];
      const double c = std::fma(-Mk, mu[l], q) * ss;
      P[l] = max_num(P[l], c);
      r = max_num(r, c);
    }
    P[k] = r;
    std::swap(prev, cur);
  }

  correlations_to_distances(P, m);
  return P;
}

std::vector<double> selfjoin_ed(const double* T, size_t n, size_t m) {
  const size_t p = n - m + 1;
  const size_t excl = exclusion_zone(m);

  const std::vector<double> S = squared_sums(T, n, m);

  std::vector<double> prev(p), cur(p);
  for (size_t j = 0; j < p; ++j) prev[j] = dot(T + j, T, m);

  std::vector<double> P(p);
  for (size_t j = 0; j < p; ++j) P[j] = (S[j] + S[0]) - (prev[j] + prev[j]);
  // Pairs inside the zone must not count as matches; the second condition covers a profile shorter
  // than the zone.
  for (size_t j = 0; j <= excl && j < p; ++j) P[j] = kInf;
  for (size_t j = excl + 1; j < p; ++j) P[0] = min_num(P[j], P[0]);

  for (size_t i = 1; i < p; ++i) {
    double r = P[i];
    for (size_t j = i + excl + 1; j < p; ++j) {
      double q = std::fma(-T[i - 1], T[j - 1], prev[j - 1]);
      q = std::fma(T[i + m - 1], T[j + m - 1], q);
      cur[j] = q;
      // This is the squared distance: windows (1, 2) and (3, 4) have squares 5 and 25 and dot
      // product 11, so d = 30 - 22 = 8.
      const double d = (S[j] + S[i]) - (q + q);
      P[j] = min_num(d, P[j]);
      r = min_num(d, r);
    }
    P[i] = r;
    std::swap(prev, cur);
  }

  for (double& x : P) x = std::sqrt(x);
  return P;
}

std::vector<double> abjoin(const double* T1, const double* T2, size_t N1,
                           size_t N2, size_t m) {
  const size_t p1 = N1 - m + 1;
  const size_t p2 = N2 - m + 1;
  const double md = static_cast<double>(m);

  std::vector<double> mu1, s1, mu2, s2;
  znorm_stats(T1, N1, m, mu1, s1);
  znorm_stats(T2, N2, m, mu2, s2);

  std::vector<double> prev(p1), cur(p1);
  // Rows run over the windows of T2 and columns over those of T1, so P gets one entry for each
  // window of T1.
  for (size_t i = 0; i < p1; ++i) prev[i] = dot(T1 + i, T2, m);

  std::vector<double> P(p1);
  {
    const double M = md * mu2[0];
    for (size_t i = 0; i < p1; ++i) {
      const double X = std::fma(-M, mu1[i], prev[i]);
      // P starts from real values, not from 0 as in selfjoin; a NaN here gives way to the first
      // number a later row offers.
      P[i] = X * (s1[i] * s2[0]);
    }
  }

  for (size_t j = 1; j < p2; ++j) {
    // Column 0 has no diagonal predecessor in prev, so its dot product is computed afresh in each
    // row.
    cur[0] = dot(T1, T2 + j, m);
    for (size_t i = 1; i < p1; ++i) {
      const double q = std::fma(-T2[j - 1], T1[i - 1], prev[i - 1]);
      cur[i] = std::fma(T2[j + m - 1], T1[i + m - 1], q);
    }
    const double M = md * mu2[j];
    for (size_t i = 0; i < p1; ++i) {
      const double X = std::fma(-M, mu1[i], cur[i]);
      const double c = X * (s1[i] * s2[j]);
      P[i] = max_num(P[i], c);
    }
    std::swap(prev, cur);
  }

  correlations_to_distances(P, m);
  return P;
}

std::vector<double> abjoin_ed(const double* T1, const double* T2, size_t N1,
                              size_t N2, size_t m) {
  const size_t p1 = N1 - m + 1;
  const size_t p2 = N2 - m + 1;

  const std::vector<double> S1 = squared_sums(T1, N1, m);
  const std::vector<double> S2 = squared_sums(T2, N2, m);

  std::vector<double> prev(p1), cur(p1);
  for (size_t i = 0; i < p1; ++i) prev[i] = dot(T1 + i, T2, m);

  std::vector<double> P(p1);
  for (size_t i = 0; i < p1; ++i) P[i] = (S2[0] + S1[i]) - (prev[i] + prev[i]);

  for (size_t j = 1; j < p2; ++j) {
    cur[0] = dot(T1, T2 + j, m);
    for (size_t i = 1; i < p1; ++i) {
      const double q = std::fma(-T2[j - 1], T1[i - 1], prev[i - 1]);
      cur[i] = std::fma(T2[j + m - 1], T1[i + m - 1], q);
    }
    for (size_t i = 0; i < p1; ++i) {
      const double d = (S2[j] + S1[i]) - (cur[i] + cur[i]);
      P[i] = min_num(d, P[i]);
    }
    std::swap(prev, cur);
  }

  for (double& x : P) x = std::sqrt(x);
  return P;
}

}  // namespace reference
