/*
 * Computes rolling means, deviations and sums of squares as the difference of two running sums,
 * one over all values so far and one over those before the window.
 */
#include "reference_stats.h"

#include <cmath>

namespace reference {

void mean_std(const double* T, size_t n, size_t m, std::vector<double>& means,
              std::vector<double>& deviations) {
  means.clear();
  deviations.clear();
  const double r = 1.0 / static_cast<double>(m);
  double S = 0.0, Q = 0.0, S_left = 0.0, Q_left = 0.0;
  for (size_t i = 0; i < n; ++i) {
    S = T[i] + S;
    Q = std::fma(T[i], T[i], Q);
    if (i + 1 >= m) {
      const size_t j = i + 1 - m;
      const double mu = (S - S_left) * r;
      const double mu2 = mu * mu;
      means.push_back(mu);
      deviations.push_back(std::sqrt(std::fma(Q - Q_left, r, -mu2)));
      // The lagging sums take in T[j] only after window j is stored. For 1, 2, 3 and m = 2 the
      // window sums are 3 - 0 and 6 - 1.
      S_left = T[j] + S_left;
      Q_left = std::fma(T[j], T[j], Q_left);
    }
  }
}

std::vector<double> squared_sum(const double* T, size_t n, size_t m) {
  std::vector<double> out;
  double Q = 0.0, Q_left = 0.0;
  for (size_t i = 0; i < n; ++i) {
    Q = std::fma(T[i], T[i], Q);
    if (i + 1 >= m) {
      const size_t j = i + 1 - m;
      out.push_back(Q - Q_left);
      Q_left = std::fma(T[j], T[j], Q_left);
    }
  }
  return out;
}

}  // namespace reference
