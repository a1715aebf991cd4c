// A streamed self-join (backend/stream.h): started by one watched join;
// appends and profiles run on the calling thread with the interpreter lock
// held, so no two calls touch a stream at once.
#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/stream.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// Serves as __init__: nanobind passes self as raw storage for a stream, so the body has to
// construct the object there rather than assign to it.
void stream_start(corvane::ProfileStream* self, Series T, size_t m, bool normalize,
                  ptrdiff_t exclusion_zone, unsigned threads,
                  std::optional<nb::callable> progress, bool egress) {
  const Doubles A(T);
  // The constructor runs inside watched because that is where the control comes from; its address
  // goes to the stream's constructor along with the other settings. A outlives the call, so its
  // pointer holds throughout.
  watched(
      [&](corvane::JoinControl& control) {
        // Placement new builds the stream in the storage nanobind owns. If the constructor throws,
        // no stream exists there and none has to be destroyed.
        new (self) corvane::ProfileStream(A.data(), A.size(), m, normalize,
                                          exclusion_zone, threads, &control, egress);
        // The stream is already in place, so there is no result to hand back, and stream_start
        // ignores what watched returns.
        return true;
      },
      progress);
}

nb::object stream_append(corvane::ProfileStream& stream, Series values) {
  // One score per value, in the order appended; append fills this buffer, and an empty input gives
  // an empty array.
  std::vector<double> scores(values.shape(0));
  stream.append(values.data(), scores.size(), scores.data());
  return to_numpy(std::move(scores));
}

// The same append with a length of 1, reading and writing locals, so a single value needs no array
// in either direction.
double stream_append_one(corvane::ProfileStream& stream, double value) {
  double score;
  stream.append(&value, 1, &score);
  return score;
}

nb::tuple stream_profiles(const corvane::ProfileStream& stream, unsigned threads) {
  // Rejected here, before any profile is computed; Python sees a ValueError.
  if (threads == 0) throw std::invalid_argument("threads must be at least 1");
  return profiles_tuple(stream.profiles(threads), true);
}

nb::object stream_series(const corvane::ProfileStream& stream) {
  // The range constructor copies the values, so later appends leave an array already returned as
  // it was.
  return to_numpy(std::vector<double>(stream.values(), stream.values() + stream.length()));
}

}  // namespace

void bind_stream(nb::module_& module) {
  // progress has no default: callers must pass it, though None is accepted. egress may be left out
  // and is then false.
  nb::class_<corvane::ProfileStream>(
      module, "Stream",
      "A self-join's profile that grows with its series: after any appends, "
      "profiles() gives the bits matrix_profile gives the whole series. With "
      "egress it keeps the last len(T) values, and gives the profiles of "
      "those within the library's error targets.")
      .def("__init__", &stream_start, nb::arg("T"), nb::arg("m"),
           nb::arg("normalize"), nb::arg("exclusion_zone"), nb::arg("threads"),
           nb::arg("progress").none(), nb::arg("egress") = false,
           "Starts from T with one join on `threads` threads (with egress, a "
           "walk of its pairs column by column); progress(pairs done) is "
           "called every 50 ms and may raise to cancel.")
      .def("append", &stream_append, nb::arg("values"),
           "Appends values; returns each new window's distance to its nearest "
           "window before it (inf where none).")
      .def("append_one", &stream_append_one, nb::arg("value"),
           "Appends one value; returns its window's score.")
      .def("profiles", &stream_profiles, nb::arg("threads"),
           "((P, I), left, right) of the series so far (of the values kept).")
      .def("series", &stream_series,
           "The series so far, or the values kept (a copy).")
      .def("length", [](const corvane::ProfileStream& s) { return s.length(); },
           "The number of values so far, or kept.");
}

}  // namespace corvane_engine
