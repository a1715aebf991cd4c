// Sliding dot products: the direct kernel (global and per SIMD target) and
// the FFT kernel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bit_compare.h"
#include "kernels/joins/join_rows.h"
#include "kernels/kernels.h"
#include "pocketfft_hdronly.h"
#include "series.h"

namespace {

using corvane_kernels::RowKernels;
using testutil::bits_equal;
using testutil::GuardedBuffer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// out[i] = fma chain over j ascending of T[i+j] * Q[j], from +0.0.
std::vector<double> plain_sliding_dot(const std::vector<double>& T,
                                      const std::vector<double>& Q) {
  const size_t p = T.size() - Q.size() + 1;
  std::vector<double> out(p);
  for (size_t i = 0; i < p; ++i) {
    double acc = 0.0;
    for (size_t j = 0; j < Q.size(); ++j) acc = std::fma(T[i + j], Q[j], acc);
    out[i] = acc;
  }
  return out;
}

// The direct kernel under test: the global one (rows == nullptr) or one
// target's.
void naive(const RowKernels* rows, const double* T, const double* Q,
           double* out, size_t n, size_t m) {
  if (rows == nullptr) {
    sliding_dot_product_naive(T, Q, out, n, m);
  } else {
    corvane_kernels::sliding_dot_product_naive(*rows, T, Q, out, n, m);
  }
}

std::vector<const RowKernels*> naive_variants() {
  std::vector<const RowKernels*> v = {nullptr};
  for (const RowKernels* k : corvane_kernels::supported_row_kernels()) v.push_back(k);
  return v;
}

std::string variant_name(const testing::TestParamInfo<const RowKernels*>& info) {
  if (info.param == nullptr) return "global";
  std::string s;
  for (const char* c = info.param->name; *c; ++c) {
    s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return s;
}

class NaiveDot : public testing::TestWithParam<const RowKernels*> {
 protected:
  std::vector<double> run(const std::vector<double>& T,
                          const std::vector<double>& Q) {
    GuardedBuffer out(T.size() - Q.size() + 1);
    naive(GetParam(), T.data(), Q.data(), out.data(), T.size(), Q.size());
    EXPECT_TRUE(out.guards_intact());
    return out.contents();
  }
};

TEST_P(NaiveDot, ExactSmallCase) {
  EXPECT_TRUE(bits_equal({5.0, 7.0, 9.0}, run({1, 2, 3, 4, 5}, {1, -1, 2})));
}

TEST_P(NaiveDot, MatchesPlainFmaLoop) {
  using testutil::Shape;
  struct Case {
    Shape shape;
    size_t n, m;
  };
  const Case cases[] = {
      {Shape::WhiteNoise, 1, 1},      {Shape::WhiteNoise, 2, 1},
      {Shape::WhiteNoise, 8, 8},      {Shape::RandomWalk, 9, 1},
      {Shape::RandomWalk, 17, 3},     {Shape::RandomWalk, 33, 16},
      {Shape::LargeOffset, 100, 7},   {Shape::RandomWalk, 257, 31},
      {Shape::RandomWalk, 1000, 100}, {Shape::WhiteNoise, 64, 64},
      {Shape::WhiteNoise, 1031, 5},   {Shape::NaNs, 120, 9},
      {Shape::Infs, 120, 4},          {Shape::SmallIntegers, 77, 13},
      {Shape::RandomWalk, 4500, 3},  // several blocks of outputs
  };
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testutil::shape_name(c.shape)
                                    << " n=" << c.n << " m=" << c.m);
    const std::vector<double> T = testutil::make_series(c.shape, c.n, seed++);
    // The query is a separate series, not a window of T.
    const std::vector<double> Q =
        testutil::make_series(testutil::Shape::WhiteNoise, c.m, seed++);
    EXPECT_TRUE(bits_equal(plain_sliding_dot(T, Q), run(T, Q)));
  }
}

TEST_P(NaiveDot, EmptyQueryWritesNPlusOneZeros) {
  const std::vector<double> T = {3.0, -1.0, 2.5, 7.0, 1.0};
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    GuardedBuffer out(n + 1);
    naive(GetParam(), T.data(), T.data(), out.data(), n, 0);
    EXPECT_TRUE(out.guards_intact());
    EXPECT_TRUE(bits_equal(std::vector<double>(n + 1, 0.0), out.contents()));
  }
}

TEST_P(NaiveDot, QueryOneLongerThanSeriesWritesNothing) {
  const std::vector<double> T = {3.0, -1.0, 2.5, 7.0, 1.0, 2.0};
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    GuardedBuffer out(2);
    naive(GetParam(), T.data(), T.data(), out.data(), n, n + 1);
    EXPECT_TRUE(out.untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, NaiveDot, testing::ValuesIn(naive_variants()),
                         variant_name);

// ---------------------------------------------------------------------------
// FFT kernel: equal to the direct sum up to the rounding of the transforms.

double norm2(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

std::vector<double> run_fft(const std::vector<double>& T,
                            const std::vector<double>& Q) {
  GuardedBuffer out(T.size() - Q.size() + 1);
  sliding_dot_product_fft(T.data(), Q.data(), out.data(), T.size(), Q.size());
  EXPECT_TRUE(out.guards_intact());
  return out.contents();
}

TEST(FftDot, SmallCaseCloseToExact) {
  const std::vector<double> got = run_fft({1, 2, 3, 4, 5}, {1, -1, 2});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 5.0, 1e-12);
  EXPECT_NEAR(got[1], 7.0, 1e-12);
  EXPECT_NEAR(got[2], 9.0, 1e-12);
}

TEST(FftDot, CloseToDirectSum) {
  uint64_t seed = 200;
  // Transform lengths 2n with odd, prime and power-of-two n.
  for (size_t n : {1, 2, 3, 7, 16, 97, 101, 255, 257, 1009, 2048, 3001}) {
    for (size_t m : {size_t{1}, (n + 2) / 3, n}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const std::vector<double> T =
          testutil::make_series(testutil::Shape::RandomWalk, n, seed++);
      const std::vector<double> Q =
          testutil::make_series(testutil::Shape::WhiteNoise, m, seed++);
      const std::vector<double> want = plain_sliding_dot(T, Q);
      const std::vector<double> got = run_fft(T, Q);
      ASSERT_EQ(got.size(), want.size());
      const double tol = 1e-13 * (1.0 + std::log2(2.0 * static_cast<double>(n))) *
                         norm2(T) * norm2(Q);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol) << "index " << i;
      }
    }
  }
}

// The FFT kernel's transform sequence written plainly with pocketfft's
// complex-spectrum entries: zero-padded series and reversed query of length
// N = 2n, forward transforms of the query and then the series, the product
// of the half spectra (one rounded product and one fused multiply-add or
// subtract per part) into the query's, the inverse transform scaled by 1/N,
// and the outputs read from index m - 1 on.
std::vector<double> fft_with_complex_entries(const std::vector<double>& T,
                                             const std::vector<double>& Q) {
  using complex_t = std::complex<double>;
  const size_t n = T.size(), m = Q.size(), N = 2 * n, bins = n + 1;
  std::vector<double> series(N, 0.0), query(N, 0.0);
  std::copy(T.begin(), T.end(), series.begin());
  std::reverse_copy(Q.begin(), Q.end(), query.begin());
  std::vector<complex_t> series_spectrum(bins), query_spectrum(bins);
  pocketfft::r2c<double>({N}, {sizeof(double)}, {sizeof(complex_t)}, 0,
                         pocketfft::FORWARD, query.data(),
                         query_spectrum.data(), 1.0, 1);
  pocketfft::r2c<double>({N}, {sizeof(double)}, {sizeof(complex_t)}, 0,
                         pocketfft::FORWARD, series.data(),
                         series_spectrum.data(), 1.0, 1);
  for (size_t k = 0; k < bins; ++k) {
    const complex_t a = series_spectrum[k], b = query_spectrum[k];
    query_spectrum[k] =
        complex_t(std::fma(-b.imag(), a.imag(), b.real() * a.real()),
                  std::fma(b.imag(), a.real(), b.real() * a.imag()));
  }
  pocketfft::c2r<double>({N}, {sizeof(complex_t)}, {sizeof(double)}, 0,
                         pocketfft::BACKWARD, query_spectrum.data(),
                         query.data(), 1.0 / static_cast<double>(N), 1);
  return std::vector<double>(query.begin() + static_cast<std::ptrdiff_t>(m - 1),
                             query.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(FftDot, SameBitsAsComplexSpectrumEntries) {
  using testutil::Shape;
  uint64_t seed = 500;
  // Power-of-two, odd, prime and composite n; 2 * 10007 and 2 * 4099 have a
  // large prime factor, for which pocketfft picks its Bluestein algorithm.
  for (size_t n : {1, 2, 3, 4, 7, 16, 25, 97, 101, 255, 256, 257, 1000, 1009,
                   2048, 3001, 4099, 10007, 65536}) {
    for (Shape shape : testutil::kAllShapes) {
      if (n > 4099 && shape != Shape::RandomWalk && shape != Shape::NaNs) continue;
      for (size_t m : {size_t{1}, size_t{2}, (n + 2) / 3, n}) {
        if (m > n) continue;
        SCOPED_TRACE(testing::Message() << testutil::shape_name(shape)
                                        << " n=" << n << " m=" << m);
        const std::vector<double> T = testutil::make_series(shape, n, seed++);
        const std::vector<double> Q = testutil::make_series(
            shape == Shape::Infs ? Shape::WhiteNoise : shape, m, seed++);
        // Every bit, signed zeros included; a NaN matches any NaN, since the
        // compiler may order the operands of a commutative operation either
        // way, which picks the NaN that propagates.
        EXPECT_TRUE(bits_equal(fft_with_complex_entries(T, Q), run_fft(T, Q)));
      }
    }
  }
}

TEST(FftDot, NaNReachesEveryOutput) {
  std::vector<double> T = testutil::make_series(testutil::Shape::WhiteNoise, 40, 7);
  std::vector<double> Q = testutil::make_series(testutil::Shape::WhiteNoise, 6, 8);
  std::vector<double> T_nan = T;
  T_nan[37] = kNaN;  // inside only the last windows
  std::vector<double> Q_nan = Q;
  Q_nan[0] = kNaN;
  for (const auto& [series, query] : {std::pair{T_nan, Q}, std::pair{T, Q_nan}}) {
    const std::vector<double> got = run_fft(series, query);
    EXPECT_TRUE(bits_equal(std::vector<double>(got.size(), kNaN), got));
  }
}

TEST(FftDot, NoOutputForEmptyOrOverlongQuery) {
  const std::vector<double> T = {1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> Q = {1.0, -1.0, 2.0, 0.5, 3.0, -2.0};
  for (size_t m : {size_t{0}, size_t{6}}) {
    SCOPED_TRACE(testing::Message() << "m=" << m);
    GuardedBuffer out(6);
    sliding_dot_product_fft(T.data(), Q.data(), out.data(), T.size(), m);
    EXPECT_TRUE(out.untouched());
  }
}

}  // namespace
