// Distance profiles (backend/search.h): direct sums with the joins' start
// kernels, or FFT correlation in overlap-save blocks (pocketfft, one thread,
// plans made per call).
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

// Overlap-save blocks: at least kMinBlock values and kBlockPerQuery query
// lengths, so that most of each transform yields outputs.
constexpr size_t kMinBlock = 4096;
constexpr size_t kBlockPerQuery = 8;

// Below this many windows a transform costs more than the direct sums,
// whatever the query length.
constexpr size_t kDirectWindowsLimit = 32;

size_t block_length(size_t n, size_t m) {
  const size_t wanted = std::max(kMinBlock, kBlockPerQuery * m);
  return pocketfft::detail::util::good_size_real(std::min(n, wanted));
}

// x times the conjugate of q, both spectra in pocketfft's packed real
// format (r0, r1, i1, r2, i2, ..., and r_{B/2} last when B is even);
// written into x.
void multiply_conjugate(double* x, const double* q, size_t B) {
  x[0] *= q[0];
  size_t k = 1;
  for (; k + 1 < B; k += 2) {
    const double xr = x[k], xi = x[k + 1], qr = q[k], qi = q[k + 1];
    x[k] = xr * qr + xi * qi;
    x[k + 1] = xi * qr - xr * qi;
  }
  if (k < B) x[k] *= q[k];
}

// cov[i] = sum over t of qc[t] * (x[i + t] - mean[i]) for the p = n - m + 1
// windows of x, where qc sums to S: each block of windows is correlated
// with x shifted by the block's first value b, then
// cov[i] = corr[i] - (mean[i] - b) * S. bound[i] bounds cov[i]'s rounding.
void covariance_fft(const double* x, const double* mean, size_t n,
                    const double* qc, size_t m, double* cov, double* bound) {
  const size_t p = n - m + 1;
  double S = 0.0;
  for (size_t t = 0; t < m; ++t) S += qc[t];
  const size_t B = block_length(n, m);
  const size_t outputs = B - m + 1;
  const pocketfft::detail::pocketfft_r<double> plan(B);
  std::vector<double> query(B, 0.0), block(B);
  std::copy(qc, qc + m, query.begin());
  double query_norm = 0.0;
  for (size_t t = 0; t < m; ++t) query_norm = std::fma(qc[t], qc[t], query_norm);
  query_norm = std::sqrt(query_norm);
  const double u = std::numeric_limits<double>::epsilon() / 2;
  const double rounding = kFftRounding * u * std::log2(static_cast<double>(B)) * 1.01;
  plan.exec(query.data(), 1.0, true);
  const double scale = 1.0 / static_cast<double>(B);
  for (size_t start = 0; start < p; start += outputs) {
    const size_t count = std::min(outputs, p - start);
    const size_t len = count + m - 1;
    const double base = x[start];
    double block_norm = 0.0;
    for (size_t t = 0; t < len; ++t) {
      block[t] = x[start + t] - base;
      block_norm = std::fma(block[t], block[t], block_norm);
    }
    const double block_bound = rounding * std::sqrt(block_norm) * query_norm;
    std::fill(block.begin() + ptrdiff_t(len), block.end(), 0.0);
    plan.exec(block.data(), 1.0, true);
    multiply_conjugate(block.data(), query.data(), B);
    plan.exec(block.data(), scale, false);
    for (size_t i = 0; i < count; ++i) {
      const double offset = mean[start + i] - base;
      cov[start + i] = block[i] - offset * S;
      bound[start + i] = block_bound + 4.0 * u * (std::fabs(block[i]) + std::fabs(offset * S));
    }
  }
}

void require_arguments(const double* Q, size_t m, size_t n) {
  if (m == 0) throw std::invalid_argument("query length must be at least 1");
  if (m > n)
    throw std::invalid_argument("query length exceeds the length of the series");
  if (!std::all_of(Q, Q + m, [](double v) { return std::isfinite(v); }))
    throw std::invalid_argument("the query holds a missing value (NaN or inf)");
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
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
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

// A series ready for the search: finite values (missing values replaced by
// the last finite one before them) less `shift`; the kind of every window;
// for z-normalized and FFT searches the window moments and inverse norms.
struct Prepared {
  std::vector<double> values;
  std::vector<uint8_t> kinds;
  std::vector<double> mean, m2, inv;
};

// The joins' preparation (kernels/joins/accurate.h) with the window
// moments computed once (directly, or rolling for the FFT). Z-normalized:
// windows whose values are all equal or whose spread is too small to
// invert are constant, those whose spread overflows missing.
Prepared prepare(const ck::RowKernels& k, const double* T, size_t n, size_t m,
                 bool normalize, bool moments, bool rolling, double shift = 0.0) {
  ck::PreparedSeries s = ck::prepare_values(T, n, m);
  Prepared out;
  out.kinds = std::move(s.kinds);
  out.values = std::move(s.values);
  if (!normalize && !moments) return out;
  if (shift != 0.0)
    for (double& v : out.values) v -= shift;
  const size_t p = n - m + 1;
  out.mean.resize(p);
  out.m2.resize(p);
  window_moments(k, out.values.data(), p, m, rolling, out.mean.data(), out.m2.data());
  if (!normalize) return out;
  ck::mark_constant_windows(T, n, m, out.m2.data(), out.kinds.data());
  out.inv.assign(p, std::nan(""));
  for (size_t w = 0; w < p; ++w)
    if (out.kinds[w] == ck::kValidWindow) out.inv[w] = ck::inverse_norm(out.m2[w]);
  return out;
}

// A window of m given values, each taken relative to its first (exact
// where they lie near each other): the same values give the same bits
// wherever they stand.
ck::CentredWindow window_near_its_first(const ck::RowKernels& k, const double* x,
                                        size_t m, std::vector<double>& shifted) {
  shifted.resize(m);
  for (size_t t = 0; t < m; ++t) shifted[t] = x[t] - x[0];
  double mean, m2;
  k.moments(shifted.data(), &mean, &m2, 1, m);
  return {x, x[0], mean, ck::inverse_norm(m2)};
}

// The z-normalized distance of a window to the query from their values (as
// the joins' finish), each relative to its first value, so that an exact
// copy of the query is at 0.
double close_distance(const ck::RowKernels& k, const double* x, const double* Q,
                      size_t m) {
  std::vector<double> scratch;
  const ck::CentredWindow window = window_near_its_first(k, x, m, scratch);
  const ck::CentredWindow query = window_near_its_first(k, Q, m, scratch);
  return ck::znorm_distance(window, query, m);
}

std::vector<double> znormalized_profile(const ck::RowKernels& k,
                                        const double* Q, size_t m,
                                        const double* T, size_t n,
                                        bool direct) {
  const size_t p = n - m + 1;
  const Prepared s = prepare(k, T, n, m, true, true, !direct);
  // The query relative to its first value: centred to within a rounding of
  // its spread, whatever its level, so that the windows' own centring
  // errors (a rounding of their level) cancel against it.
  const Prepared q = prepare(k, Q, m, m, true, true, false, Q[0]);
  if (q.kinds[0] == ck::kMissingWindow)
    throw std::invalid_argument("the query's spread overflows");
  const bool query_constant = q.kinds[0] == ck::kConstantWindow;
  const double mean_q = q.mean[0], inv_q = q.inv[0];

  std::vector<double> d(p), bound(direct ? 0 : p);
  if (!query_constant) {
    std::vector<double> qc(m);
    for (size_t t = 0; t < m; ++t) qc[t] = q.values[t] - mean_q;
    if (direct)
      k.centred_starts(s.values.data(), s.mean.data(), qc.data(), d.data(), p, m);
    else
      covariance_fft(s.values.data(), s.mean.data(), n, qc.data(), m, d.data(),
                     bound.data());
  }
  const double two_m = 2.0 * static_cast<double>(m);
  const double root_m = std::sqrt(static_cast<double>(m));
  for (size_t i = 0; i < p; ++i) {
    const auto kind = ck::kind_of(s.kinds[i]);
    if (kind == ck::kMissingWindow) {
      d[i] = kInf;
    } else if (query_constant || kind == ck::kConstantWindow) {
      d[i] = query_constant && kind == ck::kConstantWindow ? 0.0 : root_m;
    } else {
      const double scale = inv_q * s.inv[i];
      const double d2 = two_m * (1.0 - d[i] * scale);
      const bool uncertain = !direct && !(bound[i] * scale <= kFftTolerance);
      d[i] = d2 > kCancelling * two_m && !uncertain
                 ? std::sqrt(d2)
                 : close_distance(k, T + i, Q, m);
    }
  }
  return d;
}

std::vector<double> raw_profile(const ck::RowKernels& k, const double* Q,
                                size_t m, const double* T, size_t n,
                                bool direct) {
  const size_t p = n - m + 1;
  const Prepared s = prepare(k, T, n, m, false, !direct, true);
  std::vector<double> d(p);
  if (direct) {
    k.sqdiff_starts(s.values.data(), nullptr, Q, d.data(), p, m);
    for (double& v : d) v = std::sqrt(v);
  } else {
    std::vector<double> q(Q, Q + m), qc(m);
    double mean_q, m2_q;
    k.moments(q.data(), &mean_q, &m2_q, 1, m);
    for (size_t t = 0; t < m; ++t) qc[t] = q[t] - mean_q;
    std::vector<double> bound(p);
    covariance_fft(s.values.data(), s.mean.data(), n, qc.data(), m, d.data(),
                   bound.data());
    const double mf = static_cast<double>(m);
    for (size_t i = 0; i < p; ++i) {
      const double spread = s.m2[i] + m2_q;
      const double gap = s.mean[i] - mean_q;
      const double d2 = (spread - 2.0 * d[i]) + mf * gap * gap;
      const bool uncertain = !(2.0 * bound[i] <= kFftTolerance * spread);
      d[i] = d2 > kCancelling * spread && !uncertain
                 ? std::sqrt(d2)
                 : ck::euclidean_distance(T + i, Q, m);
    }
  }
  for (size_t i = 0; i < p; ++i)
    if (s.kinds[i] == ck::kMissingWindow) d[i] = kInf;
  return d;
}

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
  return normalize ? znormalized_profile(k, Q, m, T, n, direct)
                   : raw_profile(k, Q, m, T, n, direct);
}

}  // namespace corvane
