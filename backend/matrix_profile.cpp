// The thread-pool driver of the library's join: bands of diagonals are
// handed out, largest first, to a pool of threads; each thread walks its
// bands tile by tile into a private profile, checking the cancel flag
// between tiles; the private profiles are merged (value, then smallest
// index: order-free) and finished in parallel.
#include "backend/matrix_profile.h"

#include <algorithm>
#include <atomic>

#include "backend/join_tiles.h"
#include "backend/parallel.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

constexpr ptrdiff_t kBandWidth = 1024;
constexpr ptrdiff_t kMinBandWidth = 64;
constexpr ptrdiff_t kBandsPerThread = 4;
constexpr uint64_t kPairsPerTile = uint64_t{1} << 22;

bool cancelled(const JoinControl* control) {
  return control && control->cancel.load(std::memory_order_relaxed);
}

struct Band {
  ptrdiff_t d0, d1;
  uint64_t pairs;
};

// Bands of the join, largest first, so the last ones handed out are small.
std::vector<Band> bands(const ck::AccurateJoin& join, ptrdiff_t width) {
  const ck::PairGrid& g = join.grid;
  std::vector<Band> out;
  for (const auto& [e0, e1] : ck::join_diagonals(join))
    for (ptrdiff_t d0 = e0; d0 < e1; d0 += width) {
      const ptrdiff_t d1 = std::min(d0 + width, e1);
      out.push_back({d0, d1, ck::tile_pairs(g, d0, d1, 0, g.rows)});
    }
  std::stable_sort(out.begin(), out.end(),
                   [](const Band& a, const Band& b) { return a.pairs > b.pairs; });
  return out;
}

ptrdiff_t band_width(const ck::AccurateJoin& join, unsigned threads,
                     const TileShape& shape) {
  if (shape.band_width > 0) return shape.band_width;
  const ptrdiff_t diagonals =
      std::max<ptrdiff_t>(join.grid.d_max - join.grid.d_min, 1);
  const ptrdiff_t for_balance = diagonals / (kBandsPerThread * ptrdiff_t(threads));
  return std::clamp(for_balance, kMinBandWidth, kBandWidth);
}

ptrdiff_t tile_rows(ptrdiff_t width, const TileShape& shape) {
  if (shape.tile_rows > 0) return shape.tile_rows;
  return std::max<ptrdiff_t>(ptrdiff_t(kPairsPerTile) / width, 64);
}

void require_arguments(size_t n_a, const double* B, size_t n_b, size_t m,
                       ptrdiff_t exclusion_zone, unsigned threads) {
  if (m == 0) throw std::invalid_argument("window length m must be at least 1");
  if (m > n_a)
    throw std::invalid_argument("window length m exceeds the length of T");
  if (B && m > n_b)
    throw std::invalid_argument("window length m exceeds the length of T_B");
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  if (!B && exclusion_zone < 0)
    throw std::invalid_argument("a self-join needs an exclusion zone of at least 0");
}

SeriesView view(const PreparedSeries& s) {
  return {s.values.data(), s.kinds.data(), s.values.size()};
}

}  // namespace

ptrdiff_t default_exclusion_zone(size_t m, bool self) {
  return self ? ptrdiff_t(ck::exclusion_zone(m)) : -1;
}

uint64_t matrix_profile_pairs(size_t n_a, const double* B, size_t n_b,
                              size_t m, ptrdiff_t exclusion_zone) {
  if (m == 0 || m > n_a || (B && m > n_b) || (!B && exclusion_zone < 0)) return 0;
  const size_t p_a = n_a - m + 1, p_b = B ? n_b - m + 1 : p_a;
  return ck::join_pairs(ck::accurate_join(p_a, p_b, m, true, !B, exclusion_zone));
}

JoinProfiles matrix_profile(const double* A, size_t n_a, const double* B,
                            size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control, TileShape shape) {
  return matrix_profile(ck::best_row_kernels(), A, n_a, B, n_b, m, normalize,
                        exclusion_zone, threads, control, shape);
}

JoinProfiles matrix_profile(const ck::RowKernels& k, const double* A, size_t n_a,
                            const double* B, size_t n_b, size_t m, bool normalize,
                            ptrdiff_t exclusion_zone, unsigned threads,
                            JoinControl* control, TileShape shape) {
  require_arguments(n_a, B, n_b, m, exclusion_zone, threads);
  const int scale = join_scale(A, n_a, B, n_b, m, normalize);
  const PreparedSeries a = prepare_join_series(k, A, n_a, m, normalize, scale);
  const PreparedSeries b =
      B ? prepare_join_series(k, B, n_b, m, normalize, scale) : PreparedSeries{};
  const JoinInputs in{view(a), B ? view(b) : SeriesView{nullptr, nullptr, 0}, m,
                      normalize, exclusion_zone, scale};
  const ck::AccurateJoin join = join_of(in);
  const size_t p_a = n_a - m + 1;
  auto arrays_of = [&](const SeriesView& s) {
    return ck::window_arrays(k, s.values, s.kinds, m, normalize, 0,
                             ptrdiff_t(s.n - m + 1));
  };
  const ck::WindowArrays arrays_a = arrays_of(in.a);
  const ck::WindowArrays arrays_b = B ? arrays_of(in.b) : ck::WindowArrays{};
  const SeriesView& rows = B ? in.b : in.a;
  const ck::WindowArrays& rows_arrays = B ? arrays_b : arrays_a;

  // Each thread's bests: the columns' (a self-join's left neighbours, an
  // AB-join's nearest) and a self-join's rows' (right neighbours).
  struct Bests {
    Profile cols, rows;
  };
  std::vector<Bests> bests(threads, {initial_profile(in), B ? Profile{} : initial_profile(in)});
  auto plan_for = [&](Bests& own) {
    const ck::Bests cols{own.cols.P.data(), own.cols.I.data(), 0};
    const ck::Bests row_bests =
        B ? cols : ck::Bests{own.rows.P.data(), own.rows.I.data(), 0};
    return ck::accurate_plan(k, join, rows.values, rows_arrays, in.a.values,
                             arrays_a, cols, row_bests);
  };
  const ptrdiff_t width = band_width(join, threads, shape);
  const ptrdiff_t step = tile_rows(width, shape);
  const std::vector<Band> work = bands(join, width);
  std::atomic<size_t> next_band{0};
  run_parallel(threads, [&](unsigned t) {
    const ck::JoinPlan plan = plan_for(bests[t]);
    std::vector<double> state(static_cast<size_t>(width));
    for (size_t i = next_band++; i < work.size(); i = next_band++) {
      const Band& band = work[i];
      for (ptrdiff_t r0 = 0; r0 < join.grid.rows; r0 += step) {
        if (cancelled(control)) return;
        const uint64_t pairs =
            ck::walk_tile(plan, band.d0, band.d1, r0, r0 + step, state.data());
        if (control) control->pairs_done += pairs;
      }
    }
  });
  if (cancelled(control)) throw JoinCancelled();

  auto merged = [&](Profile Bests::*side) {
    Profile profile = std::move(bests[0].*side);
    for (unsigned t = 1; t < threads; ++t)
      ck::merge_bests(join, (bests[t].*side).P.data(), (bests[t].*side).I.data(),
                      profile.P.data(), profile.I.data(), p_a);
    return profile;
  };
  JoinProfiles profiles;
  if (B) {
    profiles.nearest = merged(&Bests::cols);
  } else {
    profiles.left = merged(&Bests::cols);
    profiles.right = merged(&Bests::rows);
  }
  bests.clear();
  finish_join(k, in, arrays_a, arrays_b, profiles, threads, control);
  return profiles;
}

}  // namespace corvane
