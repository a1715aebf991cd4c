// Deterministic test series for the kernel tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testutil {

enum class Shape {
  RandomWalk,         // cumulative sum of N(0, 1) steps
  WhiteNoise,         // N(0, 1)
  LargeOffset,        // 1e6 + N(0, 1): cancellation in every statistic
  ConstantStretches,  // random walk with flat runs (zero deviations)
  Periodic,           // one random period repeated: exact repeats
  SmallIntegers,      // values in -3..3: exact arithmetic, many ties
  NaNs,               // random walk with one or two NaN
  Infs,               // random walk with +inf and -inf
  Huge,               // random walk times 1e70: finite, past the bound under
                      // which a join may compare its bests as plain values
  Tiny,               // random walk times 1e-95: inverse deviations past it
  Spike,              // random walk with one value of +-1e9 to 1e36 inside
  LevelJump,          // random walk that jumps by 1e9 somewhere inside
  LoudThenQuiet,      // random walk, then noise a million times smaller
  NearRepeats,        // one random period repeated, plus noise of 1e-8
};

inline constexpr Shape kAllShapes[] = {
    Shape::RandomWalk,    Shape::WhiteNoise, Shape::LargeOffset,
    Shape::ConstantStretches, Shape::Periodic, Shape::SmallIntegers,
    Shape::NaNs,          Shape::Infs,       Shape::Huge,
    Shape::Tiny,          Shape::Spike,      Shape::LevelJump,
    Shape::LoudThenQuiet, Shape::NearRepeats};

const char* shape_name(Shape shape);

// n values of the given shape; the same (shape, n, seed) always gives the
// same series.
std::vector<double> make_series(Shape shape, size_t n, uint64_t seed);

}  // namespace testutil
