#include "kernels/joins/accurate.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "kernels/joins/ranking.h"

namespace corvane_kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows between fresh starts of every diagonal: far enough apart that their
// direct sums (m products each) cost a few percent at most.
constexpr ptrdiff_t kMinRestart = 4096;
constexpr ptrdiff_t kRestartPerWindowValue = 64;

// Windows holding a non-finite value.
std::vector<uint8_t> missing_windows(const double* T, size_t n, size_t m) {
  std::vector<uint8_t> kinds(n - m + 1, kValidWindow);
  size_t bad = 0;  // non-finite values in the current window
  for (size_t t = 0; t < n; ++t) {
    bad += !std::isfinite(T[t]);
    if (t >= m) bad -= !std::isfinite(T[t - m]);
    if (t + 1 >= m && bad > 0) kinds[t + 1 - m] = kMissingWindow;
  }
  return kinds;
}

// The median of the finite values of T (see PreparedSeries::anchor).
double series_anchor(const double* T, size_t n) {
  std::vector<double> finite;
  finite.reserve(n);
  std::copy_if(T, T + n, std::back_inserter(finite),
               [](double x) { return std::isfinite(x); });
  if (finite.empty()) return 0.0;
  const auto middle = finite.begin() + static_cast<ptrdiff_t>(finite.size() / 2);
  std::nth_element(finite.begin(), middle, finite.end());
  // Either zero would do; +0 keeps the shifted zeros' signs independent of
  // which one the selection met first.
  return *middle == 0.0 ? 0.0 : *middle;
}

}  // namespace

double inverse_norm(double m2) {
  const double inv = 1.0 / std::sqrt(m2);
  return m2 > 0.0 && m2 < kInf && inv < kInf ? inv : kNaN;
}

void mark_constant_windows(const double* T, size_t n, size_t m,
                           const double* m2, uint8_t* kinds) {
  size_t run = 0;  // equal values from t on
  for (size_t t = n; t-- > 0;) {
    run = t + 1 < n && T[t] == T[t + 1] ? run + 1 : 1;
    if (t + m > n || kinds[t] != kValidWindow) continue;
    if (run >= m)
      kinds[t] = kConstantWindow;
    else if (!(m2[t] < kInf))
      kinds[t] = kMissingWindow;
    else if (std::isnan(inverse_norm(m2[t])))
      kinds[t] = kConstantWindow;
  }
}

PreparedSeries prepare_series(const RowKernels& k, const double* T, size_t n,
                              size_t m, bool normalize) {
  PreparedSeries s;
  s.values.resize(n);
  s.anchor = series_anchor(T, n);
  // z-normalized: shift by the anchor (exact where the data stay within a
  // factor of two of it); raw: values as given.
  const double shift = normalize ? s.anchor : 0.0;
  double fill = s.anchor - shift;
  for (size_t t = 0; t < n; ++t) {
    if (std::isfinite(T[t])) fill = T[t] - shift;
    s.values[t] = fill;
  }
  s.kinds = missing_windows(T, n, m);
  if (normalize) {
    const size_t p = n - m + 1;
    std::vector<double> mean(p), m2(p);
    k.moments(s.values.data(), mean.data(), m2.data(), p, m);
    mark_constant_windows(T, n, m, m2.data(), s.kinds.data());
  }
  return s;
}

WindowArrays window_arrays(const RowKernels& k, const double* values,
                           const uint8_t* kinds, size_t m, bool normalize,
                           ptrdiff_t first, ptrdiff_t end) {
  WindowArrays a;
  a.first = first;
  const size_t count = size_t(end - first);
  if (!normalize) {
    a.pen.resize(count);
    for (size_t x = 0; x < count; ++x)
      a.pen[x] = kinds[first + ptrdiff_t(x)] == kMissingWindow ? kNaN : 0.0;
    return a;
  }
  // Moments from the window before the first: dg needs its mean.
  const ptrdiff_t from = first > 0 ? first - 1 : 0;
  const size_t span = size_t(end - from);
  std::vector<double> mean(span), m2(span);
  k.moments(values + from, mean.data(), m2.data(), span, m);
  a.mean.assign(mean.begin() + (first - from), mean.end());
  a.inv.resize(count);
  a.df.assign(count, 0.0);
  a.dg.assign(count, 0.0);
  for (size_t x = 0; x < count; ++x) {
    const ptrdiff_t w = first + ptrdiff_t(x);
    const size_t y = size_t(w - from);
    a.inv[x] = kinds[w] == kValidWindow ? inverse_norm(m2[y]) : kNaN;
    if (w == 0) continue;
    const double enter = values[size_t(w) + m - 1], leave = values[w - 1];
    a.df[x] = (enter - leave) * 0.5;
    a.dg[x] = (enter - mean[y]) + (leave - mean[y - 1]);
  }
  return a;
}

AccurateJoin accurate_join(size_t p_a, size_t p_b, size_t m, bool normalize,
                           bool self) {
  AccurateJoin j{};
  j.m = m;
  j.normalize = normalize;
  j.self = self;
  j.excl = self ? exclusion_zone(m) : 0;
  j.grid.rows = ptrdiff_t(self ? p_a : p_b);
  j.grid.cols = ptrdiff_t(p_a);
  j.grid.d_min = self ? ptrdiff_t(j.excl) + 1 : 1 - j.grid.rows;
  j.grid.d_max = j.grid.cols;
  j.restart = std::max(kMinRestart, kRestartPerWindowValue * ptrdiff_t(m));
  return j;
}

double accurate_identity(const AccurateJoin& join) {
  return join.normalize ? IndexRanking<true>::identity()
                        : IndexRanking<false>::identity();
}

namespace {

Side accurate_side(const AccurateJoin& join, const double* values,
                   const WindowArrays& a, bool row) {
  const double* series = values + a.first;
  if (!join.normalize)
    return {a.first, series, nullptr, series, -1,
            series,  ptrdiff_t(join.m) - 1, a.pen.data(), a.pen.data(), 1.0};
  // Row k and column l add df[k] * dg[l] and dg[k] * df[l].
  const double* out = row ? a.df.data() : a.dg.data();
  const double* in = row ? a.dg.data() : a.df.data();
  return {a.first,       series,       a.mean.data(), out, 0, in, 0,
          a.mean.data(), a.inv.data(), 1.0};
}

}  // namespace

JoinPlan accurate_plan(const RowKernels& k, const AccurateJoin& join,
                       const double* row_values, const WindowArrays& rows,
                       const double* col_values, const WindowArrays& cols,
                       const Bests& bests) {
  const RowPass& pass =
      join.normalize ? (join.self ? k.covariance_self : k.covariance_ab)
                     : (join.self ? k.sqdiff_self : k.sqdiff_ab);
  BestMerge merge_row = nullptr;
  if (join.self)
    merge_row = join.normalize ? &merge_indexed<true> : &merge_indexed<false>;
  return {join.grid,
          join.m,
          accurate_side(join, row_values, rows, true),
          accurate_side(join, col_values, cols, false),
          pass,
          join.normalize ? k.centred_starts : k.sqdiff_starts,
          join.restart,
          merge_row,
          bests,
          bests};
}

void merge_bests(const AccurateJoin& join, const double* from_value,
                 const int64_t* from_index, double* into_value,
                 int64_t* into_index, size_t count) {
  const Bests into{into_value, into_index, 0};
  for (size_t w = 0; w < count; ++w) {
    const Best b{from_value[w], from_index[w]};
    if (join.normalize)
      merge_indexed<true>(into, ptrdiff_t(w), b);
    else
      merge_indexed<false>(into, ptrdiff_t(w), b);
  }
}

PartnerIndex::PartnerIndex(const AccurateJoin& join, const uint8_t* kinds_b,
                           size_t p_b)
    : join_(join), next_constant_(p_b + 1, -1), next_valid_(p_b + 1, -1) {
  for (size_t w = p_b; w-- > 0;) {
    next_constant_[w] =
        kinds_b[w] == kConstantWindow ? int64_t(w) : next_constant_[w + 1];
    next_valid_[w] = kinds_b[w] == kValidWindow ? int64_t(w) : next_valid_[w + 1];
  }
}

int64_t PartnerIndex::smallest(WindowKind kind, ptrdiff_t i) const {
  const std::vector<int64_t>& next =
      kind == kConstantWindow ? next_constant_ : next_valid_;
  const int64_t first = next.front();
  if (!join_.self) return first;
  const ptrdiff_t excl = ptrdiff_t(join_.excl);
  if (first >= 0 && first < i - excl) return first;
  const ptrdiff_t after = i + excl + 1;
  return after < ptrdiff_t(next.size()) ? next[size_t(after)] : -1;
}

double znorm_distance(const double* x, double mean_x, double inv_x,
                      const double* y, double mean_y, double inv_y, size_t m) {
  double sum = 0.0;
  for (size_t t = 0; t < m; ++t) {
    const double u = (x[t] - mean_x) * inv_x - (y[t] - mean_y) * inv_y;
    sum = std::fma(u, u, sum);
  }
  return std::sqrt(static_cast<double>(m) * sum);
}

double euclidean_distance(const double* x, const double* y, size_t m) {
  double sum = 0.0;
  for (size_t t = 0; t < m; ++t) {
    const double u = x[t] - y[t];
    sum = std::fma(u, u, sum);
  }
  return std::sqrt(sum);
}

namespace {

// The correlation a constant window gives: 1 against a constant window
// (distance 0), 1/2 against any other (distance sqrt(m)).
constexpr double kBothConstant = 1.0;
constexpr double kOneConstant = 0.5;

// Window i's best with the constant windows' convention applied.
Best apply_constant_convention(const PartnerIndex& partners, WindowKind kind,
                               ptrdiff_t i, Best best) {
  const int64_t constant = partners.smallest(kConstantWindow, i);
  if (kind == kConstantWindow) {
    if (constant >= 0) return {kBothConstant, constant};
    const int64_t other = partners.smallest(kValidWindow, i);
    return other >= 0 ? Best{kOneConstant, other} : best;
  }
  if (constant < 0) return best;
  return IndexRanking<true>::better(Best{kOneConstant, constant}, best);
}

}  // namespace

void finish_profile(const AccurateJoin& join, SeriesData a,
                    const WindowArrays& arrays_a, SeriesData b,
                    const WindowArrays& arrays_b, const PartnerIndex& partners,
                    double* value, int64_t* index, ptrdiff_t w0, ptrdiff_t w1) {
  const size_t m = join.m;
  for (ptrdiff_t i = w0; i < w1; ++i) {
    const auto kind = WindowKind(a.kinds[size_t(i)]);
    Best best{value[i], index[i]};
    if (kind == kMissingWindow) best = {0.0, -1};
    if (join.normalize && kind != kMissingWindow)
      best = apply_constant_convention(partners, kind, i, best);
    index[i] = best.index;
    if (best.index < 0) {
      value[i] = kInf;
      continue;
    }
    const size_t j = size_t(best.index);
    const double* x = a.values + i;
    const double* y = b.values + j;
    if (!join.normalize) {
      value[i] = euclidean_distance(x, y, m);
    } else if (kind == kConstantWindow || b.kinds[j] == kConstantWindow) {
      value[i] = best.value == kBothConstant ? 0.0
                                             : std::sqrt(static_cast<double>(m));
    } else {
      const size_t ia = size_t(i - arrays_a.first);
      const size_t jb = size_t(ptrdiff_t(j) - arrays_b.first);
      value[i] = znorm_distance(x, arrays_a.mean[ia], arrays_a.inv[ia], y,
                                arrays_b.mean[jb], arrays_b.inv[jb], m);
    }
  }
}

}  // namespace corvane_kernels
