// The thread-pool walk of a join: bands of diagonals are handed out,
// largest first, to a pool of threads; each thread walks its bands tile by
// tile with its own plan, checking the cancel flag between tiles.
#include "backend/join_walk.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "backend/parallel.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

// A default band has 64 to 1024 diagonals, about four bands per thread in between. Tiles get as
// many rows as make about 2^22 pairs.
constexpr ptrdiff_t kBandWidth = 1024;
constexpr ptrdiff_t kMinBandWidth = 64;
constexpr ptrdiff_t kBandsPerThread = 4;
constexpr uint64_t kPairsPerTile = uint64_t{1} << 22;

// Bands of the join, largest first, so the last ones handed out are small.
std::vector<Band> largest_first(const ck::AccurateJoin& join, ptrdiff_t width) {
  std::vector<Band> out = join_bands(join, width);
  // The stable sort leaves bands of equal size in diagonal order, so the hand-out list is the same
  // on every run.
  std::stable_sort(out.begin(), out.end(),
                   [](const Band& a, const Band& b) { return a.pairs > b.pairs; });
  return out;
}

// The shape's own row count wins. Otherwise the pair budget is divided by the width: 4194304 /
// 1024 gives 4096 rows. Very wide bands still get 64 rows. The width must not be zero.
ptrdiff_t tile_rows(ptrdiff_t width, const TileShape& shape) {
  if (shape.tile_rows > 0) return shape.tile_rows;
  return std::max<ptrdiff_t>(ptrdiff_t(kPairsPerTile) / width, 64);
}

// Runs before anything computes n - m + 1, which would wrap around in size_t if m were larger than
// n. A null B means a self-join: n_b is then ignored and a negative exclusion zone refused, while
// an AB-join may pass one.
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

std::vector<Band> join_bands(const ck::AccurateJoin& join, ptrdiff_t width) {
  const ck::PairGrid& g = join.grid;
  std::vector<Band> out;
  // Bands are cut inside each range of diagonals, so none spans two ranges and a range's last band
  // may be narrower. With width 1024, [5, 2105) becomes [5, 1029), [1029, 2053) and [2053, 2105).
  for (const auto& [e0, e1] : ck::join_diagonals(join))
    for (ptrdiff_t d0 = e0; d0 < e1; d0 += width) {
      const ptrdiff_t d1 = std::min(d0 + width, e1);
      out.push_back({d0, d1, ck::tile_pairs(g, d0, d1, 0, g.rows)});
    }
  return out;
}

// The order matters: arguments are checked first, one scale is then found for both series, and
// only when a and b are filled does `in` take pointers to their data. Refilling a or b later would
// leave those pointers dangling.
PreparedJoin::PreparedJoin(const ck::RowKernels& k, const double* A, size_t n_a,
                           const double* B, size_t n_b, size_t m, bool normalize,
                           ptrdiff_t exclusion_zone, unsigned threads) {
  require_arguments(n_a, B, n_b, m, exclusion_zone, threads);
  const int scale = join_scale(A, n_a, B, n_b, m, normalize);
  a = prepare_join_series(k, A, n_a, m, normalize, scale);
  if (B) b = prepare_join_series(k, B, n_b, m, normalize, scale);
  in = {view(a), B ? view(b) : SeriesView{nullptr, nullptr, 0}, m, normalize,
        exclusion_zone, scale};
  join = join_of(in);
  auto arrays_of = [&](const SeriesView& s) {
    return ck::window_arrays(k, s.values, s.kinds, m, normalize, 0,
                             ptrdiff_t(s.n - m + 1));
  };
  arrays_a = arrays_of(in.a);
  if (B) arrays_b = arrays_of(in.b);
}

ptrdiff_t band_width(const ck::AccurateJoin& join, unsigned threads,
                     const TileShape& shape) {
  if (shape.band_width > 0) return shape.band_width;
  const ptrdiff_t diagonals =
      std::max<ptrdiff_t>(join.grid.d_max - join.grid.d_min, 1);
  // With 8 threads, 10000 diagonals give 10000 / 32 = 312 per band, 100000 give 3125, cut to 1024,
  // and 1000 give 31, raised to 64.
  const ptrdiff_t for_balance = diagonals / (kBandsPerThread * ptrdiff_t(threads));
  return std::clamp(for_balance, kMinBandWidth, kBandWidth);
}

void walk_bands(const ck::AccurateJoin& join, unsigned threads, const TileShape& shape,
                JoinControl* control, const TileWalker& walk_tile,
                const BandDone& band_done) {
  // The row count is settled here from the nominal width, so walk_band_list takes it as given and
  // doesn't derive one from the widest band.
  const ptrdiff_t width = band_width(join, threads, shape);
  walk_band_list(join, largest_first(join, width), threads,
                 {width, tile_rows(width, shape)}, control, walk_tile, band_done);
}

void walk_band_list(const ck::AccurateJoin& join, const std::vector<Band>& work,
                    unsigned threads, const TileShape& shape, JoinControl* control,
                    const TileWalker& walk_tile, const BandDone& band_done) {
  // Starting at 1 keeps tile_rows from dividing by zero when the list is empty.
  ptrdiff_t widest = 1;
  for (const Band& band : work) widest = std::max(widest, band.d1 - band.d0);
  const ptrdiff_t step = tile_rows(widest, shape);
  std::atomic<size_t> next_band{0};
  run_parallel(threads, [&](unsigned t) {
    // The atomic increment gives each index to one thread, so a band's tiles all run in row order
    // on the thread that claimed it.
    for (size_t i = next_band++; i < work.size(); i = next_band++) {
      const Band& band = work[i];
      // The last tile's end can pass grid.rows, so walk_tile has to accept such a range.
      for (ptrdiff_t r0 = 0; r0 < join.grid.rows; r0 += step) {
        if (cancelled(control)) return;
        const uint64_t pairs = walk_tile(t, band.d0, band.d1, r0, r0 + step);
        if (control) control->pairs_done += pairs;
      }
      if (band_done) band_done(t, band);
    }
  });
  // Thrown on the calling thread, not inside the pool. A flag set after the last tile still counts
  // as a cancellation.
  if (cancelled(control)) throw JoinCancelled();
}

void walk_join(const ck::AccurateJoin& join, const std::vector<ck::JoinPlan>& plans,
               unsigned threads, const TileShape& shape, JoinControl* control,
               double* final_states) {
  // The same arguments give walk_bands the same width, so no band has more diagonals than a thread
  // has state slots. The slots carry each diagonal's value from one tile to the next.
  const size_t width = size_t(band_width(join, threads, shape));
  std::vector<std::vector<double>> states(threads, std::vector<double>(width));
  auto walk = [&](unsigned t, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1) {
    return ck::walk_tile(plans[t], d0, d1, r0, r1, states[t].data());
  };
  BandDone keep_states;
  if (final_states)
    keep_states = [&](unsigned t, const Band& band) {
      // Must run before the thread's next band reuses the slots. With d_min 25, band [1049, 2073)
      // lands at [1024, 2048).
      std::copy(states[t].begin(), states[t].begin() + (band.d1 - band.d0),
                final_states + (band.d0 - join.grid.d_min));
    };
  walk_bands(join, threads, shape, control, walk, keep_states);
}


JoinProfiles ranked_profiles(const ck::RowKernels& k, const PreparedJoin& prepared,
                             unsigned threads, const TileShape& shape,
                             JoinControl* control, double* final_states) {
  const JoinInputs& in = prepared.in;
  const ck::AccurateJoin& join = prepared.join;
  const bool self = in.self();
  // Each thread's bests: the columns' (a self-join's left neighbours, an
  // AB-join's nearest) and a self-join's rows' (right neighbours).
  struct Bests {
    Profile cols, rows;
  };
  // Sized once, before the plans are made: they hold raw pointers into these profiles, so the
  // vectors must not be resized until the walk is over.
  std::vector<Bests> bests(threads, {initial_profile(in), self ? initial_profile(in) : Profile{}});
  std::vector<ck::JoinPlan> plans;
  for (Bests& own : bests) {
    const ck::Bests cols{own.cols.P.data(), own.cols.I.data(), 0};
    // An AB-join keeps no bests for its rows, so the column bests fill both arguments.
    const ck::Bests row_bests =
        self ? ck::Bests{own.rows.P.data(), own.rows.I.data(), 0} : cols;
    plans.push_back(ck::accurate_plan(k, join, prepared.rows().values,
                                      prepared.rows_arrays(), in.a.values,
                                      prepared.arrays_a, cols, row_bests));
  }
  walk_join(join, plans, threads, shape, control, final_states);

  // Moves thread 0's profile out and folds the other threads' into it, so it may run only after
  // the walk and once per side.
  auto merged = [&](Profile Bests::*side) {
    Profile profile = std::move(bests[0].*side);
    for (unsigned t = 1; t < threads; ++t)
      ck::merge_bests(join.normalize, (bests[t].*side).P.data(), (bests[t].*side).I.data(),
                      profile.P.data(), profile.I.data(), profile.P.size());
    return profile;
  };
  JoinProfiles profiles;
  if (self) {
    profiles.left = merged(&Bests::cols);
    profiles.right = merged(&Bests::rows);
  } else {
    profiles.nearest = merged(&Bests::cols);
  }
  return profiles;
}

}  // namespace corvane
