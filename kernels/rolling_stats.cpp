// Rolling window statistics as differences of two prefix sums: one
// accumulator takes in every element, a second one lags m elements behind.
// Nothing is ever subtracted from an accumulator, so the result is exactly
// the stated arithmetic (including its loss of precision for long series).
#include "kernels/kernels.h"

#include <cmath>

void compute_mean_std(const double* T, double* means, double* deviations,
                      size_t n, size_t m) {
  if (n == 0) return;
  const double r = 1.0 / static_cast<double>(m);
  double S = 0.0, Q = 0.0, S_left = 0.0, Q_left = 0.0;
  for (size_t i = 0; i < n; ++i) {
    S = T[i] + S;
    Q = std::fma(T[i], T[i], Q);
    if (i + 1 >= m) {
      const size_t j = i + 1 - m;
      const double mu = (S - S_left) * r;
      means[j] = mu;
      const double mu2 = mu * mu;
      deviations[j] = std::sqrt(std::fma(Q - Q_left, r, -mu2));
      S_left = T[j] + S_left;
      Q_left = std::fma(T[j], T[j], Q_left);
    }
  }
}

void compute_squared_sum(const double* T, double* sums, size_t n, size_t m) {
  if (n == 0) return;
  double Q = 0.0, Q_left = 0.0;
  for (size_t i = 0; i < n; ++i) {
    Q = std::fma(T[i], T[i], Q);
    if (i + 1 >= m) {
      const size_t j = i + 1 - m;
      sums[j] = Q - Q_left;
      Q_left = std::fma(T[j], T[j], Q_left);
    }
  }
}
