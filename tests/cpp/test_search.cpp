// Distance profiles (backend/search.h): both methods against a long double
// reference on every shape of series, the same bits on every SIMD target,
// and the argument checks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/search.h"
#include "bit_compare.h"
#include "kernels/joins/join_rows.h"
#include "series.h"

namespace {

using corvane::ProfileMethod;
using testutil::bits_equal;
using testutil::kAllShapes;
using testutil::make_series;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every window on its own, in long double: z-normalized (two passes) or
// raw; inf for windows holding a non-finite value; constant windows (all
// values equal) by the joins' convention.
std::vector<double> reference(const std::vector<double>& Q,
                              const std::vector<double>& T, bool normalize) {
  const size_t m = Q.size(), p = T.size() - m + 1;
  // The first pass gets the mean and the second the root of the summed squared deviations. This
  // norm is not divided by m, so it is sqrt(m) times the standard deviation. Constancy is an exact
  // comparison with the first value: a window that varies only in its last bit is not constant.
  auto stats = [m](const double* x, long double& mean, long double& norm,
                   bool& constant) {
    mean = 0;
    constant = true;
    for (size_t t = 0; t < m; ++t) {
      mean += x[t];
      constant = constant && x[t] == x[0];
    }
    mean /= m;
    norm = 0;
    for (size_t t = 0; t < m; ++t) norm += (x[t] - mean) * (x[t] - mean);
    norm = std::sqrt(norm);
  };
  long double mean_q, norm_q;
  bool constant_q;
  stats(Q.data(), mean_q, norm_q, constant_q);
  std::vector<double> d(p);
  for (size_t i = 0; i < p; ++i) {
    const double* x = T.data() + i;
    bool finite = true;
    // This check comes before either kind of distance, so a NaN or infinity in the series yields
    // inf in raw mode too and never reaches the sums.
    for (size_t t = 0; t < m; ++t) finite = finite && std::isfinite(x[t]);
    if (!finite) {
      d[i] = kInf;
      continue;
    }
    long double sum = 0;
    if (!normalize) {
      // The casts make the subtraction itself run in long double; without them it would be rounded
      // to double before squaring.
      for (size_t t = 0; t < m; ++t) sum += (x[t] - (long double)Q[t]) * (x[t] - (long double)Q[t]);
      d[i] = double(std::sqrt(sum));
      continue;
    }
    long double mean_x, norm_x;
    bool constant_x;
    stats(x, mean_x, norm_x, constant_x);
    // A constant window has norm 0 and can't be divided by it. Two constant windows are at
    // distance 0, and a constant one against any other is at sqrt(m), for example 8 for m = 64.
    if (constant_q || constant_x) {
      d[i] = constant_q && constant_x ? 0.0 : std::sqrt(double(m));
      continue;
    }
    for (size_t t = 0; t < m; ++t) {
      const long double u = (x[t] - mean_x) / norm_x - (Q[t] - mean_q) / norm_q;
      sum += u * u;
    }
    // Dividing by the norm gives vectors of length 1, while z-normalized ones have length sqrt(m),
    // hence the factor m. For {0, 1} against {1, 0} the sum is 4 and the distance sqrt(2 * 4),
    // about 2.83, the same as between the z-scores {-1, 1} and {1, -1}.
    d[i] = double(std::sqrt(m * sum));
  }
  return d;
}

// Infinities must match exactly. Other entries may differ by 1e-9 * (|want| + scale), so want = 3
// at scale 1 allows 4e-9. The scale keeps the tolerance above zero where the query matches itself
// and want is 0. A NaN in got fails, because its comparison is false.
testing::AssertionResult close(const std::vector<double>& want,
                               const std::vector<double>& got, double scale) {
  if (want.size() != got.size())
    return testing::AssertionFailure() << "sizes " << want.size() << " and " << got.size();
  for (size_t i = 0; i < want.size(); ++i) {
    const bool ok = std::isinf(want[i])
                        ? got[i] == want[i]
                        : std::fabs(got[i] - want[i]) <= 1e-9 * (std::fabs(want[i]) + scale);
    if (!ok)
      return testing::AssertionFailure()
             << "d[" << i << "]: want " << want[i] << ", got " << got[i];
  }
  return testing::AssertionSuccess();
}

// A query: a window of T where one is finite, else a random walk.
std::vector<double> query(const std::vector<double>& T, size_t m) {
  // The query has to be finite, since distance_profile throws on any other, while gaps in T are
  // allowed. The search starts a third of the way in and moves 7 values at a time. A query found
  // this way occurs in T, so the profile also has an exact match to get right.
  for (size_t start = T.size() / 3; start + m <= T.size(); start += 7) {
    std::vector<double> Q(T.begin() + ptrdiff_t(start), T.begin() + ptrdiff_t(start + m));
    bool finite = true;
    for (double v : Q) finite = finite && std::isfinite(v);
    if (finite) return Q;
  }
  return make_series(testutil::Shape::RandomWalk, m, 99);
}

TEST(DistanceProfile, BothMethodsMatchTheReferenceOnEveryShape) {
  // 5000 values: the FFT runs in two or more overlap-save blocks.
  for (testutil::Shape shape : kAllShapes) {
    const std::vector<double> T = make_series(shape, 5000, 3);
    // With m = 1 every finite window is constant, and so is the query, so the z-normalized
    // reference is 0 wherever T is finite.
    for (size_t m : {1, 7, 64, 300}) {
      const std::vector<double> Q = query(T, m);
      for (bool normalize : {true, false}) {
        const std::vector<double> want = reference(Q, T, normalize);
        // Raw distances are compared at the scale of the query's values.
        double scale = normalize ? 1.0 : 0.0;
        // In raw mode this ends as the largest absolute value in the query; in normalized mode it
        // stays 1.
        for (double v : Q) scale = std::max(scale, normalize ? 1.0 : std::fabs(v));
        for (ProfileMethod method : {ProfileMethod::kDirect, ProfileMethod::kFFT}) {
          const std::vector<double> got = corvane::distance_profile(
              Q.data(), m, T.data(), T.size(), normalize, method);
          EXPECT_TRUE(close(want, got, scale))
              << testutil::shape_name(shape) << " m=" << m << " normalize=" << normalize
              << " method=" << (method == ProfileMethod::kDirect ? "direct" : "fft");
        }
      }
    }
  }
}

TEST(DistanceProfile, EveryTargetGivesTheSameBits) {
  const std::vector<double> T = make_series(testutil::Shape::ConstantStretches, 9000, 5);
  const auto& baseline = corvane_kernels::baseline_row_kernels();
  for (size_t m : {5, 100}) {
    const std::vector<double> Q = query(T, m);
    for (bool normalize : {true, false})
      for (ProfileMethod method : {ProfileMethod::kDirect, ProfileMethod::kFFT}) {
        // Each target is compared with the baseline for the same method. The direct and FFT
        // results are not held to the same bits as each other.
        const std::vector<double> want = corvane::distance_profile(
            baseline, Q.data(), m, T.data(), T.size(), normalize, method);
        for (const auto* k : corvane_kernels::supported_row_kernels())
          EXPECT_TRUE(bits_equal(want, corvane::distance_profile(
                                           *k, Q.data(), m, T.data(), T.size(),
                                           normalize, method)))
              << k->name << " m=" << m << " normalize=" << normalize;
      }
  }
}

TEST(DistanceProfile, ScalingByAPowerOfTwoChangesNoBit) {
  // Scaling a series and its query by 2^k (exact) scales raw distances by
  // 2^k and leaves z-normalized ones as they are, to the bit, far beyond
  // where squares of the values overflow (1e200) or underflow (1e-170).
  const std::vector<double> T = make_series(testutil::Shape::RandomWalk, 6000, 4);
  for (size_t m : {8, 100}) {
    const std::vector<double> Q = query(T, m);
    // The factor 2^-565 is about 1e-170 and 2^664 about 1e200. Squared they become 2^-1130 and
    // 2^1328, outside the range of a double, so a method that squares the values unscaled fails
    // here.
    for (int k : {-565, -600, 664, 900})
      for (bool normalize : {true, false})
        for (ProfileMethod method : {ProfileMethod::kDirect, ProfileMethod::kFFT}) {
          std::vector<double> want = corvane::distance_profile(
              Q.data(), m, T.data(), T.size(), normalize, method);
          if (!normalize)
            for (double& d : want) d = std::ldexp(d, k);
          std::vector<double> Tk(T), Qk(Q);
          for (double& v : Tk) v = std::ldexp(v, k);
          for (double& v : Qk) v = std::ldexp(v, k);
          EXPECT_TRUE(bits_equal(want, corvane::distance_profile(
                                           Qk.data(), m, Tk.data(), Tk.size(),
                                           normalize, method)))
              << "k=" << k << " m=" << m << " normalize=" << normalize;
        }
  }
}

TEST(DistanceProfile, QueryAsLongAsTheSeries) {
  const std::vector<double> T = make_series(testutil::Shape::RandomWalk, 50, 8);
  // The query is the series itself, so there is one window, at distance 0 up to rounding. That is
  // why the bound is 1e-12 and not equality.
  for (ProfileMethod method : {ProfileMethod::kAuto, ProfileMethod::kFFT}) {
    const std::vector<double> d =
        corvane::distance_profile(T.data(), T.size(), T.data(), T.size(), true, method);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_LT(d[0], 1e-12);
  }
}

TEST(DistanceProfile, RejectsBadArguments) {
  // A NaN query is tried normalized and an infinite one raw, so the finiteness check must cover
  // both modes. The last call passes length 21 for a vector of 20 values, so the length has to be
  // rejected before any query value is read.
  const std::vector<double> T(20, 1.0);
  std::vector<double> Q = {1.0, 2.0, std::nan(""), 4.0};
  EXPECT_THROW(corvane::distance_profile(Q.data(), Q.size(), T.data(), T.size(), true),
               std::invalid_argument);
  Q[2] = kInf;
  EXPECT_THROW(corvane::distance_profile(Q.data(), Q.size(), T.data(), T.size(), false),
               std::invalid_argument);
  EXPECT_THROW(corvane::distance_profile(T.data(), 0, T.data(), T.size(), true),
               std::invalid_argument);
  EXPECT_THROW(corvane::distance_profile(T.data(), 21, T.data(), 20, true),
               std::invalid_argument);
}

}  // namespace
