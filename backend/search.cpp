// Distance profiles (backend/search.h): direct sums with the joins' start
// kernels, or FFT correlation in overlap-save blocks (pocketfft, one thread,
// plans made per call), each block of windows in values of its own, and
// every window the block's arithmetic cannot vouch for recomputed on its
// own.
#include "backend/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "pocketfft_hdronly.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// A squared distance below this fraction of the terms it is the difference
// of is recomputed from the windows' values.
constexpr double kCancelling = 0.01;

// An FFT covariance whose rounding bound passes this fraction of the
// product of its windows' spreads (a spike in its block, or values far from
// the block's first) is recomputed from the windows' values.
constexpr double kFftTolerance = 1e-11;
// The rounding of a correlation by real transforms of length B, in units
// of roundoff times log2(B) times the norms of its inputs: three
// transforms and a product, with room to spare.
constexpr double kFftRounding = 8.0;

// Direct sums centre each value on its window's mean, a rounding of the
// values' distance from the block's first value: a window whose level lies
// further than this many of its standard deviations (over sqrt(m)) from
// that value is recomputed on its own. Its correlation then keeps its error
// within about 4e-11 / sqrt(m), its distance within 1e-9.
constexpr double kLevelLimit = 1e5;

// Sums of squares below this (in values scaled to at most 1, or m of them
// for raw distances) may hold squares that left the normal range: the
// window is recomputed on its own scale.
constexpr double kTinySquares = 0x1p-900;

// Overlap-save blocks: at least kMinBlock values and kBlockPerQuery query
// lengths, so that most of each transform yields outputs.
constexpr size_t kMinBlock = 4096;
constexpr size_t kBlockPerQuery = 8;

// Direct sums take the windows in blocks of this many, each block in
// values relative to its first.
constexpr size_t kDirectBlock = 256;

// Below this many windows a transform costs more than the direct sums,
// whatever the query length.
constexpr size_t kDirectWindowsLimit = 32;

size_t block_length(size_t n, size_t m) {
  const size_t wanted = std::max(kMinBlock, kBlockPerQuery * m);
  return pocketfft::detail::util::good_size_real(std::min(n, wanted));
}

// x[t] *= 2^e for t < len: exact wherever the results stay normal, in
// steps that keep 2^step a double.
void scale_by_power_of_two(double* x, size_t len, int e) {
  while (e != 0) {
    const int step = std::clamp(e, -1000, 1000);
    const double factor = std::ldexp(1.0, step);
    for (size_t t = 0; t < len; ++t) x[t] *= factor;
    e -= step;
  }
}

double largest_magnitude(const double* x, size_t len) {
  double largest = 0.0;
  for (size_t t = 0; t < len; ++t) largest = std::max(largest, std::fabs(x[t]));
  return largest;
}

// out[t] = (x[t] - x[0]) * 2^-e with the largest |out[t]| in [1/2, 1) (0 if
// all values are equal); returns e. The arithmetic on out works at the
// scale of the values' own variation, whatever their level or magnitude:
// values whose differences could overflow are scaled down (exact) before
// they are subtracted, and tiny differences scaled up (exact).
int local_values(const double* x, size_t len, double* out) {
  int pre = 0;
  const double largest = largest_magnitude(x, len);
  if (largest > 0x1p1000) std::frexp(largest, &pre);
  std::copy(x, x + len, out);
  scale_by_power_of_two(out, len, -pre);
  const double first = out[0];
  for (size_t t = 0; t < len; ++t) out[t] -= first;
  const double spread = largest_magnitude(out, len);
  if (spread == 0.0) return pre;
  int e = 0;
  std::frexp(spread, &e);  // spread < 2^e
  scale_by_power_of_two(out, len, -e);
  return pre + e;
}

bool all_equal(const double* x, size_t len) {
  return std::all_of(x, x + len, [x](double v) { return v == x[0]; });
}

void require_arguments(const double* Q, size_t m, size_t n) {
  if (m == 0) throw std::invalid_argument("query length must be at least 1");
  if (m > n)
    throw std::invalid_argument("query length exceeds the length of the series");
  if (!std::all_of(Q, Q + m, [](double v) { return std::isfinite(v); }))
    throw std::invalid_argument("the query holds a missing value (NaN or inf)");
}

// The values of T with missing values filled (so every sum stays finite),
// and the kind of every window: missing where it holds NaN or +-inf,
// constant (z-normalized) where its values are all equal.
ck::PreparedSeries prepare(const double* T, size_t n, size_t m, bool normalize) {
  ck::PreparedSeries s = ck::prepare_values(T, n, m);
  if (!normalize) return s;
  size_t run = 0;  // equal values from t on
  for (size_t t = n; t-- > 0;) {
    run = t + 1 < n && T[t] == T[t + 1] ? run + 1 : 1;
    if (t + m <= n && run >= m && s.kinds[t] == ck::kValidWindow)
      s.kinds[t] = ck::kConstantWindow;
  }
  return s;
}

// Rolling window moments. A run starts from a direct window (the library's
// sums) at least every max(m, kRollRestart) windows and rolls on with the
// values taken relative to that window's first value c, so rounding scales
// with the data's local range, not their offset:
//   mean'[w] = mean'[w-1] + (in - out) / m          (mean' = mean - c)
//   m2[w]    = m2[w-1] + (in - out) * ((in - mean'[w]) + (out - mean'[w-1]))
// with in, out the entering and leaving values minus c. A bound on the
// rounding gathered since the run's start is kept alongside; a window whose
// centred sum of squares it could move by more than kRollTolerance (or
// whose mean by more than kRollTolerance of its deviation), or whose sum is
// too small or too large for the bound to mean anything, is computed
// directly and starts a new run.
constexpr size_t kRollRestart = 1024;
constexpr double kRollTolerance = 1e-12;
constexpr double kTinySpread = 1e-280, kHugeSpread = 1e280;

// Window means and centred sums of squares of the p windows of y (finite):
// the library's direct sums (RowKernels::moments), all of them (O(nm)) or,
// with `rolling`, only where a run starts (O(n) in all).
void window_moments(const ck::RowKernels& k, const double* y, size_t p,
                    size_t m, bool rolling, double* mean, double* m2) {
  if (!rolling) {
    k.moments(y, mean, m2, p, m);
    return;
  }
  const size_t restart = std::max(m, kRollRestart);
  const double mf = static_cast<double>(m), inv_m = 1.0 / mf;
  double c = 0.0, mu = 0.0;  // the run's origin, and mean' of the last window
  double bound = 0.0;        // rounding of m2 in the run so far, over eps
  double drift = 0.0;        // the same for mean'
  size_t since = restart;    // windows rolled in the run
  std::vector<double> window(m);
  for (size_t w = 0; w < p; ++w) {
    if (since < restart) {
      const double out = y[w - 1] - c, in = y[w + m - 1] - c;
      const double delta = in - out;
      const double next = mu + delta * inv_m;
      const double a = in - next, b = out - mu;
      const double v = m2[w - 1] + delta * (a + b);
      drift += std::fabs(next) + 2.0 * (std::fabs(in) + std::fabs(out)) * inv_m;
      bound += 0.5 * std::fabs(v) +
               std::fabs(delta) * (3.0 * (std::fabs(a) + std::fabs(b)) + 2.0 * drift);
      if (v > kTinySpread && v < kHugeSpread &&
          kEpsilon * bound <= kRollTolerance * v &&
          kEpsilon * drift <= kRollTolerance * std::sqrt(v * inv_m)) {
        mu = next;
        mean[w] = mu + c;
        m2[w] = v;
        ++since;
        continue;
      }
    }
    // The run's mean relative to its origin from the values relative to
    // it: the roll's updates of m2 take the mean's error times the values'
    // change, which must not grow with their offset.
    c = y[w];
    for (size_t t = 0; t < m; ++t) window[t] = y[w + t] - c;
    k.moments(window.data(), &mu, m2 + w, 1, m);
    mean[w] = mu + c;
    bound = drift = 0.0;
    since = 0;
  }
}

// The terms of a block of windows from real FFTs of length B: the block's
// values taken relative to its first and scaled into range (local_values;
// so the rolled moments restart where their rounding asks, whatever the
// values' magnitude), each window's mean and centred sum of squares
// (rolled) and its centred covariance with the query, sum over t of
// qc[t] * (y[i + t] - mean[i]), with a bound on its rounding.
class FftBlocks {
 public:
  FftBlocks(const ck::RowKernels& k, const double* qc, size_t m, size_t B)
      : k_(k), m_(m), B_(B), plan_(B), query_(B, 0.0), spectrum_(B),
        y_(B), mean_(B), m2_(B), cov_(B), bound_(B) {
    std::copy(qc, qc + m, query_.begin());
    double norm = 0.0;
    for (size_t t = 0; t < m; ++t) {
      norm = std::fma(qc[t], qc[t], norm);
      sum_ += qc[t];
    }
    const double u = kEpsilon / 2;
    rounding_ = kFftRounding * u * std::log2(static_cast<double>(B)) * 1.01 * std::sqrt(norm);
    plan_.exec(query_.data(), 1.0, true);
  }

  // Windows a block yields (its values fill one transform).
  size_t outputs() const { return B_ - m_ + 1; }

  // The terms of the count windows from x on (count <= outputs()), in the
  // block's scale 2^exponent().
  void compute(const double* x, size_t count) {
    const size_t len = count + m_ - 1;
    exponent_ = local_values(x, len, y_.data());
    window_moments(k_, y_.data(), count, m_, true, mean_.data(), m2_.data());
    double norm = 0.0;
    for (size_t t = 0; t < len; ++t) norm = std::fma(y_[t], y_[t], norm);
    const double block_bound = rounding_ * std::sqrt(norm);
    std::copy(y_.begin(), y_.begin() + ptrdiff_t(len), spectrum_.begin());
    std::fill(spectrum_.begin() + ptrdiff_t(len), spectrum_.end(), 0.0);
    plan_.exec(spectrum_.data(), 1.0, true);
    multiply_conjugate(spectrum_.data(), query_.data());
    plan_.exec(spectrum_.data(), 1.0 / static_cast<double>(B_), false);
    const double u = kEpsilon / 2;
    for (size_t i = 0; i < count; ++i) {
      const double level = mean_[i] * sum_;
      cov_[i] = spectrum_[i] - level;
      bound_[i] = block_bound + 4.0 * u * (std::fabs(spectrum_[i]) + std::fabs(level));
    }
  }

  int exponent() const { return exponent_; }
  const double* mean() const { return mean_.data(); }
  const double* m2() const { return m2_.data(); }
  const double* cov() const { return cov_.data(); }
  const double* bound() const { return bound_.data(); }

 private:
  // x times the conjugate of q, both spectra in pocketfft's packed real
  // format (r0, r1, i1, r2, i2, ..., and r_{B/2} last when B is even);
  // written into x.
  void multiply_conjugate(double* x, const double* q) const {
    x[0] *= q[0];
    size_t k = 1;
    for (; k + 1 < B_; k += 2) {
      const double xr = x[k], xi = x[k + 1], qr = q[k], qi = q[k + 1];
      x[k] = xr * qr + xi * qi;
      x[k + 1] = xi * qr - xr * qi;
    }
    if (k < B_) x[k] *= q[k];
  }

  const ck::RowKernels& k_;
  size_t m_, B_;
  pocketfft::detail::pocketfft_r<double> plan_;
  std::vector<double> query_, spectrum_, y_, mean_, m2_, cov_, bound_;
  double sum_ = 0.0;  // the query's sum (a rounding of its spread)
  double rounding_ = 0.0;
  int exponent_ = 0;
};

// A window z-normalized on its own: its values relative to its first and
// scaled into range (local_values), with their mean and inverse norm.
struct LocalWindow {
  std::vector<double> values;
  double mean = 0.0, inv = 0.0;
};

void normalize_locally(const ck::RowKernels& k, const double* x, size_t m,
                       LocalWindow& out) {
  out.values.resize(m);
  local_values(x, m, out.values.data());
  double m2 = 0.0;
  k.moments(out.values.data(), &out.mean, &m2, 1, m);
  out.inv = 1.0 / std::sqrt(m2);
}

// The z-normalized search. Each block of windows is taken in values
// relative to its first and scaled into range (local_values); a window's
// covariance with the query comes from direct sums or the FFT, and where
// that arithmetic cannot vouch for its distance (a close match, a spread
// far below the block's range, a level far from its first value, an FFT
// rounding bound too large) the window is normalized on its own and its
// distance summed directly, so an exact copy of the query is at 0.
class ZNormalizedSearch {
 public:
  ZNormalizedSearch(const ck::RowKernels& k, const double* Q, size_t m)
      : k_(k), m_(m), constant_(all_equal(Q, m)) {
    if (constant_) return;
    normalize_locally(k, Q, m, query_);
    centred_.resize(m);
    for (size_t t = 0; t < m; ++t) centred_[t] = query_.values[t] - query_.mean;
  }

  std::vector<double> profile(const double* T, size_t n, bool direct) {
    const ck::PreparedSeries s = prepare(T, n, m_, true);
    const size_t p = n - m_ + 1;
    std::vector<double> d(p);
    if (!constant_) {
      if (direct)
        blocks_direct(s.values.data(), p, d.data());
      else
        blocks_fft(s.values.data(), n, d.data());
    }
    const double root_m = std::sqrt(static_cast<double>(m_));
    for (size_t i = 0; i < p; ++i) {
      const auto kind = ck::kind_of(s.kinds[i]);
      if (kind == ck::kMissingWindow)
        d[i] = kInf;
      else if (constant_ || kind == ck::kConstantWindow)
        d[i] = constant_ && kind == ck::kConstantWindow ? 0.0 : root_m;
      else if (std::isnan(d[i]))
        d[i] = own_distance(s.values.data() + i);
    }
    return d;
  }

 private:
  void blocks_direct(const double* x, size_t p, double* d) {
    std::vector<double> y(kDirectBlock + m_ - 1), mean(kDirectBlock),
        m2(kDirectBlock), cov(kDirectBlock);
    const double mf = static_cast<double>(m_);
    const double level_limit = kLevelLimit * kLevelLimit / mf;
    for (size_t w0 = 0; w0 < p; w0 += kDirectBlock) {
      const size_t count = std::min(kDirectBlock, p - w0);
      local_values(x + w0, count + m_ - 1, y.data());
      k_.moments(y.data(), mean.data(), m2.data(), count, m_);
      k_.centred_starts(y.data(), mean.data(), centred_.data(), cov.data(), count, m_);
      for (size_t i = 0; i < count; ++i) {
        const bool level_ok = mf * mean[i] * mean[i] <= level_limit * m2[i];
        d[w0 + i] = level_ok ? distance(cov[i], m2[i]) : std::nan("");
      }
    }
  }

  void blocks_fft(const double* x, size_t n, double* d) {
    const size_t p = n - m_ + 1;
    FftBlocks fft(k_, centred_.data(), m_, block_length(n, m_));
    for (size_t w0 = 0; w0 < p; w0 += fft.outputs()) {
      const size_t count = std::min(fft.outputs(), p - w0);
      fft.compute(x + w0, count);
      for (size_t i = 0; i < count; ++i) {
        const double m2 = fft.m2()[i];
        const bool bound_ok = fft.bound()[i] * query_.inv / std::sqrt(m2) <= kFftTolerance;
        d[w0 + i] = bound_ok ? distance(fft.cov()[i], m2) : std::nan("");
      }
    }
  }

  // The distance from a window's covariance with the query and its centred
  // sum of squares, or NaN where it must be recomputed: a spread that may
  // have left the normal range, or a close match (the difference cancels).
  double distance(double cov, double m2) const {
    if (!(m2 >= kTinySquares)) return std::nan("");
    const double two_m = 2.0 * static_cast<double>(m_);
    const double d2 = two_m * (1.0 - cov * (query_.inv / std::sqrt(m2)));
    return d2 > kCancelling * two_m ? std::sqrt(d2) : std::nan("");
  }

  double own_distance(const double* x) {
    normalize_locally(k_, x, m_, window_);
    return ck::znorm_distance({window_.values.data(), 0.0, window_.mean, window_.inv},
                              {query_.values.data(), 0.0, query_.mean, query_.inv}, m_);
  }

  const ck::RowKernels& k_;
  size_t m_;
  bool constant_;
  LocalWindow query_, window_;
  std::vector<double> centred_;
};

// The raw Euclidean distance of two windows of m values from their
// differences, each scaled into range first (exact), so that no square
// overflows or underflows.
double own_euclidean(const double* x, const double* q, size_t m,
                     std::vector<double>& u) {
  u.resize(m);
  int pre = 0;
  const double largest = std::max(largest_magnitude(x, m), largest_magnitude(q, m));
  if (largest > 0x1p1000) std::frexp(largest, &pre);
  const double down = std::ldexp(1.0, -pre);
  for (size_t t = 0; t < m; ++t) u[t] = x[t] * down - q[t] * down;
  const double spread = largest_magnitude(u.data(), m);
  if (spread == 0.0) return 0.0;
  int e = 0;
  std::frexp(spread, &e);
  scale_by_power_of_two(u.data(), m, -e);
  double sum = 0.0;
  for (size_t t = 0; t < m; ++t) sum = std::fma(u[t], u[t], sum);
  return std::ldexp(std::sqrt(sum), pre + e);
}

// The raw search: the series and the query scaled together into range (a
// power of two, exact; the distances scaled back), then direct sums of
// squared differences, or per FFT block the covariance, the spreads and the
// means relative to the block's first value:
//   d^2 = m2_x + m2_q - 2 cov + m (mean_x - mean_q)^2.
// A window whose sum may hold squares outside the normal range, or whose
// FFT terms cancel or carry too large a rounding bound, is recomputed from
// its differences with the query (own_euclidean).
class RawSearch {
 public:
  RawSearch(const ck::RowKernels& k, const double* Q, size_t m) : k_(k), m_(m), Q_(Q) {}

  std::vector<double> profile(const double* T, size_t n, bool direct) {
    const ck::PreparedSeries s = prepare(T, n, m_, false);
    const size_t p = n - m_ + 1;
    const int e = ck::range_shift(
        std::max(largest_magnitude(s.values.data(), n), largest_magnitude(Q_, m_)), m_);
    const double* x = s.values.data();
    const double* q = Q_;
    std::vector<double> scaled_x, scaled_q;
    if (e != 0) {
      scaled_x.assign(x, x + n);
      scaled_q.assign(q, q + m_);
      scale_by_power_of_two(scaled_x.data(), n, e);
      scale_by_power_of_two(scaled_q.data(), m_, e);
      x = scaled_x.data();
      q = scaled_q.data();
    }
    std::vector<double> d(p);
    if (direct) {
      k_.sqdiff_starts(x, nullptr, q, d.data(), p, m_);
      for (double& v : d) v = v >= kTinySquares && v < kInf ? std::sqrt(v) : std::nan("");
    } else {
      blocks_fft(x, n, q, d.data());
    }
    scale_by_power_of_two(d.data(), p, -e);
    std::vector<double> u;
    for (size_t i = 0; i < p; ++i) {
      if (s.kinds[i] == ck::kMissingWindow)
        d[i] = kInf;
      else if (std::isnan(d[i]))
        d[i] = own_euclidean(s.values.data() + i, Q_, m_, u);
    }
    return d;
  }

 private:
  void blocks_fft(const double* x, size_t n, const double* q, double* d) {
    const size_t p = n - m_ + 1;
    const double mf = static_cast<double>(m_);
    // The query relative to its first value: its mean and spread.
    std::vector<double> qy(m_), qc(m_);
    for (size_t t = 0; t < m_; ++t) qy[t] = q[t] - q[0];
    double mean_q = 0.0, m2_q = 0.0;
    k_.moments(qy.data(), &mean_q, &m2_q, 1, m_);
    for (size_t t = 0; t < m_; ++t) qc[t] = qy[t] - mean_q;
    FftBlocks fft(k_, qc.data(), m_, block_length(n, m_));
    for (size_t w0 = 0; w0 < p; w0 += fft.outputs()) {
      const size_t count = std::min(fft.outputs(), p - w0);
      fft.compute(x + w0, count);
      // The query's first value relative to the block's (one rounding).
      const double apart = q[0] - x[w0];
      const double up = std::ldexp(1.0, fft.exponent());
      for (size_t i = 0; i < count; ++i) {
        // The block's terms scaled back (exact).
        const double mean = fft.mean()[i] * up, m2 = fft.m2()[i] * (up * up);
        const double cov = fft.cov()[i] * up, bound = fft.bound()[i] * up;
        const double gap = (mean - mean_q) - apart;
        const double level = mf * gap * gap;
        const double terms = (m2 + m2_q) + level;
        const double d2 = terms - 2.0 * cov;
        // The gap's rounding: of each mean and of the two differences.
        const double gap_error =
            2.0 * kEpsilon * (std::fabs(mean) + std::fabs(mean_q) + std::fabs(apart));
        const double error = 2.0 * bound + 2.0 * mf * std::fabs(gap) * gap_error;
        const bool trusted = terms < kInf && d2 >= kTinySquares &&
                             d2 > kCancelling * terms && error <= kFftTolerance * terms;
        d[w0 + i] = trusted ? std::sqrt(d2) : std::nan("");
      }
    }
  }

  const ck::RowKernels& k_;
  size_t m_;
  const double* Q_;
};

}  // namespace

ProfileMethod choose_profile_method(size_t n, size_t m, bool normalize) {
  const size_t p = m <= n ? n - m + 1 : 0;
  const size_t limit = normalize ? kDirectQueryLimitZNormalized : kDirectQueryLimitRaw;
  return m <= limit || p <= kDirectWindowsLimit ? ProfileMethod::kDirect
                                                : ProfileMethod::kFFT;
}

std::vector<double> distance_profile(const double* Q, size_t m,
                                     const double* T, size_t n, bool normalize,
                                     ProfileMethod method) {
  return distance_profile(ck::best_row_kernels(), Q, m, T, n, normalize, method);
}

std::vector<double> distance_profile(const ck::RowKernels& k, const double* Q,
                                     size_t m, const double* T, size_t n,
                                     bool normalize, ProfileMethod method) {
  require_arguments(Q, m, n);
  if (method == ProfileMethod::kAuto) method = choose_profile_method(n, m, normalize);
  const bool direct = method == ProfileMethod::kDirect;
  if (normalize) return ZNormalizedSearch(k, Q, m).profile(T, n, direct);
  return RawSearch(k, Q, m).profile(T, n, direct);
}

}  // namespace corvane
