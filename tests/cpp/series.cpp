/*
 * Builds the test series from a generator seeded by the caller's seed and the shape together.
 * Several shapes start from the same kind of random walk and then overwrite, scale or shift part
 * of it; the others draw their values directly. Everything random comes from that one generator in
 * sequence, so adding, removing or moving a draw changes all values drawn after it.
 */
#include "series.h"

#include <limits>
#include <random>

namespace testutil {

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::RandomWalk: return "random_walk";
    case Shape::WhiteNoise: return "white_noise";
    case Shape::LargeOffset: return "large_offset";
    case Shape::ConstantStretches: return "constant_stretches";
    case Shape::Periodic: return "periodic";
    case Shape::SmallIntegers: return "small_integers";
    case Shape::NaNs: return "nans";
    case Shape::Infs: return "infs";
    case Shape::Huge: return "huge";
    case Shape::Tiny: return "tiny";
    case Shape::Spike: return "spike";
    case Shape::LevelJump: return "level_jump";
    case Shape::LoudThenQuiet: return "loud_then_quiet";
    case Shape::NearRepeats: return "near_repeats";
  }
  return "?";
}

namespace {

std::vector<double> random_walk(size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> T(n);
  double x = 0.0;
  for (double& v : T) {
    x += step(rng);
    v = x;
  }
  return T;
}

size_t random_index(size_t n, std::mt19937_64& rng) {
  // n must not be 0; make_series returns early for an empty series, before any index is drawn.
  return static_cast<size_t>(rng() % n);
}

}  // namespace

std::vector<double> make_series(Shape shape, size_t n, uint64_t seed) {
  // The shape's position in the enum enters the seed, so equal seeds give different streams for
  // different shapes, and reordering Shape changes the series.
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(shape));
  std::normal_distribution<double> normal(0.0, 1.0);
  if (n == 0) return {};
  switch (shape) {
    case Shape::RandomWalk:
      return random_walk(n, rng);
    case Shape::Huge:
    case Shape::Tiny: {
      std::vector<double> T = random_walk(n, rng);
      for (double& v : T) v *= shape == Shape::Huge ? 1e70 : 1e-95;
      return T;
    }
    case Shape::WhiteNoise: {
      std::vector<double> T(n);
      for (double& v : T) v = normal(rng);
      return T;
    }
    case Shape::LargeOffset: {
      std::vector<double> T(n);
      for (double& v : T) v = 1e6 + normal(rng);
      return T;
    }
    case Shape::ConstantStretches: {
      std::vector<double> T = random_walk(n, rng);
      // Flat runs of 3 to 120 values, covering roughly a third of the series.
      size_t i = random_index(n, rng) % 16;
      while (i < n) {
        const size_t len = 3 + static_cast<size_t>(rng() % 118);
        // One run in four lies at exactly 0; the others hold the value the walk had where the run
        // begins.
        const double level = (rng() % 4 == 0) ? 0.0 : T[i];
        for (size_t k = i; k < n && k < i + len; ++k) T[k] = level;
        // At least one value of the walk stays between two runs. A run of 3 starting at 10 puts
        // the next start between 14 and 20.
        i += len + 1 + static_cast<size_t>(rng() % (2 * len + 1));
      }
      return T;
    }
    case Shape::Periodic:
    case Shape::NearRepeats: {
      const size_t period = 5 + static_cast<size_t>(rng() % 40);
      std::vector<double> pattern(period);
      for (double& v : pattern) v = normal(rng);
      std::vector<double> T(n);
      // Values one period apart are copies of the same double, so windows that far apart match
      // exactly.
      for (size_t i = 0; i < n; ++i) T[i] = pattern[i % period];
      // Each value gets its own noise, so the repeats are no longer exact.
      if (shape == Shape::NearRepeats)
        for (double& v : T) v += 1e-8 * normal(rng);
      return T;
    }
    case Shape::SmallIntegers: {
      std::vector<double> T(n);
      // The cast to int comes before the subtraction because the unsigned remainder would wrap
      // below 0.
      for (double& v : T) v = static_cast<double>(static_cast<int>(rng() % 7) - 3);
      return T;
    }
    case Shape::NaNs: {
      std::vector<double> T = random_walk(n, rng);
      T[random_index(n, rng)] = std::numeric_limits<double>::quiet_NaN();
      // Half the series get a second NaN, which may land on the first and leave just one.
      if (rng() % 2 == 0) {
        T[random_index(n, rng)] = std::numeric_limits<double>::quiet_NaN();
      }
      return T;
    }
    case Shape::Infs: {
      std::vector<double> T = random_walk(n, rng);
      T[random_index(n, rng)] = std::numeric_limits<double>::infinity();
      T[random_index(n, rng)] = -std::numeric_limits<double>::infinity();
      return T;
    }
    case Shape::Spike: {
      std::vector<double> T = random_walk(n, rng);
      const double sizes[] = {1e9, -1e12, 9.96921e36};
      // The index falls between n / 4 and n / 4 + n / 2, so for n = 100 the spike lies in 25..75.
      T[n / 4 + random_index(n / 2 + 1, rng) % n] = sizes[rng() % 3];
      return T;
    }
    case Shape::LevelJump: {
      std::vector<double> T = random_walk(n, rng);
      for (size_t i = n / 4 + random_index(n / 2 + 1, rng) % n; i < n; ++i) T[i] += 1e9;
      return T;
    }
    case Shape::LoudThenQuiet: {
      std::vector<double> T = random_walk(n, rng);
      // The noise replaces the walk rather than adding to it, from a start in the middle third:
      // for n = 90, between 30 and 60.
      for (size_t i = n / 3 + random_index(n / 3 + 1, rng) % n; i < n; ++i)
        T[i] = 1e-6 * normal(rng);
      return T;
    }
  }
  return {};
}

}  // namespace testutil
