// Anytime joins (backend/anytime.h): a join walked a few bands at a time,
// its profile readable between steps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "backend/anytime.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// An anytime join. Its steps and snapshots run watched (Ctrl-C,
// progress) with the interpreter lock released, so a flag keeps a second
// call from another thread out while one runs.
class Anytime {
 public:
  // Builds the join on the watched thread, reading T and T_B through Doubles that last until the
  // build has ended, because watched returns only after joining its thread.
  Anytime(Series T, size_t m, std::optional<Series> T_B, bool normalize,
          ptrdiff_t exclusion_zone, uint64_t seed, bool pre_pass, unsigned threads)
      : self_(!T_B) {
    const Doubles A(T);
    const Doubles B = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
    // Without T_B the backend gets a null pointer and length 0, which is how a self-join is told
    // from an AB-join.
    const double* b = T_B ? B.data() : nullptr;
    // The control is not passed on, so the build cannot be cancelled: a Ctrl-C that raises during
    // it surfaces only once the constructor has run to its end.
    join_ = watched(
        [&](corvane::JoinControl&) {
          return std::make_unique<corvane::AnytimeJoin>(A.data(), A.size(), b, B.size(), m,
                                                        normalize, exclusion_zone, seed,
                                                        pre_pass, threads);
        },
        std::nullopt);
  }

  void walk(uint64_t target, unsigned threads, const std::optional<nb::callable>& progress) {
    // Hold is taken before watched first releases the interpreter lock and is dropped after the
    // lock is back, also when walk throws. A plain bool is therefore enough for busy_.
    const Hold hold(*this, threads);
    watched(
        [&](corvane::JoinControl& control) {
          join_->walk(target, threads, &control);
          // The value means nothing; watched stores what run returns, so the lambda must return
          // something.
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
      // Both checks come before the flag is set. A constructor that throws runs no destructor, so
      // a refused call leaves the flag of the running one alone.
      if (threads == 0) throw std::invalid_argument("threads must be at least 1");
      // A progress callback that calls walk or profiles on the same object is refused here too,
      // though it is on the same thread.
      if (owner.busy_) throw std::runtime_error("the anytime join is in use by another thread");
      owner.busy_ = true;
    }
    ~Hold() { owner.busy_ = false; }
    Anytime& owner;
  };

  std::unique_ptr<corvane::AnytimeJoin> join_;
  // T_B is not kept, so this records whether profiles returns left and right pairs or None.
  bool self_;
  bool busy_ = false;
};

}  // namespace

void bind_anytime(nb::module_& module) {
  nb::class_<Anytime>(
      module, "Anytime",
      "A join walked a few bands at a time in a seeded order: a profile that "
      "bounds the exact one from above at every step and equals "
      "matrix_profile's bits once every band is walked.")
      .def(nb::init<Series, size_t, std::optional<Series>, bool, ptrdiff_t, uint64_t, bool,
                    unsigned>(),
           nb::arg("T"), nb::arg("m"), nb::arg("T_B").none(), nb::arg("normalize"),
           nb::arg("exclusion_zone"), nb::arg("seed"), nb::arg("pre_pass"),
           nb::arg("threads"),
           "Prepares the join and, with pre_pass, runs the seed pass on `threads` threads.")
      .def("walk", &Anytime::walk, nb::arg("target"), nb::arg("threads"),
           nb::arg("progress").none(),
           "Walks the next bands until pairs_done reaches target; progress(pairs "
           "walked by this call) is called every 50 ms and may raise to stop: the "
           "pairs walked so far are kept.")
      .def("profiles", &Anytime::profiles, nb::arg("threads"),
           "((P, I), left, right) now.")
      .def_prop_ro("total_pairs", &Anytime::total_pairs)
      .def_prop_ro("pairs_done", &Anytime::pairs_done);
}

}  // namespace corvane_engine
