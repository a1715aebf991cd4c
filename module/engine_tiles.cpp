// The join as independent tiles (backend/join_tiles.h), for the
// distributed driver: series prepared once, the pair matrix's geometry,
// tiles run anywhere and merged in any order, and the finish of the merged
// bests.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/join_tiles.h"
#include "kernels/joins/tiles.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// Finds the one scale that both series of a join have to share, which is why it looks at T and T_B
// together. Leaving T_B out means a self-join.
int join_scale(Series T, std::optional<Series> T_B, size_t m, bool normalize) {
  const Doubles a(T);
  const Doubles b = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
  // Declared after a and b, so it is destroyed before them: the lock is held again by the time
  // they go.
  nb::gil_scoped_release unlocked;
  return corvane::join_scale(a.data(), a.size(), T_B ? b.data() : nullptr,
                             b.size(), m, normalize);
}

// Called once per series, with the scale from join_scale. The values and kinds it returns belong
// together and are what the tile functions take as values_a, kinds_a or values_b, kinds_b.
std::pair<nb::object, nb::object> prepare(Series T, size_t m, bool normalize,
                                          int scale) {
  // Lives outside the unlocked block because its two vectors are moved into numpy arrays only
  // after the lock is back.
  corvane::PreparedSeries s;
  const Doubles series(T);
  {
    nb::gil_scoped_release unlocked;
    s = corvane::prepare_join_series(series.data(), series.size(), m, normalize,
                                     scale);
  }
  nb::object values = to_numpy(std::move(s.values));
  return {std::move(values), to_numpy(std::move(s.kinds))};
}

std::tuple<ptrdiff_t, ptrdiff_t, std::vector<std::pair<ptrdiff_t, ptrdiff_t>>, ptrdiff_t>
geometry(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
         std::optional<Kinds> kinds_b, size_t m, ptrdiff_t exclusion_zone) {
  // geometry has no normalize argument, so Join gets a fixed true here; the other functions pass
  // on the caller's choice.
  const Join join(values_a, kinds_a, values_b, kinds_b, m, true, exclusion_zone);
  const corvane::JoinGeometry g = corvane::join_geometry(join.inputs());
  return {g.rows, g.cols, corvane::join_diagonals(join.inputs()),
          corvane::join_of(join.inputs()).restart};
}

// A geometry with just the matrix's size, its last two fields zero. It lets band_rows and
// tile_pairs answer from plain numbers, without the prepared series.
corvane::JoinGeometry grid(ptrdiff_t rows, ptrdiff_t cols) {
  return {rows, cols, 0, 0};
}

// Both ends come from the same grid and band, so the pair is a consistent half-open range [first,
// end).
std::pair<ptrdiff_t, ptrdiff_t> band_rows(ptrdiff_t rows, ptrdiff_t cols,
                                          ptrdiff_t d0, ptrdiff_t d1) {
  return {corvane_kernels::band_first_row(grid(rows, cols), d0, d1),
          corvane_kernels::band_end_row(grid(rows, cols), d0, d1)};
}

uint64_t tile_pairs(ptrdiff_t rows, ptrdiff_t cols, ptrdiff_t d0, ptrdiff_t d1,
                    ptrdiff_t r0, ptrdiff_t r1) {
  // An empty or reversed band counts as 0 pairs without asking the kernel: d0 = 5, d1 = 5 gives 0.
  return d0 < d1 ? corvane_kernels::tile_pairs(grid(rows, cols), d0, d1, r0, r1)
                 : 0;
}

// Computes one tile without touching any running profile; its parts go to merge_tile. state
// carries each diagonal of the band from one tile to the one below, so tiles of a band that do not
// begin on a restart row must run top to bottom with the same array.
nb::list run_tile(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                  std::optional<Kinds> kinds_b, size_t m, bool normalize,
                  ptrdiff_t exclusion_zone, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0,
                  ptrdiff_t r1, Writable<double> state) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  const corvane::JoinInputs& in = join.inputs();
  // The order of the tests matters: for d1 < d0 the difference is negative and would turn into a
  // huge size_t. A band [10, 14) needs 4 values; an empty band needs 0 and passes.
  if (d1 < d0 || state.shape(0) != size_t(d1 - d0))
    throw std::invalid_argument("state must hold one value per diagonal of the band");
  std::vector<corvane::TileBests> parts;
  {
    // The tile writes straight into the caller's state array while the lock is out, so other
    // Python threads must leave that array alone until the call returns.
    nb::gil_scoped_release unlocked;
    parts = corvane::run_join_tile(in, d0, d1, r0, r1, state.data());
  }
  nb::list out;
  for (corvane::TileBests& part : parts) {
    nb::object value = to_numpy(std::move(part.value));
    out.append(nb::make_tuple(part.first, std::move(value),
                              to_numpy(std::move(part.index)), part.rows));
  }
  return out;
}

nb::object initial_profile(Series values_a, Kinds kinds_a,
                           std::optional<Series> values_b,
                           std::optional<Kinds> kinds_b, size_t m, bool normalize,
                           ptrdiff_t exclusion_zone) {
  // The temporary Join lives to the end of this full expression, so the inputs it lends stay valid
  // during the call.
  return profile_pair(corvane::initial_profile(
      Join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone)
          .inputs()));
}

// A caller's P and I arrays as a profile: copied in, and back by write_back.
struct BorrowedProfile {
  corvane::Profile profile;
  // References to the caller's array handles, so a BorrowedProfile must not outlive them; in
  // finish they are parameters and last for the whole call.
  Writable<double>& P;
  Writable<int64_t>& I;
  BorrowedProfile(Writable<double>& P_, Writable<int64_t>& I_) : P(P_), I(I_) {
    if (P.shape(0) != I.shape(0))
      throw std::invalid_argument("P and I must have the same length");
    profile.P.assign(P.data(), P.data() + P.shape(0));
    profile.I.assign(I.data(), I.data() + I.shape(0));
  }
  // Must be called explicitly; no destructor does it, so an exception before this point leaves the
  // caller's arrays as they were. The profile must have the length it was borrowed with, since the
  // copy runs over the profile's size, not the array's.
  void write_back() {
    std::copy(profile.P.begin(), profile.P.end(), P.data());
    std::copy(profile.I.begin(), profile.I.end(), I.data());
  }
};

void merge_tile(bool normalize, Writable<double> P, Writable<int64_t> I, ptrdiff_t first,
                Series value,
                nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>
                    index) {
  // Rebuilds the tile from the separate fields that run_tile returned.
  corvane::TileBests tile;
  tile.first = first;
  const Doubles values(value);
  tile.value.assign(values.data(), values.data() + values.size());
  tile.index.resize(index.shape(0));
  // A byte copy, so the source needs no particular alignment.
  std::memcpy(tile.index.data(), static_cast<const void*>(index.data()),
              tile.index.size() * sizeof(int64_t));
  if (P.shape(0) != I.shape(0))
    throw std::invalid_argument("P and I must have the same length");
  corvane::merge_tile(normalize, tile, P.data(), I.data(), P.shape(0));
}

// Runs once, after all tiles are merged. It works on copies of P, I, right_P and right_I and
// writes them back only when finish_join has succeeded, so a failure does not leave them half
// converted.
nb::object finish(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                  std::optional<Kinds> kinds_b, size_t m, bool normalize,
                  ptrdiff_t exclusion_zone, Writable<double> P, Writable<int64_t> I,
                  std::optional<Writable<double>> right_P,
                  std::optional<Writable<int64_t>> right_I, unsigned threads,
                  int scale) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  const corvane::JoinInputs in = finish_inputs(join, scale, right_P, right_I, "bests");
  BorrowedProfile cols(P, I);
  std::optional<BorrowedProfile> rows;
  // Only a self-join has bests for the rows; for an AB-join rows stays empty, and the later steps
  // skip it.
  if (in.self()) rows.emplace(*right_P, *right_I);
  if (cols.profile.P.size() != in.a.n - m + 1 ||
      (rows && rows->profile.P.size() != cols.profile.P.size()))
    throw std::invalid_argument("P and I must hold one value per window of T");
  // The columns' bests go in as left for a self-join, whose nearest profile is still to be made
  // from left and right, and directly as nearest for an AB-join.
  corvane::JoinProfiles profiles;
  (in.self() ? profiles.left : profiles.nearest) = std::move(cols.profile);
  if (rows) profiles.right = std::move(rows->profile);
  {
    // finish_join touches only the vectors moved into profiles, not the caller's arrays, so it can
    // run without the lock.
    nb::gil_scoped_release unlocked;
    corvane::finish_join(in, profiles, threads);
  }
  // Copied, not moved: for an AB-join this is the nearest profile, which is still needed for the
  // return value.
  cols.profile = in.self() ? profiles.left : profiles.nearest;
  cols.write_back();
  if (rows) {
    rows->profile = std::move(profiles.right);
    rows->write_back();
  }
  return profile_pair(std::move(profiles.nearest));
}

}  // namespace

// The calls build on each other: join_scale, prepare for each series, geometry to lay out tiles,
// initial_profile for the running arrays, run_tile and merge_tile for each tile, then finish.
void bind_tiles(nb::module_& module) {
  module.def("join_scale", &join_scale, nb::arg("T"),
             nb::arg("T_B").none(), nb::arg("m"), nb::arg("normalize"),
             "The power of two both series of a join are scaled by (raw "
             "distances of values whose squares would overflow or underflow; "
             "0 otherwise): pass it to prepare and finish.");
  // scale defaults to 0, here and in finish. A nonzero one must be given to both, or the distances
  // are not scaled back to match the values.
  module.def("prepare", &prepare, nb::arg("T"), nb::arg("m"),
             nb::arg("normalize"), nb::arg("scale") = 0,
             "A series ready for the join: its finite values (times "
             "2^scale) and the kind of every window (0 valid, 1 missing, 2 "
             "constant; +128 where a window begins a zone of fresh starts).");
  module.def("geometry", &geometry, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("exclusion_zone"),
             "(rows, cols, ranges, restart) of the pair matrix: ranges lists "
             "the [d0, d1) of diagonals the join walks; every diagonal starts "
             "afresh on rows that are multiples of restart, so a tile that "
             "begins on one needs no state from the tile above.");
  module.def("band_rows", &band_rows, nb::arg("rows"),
             nb::arg("cols"), nb::arg("d0"), nb::arg("d1"),
             "The rows [first, end) of band [d0, d1) that hold pairs.");
  module.def("tile_pairs", &tile_pairs, nb::arg("rows"),
             nb::arg("cols"), nb::arg("d0"), nb::arg("d1"), nb::arg("r0"),
             nb::arg("r1"), "Pairs of band [d0, d1) in rows [r0, r1).");
  module.def("run_tile", &run_tile, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("d0"), nb::arg("d1"),
             nb::arg("r0"), nb::arg("r1"), nb::arg("state"),
             "Rows [r0, r1) of band [d0, d1): updates the band's state in "
             "place and returns the bests of the windows of T it touched, as "
             "a list of (first, values, indices, rows) parts: the columns' "
             "and, for a self-join, the rows' (rows True: each row's nearest "
             "after it); memory and work beyond the pairs are "
             "O(r1 - r0 + d1 - d0).");
  module.def("initial_profile", &initial_profile,
             nb::arg("values_a"), nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), "P and I before any tile.");
  module.def("merge_tile", &merge_tile, nb::arg("normalize"),
             nb::arg("P"), nb::arg("I"), nb::arg("first"), nb::arg("values"),
             nb::arg("indices"),
             "Merges a tile's bests (of windows first, first + 1, ...) into P "
             "and I in place, ranked as the join's (normalize) ranks them.");
  module.def("finish", &finish, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("P"), nb::arg("I"),
             nb::arg("right_P").none(), nb::arg("right_I").none(),
             nb::arg("threads"), nb::arg("scale") = 0,
             "Turns merged bests into distances and indices, in place "
             "(distances scaled back by 2^-scale): the columns' (P, I) and, "
             "for a self-join, the rows' (right_P, right_I; None for an "
             "AB-join). Returns the nearest (P, I): the nearer of the two "
             "for a self-join.");
}

}  // namespace corvane_engine
