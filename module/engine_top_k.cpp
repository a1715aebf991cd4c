// The join as independent tiles keeping k > 1 windows a window
// (backend/top_k.h): the tile functions of engine_tiles.cpp with lists of k
// entries a window, flattened.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/top_k.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// Follows run_tile step by step; what differs is k and the parts, which hold k entries for each
// window, one window's list after another.
nb::list run_nearest_tile(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                          std::optional<Kinds> kinds_b, size_t m, bool normalize,
                          ptrdiff_t exclusion_zone, size_t k, ptrdiff_t d0, ptrdiff_t d1,
                          ptrdiff_t r0, ptrdiff_t r1, Writable<double> state) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  // The state is per diagonal and does not grow with k: a band [10, 14) needs 4 values for any k.
  // d1 < d0 is tested first, as a negative difference would wrap to a huge size_t.
  if (d1 < d0 || state.shape(0) != size_t(d1 - d0))
    throw std::invalid_argument("state must hold one value per diagonal of the band");
  std::vector<corvane::TileLists> parts;
  {
    nb::gil_scoped_release unlocked;
    parts = corvane::run_nearest_tile(join.inputs(), k, d0, d1, r0, r1, state.data());
  }
  nb::list out;
  for (corvane::TileLists& part : parts) {
    nb::object value = to_numpy(std::move(part.lists.value));
    // Only values and indices leave as arrays; the lists' worst field is not returned. As in
    // run_tile, rows tells the caller which running lists to merge the part into.
    out.append(nb::make_tuple(part.lists.first, std::move(value),
                              to_numpy(std::move(part.lists.index)), part.rows));
  }
  return out;
}

void merge_nearest_tile(bool normalize, size_t k, Writable<double> P, Writable<int64_t> I,
                        ptrdiff_t first, Series value,
                        nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig,
                                    nb::device::cpu>
                            index) {
  // k == 0 comes first, so the remainders after it never divide by zero. With k = 3, 12 values are
  // the lists of 4 windows, while 13 are refused. These checks also make the divisions by k below
  // exact.
  if (k == 0 || value.shape(0) % k != 0 || index.shape(0) != value.shape(0) ||
      P.shape(0) != I.shape(0) || P.shape(0) % k != 0)
    throw std::invalid_argument("lists must hold k entries a window");
  corvane::TileLists tile;
  tile.lists.first = first;
  tile.lists.k = k;
  const Doubles values(value);
  tile.lists.value.assign(values.data(), values.data() + values.size());
  tile.lists.index.assign(index.data(), index.data() + index.shape(0));
  // Gives worst its size, one zero per window (12 entries with k = 3 make 4); the incoming arrays
  // carry no values for it.
  tile.lists.worst.resize(value.shape(0) / k);
  corvane::merge_tile_lists(normalize, tile, P.data(), I.data(), P.shape(0) / k);
}

// Runs once, when every part has been merged. Unlike finish, it hands the lists over without
// copying them and returns the result as new arrays.
nb::tuple finish_nearest(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                         std::optional<Kinds> kinds_b, size_t m, bool normalize,
                         ptrdiff_t exclusion_zone, size_t k, Writable<double> P,
                         Writable<int64_t> I, std::optional<Writable<double>> right_P,
                         std::optional<Writable<int64_t>> right_I, unsigned threads,
                         int scale) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  const corvane::JoinInputs in = finish_inputs(join, scale, right_P, right_I, "lists");
  // k entries for each of the n - m + 1 windows: n = 10, m = 4 and k = 3 give 21.
  const size_t entries = k * (in.a.n - m + 1);
  // The right lists are looked at only for a self-join; for an AB-join the test stops at
  // in.self().
  if (P.shape(0) != entries || I.shape(0) != entries ||
      (in.self() && (right_P->shape(0) != entries || right_I->shape(0) != entries)))
    throw std::invalid_argument("lists must hold k entries for every window of T");
  corvane::NearestProfiles profiles;
  {
    // The lists are used through raw pointers while the lock is out, so other Python threads must
    // not change them during the call.
    nb::gil_scoped_release unlocked;
    // Missing right lists are passed as null pointers, as for an AB-join.
    profiles = corvane::finish_nearest(in, k, P.data(), I.data(),
                                       right_P ? right_P->data() : nullptr,
                                       right_I ? right_I->data() : nullptr, threads);
  }
  return nearest_tuple(std::move(profiles), in.self());
}

}  // namespace

void bind_top_k(nb::module_& module) {
  module.def("run_nearest_tile", &run_nearest_tile,
             nb::arg("values_a"), nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("k"), nb::arg("d0"), nb::arg("d1"),
             nb::arg("r0"), nb::arg("r1"), nb::arg("state"),
             "run_tile keeping k windows a window: parts (first, values, "
             "indices, rows) hold k entries a window, flattened.");
  module.def("merge_nearest_tile", &merge_nearest_tile,
             nb::arg("normalize"), nb::arg("k"), nb::arg("P"), nb::arg("I"),
             nb::arg("first"), nb::arg("values"), nb::arg("indices"),
             "Merges a part of run_nearest_tile into running lists P, I (k "
             "entries a window, flattened; order-free).");
  // scale has no default here, unlike in finish, so callers must pass it, 0 included. It has to be
  // the one the series were prepared with.
  module.def("finish_nearest", &finish_nearest, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(), nb::arg("kinds_b").none(),
             nb::arg("m"), nb::arg("normalize"), nb::arg("exclusion_zone"), nb::arg("k"),
             nb::arg("P"), nb::arg("I"), nb::arg("right_P").none(),
             nb::arg("right_I").none(), nb::arg("threads"), nb::arg("scale"),
             "((P, I), left, right) of merged lists, as nearest_profiles gives "
             "them.");
}

}  // namespace corvane_engine
