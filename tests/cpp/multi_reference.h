// The multi-dimensional profile by brute force: every pair's per-dimension
// distances computed directly in long double (two-pass z-normalization of
// each window's values less its first, which is exact, so that an offset
// costs no digits; or plain differences), with the library's conventions
// for missing and constant windows, then ordered and averaged.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

namespace testutil {

class MultiReference {
 public:
  // T: dims series of n values, one after another.
  MultiReference(const double* T, size_t dims, size_t n, size_t m, bool normalize,
                 std::vector<size_t> include, bool discords)
      : T_(T), dims_(dims), n_(n), m_(m), normalize_(normalize),
        include_(std::move(include)), discords_(discords) {}

  // The means of the first 1..d ordered distances of windows i and j.
  std::vector<double> means(size_t i, size_t j) const {
    std::vector<double> dist;
    std::vector<bool> taken(dims_, false);
    for (size_t dim : include_) {
      dist.push_back(distance(dim, i, j));
      taken[dim] = true;
    }
    const size_t fixed = dist.size();
    for (size_t dim = 0; dim < dims_; ++dim)
      if (!taken[dim]) dist.push_back(distance(dim, i, j));
    if (discords_)
      std::sort(dist.begin() + long(fixed), dist.end(), std::greater<double>());
    else
      std::sort(dist.begin() + long(fixed), dist.end());
    std::vector<double> out;
    long double sum = 0;
    for (size_t k = 0; k < dist.size(); ++k) out.push_back(double((sum += dist[k]) / (k + 1)));
    return out;
  }

  // Window i's best mean of k + 1 dimensions for every k, over the windows
  // j with |i - j| > zone (inf where none is finite).
  std::vector<double> best(size_t i, ptrdiff_t zone) const {
    std::vector<double> out(dims_, std::numeric_limits<double>::infinity());
    for (size_t j = 0; j + m_ <= n_; ++j) {
      if (std::abs(ptrdiff_t(i) - ptrdiff_t(j)) <= zone) continue;
      const std::vector<double> m = means(i, j);
      for (size_t k = 0; k < dims_; ++k) out[k] = std::min(out[k], m[k]);
    }
    return out;
  }

 private:
  double distance(size_t dim, size_t i, size_t j) const {
    const Window a = window(dim, i), b = window(dim, j);
    if (a.missing || b.missing) return std::numeric_limits<double>::infinity();
    if (normalize_ && (a.constant || b.constant))
      return a.constant && b.constant ? 0.0 : std::sqrt(double(m_));
    long double sum = 0;
    for (size_t t = 0; t < m_; ++t) {
      const long double u = a.z[t] - b.z[t];
      sum += u * u;
    }
    return double(std::sqrt((normalize_ ? m_ : 1) * sum));
  }

  struct Window {
    bool missing = false, constant = true;
    std::vector<long double> z;
  };
  Window window(size_t dim, size_t w) const {
    const double* x = T_ + dim * n_ + w;
    Window out;
    std::vector<long double> y;
    long double mean = 0, m2 = 0;
    for (size_t t = 0; t < m_; ++t) {
      out.missing = out.missing || !std::isfinite(x[t]);
      out.constant = out.constant && x[t] == x[0];
      y.push_back(normalize_ ? (long double)x[t] - x[0] : x[t]);
      mean += y[t];
    }
    if (!normalize_ || out.missing) {
      out.z = y;
      return out;
    }
    mean /= m_;
    for (size_t t = 0; t < m_; ++t) m2 += (y[t] - mean) * (y[t] - mean);
    for (size_t t = 0; t < m_; ++t) out.z.push_back((y[t] - mean) / std::sqrt(m2));
    return out;
  }

  const double* T_;
  size_t dims_, n_, m_;
  bool normalize_;
  std::vector<size_t> include_;
  bool discords_;
};

}  // namespace testutil
