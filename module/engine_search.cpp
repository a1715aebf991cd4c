// Pattern search (backend/search.h): the distance profile of a query, and
// which of its two methods 'auto' takes.
#include <nanobind/stl/string.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/search.h"
#include "module/engine_common.h"

namespace corvane_engine {
namespace {

// Matches the name exactly, case included; any other string throws std::invalid_argument, which
// nanobind raises in Python as ValueError.
corvane::ProfileMethod profile_method(const std::string& name) {
  if (name == "auto") return corvane::ProfileMethod::kAuto;
  if (name == "direct") return corvane::ProfileMethod::kDirect;
  if (name == "fft") return corvane::ProfileMethod::kFFT;
  throw std::invalid_argument("method must be 'auto', 'direct' or 'fft'");
}

nb::object distance_profile(Series Q, Series T, bool normalize,
                            const std::string& method) {
  // Resolved before the series are taken, so a bad name fails before any work is done.
  const corvane::ProfileMethod how = profile_method(method);
  std::vector<double> d;
  // Built while the interpreter lock is held and declared outside the block below, so the pointers
  // handed to the search outlast it.
  const Doubles query(Q), series(T);
  {
    // The lock is out for this block only: the search sees plain pointers and sizes, while
    // to_numpy makes a Python object and needs the lock back.
    nb::gil_scoped_release unlocked;
    d = corvane::distance_profile(query.data(), query.size(), series.data(),
                                  series.size(), normalize, how);
  }
  return to_numpy(std::move(d));
}

// Needs only the sizes, no data. Any choice other than kDirect is reported as "fft".
std::string chosen_method(size_t n, size_t m, bool normalize) {
  return corvane::choose_profile_method(n, m, normalize) ==
                 corvane::ProfileMethod::kDirect
             ? "direct"
             : "fft";
}

}  // namespace

void bind_search(nb::module_& module) {
  module.def("distance_profile", &distance_profile,
             nb::arg("Q"), nb::arg("T"), nb::arg("normalize"),
             nb::arg("method") = "auto",
             "Distances of the query Q to every window of T; method 'auto', "
             "'direct' or 'fft'.");
  // The Python name profile_method is bound to chosen_method, not to the C++ profile_method above,
  // which parses names.
  module.def("profile_method", &chosen_method, nb::arg("n"),
             nb::arg("m"), nb::arg("normalize"),
             "The method 'auto' takes for a series of n values and a query of m.");
  module.attr("direct_query_limit_znormalized") =
      corvane::kDirectQueryLimitZNormalized;
  module.attr("direct_query_limit_raw") = corvane::kDirectQueryLimitRaw;
}

}  // namespace corvane_engine
