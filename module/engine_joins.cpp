// The library's join (backend/matrix_profile.h), keeping one window a
// window or, through backend/top_k.h, k of them; and the count of pairs it
// compares, the total its progress counts up to.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "backend/matrix_profile.h"
#include "backend/top_k.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// Chooses between two backend entries by k and runs either one watched, so both report progress
// and can be cancelled through the control.
nb::tuple matrix_profile(Series T, size_t m, std::optional<Series> T_B,
                         bool normalize, ptrdiff_t exclusion_zone, size_t k,
                         unsigned threads, std::optional<nb::callable> progress) {
  // The worker reads through raw pointers into A and B. Both outlive it, since watched returns or
  // throws only after its thread has been joined.
  const Doubles A(T);
  const Doubles B = T_B ? Doubles(*T_B) : Doubles(nullptr, 0);
  // Null marks a self-join; B itself exists either way, with size 0 when there is no T_B.
  const double* b = T_B ? B.data() : nullptr;
  if (k == 1)
    return profiles_tuple(watched(
                              [&](corvane::JoinControl& control) {
                                // Runs on the background thread without the interpreter lock, so
                                // it may touch only the raw pointers and plain values, no Python
                                // object.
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

// Needs no series, only lengths, so a caller can learn the total before it starts a join.
uint64_t pair_count(size_t n, size_t m, std::optional<size_t> n_b,
                    ptrdiff_t exclusion_zone) {
  // Only B's presence and length matter for the count.
  static const double placeholder = 0.0;
  // Tests whether n_b was given, not its value: n_b = 0 still asks for an AB-join, while None
  // gives the null pointer of a self-join.
  return corvane::matrix_profile_pairs(n, n_b ? &placeholder : nullptr,
                                       n_b.value_or(0), m, exclusion_zone);
}

}  // namespace

// No argument has a default: a self-join passes T_B=None and a run without reports passes
// progress=None explicitly.
void bind_joins(nb::module_& module) {
  module.def("matrix_profile", &matrix_profile, nb::arg("T"),
             nb::arg("m"), nb::arg("T_B").none(), nb::arg("normalize"),
             nb::arg("exclusion_zone"), nb::arg("k"), nb::arg("threads"),
             nb::arg("progress").none(),
             "((P, I), left, right) of T (against T_B when given): the "
             "nearest matches and, for a self-join, the nearest before and "
             "after each window as (P, I) pairs (None for an AB-join). Pairs "
             "with |i - j| <= exclusion_zone are skipped (-1: none). For k > "
             "1, P and I have shape (windows, k): each window's k nearest, "
             "nearest first.");
  module.def("pair_count", &pair_count, nb::arg("n"),
             nb::arg("m"), nb::arg("n_b").none(), nb::arg("exclusion_zone"),
             "Window pairs a join of these lengths compares.");
}

}  // namespace corvane_engine
