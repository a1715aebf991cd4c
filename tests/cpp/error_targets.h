// The library's error targets, as the tests compare two results that each
// keep them: twice 1e-8 z-normalized, twice 1e-10 of the distance's scale
// raw (the spread of the series' finite values, times sqrt(m), plus the
// distance).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace testutil {

class ErrorTargets {
 public:
  ErrorTargets(const double* T, size_t n, size_t m, bool normalize) : normalize_(normalize) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t t = 0; t < n; ++t)
      if (std::isfinite(T[t])) lo = std::min(lo, T[t]), hi = std::max(hi, T[t]);
    spread_ = hi > lo ? (hi - lo) * std::sqrt(double(m)) : 0.0;
  }
  // The error a distance d may have.
  double operator()(double d) const { return normalize_ ? 2e-8 : 2e-10 * (spread_ + d); }

 private:
  bool normalize_;
  double spread_ = 0.0;
};

}  // namespace testutil
