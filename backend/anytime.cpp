// Anytime joins (anytime.h): the join's bands in a seeded order, walked a
// few at a time by the thread-pool walk into per-thread bests that merge
// into the walked profile; snapshots finish a copy of it.
#include "backend/anytime.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "backend/join_tiles.h"
#include "backend/seed_pass.h"
#include "kernels/joins/accurate.h"
#include "kernels/joins/join_rows.h"
#include "kernels/joins/tiles.h"

namespace corvane {
namespace {

namespace ck = corvane_kernels;

// Bands of a few hundred per join: the order mixes diagonals from all over
// the pair matrix, and a step stops close to any share of the pairs; but no
// narrower than 64 diagonals, nor wider than 1024, where the walk runs at
// the speed of a whole join's. Set by the join's size alone, so that a
// step's bands do not depend on the thread count.
constexpr ptrdiff_t kBands = 256;
constexpr ptrdiff_t kNarrowestBand = 64, kWidestBand = 1024;

ptrdiff_t anytime_band_width(const ck::AccurateJoin& join) {
  const ptrdiff_t diagonals = join.grid.d_max - join.grid.d_min;
  return std::clamp((diagonals + kBands - 1) / kBands, kNarrowestBand, kWidestBand);
}

// Fisher-Yates with the library's own generator: the same order on every
// platform (std::shuffle's is the standard library's choice).
std::vector<Band> shuffled(std::vector<Band> bands, uint64_t seed) {
  uint64_t state = ~seed;
  for (size_t i = bands.size(); i > 1; --i) std::swap(bands[i - 1], bands[splitmix64(state) % i]);
  return bands;
}

JoinProfiles unranked(const JoinInputs& in) {
  JoinProfiles out;
  if (in.self()) {
    out.left = initial_profile(in);
    out.right = initial_profile(in);
  } else {
    out.nearest = initial_profile(in);
  }
  return out;
}

// Whether from's window i is nearer than into's: a smaller distance, or the
// same at a smaller index.
bool nearer(const Profile& from, const Profile& into, size_t i) {
  if (from.I[i] < 0) return false;
  return from.P[i] < into.P[i] ||
         (from.P[i] == into.P[i] && (into.I[i] < 0 || from.I[i] < into.I[i]));
}

void take_nearer(Profile& into, const Profile& from) {
  for (size_t i = 0; i < into.P.size(); ++i)
    if (nearer(from, into, i)) {
      into.P[i] = from.P[i];
      into.I[i] = from.I[i];
    }
}

}  // namespace

AnytimeJoin::AnytimeJoin(const double* A, size_t n_a, const double* B, size_t n_b, size_t m,
                         bool normalize, ptrdiff_t exclusion_zone, uint64_t seed,
                         bool pre_pass, unsigned threads)
    : AnytimeJoin(ck::best_row_kernels(), A, n_a, B, n_b, m, normalize, exclusion_zone, seed,
                  pre_pass, threads) {}

AnytimeJoin::AnytimeJoin(const ck::RowKernels& kernels, const double* A, size_t n_a,
                         const double* B, size_t n_b, size_t m, bool normalize,
                         ptrdiff_t exclusion_zone, uint64_t seed, bool pre_pass,
                         unsigned threads)
    : k_(kernels),
      prepared_(kernels, A, n_a, B, n_b, m, normalize, exclusion_zone, threads),
      order_(shuffled(join_bands(prepared_.join, anytime_band_width(prepared_.join)), seed)),
      walked_band_(order_.size(), 0),
      walked_(unranked(prepared_.in)),
      has_seed_pass_(pre_pass) {
  for (const Band& band : order_) total_pairs_ += band.pairs;
  const SeriesView& rows = prepared_.rows();
  if (prepared_.in.self())
    copies_ = std::make_unique<ck::CopyIndex>(
        prepared_.join,
        ck::distance_windows(rows.values, prepared_.rows_arrays(), prepared_.in.normalize),
        rows.kinds, rows.n - prepared_.in.m + 1);
  if (pre_pass) {
    seeded_ranked_ = seed_matches(k_, prepared_, seed, threads);
    seeded_ = finished(seeded_ranked_, threads, nullptr);
  }
}

void AnytimeJoin::walk(uint64_t target, unsigned threads, JoinControl* control) {
  std::vector<Band> work;
  std::vector<size_t> position;  // of each band of work in order_
  uint64_t planned = pairs_done_;
  for (size_t x = first_unwalked_; x < order_.size() && planned < target; ++x)
    if (!walked_band_[x]) {
      work.push_back(order_[x]);
      position.push_back(x);
      planned += order_[x].pairs;
    }
  if (work.empty()) return;

  const JoinInputs& in = prepared_.in;
  std::vector<JoinProfiles> bests(threads, unranked(in));
  std::vector<ck::JoinPlan> plans;
  for (JoinProfiles& own : bests) {
    Profile& cols = in.self() ? own.left : own.nearest;
    Profile& rows = in.self() ? own.right : own.nearest;
    plans.push_back(ck::accurate_plan(k_, prepared_.join, prepared_.rows().values,
                                      prepared_.rows_arrays(), in.a.values,
                                      prepared_.arrays_a,
                                      {cols.P.data(), cols.I.data(), 0},
                                      {rows.P.data(), rows.I.data(), 0}));
  }
  std::vector<std::vector<double>> states(
      threads, std::vector<double>(size_t(anytime_band_width(prepared_.join))));
  auto walk_tile = [&](unsigned t, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1) {
    return ck::walk_tile(plans[t], d0, d1, r0, r1, states[t].data());
  };
  auto band_done = [&](unsigned, const Band& band) {
    walked_band_[position[size_t(&band - work.data())]] = 1;
  };
  bool stopped = false;
  try {
    walk_band_list(prepared_.join, work, threads, {}, control, walk_tile, band_done);
  } catch (const JoinCancelled&) {
    stopped = true;
  }
  for (const JoinProfiles& own : bests) merge_walked(own);
  for (size_t x : position)
    if (walked_band_[x]) pairs_done_ += order_[x].pairs;
  while (first_unwalked_ < order_.size() && walked_band_[first_unwalked_]) ++first_unwalked_;
  spread_pending_ = has_seed_pass_;
  if (stopped) throw JoinCancelled();
}

void AnytimeJoin::merge_walked(const JoinProfiles& from) {
  auto merge = [&](const Profile& part, Profile& into) {
    ck::merge_bests(prepared_.join.normalize, part.P.data(), part.I.data(), into.P.data(),
                    into.I.data(), into.P.size());
  };
  if (prepared_.in.self()) {
    merge(from.left, walked_.left);
    merge(from.right, walked_.right);
  } else {
    merge(from.nearest, walked_.nearest);
  }
}

JoinProfiles AnytimeJoin::finished(JoinProfiles ranked, unsigned threads,
                                   JoinControl* control) const {
  finish_join(k_, prepared_.in, prepared_.arrays_a, prepared_.arrays_b, ranked, threads,
              control);
  return ranked;
}

JoinProfiles AnytimeJoin::profiles(unsigned threads, JoinControl* control) {
  JoinProfiles out = finished(walked_, threads, control);
  if (complete() || !has_seed_pass_) return out;
  if (spread_pending_) {
    seeded_ranked_ = spread_matches(k_, prepared_, std::move(seeded_ranked_), walked_);
    seeded_ = finished(seeded_ranked_, threads, control);
    spread_pending_ = false;
  }
  if (prepared_.in.self()) {
    take_nearer(out.left, seeded_.left);
    take_nearer(out.right, seeded_.right);
    out.nearest = nearer_sides(out.left, out.right, *copies_);
  } else {
    take_nearer(out.nearest, seeded_.nearest);
  }
  return out;
}

}  // namespace corvane
