// Z-normalized distances of a series' windows in long double, two-pass:
// the reference the library's joins are measured against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace testutil {

class BruteForce {
 public:
  BruteForce(const std::vector<double>& T, size_t m) : m_(m), z_(T.size() - m + 1) {
    for (size_t w = 0; w < z_.size(); ++w) {
      long double mean = 0, m2 = 0;
      for (size_t t = 0; t < m; ++t) mean += T[w + t];
      mean /= m;
      for (size_t t = 0; t < m; ++t) m2 += (T[w + t] - mean) * (T[w + t] - mean);
      z_[w].resize(m);
      for (size_t t = 0; t < m; ++t) z_[w][t] = (T[w + t] - mean) / std::sqrt(m2);
    }
  }
  double distance(size_t x, size_t y) const {
    long double sum = 0;
    for (size_t t = 0; t < m_; ++t) sum += (z_[x][t] - z_[y][t]) * (z_[x][t] - z_[y][t]);
    return static_cast<double>(std::sqrt(m_ * sum));
  }
  // Window w's z-normalized values (NaN where the window has no shape).
  const std::vector<long double>& z(size_t w) const { return z_[w]; }
  // The smallest distance of window i to the windows c with keep(c).
  template <class Keep>
  double nearest(size_t i, Keep keep) const {
    double best = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < z_.size(); ++c)
      if (keep(c)) best = std::min(best, distance(i, c));
    return best;
  }
  // The distances of window i to the windows c with keep(c), ascending.
  template <class Keep>
  std::vector<double> sorted(size_t i, Keep keep) const {
    std::vector<double> out;
    for (size_t c = 0; c < z_.size(); ++c)
      if (keep(c)) out.push_back(distance(i, c));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  size_t m_;
  std::vector<std::vector<long double>> z_;
};

// The distance of window x of a's series to window y of b's.
inline double distance_between(const BruteForce& a, const BruteForce& b, size_t x, size_t y) {
  const std::vector<long double>&zx = a.z(x), &zy = b.z(y);
  long double sum = 0;
  for (size_t t = 0; t < zx.size(); ++t) sum += (zx[t] - zy[t]) * (zx[t] - zy[t]);
  return static_cast<double>(std::sqrt(zx.size() * sum));
}

}  // namespace testutil
