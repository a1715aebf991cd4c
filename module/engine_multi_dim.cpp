// The multi-dimensional profile (backend/multi_dim.h): whole, watched, or
// in tiles for a cluster, its d prepared series as the rows of a table and
// their window kinds as the rows of another.
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/multi_dim.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

using Table = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using KindTable = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// The element type is not const because run_multi_tile and merge_multi_tile write their results
// through it into the caller's arrays; Table is the read-only counterpart.
template <class T>
using WritableTable = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// (P, I) of the multi-dimensional profile of T: dims series of equal
// length, one after another; P and I of shape (dims, windows).
nb::tuple multi_matrix_profile(Series T, size_t dims, size_t m, bool normalize,
                               ptrdiff_t exclusion_zone, std::vector<size_t> include,
                               bool discords, unsigned threads,
                               std::optional<nb::callable> progress) {
  // Stays alive until watched has joined its thread, which reads the series through this pointer.
  const Doubles values(T);
  // dims is tested first, as the remainder by zero is undefined. 12 values with dims = 3 are three
  // series of 4; 13 values are refused.
  if (dims == 0 || values.size() % dims != 0)
    throw std::invalid_argument("T must hold dims series of one length");
  const corvane::MultiDimOptions options{std::move(include), discords};
  corvane::MultiProfile profile = watched(
      [&](corvane::JoinControl& control) {
        return corvane::multi_dim_profile(values.data(), dims, values.size() / dims, m,
                                          normalize, exclusion_zone, options, threads,
                                          &control);
      },
      progress);
  // P is one flat run of dims rows, so 21 values with dims = 3 mean 7 windows. Taken before the
  // next line moves P away.
  const size_t windows = profile.P.size() / dims;
  nb::object P = to_numpy_rows(std::move(profile.P), windows);
  return nb::make_tuple(std::move(P), to_numpy_rows(std::move(profile.I), windows));
}

// Checks a table of prepared series against its window kinds and describes each row to the backend
// by pointers. The kinds, and the values when they are aligned, are read in place, so both arrays
// must outlive the object.
class MultiJoin {
 public:
  MultiJoin(const Table& values, const KindTable& kinds, size_t m, bool normalize,
            ptrdiff_t exclusion_zone, std::vector<size_t> include, bool discords)
      : values_(values.data(), values.shape(0) * values.shape(1)) {
    const size_t dims = values.shape(0), n = values.shape(1);
    // n < m is ruled out before n - m + 1 is formed, since the unsigned difference would wrap.
    // With n = 10 and m = 4 each row of kinds must hold 7.
    if (dims == 0 || m == 0 || n < m || kinds.shape(0) != dims ||
        kinds.shape(1) != n - m + 1)
      throw std::invalid_argument("prepared series and window kinds do not match m");
    // The list of series starts empty and the loop below adds one view per row.
    in_ = {{}, m, normalize, exclusion_zone, {std::move(include), discords}};
    // Row i starts at i * n in the values and at i * (n - m + 1) in the kinds: with n = 10 and m =
    // 4, row 2 starts at 20 and at 14. The pointers come from values_, so they lead to the aligned
    // copy when one was made.
    for (size_t i = 0; i < dims; ++i)
      in_.dims.push_back({values_.data() + i * n, kinds.data() + i * (n - m + 1), n});
  }
  const corvane::MultiDimInputs& inputs() const { return in_; }

 private:
  Doubles values_;
  corvane::MultiDimInputs in_;
};

// Runs on the calling thread with the interpreter lock held throughout, without progress or
// cancelling.
nb::tuple multi_prepare(Series T, size_t dims, size_t m, bool normalize) {
  const Doubles values(T);
  if (dims == 0 || values.size() % dims != 0)
    throw std::invalid_argument("T must hold dims series of one length");
  corvane::PreparedMulti prepared =
      corvane::prepare_multi(values.data(), dims, values.size() / dims, m, normalize);
  // The backend returns separate vectors per dimension. They are strung together here so that each
  // kind of data becomes one table for run_multi_tile and finish_multi.
  std::vector<double> all;
  std::vector<uint8_t> kinds;
  for (const auto& d : prepared.dims) {
    all.insert(all.end(), d.values.begin(), d.values.end());
    kinds.insert(kinds.end(), d.kinds.begin(), d.kinds.end());
  }
  // Values and kinds differ in row width: n for the values, n - m + 1 for the kinds.
  const size_t n = values.size() / dims;
  nb::object V = to_numpy_rows(std::move(all), n);
  return nb::make_tuple(std::move(V), to_numpy_rows(std::move(kinds), n - m + 1),
                        prepared.scale);
}

// Walks one tile and returns its bests as new arrays, while the band's state is updated in the
// caller's array. The array parameters are held by value, which keeps the memory behind the join's
// pointers alive while the lock is released.
nb::list run_multi_tile(Table values, KindTable kinds, size_t m, bool normalize,
                        ptrdiff_t exclusion_zone, std::vector<size_t> include, bool discords,
                        ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                        WritableTable<double> state) {
  const MultiJoin join(values, kinds, m, normalize, exclusion_zone, std::move(include),
                       discords);
  // d1 < d0 is tested before the cast, which would turn a negative width into a huge one.
  // Diagonals may be negative: d0 = -3 and d1 = 2 need 5 columns.
  if (d1 < d0 || state.shape(0) != values.shape(0) || state.shape(1) != size_t(d1 - d0))
    throw std::invalid_argument("state must hold one value per dimension and diagonal");
  // Declared outside the block so that the results outlive it and the Python objects below are
  // made with the lock held again.
  std::vector<corvane::MultiTileBests> parts;
  {
    // Not watched: a Ctrl-C during the tile takes effect only after the call has returned.
    nb::gil_scoped_release unlocked;
    parts = corvane::run_multi_tile(join.inputs(), d0, d1, r0, r1, state.data());
  }
  nb::list out;
  for (corvane::MultiTileBests& part : parts) {
    // count is the number of columns of both tables; only the vectors are moved out, so first,
    // count and rows can still be read below.
    nb::object value = to_numpy_rows(std::move(part.value), part.count);
    out.append(nb::make_tuple(part.first, std::move(value),
                              to_numpy_rows(std::move(part.index), part.count), part.rows));
  }
  return out;
}

void merge_multi_tile(WritableTable<double> P, WritableTable<int64_t> I, ptrdiff_t first,
                      Table value, nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig,
                                               nb::device::cpu> index) {
  // Only the row counts and the matching widths are compared. The tile may be narrower than P, as
  // it covers count columns from first on.
  if (P.shape(0) != I.shape(0) || P.shape(1) != I.shape(1) ||
      value.shape(0) != P.shape(0) || index.shape(0) != P.shape(0) ||
      index.shape(1) != value.shape(1))
    throw std::invalid_argument("P, I and the tile's bests must have one row per dimension");
  corvane::MultiTileBests tile;
  tile.first = first;
  // Columns per dimension, not the total: a value table of shape (3, 5) gives count 5 and 15
  // values.
  tile.count = value.shape(1);
  // The tile's bests are copied into vectors of its own, values by way of an aligned view.
  const Doubles values(value.data(), value.shape(0) * value.shape(1));
  tile.value.assign(values.data(), values.data() + values.size());
  tile.index.resize(tile.value.size());
  // The check above gave index the shape of value, so value's size is also the number of indices
  // to copy. A byte copy works from any address, aligned or not.
  std::memcpy(tile.index.data(), static_cast<const void*>(index.data()),
              tile.index.size() * sizeof(int64_t));
  corvane::merge_multi_tile(tile, P.shape(0), P.shape(1), P.data(), I.data());
}

nb::tuple finish_multi(Table values, KindTable kinds, size_t m, bool normalize,
                       ptrdiff_t exclusion_zone, std::vector<size_t> include, bool discords,
                       Table P, nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig,
                                            nb::device::cpu> I,
                       Table right_P, nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig,
                                                  nb::device::cpu> right_I,
                       unsigned threads, int scale) {
  // Its checks come first, so the subtraction in the next statement cannot wrap and dims is not
  // zero.
  const MultiJoin join(values, kinds, m, normalize, exclusion_zone, std::move(include),
                       discords);
  // One value per dimension and window: 3 series of 10 values with m = 4 make 21. All four tables
  // must hold that many, as each window is a column and a row of the join.
  const size_t size = values.shape(0) * (values.shape(1) - m + 1);
  for (size_t count : {P.shape(0) * P.shape(1), I.shape(0) * I.shape(1),
                       right_P.shape(0) * right_P.shape(1),
                       right_I.shape(0) * right_I.shape(1)})
    if (count != size)
      throw std::invalid_argument("P and I must hold one row of windows per dimension");
  // Must live until finish_multi has returned; the two index tables are read where they lie.
  const Doubles left(P.data(), size), right(right_P.data(), size);
  corvane::MultiProfile profile;
  {
    // Released without watched, so there are no reports, and a Ctrl-C waits for the call to
    // return.
    nb::gil_scoped_release unlocked;
    profile = corvane::finish_multi(join.inputs(), left.data(), I.data(), right.data(),
                                    right_I.data(), scale, threads);
  }
  const size_t windows = values.shape(1) - m + 1;
  nb::object out_P = to_numpy_rows(std::move(profile.P), windows);
  return nb::make_tuple(std::move(out_P), to_numpy_rows(std::move(profile.I), windows));
}

}  // namespace

// For a join in tiles the functions are used in this order: multi_prepare once, run_multi_tile for
// the tiles, merge_multi_tile for their parts, then finish_multi. multi_matrix_profile does the
// whole join in one call.
void bind_multi_dim(nb::module_& module) {
  module.def("multi_matrix_profile", &multi_matrix_profile, nb::arg("T"),
             nb::arg("dims"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("threads"), nb::arg("progress").none(),
             "(P, I) of shape (dims, windows): the multi-dimensional profile of "
             "T, dims series of one length one after another. Row k ranks each "
             "pair of windows by the mean of its first k + 1 per-dimension "
             "distances: the included dimensions in order, then the others "
             "ascending (descending with discords).");
  module.def("multi_prepare", &multi_prepare, nb::arg("T"), nb::arg("dims"),
             nb::arg("m"), nb::arg("normalize"),
             "(values, kinds, scale): the dims series of T (one after another) "
             "prepared for a multi-dimensional join in tiles, one row each.");
  // The names are matched to the C++ parameters by position, so a change of order there must be
  // repeated here. d0 and d1 bound diagonals, r0 and r1 bound rows, each with its end excluded.
  module.def("run_multi_tile", &run_multi_tile, nb::arg("values"),
             nb::arg("kinds"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("d0"), nb::arg("d1"), nb::arg("r0"), nb::arg("r1"), nb::arg("state"),
             "Rows [r0, r1) of band [d0, d1) of a multi-dimensional join; state "
             "(dims, d1 - d0) is the band's state, updated in place. Returns parts "
             "(first, values, indices, rows) of shape (dims, count).");
  module.def("merge_multi_tile", &merge_multi_tile, nb::arg("P"),
             nb::arg("I"), nb::arg("first"), nb::arg("value"), nb::arg("index"),
             "Merges a multi-dimensional tile's part into P and I (dims, windows).");
  // The column bests come before the row bests; the four tables have the same size, so swapping
  // the pairs would raise no error.
  module.def("finish_multi", &finish_multi, nb::arg("values"),
             nb::arg("kinds"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("P"), nb::arg("I"), nb::arg("right_P"), nb::arg("right_I"),
             nb::arg("threads"), nb::arg("scale"),
             "(P, I) of a multi-dimensional join from the merged bests of its "
             "columns (P, I) and rows (right_P, right_I).");
}

}  // namespace corvane_engine
