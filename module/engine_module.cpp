// corvane._engine: the library's C++ engine for the corvane package. The
// join runs on its own threads with the interpreter lock released; the
// calling thread wakes every few milliseconds to deliver signals (Ctrl-C
// cancels the join and raises KeyboardInterrupt) and to report progress.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend/matrix_profile.h"

namespace nb = nanobind;

namespace corvane_engine {
namespace {

using Series = nb::ndarray<const double, nb::ndim<1>, nb::c_contig,
                           nb::device::cpu>;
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

std::pair<nb::object, nb::object> matrix_profile(
    Series T, size_t m, std::optional<Series> T_B, bool normalize,
    unsigned threads, std::optional<nb::callable> progress) {
  corvane::JoinControl control;
  corvane::Profile profile;
  const double* B = T_B ? T_B->data() : nullptr;
  const size_t n_b = T_B ? T_B->shape(0) : 0;
  run_watched(
      [&] {
        profile = corvane::matrix_profile(T.data(), T.shape(0), B, n_b, m,
                                          normalize, threads, &control);
      },
      control, progress);
  nb::object P = to_numpy(std::move(profile.P));
  return {std::move(P), to_numpy(std::move(profile.I))};
}

uint64_t pair_count(size_t n, size_t m, std::optional<size_t> n_b) {
  // Only B's presence and length matter for the count.
  static const double placeholder = 0.0;
  return corvane::matrix_profile_pairs(n, n_b ? &placeholder : nullptr,
                                       n_b.value_or(0), m);
}

}  // namespace
}  // namespace corvane_engine

NB_MODULE(_engine, module) {
  module.doc() = "The C++ engine of the corvane package.";
  module.def("matrix_profile", &corvane_engine::matrix_profile, nb::arg("T"),
             nb::arg("m"), nb::arg("T_B").none(), nb::arg("normalize"),
             nb::arg("threads"), nb::arg("progress").none(),
             "Matrix profile P and index I of T (against T_B when given).");
  module.def("pair_count", &corvane_engine::pair_count, nb::arg("n"),
             nb::arg("m"), nb::arg("n_b").none(),
             "Window pairs a join of these lengths compares.");
}
