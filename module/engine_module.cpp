// corvane._engine: the library's C++ engine for the corvane package. The
// join runs on its own threads with the interpreter lock released; the
// calling thread wakes every few milliseconds to deliver signals (Ctrl-C
// cancels the join and raises KeyboardInterrupt) and to report progress.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/anytime.h"
#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"
#include "backend/multi_dim.h"
#include "backend/search.h"
#include "backend/stream.h"
#include "backend/top_k.h"
#include "kernels/joins/tiles.h"
#include "module/aligned_input.h"

namespace nb = nanobind;

namespace corvane_engine {
namespace {

using Series = nb::ndarray<const double, nb::ndim<1>, nb::c_contig,
                           nb::device::cpu>;
using Kinds = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig,
                          nb::device::cpu>;
template <class T>
using Writable = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Doubles = corvane_bindings::AlignedDoubles;
template <class T>
using Result = nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig>;

constexpr std::chrono::milliseconds kPoll{50};

// Hands a vector's storage to a new NumPy array without copying.
template <class T>
nb::object to_numpy(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept {
    delete static_cast<std::vector<T>*>(p);
  });
  return Result<T>(owned->data(), {owned->size()}, owner).cast();
}

// A computation on a thread of its own, waited for in slices.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            error_ = std::current_exception();
          }
          std::lock_guard<std::mutex> hold(lock_);
          done_ = true;
          finished_.notify_all();
        }) {}
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  // Call without the interpreter lock.
  bool wait_for(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> hold(lock_);
    return finished_.wait_for(hold, slice, [this] { return done_; });
  }
  void join() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// Runs work in the background while this thread, holding the interpreter
// lock between slices, reports progress and delivers signals. A signal
// handler or progress callback that raises cancels the work, waits for it
// and re-raises.
void run_watched(const std::function<void()>& work, corvane::JoinControl& control,
                 const std::optional<nb::callable>& progress) {
  Background job(work);
  auto report = [&] {
    if (progress) (*progress)(control.pairs_done.load());
  };
  try {
    for (;;) {
      bool finished;
      {
        nb::gil_scoped_release unlocked;
        finished = job.wait_for(kPoll);
      }
      if (finished) break;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
      report();
    }
  } catch (...) {
    control.cancel = true;
    nb::gil_scoped_release unlocked;
    try {
      job.join();
    } catch (const corvane::JoinCancelled&) {
    }
    throw;
  }
  {
    nb::gil_scoped_release unlocked;
    job.join();
  }
  report();
}

// The same as rows of `columns` values.
template <class T>
nb::object to_numpy_rows(std::vector<T>&& values, size_t columns) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept {
    delete static_cast<std::vector<T>*>(p);
  });
  const size_t rows = columns ? owned->size() / columns : 0;
  return nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig>(
             owned->data(), {rows, columns}, owner)
      .cast();
}

nb::object profile_pair(corvane::Profile&& profile) {
  nb::object P = to_numpy(std::move(profile.P));
  return nb::make_tuple(std::move(P), to_numpy(std::move(profile.I)));
}

// ((P, I), left, right): left and right (P, I) pairs of a self-join, None
// for an AB-join.
nb::tuple profiles_tuple(corvane::JoinProfiles&& profiles, bool self) {
  nb::object nearest = profile_pair(std::move(profiles.nearest));
  nb::object left = self ? profile_pair(std::move(profiles.left)) : nb::none();
  nb::object right = self ? profile_pair(std::move(profiles.right)) : nb::none();
  return nb::make_tuple(std::move(nearest), std::move(left), std::move(right));
}

// ((P, I), left, right) of k nearest: P and I of shape (windows, k).
nb::tuple nearest_tuple(corvane::NearestProfiles&& profiles, bool self) {
  const size_t k = profiles.k;
  nb::object P = to_numpy_rows(std::move(profiles.P), k);
  nb::object nearest = nb::make_tuple(std::move(P), to_numpy_rows(std::move(profiles.I), k));
  nb::object left = self ? profile_pair(std::move(profiles.left)) : nb::none();
  nb::object right = self ? profile_pair(std::move(profiles.right)) : nb::none();
  return nb::make_tuple(std::move(nearest), std::move(left), std::move(right));
}

// run(control) on its own thread, watched (run_watched); its result.
template <class Run>
auto watched(const Run& run, const std::optional<nb::callable>& progress) {
  corvane::JoinControl control;
  decltype(run(control)) result;
  run_watched([&] { result = run(control); }, control, progress);
  return result;
}

nb::tuple matrix_profile(Series T, size_t m, std::optional<Series> T_B,
                         bool normalize, ptrdiff_t exclusion_zone, size_t k,
                         unsigned threads, std::optional<nb::callable> progress) {
  const Doubles A(T);
  const Doubles B = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
  const double* b = T_B ? B.data() : nullptr;
  if (k == 1)
    return profiles_tuple(watched(
                              [&](corvane::JoinControl& control) {
                                return corvane::matrix_profile(
                                    A.data(), A.size(), b, B.size(), m, normalize,
                                    exclusion_zone, threads, &control);
                              },
                              progress),
                          !T_B);
  return nearest_tuple(watched(
                           [&](corvane::JoinControl& control) {
                             return corvane::nearest_profiles(
                                 A.data(), A.size(), b, B.size(), m, normalize,
                                 exclusion_zone, k, threads, &control);
                           },
                           progress),
                       !T_B);
}

// (P, I) of the multi-dimensional profile of T: dims series of equal
// length, one after another; P and I of shape (dims, windows).
nb::tuple multi_matrix_profile(Series T, size_t dims, size_t m, bool normalize,
                               ptrdiff_t exclusion_zone, std::vector<size_t> include,
                               bool discords, unsigned threads,
                               std::optional<nb::callable> progress) {
  const Doubles values(T);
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
  const size_t windows = profile.P.size() / dims;
  nb::object P = to_numpy_rows(std::move(profile.P), windows);
  return nb::make_tuple(std::move(P), to_numpy_rows(std::move(profile.I), windows));
}

// ---------------------------------------------------------------------------
// Multi-dimensional joins in tiles, for a cluster: d prepared series as the
// rows of a table, their window kinds as the rows of another.

using Table = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using KindTable = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using WritableTable = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

class MultiJoin {
 public:
  MultiJoin(const Table& values, const KindTable& kinds, size_t m, bool normalize,
            ptrdiff_t exclusion_zone, std::vector<size_t> include, bool discords)
      : values_(values.data(), values.shape(0) * values.shape(1)) {
    const size_t dims = values.shape(0), n = values.shape(1);
    if (dims == 0 || m == 0 || n < m || kinds.shape(0) != dims ||
        kinds.shape(1) != n - m + 1)
      throw std::invalid_argument("prepared series and window kinds do not match m");
    in_ = {{}, m, normalize, exclusion_zone, {std::move(include), discords}};
    for (size_t i = 0; i < dims; ++i)
      in_.dims.push_back({values_.data() + i * n, kinds.data() + i * (n - m + 1), n});
  }
  const corvane::MultiDimInputs& inputs() const { return in_; }

 private:
  Doubles values_;
  corvane::MultiDimInputs in_;
};

nb::tuple multi_prepare(Series T, size_t dims, size_t m, bool normalize) {
  const Doubles values(T);
  if (dims == 0 || values.size() % dims != 0)
    throw std::invalid_argument("T must hold dims series of one length");
  corvane::PreparedMulti prepared =
      corvane::prepare_multi(values.data(), dims, values.size() / dims, m, normalize);
  std::vector<double> all;
  std::vector<uint8_t> kinds;
  for (const auto& d : prepared.dims) {
    all.insert(all.end(), d.values.begin(), d.values.end());
    kinds.insert(kinds.end(), d.kinds.begin(), d.kinds.end());
  }
  const size_t n = values.size() / dims;
  nb::object V = to_numpy_rows(std::move(all), n);
  return nb::make_tuple(std::move(V), to_numpy_rows(std::move(kinds), n - m + 1),
                        prepared.scale);
}

nb::list run_multi_tile(Table values, KindTable kinds, size_t m, bool normalize,
                        ptrdiff_t exclusion_zone, std::vector<size_t> include, bool discords,
                        ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0, ptrdiff_t r1,
                        WritableTable<double> state) {
  const MultiJoin join(values, kinds, m, normalize, exclusion_zone, std::move(include),
                       discords);
  if (d1 < d0 || state.shape(0) != values.shape(0) || state.shape(1) != size_t(d1 - d0))
    throw std::invalid_argument("state must hold one value per dimension and diagonal");
  std::vector<corvane::MultiTileBests> parts;
  {
    nb::gil_scoped_release unlocked;
    parts = corvane::run_multi_tile(join.inputs(), d0, d1, r0, r1, state.data());
  }
  nb::list out;
  for (corvane::MultiTileBests& part : parts) {
    nb::object value = to_numpy_rows(std::move(part.value), part.count);
    out.append(nb::make_tuple(part.first, std::move(value),
                              to_numpy_rows(std::move(part.index), part.count), part.rows));
  }
  return out;
}

void merge_multi_tile(WritableTable<double> P, WritableTable<int64_t> I, ptrdiff_t first,
                      Table value, nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig,
                                               nb::device::cpu> index) {
  if (P.shape(0) != I.shape(0) || P.shape(1) != I.shape(1) ||
      value.shape(0) != P.shape(0) || index.shape(0) != P.shape(0) ||
      index.shape(1) != value.shape(1))
    throw std::invalid_argument("P, I and the tile's bests must have one row per dimension");
  corvane::MultiTileBests tile;
  tile.first = first;
  tile.count = value.shape(1);
  const Doubles values(value.data(), value.shape(0) * value.shape(1));
  tile.value.assign(values.data(), values.data() + values.size());
  tile.index.resize(tile.value.size());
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
  const MultiJoin join(values, kinds, m, normalize, exclusion_zone, std::move(include),
                       discords);
  const size_t size = values.shape(0) * (values.shape(1) - m + 1);
  for (size_t count : {P.shape(0) * P.shape(1), I.shape(0) * I.shape(1),
                       right_P.shape(0) * right_P.shape(1),
                       right_I.shape(0) * right_I.shape(1)})
    if (count != size)
      throw std::invalid_argument("P and I must hold one row of windows per dimension");
  const Doubles left(P.data(), size), right(right_P.data(), size);
  corvane::MultiProfile profile;
  {
    nb::gil_scoped_release unlocked;
    profile = corvane::finish_multi(join.inputs(), left.data(), I.data(), right.data(),
                                    right_I.data(), scale, threads);
  }
  const size_t windows = values.shape(1) - m + 1;
  nb::object out_P = to_numpy_rows(std::move(profile.P), windows);
  return nb::make_tuple(std::move(out_P), to_numpy_rows(std::move(profile.I), windows));
}

uint64_t pair_count(size_t n, size_t m, std::optional<size_t> n_b,
                    ptrdiff_t exclusion_zone) {
  // Only B's presence and length matter for the count.
  static const double placeholder = 0.0;
  return corvane::matrix_profile_pairs(n, n_b ? &placeholder : nullptr,
                                       n_b.value_or(0), m, exclusion_zone);
}

// ---------------------------------------------------------------------------
// The join as independent tiles, for the distributed driver.

int join_scale(Series T, std::optional<Series> T_B, size_t m, bool normalize) {
  const Doubles a(T);
  const Doubles b = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
  nb::gil_scoped_release unlocked;
  return corvane::join_scale(a.data(), a.size(), T_B ? b.data() : nullptr,
                             b.size(), m, normalize);
}

std::pair<nb::object, nb::object> prepare(Series T, size_t m, bool normalize,
                                          int scale) {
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

// A join over prepared series (B absent for a self-join), read from
// aligned memory.
class Join {
 public:
  Join(const Series& values_a, const Kinds& kinds_a,
       const std::optional<Series>& values_b,
       const std::optional<Kinds>& kinds_b, size_t m, bool normalize,
       ptrdiff_t exclusion_zone)
      : a_(values_a), b_(values_b ? Doubles(*values_b) : Doubles(nullptr, 0)) {
    if (values_b.has_value() != kinds_b.has_value())
      throw std::invalid_argument("T_B needs both its values and its window kinds");
    in_ = {view(a_, kinds_a, m),
           values_b ? view(b_, *kinds_b, m) : corvane::SeriesView{nullptr, nullptr, 0},
           m, normalize, exclusion_zone};
    corvane::join_of(in_);  // rejects a self-join without a zone
  }
  const corvane::JoinInputs& inputs() const { return in_; }

 private:
  static corvane::SeriesView view(const Doubles& v, const Kinds& k, size_t m) {
    if (v.size() < m || k.shape(0) != v.size() - m + 1)
      throw std::invalid_argument("prepared series and window kinds do not match m");
    return {v.data(), k.data(), v.size()};
  }
  Doubles a_, b_;
  corvane::JoinInputs in_{};
};

std::tuple<ptrdiff_t, ptrdiff_t, std::vector<std::pair<ptrdiff_t, ptrdiff_t>>, ptrdiff_t>
geometry(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
         std::optional<Kinds> kinds_b, size_t m, ptrdiff_t exclusion_zone) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, true, exclusion_zone);
  const corvane::JoinGeometry g = corvane::join_geometry(join.inputs());
  return {g.rows, g.cols, corvane::join_diagonals(join.inputs()),
          corvane::join_of(join.inputs()).restart};
}

corvane::JoinGeometry grid(ptrdiff_t rows, ptrdiff_t cols) {
  return {rows, cols, 0, 0};
}

std::pair<ptrdiff_t, ptrdiff_t> band_rows(ptrdiff_t rows, ptrdiff_t cols,
                                          ptrdiff_t d0, ptrdiff_t d1) {
  return {corvane_kernels::band_first_row(grid(rows, cols), d0, d1),
          corvane_kernels::band_end_row(grid(rows, cols), d0, d1)};
}

uint64_t tile_pairs(ptrdiff_t rows, ptrdiff_t cols, ptrdiff_t d0, ptrdiff_t d1,
                    ptrdiff_t r0, ptrdiff_t r1) {
  return d0 < d1 ? corvane_kernels::tile_pairs(grid(rows, cols), d0, d1, r0, r1)
                 : 0;
}

nb::list run_tile(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                  std::optional<Kinds> kinds_b, size_t m, bool normalize,
                  ptrdiff_t exclusion_zone, ptrdiff_t d0, ptrdiff_t d1, ptrdiff_t r0,
                  ptrdiff_t r1, Writable<double> state) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  const corvane::JoinInputs& in = join.inputs();
  if (d1 < d0 || state.shape(0) != size_t(d1 - d0))
    throw std::invalid_argument("state must hold one value per diagonal of the band");
  std::vector<corvane::TileBests> parts;
  {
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
  return profile_pair(corvane::initial_profile(
      Join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone)
          .inputs()));
}

// A caller's P and I arrays as a profile: copied in, and back by write_back.
struct BorrowedProfile {
  corvane::Profile profile;
  Writable<double>& P;
  Writable<int64_t>& I;
  BorrowedProfile(Writable<double>& P_, Writable<int64_t>& I_) : P(P_), I(I_) {
    if (P.shape(0) != I.shape(0))
      throw std::invalid_argument("P and I must have the same length");
    profile.P.assign(P.data(), P.data() + P.shape(0));
    profile.I.assign(I.data(), I.data() + I.shape(0));
  }
  void write_back() {
    std::copy(profile.P.begin(), profile.P.end(), P.data());
    std::copy(profile.I.begin(), profile.I.end(), I.data());
  }
};

void merge_tile(bool normalize, Writable<double> P, Writable<int64_t> I, ptrdiff_t first,
                Series value,
                nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>
                    index) {
  corvane::TileBests tile;
  tile.first = first;
  const Doubles values(value);
  tile.value.assign(values.data(), values.data() + values.size());
  tile.index.resize(index.shape(0));
  std::memcpy(tile.index.data(), static_cast<const void*>(index.data()),
              tile.index.size() * sizeof(int64_t));
  if (P.shape(0) != I.shape(0))
    throw std::invalid_argument("P and I must have the same length");
  corvane::merge_tile(normalize, tile, P.data(), I.data(), P.shape(0));
}

// The inputs a finish reads, its series scaled by 2^scale. A self-join
// finishes its rows' `results` (right_P, right_I) too; an AB-join has none.
corvane::JoinInputs finish_inputs(const Join& join, int scale,
                                  const std::optional<Writable<double>>& right_P,
                                  const std::optional<Writable<int64_t>>& right_I,
                                  const char* results) {
  corvane::JoinInputs in = join.inputs();
  in.scale = scale;
  if (in.self() != (right_P.has_value() && right_I.has_value()))
    throw std::invalid_argument(std::string("a self-join finishes its rows' ") + results +
                                " (right_P, right_I) too, an AB-join has none");
  return in;
}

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
  if (in.self()) rows.emplace(*right_P, *right_I);
  if (cols.profile.P.size() != in.a.n - m + 1 ||
      (rows && rows->profile.P.size() != cols.profile.P.size()))
    throw std::invalid_argument("P and I must hold one value per window of T");
  corvane::JoinProfiles profiles;
  (in.self() ? profiles.left : profiles.nearest) = std::move(cols.profile);
  if (rows) profiles.right = std::move(rows->profile);
  {
    nb::gil_scoped_release unlocked;
    corvane::finish_join(in, profiles, threads);
  }
  cols.profile = in.self() ? profiles.left : profiles.nearest;
  cols.write_back();
  if (rows) {
    rows->profile = std::move(profiles.right);
    rows->write_back();
  }
  return profile_pair(std::move(profiles.nearest));
}

// The same for joins keeping k > 1 windows a window: lists of k entries a
// window, flattened.

nb::list run_nearest_tile(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                          std::optional<Kinds> kinds_b, size_t m, bool normalize,
                          ptrdiff_t exclusion_zone, size_t k, ptrdiff_t d0, ptrdiff_t d1,
                          ptrdiff_t r0, ptrdiff_t r1, Writable<double> state) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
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
  if (k == 0 || value.shape(0) % k != 0 || index.shape(0) != value.shape(0) ||
      P.shape(0) != I.shape(0) || P.shape(0) % k != 0)
    throw std::invalid_argument("lists must hold k entries a window");
  corvane::TileLists tile;
  tile.lists.first = first;
  tile.lists.k = k;
  const Doubles values(value);
  tile.lists.value.assign(values.data(), values.data() + values.size());
  tile.lists.index.assign(index.data(), index.data() + index.shape(0));
  tile.lists.worst.resize(value.shape(0) / k);
  corvane::merge_tile_lists(normalize, tile, P.data(), I.data(), P.shape(0) / k);
}

nb::tuple finish_nearest(Series values_a, Kinds kinds_a, std::optional<Series> values_b,
                         std::optional<Kinds> kinds_b, size_t m, bool normalize,
                         ptrdiff_t exclusion_zone, size_t k, Writable<double> P,
                         Writable<int64_t> I, std::optional<Writable<double>> right_P,
                         std::optional<Writable<int64_t>> right_I, unsigned threads,
                         int scale) {
  const Join join(values_a, kinds_a, values_b, kinds_b, m, normalize, exclusion_zone);
  const corvane::JoinInputs in = finish_inputs(join, scale, right_P, right_I, "lists");
  const size_t entries = k * (in.a.n - m + 1);
  if (P.shape(0) != entries || I.shape(0) != entries ||
      (in.self() && (right_P->shape(0) != entries || right_I->shape(0) != entries)))
    throw std::invalid_argument("lists must hold k entries for every window of T");
  corvane::NearestProfiles profiles;
  {
    nb::gil_scoped_release unlocked;
    profiles = corvane::finish_nearest(in, k, P.data(), I.data(),
                                       right_P ? right_P->data() : nullptr,
                                       right_I ? right_I->data() : nullptr, threads);
  }
  return nearest_tuple(std::move(profiles), in.self());
}

}  // namespace
}  // namespace corvane_engine

// ---------------------------------------------------------------------------
// Pattern search: distance profiles.

namespace corvane_engine {
namespace {

corvane::ProfileMethod profile_method(const std::string& name) {
  if (name == "auto") return corvane::ProfileMethod::kAuto;
  if (name == "direct") return corvane::ProfileMethod::kDirect;
  if (name == "fft") return corvane::ProfileMethod::kFFT;
  throw std::invalid_argument("method must be 'auto', 'direct' or 'fft'");
}

nb::object distance_profile(Series Q, Series T, bool normalize,
                            const std::string& method) {
  const corvane::ProfileMethod how = profile_method(method);
  std::vector<double> d;
  const Doubles query(Q), series(T);
  {
    nb::gil_scoped_release unlocked;
    d = corvane::distance_profile(query.data(), query.size(), series.data(),
                                  series.size(), normalize, how);
  }
  return to_numpy(std::move(d));
}

std::string chosen_method(size_t n, size_t m, bool normalize) {
  return corvane::choose_profile_method(n, m, normalize) ==
                 corvane::ProfileMethod::kDirect
             ? "direct"
             : "fft";
}

// A streamed self-join: started by one watched join; appends and profiles
// run on the calling thread with the interpreter lock held, so no two calls
// touch a stream at once.
void stream_start(corvane::ProfileStream* self, Series T, size_t m, bool normalize,
                  ptrdiff_t exclusion_zone, unsigned threads,
                  std::optional<nb::callable> progress, bool egress) {
  const Doubles A(T);
  watched(
      [&](corvane::JoinControl& control) {
        new (self) corvane::ProfileStream(A.data(), A.size(), m, normalize,
                                          exclusion_zone, threads, &control, egress);
        return true;
      },
      progress);
}

nb::object stream_append(corvane::ProfileStream& stream, Series values) {
  std::vector<double> scores(values.shape(0));
  stream.append(values.data(), scores.size(), scores.data());
  return to_numpy(std::move(scores));
}

double stream_append_one(corvane::ProfileStream& stream, double value) {
  double score;
  stream.append(&value, 1, &score);
  return score;
}

nb::tuple stream_profiles(const corvane::ProfileStream& stream, unsigned threads) {
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  return profiles_tuple(stream.profiles(threads), true);
}

nb::object stream_series(const corvane::ProfileStream& stream) {
  return to_numpy(std::vector<double>(stream.values(), stream.values() + stream.length()));
}

// An anytime join. Its steps and snapshots run watched (Ctrl-C,
// progress) with the interpreter lock released, so a flag keeps a second
// call from another thread out while one runs.
class Anytime {
 public:
  Anytime(Series T, size_t m, std::optional<Series> T_B, bool normalize,
          ptrdiff_t exclusion_zone, uint64_t seed, bool pre_pass, unsigned threads)
      : self_(!T_B) {
    const Doubles A(T);
    const Doubles B = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
    const double* b = T_B ? B.data() : nullptr;
    join_ = watched(
        [&](corvane::JoinControl&) {
          return std::make_unique<corvane::AnytimeJoin>(A.data(), A.size(), b, B.size(), m,
                                                        normalize, exclusion_zone, seed,
                                                        pre_pass, threads);
        },
        std::nullopt);
  }

  void walk(uint64_t target, unsigned threads, const std::optional<nb::callable>& progress) {
    const Hold hold(*this, threads);
    watched(
        [&](corvane::JoinControl& control) {
          join_->walk(target, threads, &control);
          return true;
        },
        progress);
  }

  nb::tuple profiles(unsigned threads) {
    const Hold hold(*this, threads);
    return profiles_tuple(
        watched([&](corvane::JoinControl& control) { return join_->profiles(threads, &control); },
                std::nullopt),
        self_);
  }

  uint64_t total_pairs() const { return join_->total_pairs(); }
  uint64_t pairs_done() const { return join_->pairs_done(); }

 private:
  struct Hold {
    Hold(Anytime& a, unsigned threads) : owner(a) {
      if (threads == 0) throw std::invalid_argument("threads must be at least 1");
      if (owner.busy_) throw std::runtime_error("the anytime join is in use by another thread");
      owner.busy_ = true;
    }
    ~Hold() { owner.busy_ = false; }
    Anytime& owner;
  };

  std::unique_ptr<corvane::AnytimeJoin> join_;
  bool self_;
  bool busy_ = false;
};

}  // namespace
}  // namespace corvane_engine

NB_MODULE(_engine, module) {
  module.doc() = "The C++ engine of the corvane package.";
  module.def("matrix_profile", &corvane_engine::matrix_profile, nb::arg("T"),
             nb::arg("m"), nb::arg("T_B").none(), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("k"), nb::arg("threads"),
             nb::arg("progress").none(),
             "((P, I), left, right) of T (against T_B when given): the "
             "nearest matches and, for a self-join, the nearest before and "
             "after each window as (P, I) pairs (None for an AB-join). Pairs "
             "with |i - j| <= exclusion_zone are skipped (-1: none). For k > "
             "1, P and I have shape (windows, k): each window's k nearest, "
             "nearest first.");
  module.def("multi_matrix_profile", &corvane_engine::multi_matrix_profile, nb::arg("T"),
             nb::arg("dims"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("threads"), nb::arg("progress").none(),
             "(P, I) of shape (dims, windows): the multi-dimensional profile of "
             "T, dims series of one length one after another. Row k ranks each "
             "pair of windows by the mean of its first k + 1 per-dimension "
             "distances: the included dimensions in order, then the others "
             "ascending (descending with discords).");
  module.def("multi_prepare", &corvane_engine::multi_prepare, nb::arg("T"), nb::arg("dims"),
             nb::arg("m"), nb::arg("normalize"),
             "(values, kinds, scale): the dims series of T (one after another) "
             "prepared for a multi-dimensional join in tiles, one row each.");
  module.def("run_multi_tile", &corvane_engine::run_multi_tile, nb::arg("values"),
             nb::arg("kinds"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("d0"), nb::arg("d1"), nb::arg("r0"), nb::arg("r1"), nb::arg("state"),
             "Rows [r0, r1) of band [d0, d1) of a multi-dimensional join; state "
             "(dims, d1 - d0) is the band's state, updated in place. Returns parts "
             "(first, values, indices, rows) of shape (dims, count).");
  module.def("merge_multi_tile", &corvane_engine::merge_multi_tile, nb::arg("P"),
             nb::arg("I"), nb::arg("first"), nb::arg("value"), nb::arg("index"),
             "Merges a multi-dimensional tile's part into P and I (dims, windows).");
  module.def("finish_multi", &corvane_engine::finish_multi, nb::arg("values"),
             nb::arg("kinds"), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("include"), nb::arg("discords"),
             nb::arg("P"), nb::arg("I"), nb::arg("right_P"), nb::arg("right_I"),
             nb::arg("threads"), nb::arg("scale"),
             "(P, I) of a multi-dimensional join from the merged bests of its "
             "columns (P, I) and rows (right_P, right_I).");
  module.def("join_scale", &corvane_engine::join_scale, nb::arg("T"),
             nb::arg("T_B").none(), nb::arg("m"), nb::arg("normalize"),
             "The power of two both series of a join are scaled by (raw "
             "distances of values whose squares would overflow or underflow; "
             "0 otherwise): pass it to prepare and finish.");
  module.def("prepare", &corvane_engine::prepare, nb::arg("T"), nb::arg("m"),
             nb::arg("normalize"), nb::arg("scale") = 0,
             "A series ready for the join: its finite values (times "
             "2^scale) and the kind of every window (0 valid, 1 missing, 2 "
             "constant; +128 where a window begins a zone of fresh starts).");
  module.def("geometry", &corvane_engine::geometry, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("exclusion_zone"),
             "(rows, cols, ranges, restart) of the pair matrix: ranges lists "
             "the [d0, d1) of diagonals the join walks; every diagonal starts "
             "afresh on rows that are multiples of restart, so a tile that "
             "begins on one needs no state from the tile above.");
  module.def("band_rows", &corvane_engine::band_rows, nb::arg("rows"),
             nb::arg("cols"), nb::arg("d0"), nb::arg("d1"),
             "The rows [first, end) of band [d0, d1) that hold pairs.");
  module.def("tile_pairs", &corvane_engine::tile_pairs, nb::arg("rows"),
             nb::arg("cols"), nb::arg("d0"), nb::arg("d1"), nb::arg("r0"),
             nb::arg("r1"), "Pairs of band [d0, d1) in rows [r0, r1).");
  module.def("run_tile", &corvane_engine::run_tile, nb::arg("values_a"),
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
  module.def("initial_profile", &corvane_engine::initial_profile,
             nb::arg("values_a"), nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), "P and I before any tile.");
  module.def("merge_tile", &corvane_engine::merge_tile, nb::arg("normalize"),
             nb::arg("P"), nb::arg("I"), nb::arg("first"), nb::arg("values"),
             nb::arg("indices"),
             "Merges a tile's bests (of windows first, first + 1, ...) into P "
             "and I in place, ranked as the join's (normalize) ranks them.");
  module.def("finish", &corvane_engine::finish, nb::arg("values_a"),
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
  module.def("run_nearest_tile", &corvane_engine::run_nearest_tile,
             nb::arg("values_a"), nb::arg("kinds_a"), nb::arg("values_b").none(),
             nb::arg("kinds_b").none(), nb::arg("m"), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("k"), nb::arg("d0"), nb::arg("d1"),
             nb::arg("r0"), nb::arg("r1"), nb::arg("state"),
             "run_tile keeping k windows a window: parts (first, values, "
             "indices, rows) hold k entries a window, flattened.");
  module.def("merge_nearest_tile", &corvane_engine::merge_nearest_tile,
             nb::arg("normalize"), nb::arg("k"), nb::arg("P"), nb::arg("I"),
             nb::arg("first"), nb::arg("values"), nb::arg("indices"),
             "Merges a part of run_nearest_tile into running lists P, I (k "
             "entries a window, flattened; order-free).");
  module.def("finish_nearest", &corvane_engine::finish_nearest, nb::arg("values_a"),
             nb::arg("kinds_a"), nb::arg("values_b").none(), nb::arg("kinds_b").none(),
             nb::arg("m"), nb::arg("normalize"), nb::arg("exclusion_zone"), nb::arg("k"),
             nb::arg("P"), nb::arg("I"), nb::arg("right_P").none(),
             nb::arg("right_I").none(), nb::arg("threads"), nb::arg("scale"),
             "((P, I), left, right) of merged lists, as nearest_profiles gives "
             "them.");
  module.def("pair_count", &corvane_engine::pair_count, nb::arg("n"),
             nb::arg("m"), nb::arg("n_b").none(), nb::arg("exclusion_zone"),
             "Window pairs a join of these lengths compares.");

  // Pattern search.
  module.def("distance_profile", &corvane_engine::distance_profile,
             nb::arg("Q"), nb::arg("T"), nb::arg("normalize"),
             nb::arg("method") = "auto",
             "Distances of the query Q to every window of T; method 'auto', "
             "'direct' or 'fft'.");
  module.def("profile_method", &corvane_engine::chosen_method, nb::arg("n"),
             nb::arg("m"), nb::arg("normalize"),
             "The method 'auto' takes for a series of n values and a query of m.");
  module.attr("direct_query_limit_znormalized") =
      corvane::kDirectQueryLimitZNormalized;
  module.attr("direct_query_limit_raw") = corvane::kDirectQueryLimitRaw;
  nb::class_<corvane_engine::Anytime>(
      module, "Anytime",
      "A join walked a few bands at a time in a seeded order: a profile that "
      "bounds the exact one from above at every step and equals "
      "matrix_profile's bits once every band is walked.")
      .def(nb::init<corvane_engine::Series, size_t, std::optional<corvane_engine::Series>, bool,
                    ptrdiff_t, uint64_t, bool,
                    unsigned>(),
           nb::arg("T"), nb::arg("m"), nb::arg("T_B").none(), nb::arg("normalize"),
           nb::arg("exclusion_zone"), nb::arg("seed"), nb::arg("pre_pass"),
           nb::arg("threads"),
           "Prepares the join and, with pre_pass, runs the seed pass on `threads` threads.")
      .def("walk", &corvane_engine::Anytime::walk, nb::arg("target"), nb::arg("threads"),
           nb::arg("progress").none(),
           "Walks the next bands until pairs_done reaches target; progress(pairs "
           "walked by this call) is called every 50 ms and may raise to stop: the "
           "pairs walked so far are kept.")
      .def("profiles", &corvane_engine::Anytime::profiles, nb::arg("threads"),
           "((P, I), left, right) now.")
      .def_prop_ro("total_pairs", &corvane_engine::Anytime::total_pairs)
      .def_prop_ro("pairs_done", &corvane_engine::Anytime::pairs_done);
  nb::class_<corvane::ProfileStream>(
      module, "Stream",
      "A self-join's profile that grows with its series: after any appends, "
      "profiles() gives the bits matrix_profile gives the whole series. With "
      "egress it keeps the last len(T) values, and gives the profiles of "
      "those within the library's error targets.")
      .def("__init__", &corvane_engine::stream_start, nb::arg("T"), nb::arg("m"),
           nb::arg("normalize"), nb::arg("exclusion_zone"), nb::arg("threads"),
           nb::arg("progress").none(), nb::arg("egress") = false,
           "Starts from T with one join on `threads` threads (with egress, a "
           "walk of its pairs column by column); progress(pairs done) is "
           "called every 50 ms and may raise to cancel.")
      .def("append", &corvane_engine::stream_append, nb::arg("values"),
           "Appends values; returns each new window's distance to its nearest "
           "window before it (inf where none).")
      .def("append_one", &corvane_engine::stream_append_one, nb::arg("value"),
           "Appends one value; returns its window's score.")
      .def("profiles", &corvane_engine::stream_profiles, nb::arg("threads"),
           "((P, I), left, right) of the series so far (of the values kept).")
      .def("series", &corvane_engine::stream_series,
           "The series so far, or the values kept (a copy).")
      .def("length", [](const corvane::ProfileStream& s) { return s.length(); },
           "The number of values so far, or kept.");
}
