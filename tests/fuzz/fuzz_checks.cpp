#include "fuzz_checks.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/anytime.h"
#include "backend/corvane.h"
#include "backend/matrix_profile.h"
#include "backend/multi_dim.h"
#include "backend/stream.h"
#include "backend/top_k.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"
#include "kernels/kernels.h"
#include "tests/cpp/error_targets.h"
#include "tests/cpp/multi_reference.h"
#include "tests/cpp/reference_joins.h"
#include "tests/cpp/reference_stats.h"

namespace fuzzcase {
namespace {

using corvane_kernels::RowKernels;

constexpr size_t kGuard = 4;
constexpr uint64_t kSentinelBits = 0x7ff4c0ffee000001ULL;
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

uint64_t bits_of(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

bool same_value(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b);
}

std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g (0x%016" PRIx64 ")", x, bits_of(x));
  return buf;
}

// A series in an allocation of exactly its length (new double[0] for an
// empty one), so that AddressSanitizer reports any read past either end.
class Input {
 public:
  explicit Input(const std::vector<double>& v)
      : buf_(new double[v.size()]), n_(v.size()) {
    std::copy(v.begin(), v.end(), buf_.get());
  }
  const double* data() const { return buf_.get(); }
  size_t size() const { return n_; }

 private:
  std::unique_ptr<double[]> buf_;
  size_t n_;
};

// An output of n values between sentinel guards. The body holds leftovers
// that must not change the result (prefill > 0) or the sentinel itself, for
// calls that must write nothing (prefill 0).
class Output {
 public:
  Output(size_t n, uint8_t prefill) : buf_(n + 2 * kGuard, from_bits(kSentinelBits)), n_(n) {
    static const double leftovers[] = {
        std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
        std::numeric_limits<double>::infinity(), -1.5, 4.9e-324, 1e300};
    if (prefill == 0) return;
    for (size_t i = 0; i < n; ++i)
      buf_[kGuard + i] = leftovers[(i + prefill) % (sizeof leftovers / sizeof leftovers[0])];
  }
  double* data() { return buf_.data() + kGuard; }
  std::vector<double> contents() const {
    return std::vector<double>(buf_.begin() + static_cast<std::ptrdiff_t>(kGuard),
                               buf_.begin() + static_cast<std::ptrdiff_t>(kGuard + n_));
  }
  // Empty when the guards are intact.
  std::string guard_damage() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bits_of(buf_[i]) != kSentinelBits)
        return "write before the output at offset -" + std::to_string(kGuard - i);
      if (bits_of(buf_[kGuard + n_ + i]) != kSentinelBits)
        return "write past the output of " + std::to_string(n_) + " values at index " +
               std::to_string(n_ + i);
    }
    return "";
  }
  std::string first_write() const {
    for (size_t i = 0; i < buf_.size(); ++i)
      if (bits_of(buf_[i]) != kSentinelBits)
        return "written at offset " + std::to_string(static_cast<long long>(i) -
                                                     static_cast<long long>(kGuard));
    return "";
  }

 private:
  std::vector<double> buf_;
  size_t n_;
};

// Collects the first failure; later checks are skipped once one failed.
class Report {
 public:
  explicit Report(const FuzzCase& c) : case_(&c) {}
  bool failed() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  void fail(const std::string& what) {
    if (!failed()) message_ = what + "\n" + describe(*case_);
  }
  // Bit-exact comparison of a result with the expected values.
  void expect_bits(const std::string& what, const std::vector<double>& want,
                   const Output& got) {
    if (failed()) return;
    const std::string guards = got.guard_damage();
    if (!guards.empty()) return fail(what + ": " + guards);
    const std::vector<double> have = got.contents();
    size_t first = have.size(), count = 0;
    for (size_t i = 0; i < have.size(); ++i) {
      if (!same_value(want[i], have[i])) {
        if (count++ == 0) first = i;
      }
    }
    if (count > 0)
      fail(what + ": " + std::to_string(count) + " of " + std::to_string(have.size()) +
           " values differ; first at index " + std::to_string(first) + ": expected " +
           show(want[first]) + ", got " + show(have[first]));
  }
  void expect_untouched(const std::string& what, const Output& out) {
    if (failed()) return;
    const std::string written = out.first_write();
    if (!written.empty()) fail(what + ": must write nothing, " + written);
  }

 private:
  const FuzzCase* case_;
  std::string message_;
};

std::string tag(const char* what, const RowKernels& k) {
  return std::string(what) + " [" + k.name + "]";
}

std::string tag(const char* what, size_t n, size_t m) {
  return std::string(what) + " n=" + std::to_string(n) + " m=" + std::to_string(m);
}

// ---------------------------------------------------------------------------
// Rolling statistics: exact against the scalar prefix-sum loop; no window,
// no write.

void check_statistics(const Input& T, size_t m, Report& r) {
  const size_t n = T.size();
  const size_t windows[] = {m, 1, n, n + 1, m + 1};
  for (size_t w : windows) {
    if (w == 0 || r.failed()) continue;
    if (w > n) {
      Output means(4, 0), devs(4, 0);
      compute_mean_std(T.data(), means.data(), devs.data(), n, w);
      r.expect_untouched(tag("compute_mean_std without a window", n, w), means);
      r.expect_untouched(tag("compute_mean_std without a window", n, w), devs);
      continue;
    }
    const size_t p = n - w + 1;
    std::vector<double> want_means, want_devs;
    reference::mean_std(T.data(), n, w, want_means, want_devs);
    Output means(p, 1), devs(p, 2), sums(p, 3);
    compute_mean_std(T.data(), means.data(), devs.data(), n, w);
    compute_squared_sum(T.data(), sums.data(), n, w);
    r.expect_bits(tag("compute_mean_std means", n, w), want_means, means);
    r.expect_bits(tag("compute_mean_std deviations", n, w), want_devs, devs);
    r.expect_bits(tag("compute_squared_sum", n, w),
                  reference::squared_sum(T.data(), n, w), sums);
  }
}

// ---------------------------------------------------------------------------
// Direct sliding dot product of every target: fma chains from +0.0.

std::vector<double> reference_dots(const Input& T, const Input& Q) {
  const size_t p = T.size() - Q.size() + 1;
  std::vector<double> out(p);
  for (size_t i = 0; i < p; ++i) out[i] = reference::dot(T.data() + i, Q.data(), Q.size());
  return out;
}

Input prefix(const std::vector<double>& v, size_t q) {
  std::vector<double> head(q);
  for (size_t i = 0; i < q; ++i) head[i] = v.empty() ? 0.0 : v[i % v.size()];
  return Input(head);
}

void check_direct_dots(const RowKernels& k, const FuzzCase& c, const Input& T,
                       Report& r) {
  const size_t n = T.size();
  // The window-length query, an empty one and one longer than the series.
  for (size_t q : {std::min(c.m, c.T2.size()), size_t{0}, n + 1}) {
    if (r.failed()) return;
    const Input Q = prefix(c.T2, q);
    if (q == n + 1) {
      Output out(4, 0);
      corvane_kernels::sliding_dot_product_naive(k, T.data(), Q.data(), out.data(), n, q);
      r.expect_untouched(tag("sliding_dot_product_naive, query longer than the series", k),
                         out);
      continue;
    }
    if (q > n) continue;
    Output out(n - q + 1, 4);
    corvane_kernels::sliding_dot_product_naive(k, T.data(), Q.data(), out.data(), n, q);
    r.expect_bits(tag("sliding_dot_product_naive", k) + " q=" + std::to_string(q),
                  reference_dots(T, Q), out);
  }
}

// ---------------------------------------------------------------------------
// The joins of every target against the scalar reference.

struct References {
  bool self = false, ab = false;
  std::vector<double> self_z, self_ed, ab_z, ab_ed;
};

// Both metrics on short series; on a long one the z-normalized or the raw
// joins, by the input's hash.
bool runs_znorm(const FuzzCase& c) { return !c.long_series || (c.salt >> 16) % 2 == 0; }
bool runs_raw(const FuzzCase& c) { return !c.long_series || (c.salt >> 16) % 2 == 1; }

void check_target_joins(const RowKernels& k, const FuzzCase& c, const Input& T1,
                        const Input& T2, const References& want, Report& r) {
  const size_t n1 = T1.size(), n2 = T2.size(), m = c.m;
  const uint8_t fill = static_cast<uint8_t>(c.salt % 7 + 1);
  const double* t2 = c.t2_aliases_t1 ? T1.data() : T2.data();
  if (want.self && runs_znorm(c)) {
    Output P(n1 - m + 1, fill);
    corvane_kernels::selfjoin(k, T1.data(), P.data(), n1, m);
    r.expect_bits(tag("selfjoin", k), want.self_z, P);
  }
  if (want.self && runs_raw(c)) {
    Output P(n1 - m + 1, fill);
    corvane_kernels::selfjoin_ed(k, T1.data(), P.data(), n1, m);
    r.expect_bits(tag("selfjoin_ed", k), want.self_ed, P);
  }
  if (want.ab && runs_znorm(c)) {
    Output P(n1 - m + 1, fill);
    corvane_kernels::abjoin(k, T1.data(), t2, P.data(), n1, n2, m);
    r.expect_bits(tag("abjoin", k), want.ab_z, P);
  }
  if (want.ab && runs_raw(c)) {
    Output P(n1 - m + 1, fill);
    corvane_kernels::abjoin_ed(k, T1.data(), t2, P.data(), n1, n2, m);
    r.expect_bits(tag("abjoin_ed", k), want.ab_ed, P);
  }
}

References reference_joins(const FuzzCase& c, const Input& T1, const Input& T2) {
  References want;
  const size_t n1 = T1.size(), n2 = T2.size(), m = c.m;
  // The kernels take self-joins with at least one admissible pair's worth of
  // values; shorter series are the backend's to define (below).
  want.self = n1 >= m + reference::exclusion_zone(m);
  want.ab = m <= n1 && m <= n2;
  if (want.self && runs_znorm(c)) want.self_z = reference::selfjoin(T1.data(), n1, m);
  if (want.self && runs_raw(c)) want.self_ed = reference::selfjoin_ed(T1.data(), n1, m);
  if (want.ab && runs_znorm(c))
    want.ab_z = reference::abjoin(T1.data(), T2.data(), n1, n2, m);
  if (want.ab && runs_raw(c))
    want.ab_ed = reference::abjoin_ed(T1.data(), T2.data(), n1, n2, m);
  return want;
}

// ---------------------------------------------------------------------------
// Backend entries: the documented refusals, and otherwise the reference.

enum class Outcome { Computes, Invalid, BadAlloc };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Computes: return "no exception";
    case Outcome::Invalid: return "std::invalid_argument";
    case Outcome::BadAlloc: return "std::bad_alloc";
  }
  return "?";
}

// Runs call(); fails the report unless it ends as expected.
template <class Call>
bool ends_as(Outcome expected, const std::string& what, Report& r, Call call) {
  Outcome got;
  try {
    call();
    got = Outcome::Computes;
  } catch (const std::invalid_argument&) {
    got = Outcome::Invalid;
  } catch (const std::bad_alloc&) {
    got = Outcome::BadAlloc;
  } catch (const std::exception& e) {
    r.fail(what + ": unexpected exception " + e.what());
    return false;
  }
  if (got != expected) {
    r.fail(what + ": expected " + outcome_name(expected) + ", got " + outcome_name(got));
    return false;
  }
  return true;
}

// Window lengths for the backend: the decoded one and one probe at the
// edges: zero, around each length plus one, and values so large that the
// window count wraps around to a small or a huge number.
size_t probe_window(const FuzzCase& c) {
  const size_t n1 = c.T1.size(), n2 = c.T2.size();
  const size_t probes[] = {0,        1,          n1,       n1 + 1,         n1 + 2,
                           n2,       n2 + 1,     n2 + 2,   kSizeMax,       kSizeMax - n1,
                           size_t{1} << 63,      n1 + 1 - (size_t{1} << 20),
                           n1 + 1 - (size_t{1} << 62),   c.m + 1, c.m * 2};
  return probes[c.probe % (sizeof probes / sizeof probes[0])];
}

// The scalar-reference profile of a self-join the kernels may not take: with
// no admissible pair every entry keeps its start, sqrt(2m) or inf.
std::vector<double> backend_self_expected(const Input& T, size_t m, bool normalize) {
  const size_t n = T.size();
  if (n >= m + reference::exclusion_zone(m))
    return normalize ? reference::selfjoin(T.data(), n, m)
                     : reference::selfjoin_ed(T.data(), n, m);
  const double start = normalize ? std::sqrt(2.0 * static_cast<double>(m))
                                 : std::numeric_limits<double>::infinity();
  return std::vector<double>(n - m + 1, start);
}

void check_backend_statistics(const Input& T, size_t m, Report& r) {
  const size_t n = T.size();
  const std::string what = tag("corvane::compute_mean_std", n, m);
  if (m == 0 || m > n + 1) {
    Output means(1, 0), devs(1, 0);
    if (ends_as(Outcome::Invalid, what, r, [&] {
          corvane::compute_mean_std(T.data(), means.data(), devs.data(), n, m, 0);
        })) {
      r.expect_untouched(what, means);
      r.expect_untouched(what, devs);
    }
    return;
  }
  const size_t p = n - m + 1;
  Output means(p, 5), devs(p, 6);
  if (!ends_as(Outcome::Computes, what, r, [&] {
        corvane::compute_mean_std(T.data(), means.data(), devs.data(), n, m, 0);
      }))
    return;
  std::vector<double> want_means, want_devs;
  reference::mean_std(T.data(), n, m, want_means, want_devs);
  r.expect_bits(what + " means", want_means, means);
  r.expect_bits(what + " deviations", want_devs, devs);
}

// Norms in long double (x87 extended on x86-64): squares of subnormal values
// do not underflow, squares of values up to 1e150 do not overflow.
long double norm(const Input& x, int p) {
  long double s = 0.0L;
  for (size_t i = 0; i < x.size(); ++i) {
    const long double v = std::fabs(static_cast<long double>(x.data()[i]));
    s += p == 1 ? v : v * v;
  }
  return p == 1 ? s : std::sqrt(s);
}

bool moderate(const Input& x) {
  for (size_t i = 0; i < x.size(); ++i)
    if (!(std::fabs(x.data()[i]) <= 1e150)) return false;
  return true;
}

// Bound on the error of the FFT sliding dot product at one output: the
// transforms' relative rounding (log N per value) on ||T|| ||Q||, plus the
// absolute rounding of the subnormal range, 2^-1074 per operation, carried
// through the other series' spectrum.
long double fft_bound(const Input& T, const Input& Q) {
  const long double levels = 1.0L + std::log2(2.0L * static_cast<long double>(T.size()));
  const long double quantum = static_cast<long double>(std::numeric_limits<double>::denorm_min());
  return levels * (1e-13L * norm(T, 2) * norm(Q, 2) +
                   4.0L * quantum * (norm(T, 1) + norm(Q, 1) + 1.0L));
}

void check_backend_fft(const FuzzCase& c, const Input& T, size_t q, Report& r) {
  const size_t n = T.size();
  const std::string what = tag("corvane::sliding_dot_product", n, q);
  if (q > n + 1) {
    // Only the first values of an overlong query exist: it must be refused
    // before anything is read.
    const Input Q = prefix(c.T2, std::min(q, n + 2));
    Output out(1, 0);
    if (ends_as(Outcome::Invalid, what, r, [&] {
          corvane::sliding_dot_product(T.data(), Q.data(), out.data(), n, q, 0);
        }))
      r.expect_untouched(what, out);
    return;
  }
  const Input Q = prefix(c.T2, q);
  const size_t p = n - q + 1;
  Output out(p, q == 0 ? 0 : 7);
  if (!ends_as(Outcome::Computes, what, r, [&] {
        corvane::sliding_dot_product(T.data(), Q.data(), out.data(), n, q, 0);
      }))
    return;
  if (q == 0) {
    // Documented: n + 1 zeros. The entry still leaves the output as it was
    // (the module's zero-filled buffer supplies the zeros; see
    // KnownIssues.BackendEmptyQueryWritesZeros), so either passes here, and
    // nothing else does.
    if (out.first_write().empty()) return;
    return r.expect_bits(what + ", empty query", std::vector<double>(p, 0.0), out);
  }
  const std::string guards = out.guard_damage();
  if (!guards.empty()) return r.fail(what + ": " + guards);
  // The transforms round; hold finite moderate data to the direct sums
  // within a bound of the transforms' rounding.
  if (!moderate(T) || !moderate(Q)) return;
  const std::vector<double> want = reference_dots(T, Q);
  const std::vector<double> got = out.contents();
  const long double tol = fft_bound(T, Q);
  for (size_t i = 0; i < p; ++i) {
    const long double error =
        std::fabs(static_cast<long double>(got[i]) - static_cast<long double>(want[i]));
    if (!(error <= tol)) {
      return r.fail(what + ": index " + std::to_string(i) + " is " + show(got[i]) +
                    ", direct sum " + show(want[i]) + ", bound " +
                    show(static_cast<double>(tol)));
    }
  }
}

void check_backend_self(const Input& T, size_t m, bool normalize, Report& r) {
  const size_t n = T.size();
  const std::string what =
      tag(normalize ? "corvane::selfjoin" : "corvane::selfjoin raw", n, m);
  if (m == 0 || m > n + 1) {
    Output P(1, 0);
    if (ends_as(Outcome::Invalid, what, r, [&] {
          corvane::selfjoin(T.data(), P.data(), n, m, 0, normalize);
        }))
      r.expect_untouched(what, P);
    return;
  }
  const size_t p = n - m + 1;
  Output P(p, p == 0 ? 0 : 1);
  if (!ends_as(Outcome::Computes, what, r, [&] {
        corvane::selfjoin(T.data(), P.data(), n, m, 0, normalize);
      }))
    return;
  if (p == 0) return r.expect_untouched(what + ", no window", P);
  r.expect_bits(what, backend_self_expected(T, m, normalize), P);
}

void check_backend_ab(const FuzzCase& c, const Input& T1, const Input& T2, size_t m,
                      bool normalize, Report& r) {
  const size_t n1 = T1.size(), n2 = T2.size();
  const std::string what = tag(normalize ? "corvane::abjoin" : "corvane::abjoin raw", n1, m) +
                           " n2=" + std::to_string(n2);
  const double* t2 = c.t2_aliases_t1 ? T1.data() : T2.data();
  Outcome expected = Outcome::Computes;
  if (m == 0 || m > n1 + 1 || m == n2 + 1)
    expected = Outcome::Invalid;
  else if (m > n2 + 1)
    expected = Outcome::BadAlloc;
  if (expected != Outcome::Computes || m == n1 + 1) {
    Output P(1, 0);
    if (ends_as(expected, what, r, [&] {
          corvane::abjoin(T1.data(), t2, P.data(), n1, n2, m, 0, normalize);
        }))
      r.expect_untouched(what, P);
    return;
  }
  Output P(n1 - m + 1, 2);
  if (!ends_as(Outcome::Computes, what, r, [&] {
        corvane::abjoin(T1.data(), t2, P.data(), n1, n2, m, 0, normalize);
      }))
    return;
  r.expect_bits(what, normalize ? reference::abjoin(T1.data(), T2.data(), n1, n2, m)
                                : reference::abjoin_ed(T1.data(), T2.data(), n1, n2, m),
                P);
}

// ---------------------------------------------------------------------------
// The library's engine: every target, a tile shape and a thread count chosen
// by the input against the scalar target on one thread, bit for bit in P and
// exactly in I; and what every profile promises on any data.

bool same_side(const corvane::Profile& a, const corvane::Profile& b) {
  if (a.P.size() != b.P.size() || a.I != b.I) return false;
  for (size_t i = 0; i < a.P.size(); ++i)
    if (!same_value(a.P[i], b.P[i])) return false;
  return true;
}

bool same_profile(const corvane::JoinProfiles& a, const corvane::JoinProfiles& b) {
  return same_side(a.nearest, b.nearest) && same_side(a.left, b.left) &&
         same_side(a.right, b.right);
}

bool window_is_finite(const Input& T, size_t start, size_t m) {
  for (size_t k = start; k < start + m; ++k)
    if (!std::isfinite(T.data()[k])) return false;
  return true;
}

// No NaN; a window holding a missing value has P = inf and I = -1, and is
// nobody's match; I = -1 exactly where P = inf; a match lies outside the
// exclusion zone, and on its side of the window (-1: before, 1: after).
void check_side_promises(const std::string& what, const corvane::Profile& got,
                         const Input& A, const Input* B, size_t m, ptrdiff_t zone,
                         int side, Report& r) {
  const size_t n_b = B ? B->size() : A.size();
  const Input& other = B ? *B : A;
  for (size_t i = 0; i < got.P.size() && !r.failed(); ++i) {
    const double p = got.P[i];
    const int64_t j = got.I[i];
    const std::string at = what + ": window " + std::to_string(i) + " has P " + show(p) +
                           ", I " + std::to_string(j);
    if (std::isnan(p)) return r.fail(at);
    if ((j < 0) != (p == std::numeric_limits<double>::infinity())) return r.fail(at);
    if (j < 0) continue;
    if (j >= static_cast<int64_t>(n_b - m + 1) || !window_is_finite(A, i, m) ||
        !window_is_finite(other, static_cast<size_t>(j), m))
      return r.fail(at);
    if (zone >= 0 && std::llabs(j - static_cast<int64_t>(i)) <= zone)
      return r.fail(at + " inside the exclusion zone");
    if ((side < 0 && j >= int64_t(i)) || (side > 0 && j <= int64_t(i)))
      return r.fail(at + " on the wrong side");
  }
}

// The promises of every profile; a self-join's nearest is the nearer of its
// left and right (the left on a tie, and where both hold the same values).
void check_profile_promises(const std::string& what, const corvane::JoinProfiles& got,
                            const Input& A, const Input* B, size_t m, bool normalize,
                            ptrdiff_t zone, Report& r) {
  check_side_promises(what, got.nearest, A, B, m, zone, 0, r);
  if (B || r.failed()) return;
  check_side_promises(what + " left", got.left, A, B, m, zone, -1, r);
  check_side_promises(what + " right", got.right, A, B, m, zone, 1, r);
  // Windows hold the same values as the join compares them: scaled into
  // range, where values far below the largest become equal.
  const std::vector<double> seen =
      corvane::prepare_join_series(A.data(), A.size(), m, normalize,
                                   corvane::join_scale(A.data(), A.size(), nullptr, 0, m,
                                                       normalize))
          .values;
  for (size_t i = 0; i < got.nearest.P.size() && !r.failed(); ++i) {
    const int64_t l = got.left.I[i], rt = got.right.I[i];
    const bool copies = l >= 0 && rt >= 0 &&
                        std::equal(seen.data() + l, seen.data() + l + m, seen.data() + rt);
    const bool right = got.right.P[i] < got.left.P[i] && !copies;
    const corvane::Profile& nearer = right ? got.right : got.left;
    if (!same_value(got.nearest.P[i], nearer.P[i]) || got.nearest.I[i] != nearer.I[i])
      r.fail(what + ": window " + std::to_string(i) + " is not the nearer of its sides");
  }
}

bool same_nearest(const corvane::NearestProfiles& a, const corvane::NearestProfiles& b) {
  if (a.I != b.I || a.P.size() != b.P.size()) return false;
  for (size_t x = 0; x < a.P.size(); ++x)
    if (!same_value(a.P[x], b.P[x])) return false;
  return same_side(a.left, b.left) && same_side(a.right, b.right);
}

// Each window's k entries: nearest first, distinct, each one a side's
// promises; inf and -1 only after the last window there is.
void check_nearest_promises(const std::string& what, const corvane::NearestProfiles& got,
                            const Input& A, const Input* B, size_t m, ptrdiff_t zone,
                            Report& r) {
  const size_t k = got.k, windows = got.P.size() / k;
  for (size_t e = 0; e < k && !r.failed(); ++e) {
    corvane::Profile column{std::vector<double>(windows), std::vector<int64_t>(windows)};
    for (size_t i = 0; i < windows; ++i) {
      column.P[i] = got.P[i * k + e];
      column.I[i] = got.I[i * k + e];
    }
    check_side_promises(what + " entry " + std::to_string(e), column, A, B, m, zone, 0, r);
  }
  for (size_t i = 0; i < windows && !r.failed(); ++i)
    for (size_t e = 1; e < k; ++e) {
      const double before = got.P[i * k + e - 1], now = got.P[i * k + e];
      const int64_t* row = got.I.data() + i * k;
      if (!(before <= now) || (row[e] >= 0 && std::count(row, row + e, row[e]) > 0))
        return r.fail(what + ": window " + std::to_string(i) + " entries out of order or repeated");
    }
}

// The k nearest of every window: the scalar target's bits on any target,
// thread count and tile shape, and the promises of each entry.
void check_nearest(const FuzzCase& c, const Input& T1, const double* b, size_t n_b,
                   const Input* B, bool normalize, ptrdiff_t zone, const std::string& what,
                   Report& r) {
  const size_t m = c.m, k = 2 + (c.salt >> 22) % 4;
  const corvane::TileShape shape{static_cast<ptrdiff_t>((c.salt >> 24) % 50),
                                 static_cast<ptrdiff_t>((c.salt >> 28) % 30)};
  const unsigned threads = 1 + (c.salt >> 13) % 3;
  const std::vector<const RowKernels*> targets = corvane_kernels::supported_row_kernels();
  const RowKernels& target = *targets[c.salt % targets.size()];
  const std::string named = what + " k " + std::to_string(k);
  const corvane::NearestProfiles want = corvane::nearest_profiles(
      corvane_kernels::baseline_row_kernels(), T1.data(), T1.size(), b, n_b, m, normalize,
      zone, k, 1, nullptr, {});
  check_nearest_promises(named, want, T1, B, m, zone, r);
  if (r.failed()) return;
  const corvane::NearestProfiles got = corvane::nearest_profiles(
      target, T1.data(), T1.size(), b, n_b, m, normalize, zone, k, threads, nullptr, shape);
  if (!same_nearest(want, got))
    r.fail(tag("", target) + " " + named + ": " + std::to_string(threads) +
           " threads differ from the scalar target on one thread");
}

// Whether a stream started on T[0..n0) joins the whole series again before
// it ends: a later value changes the scale, or is the first finite one.
bool stream_starts_again(const Input& T, size_t n0, size_t m) {
  double head = 0.0, all = 0.0;
  bool finite_head = false, finite = false;
  const double* values = T.data();
  for (size_t t = 0; t < T.size(); ++t) {
    if (!std::isfinite(values[t])) continue;
    all = std::max(all, std::fabs(values[t]));
    finite = true;
    if (t < n0) head = all, finite_head = true;
  }
  return finite != finite_head ||
         corvane_kernels::range_shift(head, m) != corvane_kernels::range_shift(all, m);
}

// A self-join grown from a prefix of the series, in chunks the input
// chooses: at the end, the bits of the join of the whole series, and its
// scores that join's left profile (when the stream joined the series again
// on the way, only the last chunk's: earlier scores were made from the
// series as it was).
void check_stream(const FuzzCase& c, const Input& T, bool normalize, ptrdiff_t zone,
                  const corvane::JoinProfiles& want, const std::string& what, Report& r) {
  const size_t m = c.m, n = T.size();
  const size_t n0 = m + (c.salt >> 5) % (n - m + 1);
  corvane::ProfileStream stream(T.data(), n0, m, normalize, zone, 1 + (c.salt >> 9) % 2);
  std::vector<double> scores(n - n0);
  size_t last_chunk = n0;
  for (size_t at = n0, chunk = 1 + (c.salt >> 19) % 7; at < n; at += chunk) {
    chunk = std::min(chunk, n - at);
    stream.append(T.data() + at, chunk, scores.data() + (at - n0));
    last_chunk = at;
  }
  const std::string named = what + " grown from " + std::to_string(n0) + " values";
  if (!same_profile(want, stream.profiles(1)))
    r.fail(named + ": differs from the join of the whole series");
  const size_t first = stream_starts_again(T, n0, m) ? last_chunk - n0 : 0;
  for (size_t x = first; x < scores.size() && !r.failed(); ++x)
    if (!same_value(scores[x], want.left.P[n0 - m + 1 + x]))
      r.fail(named + ": score " + std::to_string(x) + " differs from the left profile");
}

// Whether the finite nonzero magnitudes of x lie within a factor 1e140 of
// the largest, none of them left below 1e-150 by the power-of-two scaling
// a join of m-value windows gives the series: the join's known exception
// (docs/accuracy.md) is values far below 1e-150 beside ordinary ones, whose
// squares are subnormal.
bool one_scale(const Input& x, size_t m) {
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (size_t t = 0; t < x.size(); ++t) {
    const double v = std::fabs(x.data()[t]);
    if (std::isfinite(v) && v > 0.0) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (hi == 0.0) return true;
  return !(lo < hi * 1e-140) && std::ldexp(lo, corvane_kernels::range_shift(hi, m)) >= 1e-150;
}

// A stream that keeps the last n0 values, fed the rest in chunks the input
// chooses: at the end, the promises of every profile over the values kept,
// each distance within the targets of their join's.
void check_sliding_stream(const FuzzCase& c, const Input& T, bool normalize, ptrdiff_t zone,
                          const std::string& what, Report& r) {
  const size_t m = c.m, n = T.size();
  const size_t n0 = m + (c.salt >> 7) % (n - m + 1);
  if (n0 == n) return;
  corvane::ProfileStream stream(T.data(), n0, m, normalize, zone, 1 + (c.salt >> 11) % 2,
                                nullptr, true);
  std::vector<double> scores(n - n0);
  for (size_t at = n0, chunk = 1 + (c.salt >> 23) % 5; at < n; at += chunk) {
    chunk = std::min(chunk, n - at);
    stream.append(T.data() + at, chunk, scores.data() + (at - n0));
  }
  const Input Tk(std::vector<double>(T.data() + (n - n0), T.data() + n));
  const std::string named = what + " keeping " + std::to_string(n0) + " values";
  const corvane::JoinProfiles got = stream.profiles(1);
  check_profile_promises(named, got, Tk, nullptr, m, normalize, zone, r);
  // The join keeps its targets on series at one scale; one that mixes
  // values below about 1e-150 with ordinary ones is outside them
  // (docs/accuracy.md), for the stream and the join alike.
  if (r.failed() || !one_scale(Tk, m)) return;
  const corvane::JoinProfiles want =
      corvane::matrix_profile(Tk.data(), n0, nullptr, 0, m, normalize, zone, 1);
  const testutil::ErrorTargets tolerance(Tk.data(), Tk.size(), m, normalize);
  const std::pair<const corvane::Profile*, const corvane::Profile*> sides[] = {
      {&got.nearest, &want.nearest}, {&got.left, &want.left}, {&got.right, &want.right}};
  for (const auto& [g, w] : sides)
    for (size_t i = 0; i < w->P.size() && !r.failed(); ++i) {
      const double d = w->P[i];
      const bool near = std::isinf(d) ? g->P[i] == d : std::fabs(g->P[i] - d) <= tolerance(d);
      if (!near)
        r.fail(named + ": window " + std::to_string(i) + " has P " + show(g->P[i]) +
               ", the join of the values kept " + show(d));
    }
  if (!r.failed() && !same_value(scores.back(), want.left.P.back()) &&
      !(std::fabs(scores.back() - want.left.P.back()) <= tolerance(want.left.P.back())))
    r.fail(named + ": the last score differs from the join's left profile");
}

// Row k of window i against the brute force: P within the targets of the
// best mean of k + 1 dimensions, I admissible and at a window of it.
std::string multi_row_error(const testutil::MultiReference& reference,
                            const corvane::MultiProfile& got, size_t windows, ptrdiff_t zone,
                            const testutil::ErrorTargets& tolerance) {
  for (size_t i = 0; i < windows; ++i) {
    const std::vector<double> best = reference.best(i, zone);
    for (size_t k = 0; k < best.size(); ++k) {
      const double P = got.P[k * windows + i], want = best[k];
      const int64_t I = got.I[k * windows + i];
      const std::string at = "row " + std::to_string(k) + " window " + std::to_string(i) +
                             ": P " + show(P) + " at " + std::to_string(I) +
                             ", the brute force " + show(want);
      if (std::isinf(want) || std::isinf(P)) {
        if (!(std::isinf(want) && std::isinf(P) && I == -1)) return at;
        continue;
      }
      if (I < 0 || std::abs(ptrdiff_t(i) - ptrdiff_t(I)) <= zone) return at + " (inadmissible)";
      const double there = reference.means(i, size_t(I))[k];
      // Subnormal distances keep no more than their last place.
      const double within =
          std::max(tolerance(want), 4 * std::numeric_limits<double>::denorm_min());
      if (!(std::fabs(P - want) <= within) || !(std::fabs(there - want) <= within))
        return at + " (there " + show(there) + ")";
    }
  }
  return "";
}

// The multi-dimensional profile of short series, their dimensions T1, T2
// and T1 backwards (at the shorter length): every target with the input's
// thread count and tile shape against the scalar target on one thread (P
// bit for bit, I exactly), and every row against the brute force, on series
// at one scale.
void check_multi_dim(const FuzzCase& c, const Input& T1, const Input& T2, Report& r) {
  const size_t n = std::min(T1.size(), T2.size()), m = c.m;
  if (c.long_series || m > n || n > 160) return;
  const size_t dims = 2 + (c.salt >> 9) % 2;
  std::vector<double> values;
  values.insert(values.end(), T1.data(), T1.data() + n);
  values.insert(values.end(), T2.data(), T2.data() + n);
  if (dims == 3) values.insert(values.end(), std::make_reverse_iterator(T1.data() + n),
                               std::make_reverse_iterator(T1.data()));
  const Input T(values);
  const bool normalize = ((c.salt >> 10) & 1) == 0;
  const ptrdiff_t zone = ptrdiff_t((c.salt >> 11) % (m + 2));
  corvane::MultiDimOptions options;
  if ((c.salt >> 27) & 1) options.include = {dims - 1};
  options.discords = ((c.salt >> 28) & 1) != 0;
  const corvane::TileShape shape{static_cast<ptrdiff_t>((c.salt >> 20) % 70),
                                 static_cast<ptrdiff_t>((c.salt >> 26) % 40)};
  const unsigned threads = 1 + (c.salt >> 12) % 3;
  const std::string what = tag("corvane::multi_dim_profile", n, m) +
                           (normalize ? " znorm" : " raw") + " dims " +
                           std::to_string(dims) + " zone " + std::to_string(zone);
  const corvane::MultiProfile want =
      corvane::multi_dim_profile(corvane_kernels::baseline_row_kernels(), T.data(), dims, n,
                                 m, normalize, zone, options, 1, nullptr, {});
  for (const RowKernels* k : corvane_kernels::supported_row_kernels()) {
    const corvane::MultiProfile got = corvane::multi_dim_profile(
        *k, T.data(), dims, n, m, normalize, zone, options, threads, nullptr, shape);
    bool same = got.I == want.I && got.P.size() == want.P.size();
    for (size_t x = 0; same && x < want.P.size(); ++x) same = same_value(got.P[x], want.P[x]);
    if (!same) {
      r.fail(tag("", *k) + " " + what + ": differs from the scalar target on one thread");
      return;
    }
  }
  // Raw dimensions share one scale: values far below 1e-150 beside ordinary
  // ones are outside the targets (docs/accuracy.md).
  if (!one_scale(T, m)) return;
  const testutil::MultiReference reference(T.data(), dims, n, m, normalize, options.include,
                                           options.discords);
  const std::string error = multi_row_error(reference, want, n - m + 1, zone,
                                            testutil::ErrorTargets(T.data(), T.size(), m,
                                                                   normalize));
  if (!error.empty()) r.fail(what + ": " + error);
}

// An anytime join walked part of the way, then to its end, on a target,
// seed and thread count the input chooses: part-way, the promises of every
// profile and (z-normalized, on series of one scale, where the join keeps
// its accuracy) never below the exact profile beyond that accuracy; at the
// end, the exact join's bits.
void check_anytime(const FuzzCase& c, const Input& T1, const double* b, size_t n_b,
                   const Input* B, bool normalize, ptrdiff_t zone,
                   const corvane::JoinProfiles& want, const std::string& what, Report& r) {
  const std::vector<const RowKernels*> targets = corvane_kernels::supported_row_kernels();
  const RowKernels& target = *targets[(c.salt >> 3) % targets.size()];
  const unsigned threads = 1 + (c.salt >> 10) % 3;
  const bool pre_pass = ((c.salt >> 16) & 1) == 0;
  corvane::AnytimeJoin join(target, T1.data(), T1.size(), b, n_b, c.m, normalize, zone,
                            c.salt >> 11, pre_pass, threads);
  const std::string named = tag("", target) + " " + what + " anytime";
  join.walk(join.total_pairs() * ((c.salt >> 21) % 100) / 100, threads);
  const corvane::JoinProfiles part = join.profiles(threads);
  check_profile_promises(named + " part-way", part, T1, B, c.m, normalize, zone, r);
  const std::vector<double>&got = part.nearest.P, &exact = want.nearest.P;
  const bool accurate = normalize && one_scale(T1, c.m) && (!B || one_scale(*B, c.m));
  for (size_t i = 0; accurate && i < got.size() && !r.failed(); ++i)
    if (got[i] < exact[i] - 1e-8 * (1 + exact[i]))
      r.fail(named + ": window " + std::to_string(i) + " has P " + show(got[i]) +
             " part-way, below the exact " + show(exact[i]));
  if (r.failed()) return;
  join.walk(join.total_pairs(), threads);
  if (!same_profile(want, join.profiles(threads)))
    r.fail(named + ": walked to the end, differs from the join");
}

void check_engine(const FuzzCase& c, const Input& T1, const Input& T2, Report& r) {
  const size_t m = c.m;
  if (m > T1.size() || m > T2.size()) return;
  const corvane::TileShape shape{static_cast<ptrdiff_t>((c.salt >> 20) % 70),
                                 static_cast<ptrdiff_t>((c.salt >> 26) % 40)};
  const unsigned threads = 1 + (c.salt >> 12) % 3;
  const std::vector<const RowKernels*> targets = corvane_kernels::supported_row_kernels();
  for (const Input* B : {static_cast<const Input*>(nullptr), &T2}) {
    const bool normalize = ((c.salt >> 14) & 1) == 0;
    const double* b = B ? (c.t2_aliases_t1 ? T1.data() : B->data()) : nullptr;
    const size_t n_b = B ? B->size() : 0;
    // Zones chosen by the input: the default, none, or up to m + 1.
    const uint32_t pick = (c.salt >> 15) % 4;
    const ptrdiff_t zone = pick == 0 ? corvane::default_exclusion_zone(m, !B)
                           : pick == 1 && B ? -1
                                            : ptrdiff_t((c.salt >> 17) % (m + 2));
    const std::string what = tag(B ? "corvane::matrix_profile ab" : "corvane::matrix_profile self",
                                 T1.size(), m) +
                             (normalize ? " znorm" : " raw") + " zone " + std::to_string(zone);
    const corvane::JoinProfiles want =
        corvane::matrix_profile(corvane_kernels::baseline_row_kernels(), T1.data(), T1.size(),
                                b, n_b, m, normalize, zone, 1, nullptr, {});
    check_profile_promises(what, want, T1, B, m, normalize, zone, r);
    for (size_t t = 0; t < targets.size() && !r.failed(); ++t) {
      if (c.long_series && t != c.salt % targets.size()) continue;
      const corvane::JoinProfiles got = corvane::matrix_profile(
          *targets[t], T1.data(), T1.size(), b, n_b, m, normalize, zone, threads, nullptr,
          shape);
      if (!same_profile(want, got))
        r.fail(tag("", *targets[t]) + " " + what + ": " + std::to_string(threads) +
               " threads, band " + std::to_string(shape.band_width) + " rows " +
               std::to_string(shape.tile_rows) + " differ from the scalar target on one thread");
    }
    if (!r.failed() && !B) check_stream(c, T1, normalize, zone, want, what, r);
    // On long series the other checks already take most of a case's time.
    if (!r.failed() && !B && !c.long_series)
      check_sliding_stream(c, T1, normalize, zone, what, r);
    if (!r.failed()) check_nearest(c, T1, b, n_b, B, normalize, zone, what, r);
    if (!r.failed()) check_anytime(c, T1, b, n_b, B, normalize, zone, want, what, r);
  }
}

}  // namespace

std::string check(const FuzzCase& c) {
  Report r(c);
  const Input T1(c.T1), T2(c.T2);

  check_statistics(T1, c.m, r);
  if (!c.t2_aliases_t1) check_statistics(T2, c.m, r);

  // Every target on short series; on a long one a single target and a single
  // metric, chosen by the input's hash, so that a long case costs about what
  // a few short ones do.
  const References want = reference_joins(c, T1, T2);
  const std::vector<const RowKernels*> targets = corvane_kernels::supported_row_kernels();
  for (size_t t = 0; t < targets.size(); ++t) {
    if (c.long_series && t != c.salt % targets.size()) continue;
    check_direct_dots(*targets[t], c, T1, r);
    check_target_joins(*targets[t], c, T1, T2, want, r);
    if (r.failed()) return r.message();
  }

  // The backend joins run the fastest target, already compared above; their
  // results are compared again for short series and one other short case in
  // four, their refusals always.
  const bool full = c.T1.size() <= 64 || (!c.long_series && (c.salt >> 8) % 4 == 0);
  for (size_t m : {c.m, probe_window(c)}) {
    check_backend_statistics(T1, m, r);
    check_backend_fft(c, T1, m, r);
    if (m != c.m || full) {
      for (bool normalize : {true, false}) {
        check_backend_self(T1, m, normalize, r);
        check_backend_ab(c, T1, T2, m, normalize, r);
      }
    }
  }
  check_engine(c, T1, T2, r);
  if (!r.failed()) check_multi_dim(c, T1, T2, r);
  return r.message();
}

}  // namespace fuzzcase
