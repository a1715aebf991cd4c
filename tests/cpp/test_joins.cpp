// Matrix-profile joins: every compiled SIMD target this CPU supports, the
// global kernels and the backend entries, bit for bit against the scalar
// reference, plus known exact profiles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "backend/corvane.h"
#include "bit_compare.h"
#include "kernels/joins/join_rows.h"
#include "kernels/kernels.h"
#include "reference_joins.h"
#include "series.h"

namespace {

using corvane_kernels::RowKernels;
using testutil::bits_equal;
using testutil::GuardedBuffer;
using testutil::make_series;
using testutil::Shape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One way of running the joins.
struct JoinImpl {
  // Target runs one given set of row kernels, while Global and Backend take no such set. Reference
  // puts the scalar reference behind the same interface, so that the tests of known values can
  // hold it to them too.
  enum class Kind { Target, Global, Backend, Reference };
  Kind kind;
  const RowKernels* rows;  // Target only
  std::string name;
};

// gtest finds this function by argument-dependent lookup when it prints a parameter, and shows the
// name instead of the raw bytes of the struct.
void PrintTo(const JoinImpl& impl, std::ostream* os) { *os << impl.name; }

// Runs one self-join through the chosen implementation. P must have room for n - m + 1 entries,
// and m must lie in 1..n, since no branch here checks the lengths.
void run_self(const JoinImpl& impl, const double* T, double* P, size_t n,
              size_t m, bool normalize) {
  switch (impl.kind) {
    case JoinImpl::Kind::Target:
      if (normalize) {
        corvane_kernels::selfjoin(*impl.rows, T, P, n, m);
      } else {
        corvane_kernels::selfjoin_ed(*impl.rows, T, P, n, m);
      }
      return;
    case JoinImpl::Kind::Global:
      if (normalize) {
        selfjoin(T, P, n, m);
      } else {
        selfjoin_ed(T, P, n, m);
      }
      return;
    case JoinImpl::Kind::Backend:
      // The stream number, 3 here and -1 in run_ab, must not influence the result: the backend is
      // compared with the same expected bits as the other kinds.
      corvane::selfjoin(T, P, n, m, 3, normalize);
      return;
    case JoinImpl::Kind::Reference: {
      const std::vector<double> r =
          normalize ? reference::selfjoin(T, n, m) : reference::selfjoin_ed(T, n, m);
      // The reference returns a new vector, so its profile is copied into the caller's buffer. The
      // guards of that buffer are then meaningful for this kind as well.
      std::copy(r.begin(), r.end(), P);
      return;
    }
  }
}

// The AB counterpart of run_self. The profile belongs to T1, so P holds N1 - m + 1 entries; N2
// affects only the number of candidates for each of them.
void run_ab(const JoinImpl& impl, const double* T1, const double* T2, double* P,
            size_t N1, size_t N2, size_t m, bool normalize) {
  switch (impl.kind) {
    case JoinImpl::Kind::Target:
      if (normalize) {
        corvane_kernels::abjoin(*impl.rows, T1, T2, P, N1, N2, m);
      } else {
        corvane_kernels::abjoin_ed(*impl.rows, T1, T2, P, N1, N2, m);
      }
      return;
    case JoinImpl::Kind::Global:
      if (normalize) {
        abjoin(T1, T2, P, N1, N2, m);
      } else {
        abjoin_ed(T1, T2, P, N1, N2, m);
      }
      return;
    case JoinImpl::Kind::Backend:
      corvane::abjoin(T1, T2, P, N1, N2, m, -1, normalize);
      return;
    case JoinImpl::Kind::Reference: {
      const std::vector<double> r = normalize
                                        ? reference::abjoin(T1, T2, N1, N2, m)
                                        : reference::abjoin_ed(T1, T2, N1, N2, m);
      std::copy(r.begin(), r.end(), P);
      return;
    }
  }
}

// Collects one entry for each row-kernel set this CPU supports, then the global functions and the
// backend. The list depends on the machine, so the number of tests does too.
std::vector<JoinImpl> library_impls() {
  std::vector<JoinImpl> v;
  for (const RowKernels* k : corvane_kernels::supported_row_kernels()) {
    std::string name;
    for (const char* c = k->name; *c; ++c) {
      // gtest accepts letters, digits and underscores in the names of parameterized tests, so
      // other characters become '_': "a-b" turns into "a_b". The names must remain distinct after
      // that, because gtest refuses duplicates. The cast is needed because isalnum() is undefined
      // for negative char values.
      name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    v.push_back({JoinImpl::Kind::Target, k, name});
  }
  v.push_back({JoinImpl::Kind::Global, nullptr, "global"});
  v.push_back({JoinImpl::Kind::Backend, nullptr, "backend"});
  return v;
}

// Used for the known exact values. JoinVsReference takes library_impls() instead, since the
// reference compared with itself would pass without proving anything.
std::vector<JoinImpl> all_impls() {
  std::vector<JoinImpl> v = library_impls();
  v.push_back({JoinImpl::Kind::Reference, nullptr, "reference"});
  return v;
}

std::string impl_name(const testing::TestParamInfo<JoinImpl>& info) {
  return info.param.name;
}

// Earlier contents of P: NaN everywhere, then a mix of specials and
// plausible old results. Neither may change the outcome.
const std::vector<double>& garbage() {
  // The negative values and -inf would win a minimum taken against the old contents, and the last
  // value equals kSqrt8, the start value of a z-normalized profile with m = 4, so it could pass
  // for a real result.
  static const std::vector<double> g = {
      -0.0, kInf, -kInf, 1e300, -1.5, 0.0, kNaN, 3.0, 4.9e-324, 2.8284271247461903};
  return g;
}

// Runs a join into guarded buffers with both prefills and compares each
// result with the expected profile.
template <class Run>
testing::AssertionResult check_run(size_t p, const std::vector<double>& expected,
                                   Run run) {
  // The NaN prefill exposes entries that are not written, and the second prefill exposes a kernel
  // that takes P's old contents for a start value. Each pass gets a new buffer, so the first
  // result cannot help the second.
  for (int fill = 0; fill < 2; ++fill) {
    GuardedBuffer P(p);
    if (fill == 0) {
      P.fill(kNaN);
    } else {
      P.fill(garbage());
    }
    run(P.data());
    // The guards are checked before the contents, so a write outside P is reported even when the
    // profile itself is right.
    testing::AssertionResult guards = P.guards_intact();
    if (!guards) return guards << " (prefill " << fill << ")";
    testing::AssertionResult same = bits_equal(expected, P.contents());
    if (!same) return same << " (prefill " << fill << ")";
  }
  return testing::AssertionSuccess();
}

// T must hold at least m values; otherwise T.size() - m + 1 wraps around and asks for a huge
// buffer.
testing::AssertionResult self_matches(const JoinImpl& impl,
                                      const std::vector<double>& T, size_t m,
                                      bool normalize,
                                      const std::vector<double>& expected) {
  return check_run(T.size() - m + 1, expected, [&](double* P) {
    run_self(impl, T.data(), P, T.size(), m, normalize);
  });
}

testing::AssertionResult ab_matches(const JoinImpl& impl,
                                    const std::vector<double>& T1,
                                    const std::vector<double>& T2, size_t m,
                                    bool normalize,
                                    const std::vector<double>& expected) {
  // Only T1 decides the size of the profile. T2 must hold at least one window too, or the join is
  // refused or has nothing to compare.
  return check_run(T1.size() - m + 1, expected, [&](double* P) {
    run_ab(impl, T1.data(), T2.data(), P, T1.size(), T2.size(), m, normalize);
  });
}

testing::AssertionResult self_matches_reference(const JoinImpl& impl,
                                                const std::vector<double>& T,
                                                size_t m, bool normalize) {
  const std::vector<double> want =
      normalize ? reference::selfjoin(T.data(), T.size(), m)
                : reference::selfjoin_ed(T.data(), T.size(), m);
  return self_matches(impl, T, m, normalize, want);
}

testing::AssertionResult ab_matches_reference(const JoinImpl& impl,
                                              const std::vector<double>& T1,
                                              const std::vector<double>& T2,
                                              size_t m, bool normalize) {
  const std::vector<double> want =
      normalize ? reference::abjoin(T1.data(), T2.data(), T1.size(), T2.size(), m)
                : reference::abjoin_ed(T1.data(), T2.data(), T1.size(), T2.size(), m);
  return ab_matches(impl, T1, T2, m, normalize, want);
}

// Window lengths: below the vector width, odd, around multiples of 8.
constexpr size_t kWindows[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 64, 100};

const char* distance_name(bool normalize) { return normalize ? "znorm" : "raw"; }

// ---------------------------------------------------------------------------
// Against the reference.

class JoinVsReference : public testing::TestWithParam<JoinImpl> {};

// Every shape and window length, with series lengths from a single window
// through the exclusion-zone limit up to a few hundred windows.
TEST_P(JoinVsReference, SelfJoinShortAndMediumSeries) {
  // The seed starts from the same number for each implementation and grows by one for each series,
  // so all of them run on the same sequence of inputs and a failure can be reproduced.
  uint64_t seed = 1000;
  for (bool normalize : {true, false}) {
    for (size_t m : kWindows) {
      const size_t e = reference::exclusion_zone(m);
      // A series of length m + x has x + 1 windows. At n = m + e the two outermost windows are e
      // apart, which is still inside the exclusion zone, so no pair is admissible. At n = m + e +
      // 1 exactly one pair is left, windows 0 and e + 1.
      std::vector<size_t> lengths = {m, m + e - 1, m + e, m + e + 1, m + e + 2,
                                     m + e + 9, 2 * m + e + 150};
      // std::unique removes only neighbouring duplicates, which is enough because the list is in
      // ascending order. Duplicates arise when e is 1: then m + e - 1 equals m.
      lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
      for (Shape shape : testutil::kAllShapes) {
        for (size_t n : lengths) {
          const std::vector<double> T = make_series(shape, n, seed++);
          // ASSERT ends the test at the first mismatch. With this many nested loops, EXPECT could
          // print thousands of failures with the same cause.
          ASSERT_TRUE(self_matches_reference(GetParam(), T, m, normalize))
              << distance_name(normalize) << " " << testutil::shape_name(shape)
              << " n=" << n << " m=" << m;
        }
      }
    }
  }
}

// Long enough to cross the kernels' column bands and tiles.
TEST_P(JoinVsReference, SelfJoinLongSeries) {
  struct Case {
    Shape shape;
    size_t n, m;
  };
  const Case cases[] = {
      {Shape::RandomWalk, 3001, 8},        {Shape::LargeOffset, 2600, 33},
      {Shape::ConstantStretches, 2200, 17}, {Shape::NaNs, 1500, 5},
      {Shape::Periodic, 1800, 100},         {Shape::Infs, 1100, 3},
  };
  uint64_t seed = 2000;
  for (const Case& c : cases) {
    // The series is made once for each case and used for both distances, so a failure in just one
    // of them points at the distance and not at the data.
    const std::vector<double> T = make_series(c.shape, c.n, seed++);
    for (bool normalize : {true, false}) {
      EXPECT_TRUE(self_matches_reference(GetParam(), T, c.m, normalize))
          << distance_name(normalize) << " " << testutil::shape_name(c.shape)
          << " n=" << c.n << " m=" << c.m;
    }
  }
}

// Both series at least one window; N1 < N2, N1 > N2, either exactly m.
TEST_P(JoinVsReference, AbJoinShortAndMediumSeries) {
  struct Lengths {
    size_t extra1, extra2;  // N = m + extra
  };
  // A length of m + extra gives extra + 1 windows, so {0, 0} is one window against one, and {160,
  // 1} is 161 windows against 2.
  const Lengths lengths[] = {{0, 0},  {0, 37},  {37, 0},  {50, 13},
                             {13, 50}, {160, 1}, {1, 160}, {8, 8}};
  constexpr size_t kShapes = std::size(testutil::kAllShapes);
  uint64_t seed = 3000;
  size_t rotation = 0;
  for (bool normalize : {true, false}) {
    for (size_t m : kWindows) {
      for (const Lengths& l : lengths) {
        for (size_t s = 0; s < kShapes; ++s) {
          const Shape shape1 = testutil::kAllShapes[s];
          // The offset added to s runs through 1..kShapes - 1, so the two shapes differ in each
          // pair while the pairing changes from step to step. If kShapes were 8, then s = 7 and a
          // rotation of 6 would give (7 + 1 + 6) % 8 = 6.
          const Shape shape2 = testutil::kAllShapes[(s + 1 + rotation++ % (kShapes - 1)) % kShapes];
          const std::vector<double> T1 = make_series(shape1, m + l.extra1, seed++);
          const std::vector<double> T2 = make_series(shape2, m + l.extra2, seed++);
          ASSERT_TRUE(ab_matches_reference(GetParam(), T1, T2, m, normalize))
              << distance_name(normalize) << " " << testutil::shape_name(shape1)
              << " vs " << testutil::shape_name(shape2) << " N1=" << T1.size()
              << " N2=" << T2.size() << " m=" << m;
        }
      }
    }
  }
}

// A series joined with itself through the AB-join: no exclusion zone, so
// every window meets its own copy.
TEST_P(JoinVsReference, AbJoinSeriesWithItself) {
  uint64_t seed = 4000;
  for (bool normalize : {true, false}) {
    for (size_t m : {size_t{3}, size_t{8}, size_t{33}}) {
      for (Shape shape : {Shape::RandomWalk, Shape::Periodic, Shape::SmallIntegers}) {
        const std::vector<double> T = make_series(shape, 150 + m, seed++);
        const std::vector<double> want =
            normalize ? reference::abjoin(T.data(), T.data(), T.size(), T.size(), m)
                      : reference::abjoin_ed(T.data(), T.data(), T.size(), T.size(), m);
        EXPECT_TRUE(check_run(T.size() - m + 1, want, [&](double* P) {
          // Both series are the same memory here, so the kernels must cope with inputs that alias
          // each other. P is a separate buffer.
          run_ab(GetParam(), T.data(), T.data(), P, T.size(), T.size(), m, normalize);
        })) << distance_name(normalize)
            << " " << testutil::shape_name(shape) << " m=" << m;
      }
    }
  }
}

TEST_P(JoinVsReference, AbJoinLongSeries) {
  struct Case {
    Shape shape1, shape2;
    size_t N1, N2, m;
  };
  // The last case has a T2 of exactly one window (100 - 100 + 1), against which all 2901 windows
  // of T1 are measured.
  const Case cases[] = {
      {Shape::RandomWalk, Shape::RandomWalk, 2500, 1900, 16},
      {Shape::WhiteNoise, Shape::RandomWalk, 1900, 2500, 7},
      {Shape::LargeOffset, Shape::LargeOffset, 1200, 1500, 64},
      {Shape::ConstantStretches, Shape::ConstantStretches, 1500, 1000, 9},
      {Shape::NaNs, Shape::Infs, 1200, 900, 4},
      {Shape::Periodic, Shape::RandomWalk, 3000, 100, 100},
  };
  uint64_t seed = 5000;
  for (const Case& c : cases) {
    const std::vector<double> T1 = make_series(c.shape1, c.N1, seed++);
    const std::vector<double> T2 = make_series(c.shape2, c.N2, seed++);
    for (bool normalize : {true, false}) {
      EXPECT_TRUE(ab_matches_reference(GetParam(), T1, T2, c.m, normalize))
          << distance_name(normalize) << " " << testutil::shape_name(c.shape1)
          << " vs " << testutil::shape_name(c.shape2) << " N1=" << c.N1
          << " N2=" << c.N2 << " m=" << c.m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Library, JoinVsReference,
                         testing::ValuesIn(library_impls()), impl_name);

// ---------------------------------------------------------------------------
// Known exact profiles. The reference is held to them as well.

const double kSqrt8 = 2.8284271247461903;  // sqrt(2m), m = 4
const double kSqrt6 = 2.449489742783178;   // sqrt(2m), m = 3

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<double> repeat(double v, size_t count) {
  return std::vector<double>(count, v);
}

class JoinExactValues : public testing::TestWithParam<JoinImpl> {
 protected:
  // Returns the profile of GetParam()'s self-join. The guards are checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value. The NaN prefill makes an entry that
  // was not written fail any comparison with a number. T must hold at least m values.
  std::vector<double> self(const std::vector<double>& T, size_t m, bool normalize) {
    GuardedBuffer P(T.size() - m + 1);
    P.fill(kNaN);
    run_self(GetParam(), T.data(), P.data(), T.size(), m, normalize);
    EXPECT_TRUE(P.guards_intact());
    return P.contents();
  }
};

struct ExactCase {
  const char* name;
  bool normalize;
  std::vector<double> T;
  size_t m;
  std::vector<double> expected;
};

TEST_P(JoinExactValues, SelfJoinProfiles) {
  const std::vector<double> noise5 = make_series(Shape::WhiteNoise, 5, 1);
  const std::vector<double> noise10 = make_series(Shape::WhiteNoise, 10, 2);
  // The raw cases can be worked by hand with an exclusion zone of 1 for m = 2, 3 and 4. On the
  // ramp the nearest admissible window lies 2 places on, each of its 4 values differs by 2, and
  // sqrt(4 * 2 * 2) = 4. The repeats have period 3, so a window meets its exact copy at lag 3.
  // With n = 10 and m = 8 the 3 windows are at most 2 apart, inside the zone of 2, and keep their
  // start value of infinity.
  const std::vector<ExactCase> cases = {
      // Only trivial pairs: every window keeps its start value.
      {"znorm_n5_m4", true, noise5, 4, {kSqrt8, kSqrt8}},
      // Zero deviations: every correlation is 0 * inf = NaN.
      {"znorm_constant_m4", true, repeat(5.0, 12), 4,
       concat({kSqrt8, kSqrt8}, repeat(kNaN, 7))},
      // NaN deviations (1/3 is inexact).
      {"znorm_constant_m3", true, repeat(5.0, 12), 3,
       concat({kSqrt6, kSqrt6}, repeat(kNaN, 8))},
      {"raw_ramp", false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, repeat(4.0, 7)},
      {"raw_repeats", false, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 3, repeat(0.0, 7)},
      {"raw_ones", false, repeat(1.0, 8), 2, repeat(0.0, 7)},
      // The squared distance rounds to a tiny negative number: no clamp.
      {"raw_tenths", false, repeat(0.1, 8), 2, repeat(kNaN, 7)},
      {"raw_n10_m8", false, noise10, 8, repeat(kInf, 3)},
      {"raw_all_nan", false, repeat(kNaN, 12), 4,
       concat({kInf, kInf}, repeat(kNaN, 7))},
  };
  for (const ExactCase& c : cases) {
    EXPECT_TRUE(bits_equal(c.expected, self(c.T, c.m, c.normalize))) << c.name;
  }
}

// Windows 0..excl start from a correlation of 0, so their distance never
// exceeds sqrt(2m). Reversed, the same two windows come last and report their
// true distance, which is larger.
TEST_P(JoinExactValues, FirstWindowsFloor) {
  // Window 0, {1, 2, 3, 4}, rises, while windows 2 to 7 are falling or nearly so. Its best
  // correlation is about -0.63, with window 2, {3, 4, 3, 2}. The true distance is sqrt(8 * 1.63),
  // about 3.61, but the start value of sqrt(8), about 2.83, is smaller and stays.
  std::vector<double> T = {1, 2, 3, 4, 3, 2, 1, 0, -1, -2, -3};
  const std::vector<double> P = self(T, 4, true);
  ASSERT_EQ(P.size(), 8u);
  EXPECT_TRUE(bits_equal({kSqrt8, kSqrt8}, {P[0], P[1]}));

  std::reverse(T.begin(), T.end());
  // Reversal moves window j to 7 - j, so the former windows 0 and 1 are now 7 and 6, outside the
  // range 0..excl that has the floor.
  const std::vector<double> R = self(T, 4, true);
  ASSERT_EQ(R.size(), 8u);
  EXPECT_GT(R[6], kSqrt8);
  EXPECT_GT(R[7], kSqrt8);
}

// Profiles with fewer than excl + 2 entries have no admissible pair.
TEST_P(JoinExactValues, NoAdmissiblePair) {
  for (size_t m : {size_t{1}, size_t{4}, size_t{8}, size_t{9}, size_t{100}}) {
    const size_t e = reference::exclusion_zone(m);
    for (size_t n = m; n <= m + e; ++n) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const std::vector<double> T = make_series(Shape::RandomWalk, n, n + m);
      const size_t p = n - m + 1;
      // With no pair to compare, the start values come out unchanged: sqrt(2m), the distance at
      // correlation 0, for the z-normalized join and infinity for the raw one.
      EXPECT_TRUE(bits_equal(repeat(std::sqrt(2.0 * static_cast<double>(m)), p),
                             self(T, m, true)));
      EXPECT_TRUE(bits_equal(repeat(kInf, p), self(T, m, false)));
    }
  }
}

// n = 10, m = 7: windows 0 and 3 are each other's only partner.
TEST_P(JoinExactValues, RawWindowsWithoutPartner) {
  const std::vector<double> P = self(make_series(Shape::WhiteNoise, 10, 3), 7, false);
  ASSERT_EQ(P.size(), 4u);
  EXPECT_TRUE(bits_equal({kInf, kInf}, {P[1], P[2]}));
  EXPECT_TRUE(std::isfinite(P[0]));
  // Both entries come from the same pair and the distance is symmetric, so they must agree to the
  // last bit.
  EXPECT_TRUE(bits_equal({P[0]}, {P[3]}));
}

// A NaN poisons the statistics of every window ending at or after it; the
// earlier windows still find finite partners.
TEST_P(JoinExactValues, SingleNaN) {
  struct Case {
    bool normalize;
    size_t n, nan_at, m, first_nan_window;
  };
  // first_nan_window is nan_at - m + 1, the first window that contains the NaN: 10 - 4 + 1 = 7 and
  // 15 - 4 + 1 = 12. Window 6 ends at value 9, just before the NaN, and must still be finite.
  // Windows from 11 on in the first case no longer contain it and are NaN all the same.
  for (const Case c : {Case{false, 20, 10, 4, 7}, Case{true, 30, 15, 4, 12}}) {
    SCOPED_TRACE(distance_name(c.normalize));
    std::vector<double> T = make_series(Shape::WhiteNoise, c.n, 4);
    T[c.nan_at] = kNaN;
    const std::vector<double> P = self(T, c.m, c.normalize);
    for (size_t j = 0; j < P.size(); ++j) {
      if (j < c.first_nan_window) {
        EXPECT_TRUE(std::isfinite(P[j])) << "window " << j << ": " << P[j];
      } else {
        EXPECT_TRUE(std::isnan(P[j])) << "window " << j << ": " << P[j];
      }
    }
  }
}

// Exact copies at the same offset: the z-normalized distance is 0, a tiny
// positive number or NaN (correlation rounded above m), never more.
TEST_P(JoinExactValues, ExactRepeatsAreNearZero) {
  const std::vector<double> pattern = make_series(Shape::WhiteNoise, 13, 5);
  std::vector<double> T;
  for (int r = 0; r < 12; ++r) T.insert(T.end(), pattern.begin(), pattern.end());
  // T1 is a piece of T starting at 5, so its window j is identical to window j + 5 of T and the
  // AB-join has an exact match for each window too. In the self-join the copies are 13 apart,
  // beyond the exclusion zone for each m used here.
  const std::vector<double> T1(T.begin() + 5, T.begin() + 90);
  for (size_t m : {size_t{4}, size_t{13}, size_t{20}}) {
    SCOPED_TRACE(testing::Message() << "m=" << m);
    const std::vector<double> P = self(T, m, true);
    GuardedBuffer Pab(T1.size() - m + 1);
    run_ab(GetParam(), T1.data(), T.data(), Pab.data(), T1.size(), T.size(), m, true);
    for (const std::vector<double>& prof : {P, Pab.contents()}) {
      for (size_t j = 0; j < prof.size(); ++j) {
        // The distance is the square root of 2m(1 - r), which magnifies rounding: with m = 20, an
        // error of 1e-16 in r already gives sqrt(40 * 1e-16), about 6e-8. An exact 0 therefore
        // cannot be demanded, and 1e-4 leaves ample room.
        EXPECT_TRUE(std::isnan(prof[j]) || (prof[j] >= 0.0 && prof[j] < 1e-4))
            << "window " << j << ": " << prof[j];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, JoinExactValues, testing::ValuesIn(all_impls()),
                         impl_name);

}  // namespace
