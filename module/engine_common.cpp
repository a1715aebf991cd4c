// The helpers of engine_common.h that are not templates.
#include "module/engine_common.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/top_k.h"

namespace corvane_engine {
namespace {

// Bounds how long a Ctrl-C waits to be noticed and spaces the progress reports. Work that ends
// sooner ends the wait at once.
constexpr std::chrono::milliseconds kPoll{50};

// A computation on a thread of its own, waited for in slices.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          try {
            work();
          } catch (...) {
            // An exception leaving a thread's function would terminate the process, so it is
            // stored for join to rethrow.
            error_ = std::current_exception();
          }
          // done_ changes under the lock, so a waiter that has just found it false cannot miss the
          // notification before it sleeps.
          std::lock_guard<std::mutex> hold(lock_);
          done_ = true;
          finished_.notify_all();
        }) {}
  ~Background() {
    // Destroying a thread that is still joinable terminates the process; after join() there is
    // nothing left to do here.
    if (thread_.joinable()) thread_.join();
  }
  // Call without the interpreter lock.
  bool wait_for(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> hold(lock_);
    // Returns the value of done_: false after a slice that timed out, and a spurious wakeup does
    // not end the wait early.
    return finished_.wait_for(hold, slice, [this] { return done_; });
  }
  // To be called once. error_ is read only after the thread has ended, so it needs no lock.
  void join() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::exception_ptr error_;
  // Declared last so that the lock, the condition and the flags the thread uses are constructed
  // before it starts.
  std::thread thread_;
};

}  // namespace

// Every way out joins the job first, because work refers to the control and the result in the
// caller's frame.
void run_watched(const std::function<void()>& work, corvane::JoinControl& control,
                 const std::optional<nb::callable>& progress) {
  Background job(work);
  auto report = [&] {
    // Calls into Python, so the interpreter lock must be held; the count is read while the work
    // may still be raising it.
    if (progress) (*progress)(control.pairs_done.load());
  };
  try {
    for (;;) {
      bool finished;
      {
        // The lock is given up only for the wait. The signal check and the report below need it
        // back.
        nb::gil_scoped_release unlocked;
        finished = job.wait_for(kPoll);
      }
      if (finished) break;
      // Nonzero means that a signal handler raised; python_error takes over the Python error it
      // left set.
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
      report();
    }
  } catch (...) {
    // Set before the join, which would otherwise wait for the whole computation.
    control.cancel = true;
    nb::gil_scoped_release unlocked;
    try {
      // JoinCancelled is the expected answer to the cancel and is dropped, so that the throw below
      // re-raises the exception that stopped the run.
      job.join();
    } catch (const corvane::JoinCancelled&) {
    }
    throw;
  }
  {
    nb::gil_scoped_release unlocked;
    // Rethrows what the work itself threw, in which case the last report is skipped.
    job.join();
  }
  // Work that ends within the first slice still gets one report, with its final count.
  report();
}

nb::object profile_pair(corvane::Profile&& profile) {
  nb::object P = to_numpy(std::move(profile.P));
  return nb::make_tuple(std::move(P), to_numpy(std::move(profile.I)));
}

nb::tuple profiles_tuple(corvane::JoinProfiles&& profiles, bool self) {
  nb::object nearest = profile_pair(std::move(profiles.nearest));
  nb::object left = self ? profile_pair(std::move(profiles.left)) : nb::none();
  nb::object right = self ? profile_pair(std::move(profiles.right)) : nb::none();
  return nb::make_tuple(std::move(nearest), std::move(left), std::move(right));
}

nb::tuple nearest_tuple(corvane::NearestProfiles&& profiles, bool self) {
  // k is the row width of both arrays: 6 values with k = 3 become 2 windows of 3 neighbours.
  const size_t k = profiles.k;
  nb::object P = to_numpy_rows(std::move(profiles.P), k);
  nb::object nearest = nb::make_tuple(std::move(P), to_numpy_rows(std::move(profiles.I), k));
  nb::object left = self ? profile_pair(std::move(profiles.left)) : nb::none();
  nb::object right = self ? profile_pair(std::move(profiles.right)) : nb::none();
  return nb::make_tuple(std::move(nearest), std::move(left), std::move(right));
}

Join::Join(const Series& values_a, const Kinds& kinds_a,
           const std::optional<Series>& values_b, const std::optional<Kinds>& kinds_b,
           size_t m, bool normalize, ptrdiff_t exclusion_zone)
    : a_(values_a), b_(values_b ? Doubles(*values_b) : Doubles(nullptr, 0)) {
  if (values_b.has_value() != kinds_b.has_value())
    throw std::invalid_argument("T_B needs both its values and its window kinds");
  // The views point into a_ and b_, which read the caller's arrays in place when these are
  // aligned, and into the kinds, which are never copied. The arrays must outlive the Join.
  in_ = {view(a_, kinds_a, m),
         values_b ? view(b_, *kinds_b, m) : corvane::SeriesView{nullptr, nullptr, 0},
         m, normalize, exclusion_zone};
  corvane::join_of(in_);  // rejects a self-join without a zone
}

corvane::SeriesView Join::view(const Doubles& v, const Kinds& k, size_t m) {
  // The length is tested first because the unsigned subtraction would wrap for a series shorter
  // than m. With 10 values and m = 4 there must be 7 kinds.
  if (v.size() < m || k.shape(0) != v.size() - m + 1)
    throw std::invalid_argument("prepared series and window kinds do not match m");
  return {v.data(), k.data(), v.size()};
}

corvane::JoinInputs finish_inputs(const Join& join, int scale,
                                  const std::optional<Writable<double>>& right_P,
                                  const std::optional<Writable<int64_t>>& right_I,
                                  const char* results) {
  // A copy, so the scale set here does not change the Join's own inputs.
  corvane::JoinInputs in = join.inputs();
  in.scale = scale;
  if (in.self() != (right_P.has_value() && right_I.has_value()))
    throw std::invalid_argument(std::string("a self-join finishes its rows' ") + results +
                                " (right_P, right_I) too, an AB-join has none");
  return in;
}

}  // namespace corvane_engine
