// Anytime joins (backend/anytime.h): walked to the end in any steps, with
// any seed, pre-pass or thread count, they give the join's bits; at every
// step each P is the distance to the window I names, at least the exact
// profile's; the same step gives the same bits on any thread count; a
// cancelled step keeps what it walked.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "backend/anytime.h"
#include "backend/matrix_profile.h"
#include "brute_force.h"
#include "kernels/joins/join_rows.h"
#include "profile_compare.h"
#include "series.h"

namespace {

using corvane::AnytimeJoin;
using corvane::JoinProfiles;
using testutil::make_series;
using testutil::same_profile;
using testutil::Shape;

// One test case. The pointers handed to the joins come from A and B, so a Join has to stay alive
// while they are in use.
struct Join {
  std::vector<double> A, B;  // B empty: self-join
  size_t m;
  bool normalize;
  std::string name;
};

// The exact join and the anytime join must both use this zone, or their profiles would cover
// different pairs.
ptrdiff_t zone(const Join& j) { return corvane::default_exclusion_zone(j.m, j.B.empty()); }
const double* b_of(const Join& j) { return j.B.empty() ? nullptr : j.B.data(); }

JoinProfiles exact(const Join& j) {
  return corvane::matrix_profile(j.A.data(), j.A.size(), b_of(j), j.B.size(), j.m,
                                 j.normalize, zone(j), 2);
}

AnytimeJoin anytime(const Join& j, uint64_t seed, bool pre_pass, unsigned threads) {
  return AnytimeJoin(j.A.data(), j.A.size(), b_of(j), j.B.size(), j.m, j.normalize,
                     zone(j), seed, pre_pass, threads);
}

std::vector<Join> joins() {
  std::vector<Join> out;
  // Every series takes a fresh seed, so inserting a case changes the data of all cases after it.
  uint64_t seed = 5;
  for (Shape shape : testutil::kAllShapes)
    for (bool normalize : {true, false})
      for (size_t m : {3, 24, 100}) {  // 100: with the coarse join
        const std::string name = std::string(testutil::shape_name(shape)) + " m=" +
                                 std::to_string(m) + (normalize ? " znorm" : " raw");
        out.push_back({make_series(shape, 700, seed++), {}, m, normalize, "self " + name});
        // Braced initializers are evaluated left to right, so A always takes the lower seed and B
        // the next one.
        out.push_back({make_series(shape, 300, seed++), make_series(shape, 520, seed++), m,
                       normalize, "ab " + name});
      }
  return out;
}

TEST(Anytime, WalkedToTheEndInAnyStepsItIsTheJoin) {
  for (const Join& j : joins()) {
    const JoinProfiles want = exact(j);
    for (uint64_t seed : {0u, 7u})
      for (bool pre_pass : {true, false})
        for (unsigned threads : {1u, 3u}) {
          AnytimeJoin join = anytime(j, seed, pre_pass, threads);
          const uint64_t total = join.total_pairs();
          // Targets count pairs from the start, not from the last step, so these walks stop at
          // about a seventh, a half and the whole.
          for (uint64_t target : {total / 7, total / 2, total}) join.walk(target, threads);
          // The bits can equal the exact join's only once every pair is in, so an incomplete walk
          // ends the test here.
          ASSERT_TRUE(join.complete()) << j.name;
          EXPECT_TRUE(same_profile(want, join.profiles(threads)))
              << j.name << " seed " << seed << " pre-pass " << pre_pass << " threads "
              << threads;
        }
  }
}

TEST(Anytime, AStepGivesTheSameBitsOnEveryThreadCount) {
  for (const Join& j : joins()) {
    // Both joins share the seed and the pre-pass, so the thread count is the only difference
    // between them.
    AnytimeJoin one = anytime(j, 3, true, 1), three = anytime(j, 3, true, 3);
    for (uint64_t share : {1u, 4u, 20u}) {
      // Multiplying before dividing keeps small shares accurate: 4 percent of 250 pairs is 10,
      // whereas 250 / 100 * 4 would give 8.
      const uint64_t target = one.total_pairs() * share / 100;
      one.walk(target, 1);
      three.walk(target, 3);
      EXPECT_EQ(one.pairs_done(), three.pairs_done()) << j.name;
      // A walk may go past its target, so only a lower bound is checked; the line above demands
      // that both joins overshoot alike.
      EXPECT_GE(one.pairs_done(), target) << j.name;
      // The profiles are also read with different thread counts, so the merge is tested along with
      // the walk.
      EXPECT_TRUE(same_profile(one.profiles(1), three.profiles(2))) << j.name << " " << share;
    }
  }
}

// Every window's P at every step: the distance to the window I names (a
// long-double brute force agrees), never below the exact profile's.
TEST(Anytime, EveryStepBoundsTheProfileAtItsMatch) {
  const Shape shapes[] = {Shape::RandomWalk, Shape::LargeOffset, Shape::NearRepeats,
                          Shape::Periodic, Shape::NaNs, Shape::LevelJump};
  uint64_t seed = 40;
  for (Shape shape : shapes)
    for (bool self : {true, false}) {
      const Join j{make_series(shape, 900, seed++),
                   self ? std::vector<double>{} : make_series(shape, 700, seed++), 30, true,
                   testutil::shape_name(shape)};
      const JoinProfiles want = exact(j);
      const testutil::BruteForce a(j.A, j.m);
      // For a self-join the second side is A again, which lets distance_between serve both kinds
      // of join.
      const testutil::BruteForce b(self ? j.A : j.B, j.m);
      for (bool pre_pass : {true, false}) {
        AnytimeJoin join = anytime(j, seed, pre_pass, 2);
        // Share 0 asks for no pairs, so it tests the profile the join starts with, with and
        // without the pre-pass.
        for (uint64_t share : {0u, 2u, 10u, 50u}) {
          join.walk(join.total_pairs() * share / 100, 2);
          const corvane::Profile got = join.profiles(2).nearest;
          for (size_t i = 0; i < got.P.size(); ++i) {
            // Where the exact profile has no finite match, no step may claim one. Elsewhere P may
            // fall below it only by rounding: for a floor of 2 the slack is 3e-9.
            const double floor = want.nearest.P[i];
            if (std::isinf(floor))
              EXPECT_EQ(got.P[i], floor) << j.name << " window " << i;
            else
              EXPECT_GE(got.P[i], floor - 1e-9 * (1 + floor)) << j.name << " window " << i;
            // A negative index means no match yet; cast to size_t below, it would read far outside
            // the windows.
            if (got.I[i] < 0) continue;
            if (self) {
              EXPECT_GT(std::abs(got.I[i] - int64_t(i)), zone(j)) << j.name;
            }
            const double direct = testutil::distance_between(a, b, i, size_t(got.I[i]));
            // The brute force yields NaN for constant windows and for windows with missing values,
            // so there is nothing to compare P with there.
            if (std::isfinite(direct)) {
              EXPECT_NEAR(got.P[i], direct, 1e-9 * (1 + direct)) << j.name << " window " << i;
            }
          }
        }
      }
    }
}

TEST(Anytime, TheSeedPassFindsMostPlantedRepeatsBeforeAnyBand) {
  // A random walk whose second half repeats its first, plus a little noise:
  // every window has a near copy half a series away.
  std::vector<double> T = make_series(Shape::RandomWalk, 4000, 1);
  const std::vector<double> noise = make_series(Shape::WhiteNoise, 2000, 2);
  // The noise is a thousandth of the walk's unit steps, so each copy stays close to its original
  // without being equal to it.
  for (size_t t = 0; t < 2000; ++t) T[2000 + t] = T[t] + 1e-3 * noise[t];
  const Join j{T, {}, 50, true, "repeat"};
  const JoinProfiles want = exact(j);
  // No walk is called, so whatever is found here comes from constructing the join alone.
  const JoinProfiles got = anytime(j, 1, true, 2).profiles(2);
  size_t found = 0;
  for (size_t i = 0; i < got.nearest.P.size(); ++i)
    found += got.nearest.P[i] <= want.nearest.P[i] * (1 + 1e-8);
  // There are 4000 - 50 + 1 = 3951 windows, so more than 3555 must already have their exact
  // distance to within a relative 1e-8.
  EXPECT_GT(found, got.nearest.P.size() * 9 / 10);
}

TEST(Anytime, TheCoarseJoinFindsMostMatchesOfASmoothSeriesBeforeAnyBand) {
  const Join j{make_series(Shape::RandomWalk, 8000, 4), {}, 100, true, "walk"};
  const JoinProfiles want = exact(j);
  const JoinProfiles got = anytime(j, 1, true, 2).profiles(2);
  size_t found = 0;
  for (size_t i = 0; i < got.nearest.P.size(); ++i)
    found += got.nearest.P[i] <= want.nearest.P[i] * (1 + 1e-12);
  // Of the 7901 windows more than 3950 must be matched, here to a relative 1e-12.
  EXPECT_GT(found, got.nearest.P.size() / 2);
}

TEST(Anytime, ACancelledStepKeepsWhatItWalked) {
  const Join j{make_series(Shape::RandomWalk, 6000, 9), {}, 40, true, "walk"};
  const JoinProfiles want = exact(j);
  AnytimeJoin join = anytime(j, 2, true, 2);
  corvane::JoinControl stop_now;
  // Cancel is set before the walk starts, so the walk must throw without counting any pair.
  stop_now.cancel = true;
  EXPECT_THROW(join.walk(join.total_pairs(), 2, &stop_now), corvane::JoinCancelled);
  EXPECT_EQ(join.pairs_done(), 0u);

  // Stopped part-way, in the middle of bands: their pairs still merge, and
  // walking on gives the join's bits.
  corvane::JoinControl control;
  // The watcher sets cancel from a second thread once a third of the pairs is reported done, so
  // the stop arrives while the walk is running.
  std::thread watcher([&] {
    while (control.pairs_done < join.total_pairs() / 3) std::this_thread::yield();
    control.cancel = true;
  });
  // JoinCancelled is the expected way out, so it is swallowed; the checks below show whether the
  // walk really stopped early.
  try {
    join.walk(join.total_pairs(), 2, &control);
  } catch (const corvane::JoinCancelled&) {
  }
  // The watcher holds references to control and join, so it must end before either is used further
  // or destroyed.
  watcher.join();
  EXPECT_LT(join.pairs_done(), join.total_pairs());
  // No control is passed this time, since the old one still has cancel set.
  join.walk(join.total_pairs(), 2);
  EXPECT_TRUE(same_profile(want, join.profiles(2)));
}

TEST(Anytime, EveryTargetGivesTheScalarBitsPartWay) {
  const corvane_kernels::RowKernels& scalar = corvane_kernels::baseline_row_kernels();
  for (const Join& j : joins()) {
    // Seed, pre-pass, thread count and target are fixed, so the row kernels are all that can
    // change the result.
    auto step = [&](const corvane_kernels::RowKernels& k) {
      AnytimeJoin join(k, j.A.data(), j.A.size(), b_of(j), j.B.size(), j.m, j.normalize,
                       zone(j), 11, true, 2);
      // Stopping at a fifth compares unfinished profiles, where kernels that visit or merge pairs
      // differently would show up even if their final results agreed.
      join.walk(join.total_pairs() / 5, 2);
      return join.profiles(2);
    };
    const JoinProfiles want = step(scalar);
    for (const corvane_kernels::RowKernels* k : corvane_kernels::supported_row_kernels())
      EXPECT_TRUE(same_profile(want, step(*k))) << k->name << " " << j.name;
  }
}

}  // namespace
