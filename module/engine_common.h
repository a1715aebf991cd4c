// What the files of corvane._engine share: the array types its functions
// take, the hand-over of results to NumPy, the watched run of a join (on a
// thread of its own, the interpreter lock released, Ctrl-C and progress
// delivered by the calling thread) and the join over prepared series that
// the tile functions read. Each file binds one backend header through its
// bind_ function.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "backend/join_tiles.h"
#include "backend/matrix_profile.h"
#include "module/aligned_input.h"

namespace corvane {
struct NearestProfiles;
}

namespace nb = nanobind;

namespace corvane_engine {

using Series = nb::ndarray<const double, nb::ndim<1>, nb::c_contig,
                           nb::device::cpu>;
using Kinds = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig,
                          nb::device::cpu>;
template <class T>
using Writable = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Doubles = corvane_bindings::AlignedDoubles;
template <class T>
using Result = nb::ndarray<nb::numpy, T, nb::ndim<1>, nb::c_contig>;

// Hands a vector's storage to a new NumPy array without copying.
template <class T>
nb::object to_numpy(std::vector<T>&& values) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept {
    delete static_cast<std::vector<T>*>(p);
  });
  return Result<T>(owned->data(), {owned->size()}, owner).cast();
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

nb::object profile_pair(corvane::Profile&& profile);

// ((P, I), left, right): left and right (P, I) pairs of a self-join, None
// for an AB-join.
nb::tuple profiles_tuple(corvane::JoinProfiles&& profiles, bool self);

// ((P, I), left, right) of k nearest: P and I of shape (windows, k).
nb::tuple nearest_tuple(corvane::NearestProfiles&& profiles, bool self);

// Runs work in the background while this thread, holding the interpreter
// lock between slices, reports progress and delivers signals. A signal
// handler or progress callback that raises cancels the work, waits for it
// and re-raises.
void run_watched(const std::function<void()>& work, corvane::JoinControl& control,
                 const std::optional<nb::callable>& progress);

// run(control) on its own thread, watched (run_watched); its result.
template <class Run>
auto watched(const Run& run, const std::optional<nb::callable>& progress) {
  corvane::JoinControl control;
  decltype(run(control)) result;
  run_watched([&] { result = run(control); }, control, progress);
  return result;
}

// A join over prepared series (B absent for a self-join), read from
// aligned memory.
class Join {
 public:
  Join(const Series& values_a, const Kinds& kinds_a,
       const std::optional<Series>& values_b,
       const std::optional<Kinds>& kinds_b, size_t m, bool normalize,
       ptrdiff_t exclusion_zone);
  const corvane::JoinInputs& inputs() const { return in_; }

 private:
  static corvane::SeriesView view(const Doubles& v, const Kinds& k, size_t m);
  Doubles a_, b_;
  corvane::JoinInputs in_{};
};

// The inputs a finish reads, its series scaled by 2^scale. A self-join
// finishes its rows' `results` (right_P, right_I) too; an AB-join has none.
corvane::JoinInputs finish_inputs(const Join& join, int scale,
                                  const std::optional<Writable<double>>& right_P,
                                  const std::optional<Writable<int64_t>>& right_I,
                                  const char* results);

// One per file. The module calls them in this order, which is the order
// of its attributes and of its stub.
void bind_joins(nb::module_& module);
void bind_multi_dim(nb::module_& module);
void bind_tiles(nb::module_& module);
void bind_top_k(nb::module_& module);
void bind_search(nb::module_& module);
void bind_anytime(nb::module_& module);
void bind_stream(nb::module_& module);

}  // namespace corvane_engine
