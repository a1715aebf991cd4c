// The _corvane Python module: lifecycle wrappers over the corvane backend and
// the array functions, which convert their arguments, check the module's
// initialized state, compute into zero-filled buffers with the interpreter
// lock released, and return the buffers as new NumPy arrays (the sliding dot
// product computes straight into its new NumPy array).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/corvane.h"
#include "module/aligned_input.h"

namespace nb = nanobind;

namespace corvane_module {

// Integer parameters wrapped so that their conversion follows the module's
// own rules (below) rather than nanobind's __index__-only conversion.
struct IntArg {
  int value;
};
struct SizeArg {
  size_t value;
};
struct ULongLongArg {
  unsigned long long value;
};

}  // namespace corvane_module

namespace nanobind::detail {

// Accepts a Python int (or int subclass, such as bool) whose value fits Int.
// Under implicit conversion also accepts any non-float object whose int()
// fits: NumPy integer scalars, strings of digits. Anything else is a
// mismatch, with no Python error left set.
template <typename Wrapped, typename Int>
struct int_arg_caster {
  NB_TYPE_CASTER(Wrapped, const_name("int"))

  bool from_python(handle src, uint8_t flags, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    if (PyLong_Check(o)) return load_long(o);
    if (!(flags & (uint8_t)cast_flags::convert) || PyFloat_Check(o))
      return false;
    PyObject* converted = PyNumber_Long(o);
    if (!converted) {
      PyErr_Clear();
      return false;
    }
    bool ok = load_long(converted);
    Py_DECREF(converted);
    return ok;
  }

 private:
  bool load_long(PyObject* o) noexcept {
    if constexpr (std::is_signed_v<Int>) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
      if (v < std::numeric_limits<Int>::min() ||
          v > std::numeric_limits<Int>::max())
        return false;
      value.value = static_cast<Int>(v);
    } else {
      unsigned long long v = PyLong_AsUnsignedLongLong(o);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or above 2^64 - 1
        return false;
      }
      if (v > std::numeric_limits<Int>::max()) return false;
      value.value = static_cast<Int>(v);
    }
    return true;
  }
};

template <>
struct type_caster<corvane_module::IntArg>
    : int_arg_caster<corvane_module::IntArg, int> {};
template <>
struct type_caster<corvane_module::SizeArg>
    : int_arg_caster<corvane_module::SizeArg, size_t> {};
template <>
struct type_caster<corvane_module::ULongLongArg>
    : int_arg_caster<corvane_module::ULongLongArg, unsigned long long> {};

}  // namespace nanobind::detail

namespace corvane_module {
namespace {

using InArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig,
                            nb::device::cpu, nb::numpy>;
using OutArray =
    nb::ndarray<nb::numpy, double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// The exported NumPy array, typed so that signatures name the array type.
using OutObject = decltype(std::declval<OutArray&>().cast());

bool module_initialized = false;

// Nothing reads it: a capsule needs a non-null pointer.
const int cleanup_placeholder = 0;

void require_initialized() {
  if (!module_initialized)
    throw std::runtime_error(
        "corvane not initialized. Call initialize() first.");
}

// The limit of a result's wrapped-around length L: the largest vector of
// double on 64-bit platforms, checked here so that the error is the same
// whatever the standard library's own limit and message.
void check_length(size_t length) {
  constexpr size_t max_elements = (size_t{1} << 61) - 1;
  if (length > max_elements) throw std::length_error("vector");
}

// A zero-filled result buffer of length L.
std::vector<double> make_buffer(size_t length) {
  return std::vector<double>(length, 0.0);
}

// A new zero-filled NumPy array of length L and its data, for a kernel to
// write its result in place: no buffer to fill and copy on the way out.
// numpy.zeros takes memory the system hands out zeroed. Allocation failure
// is the same std::bad_alloc as the buffers'.
struct ResultArray {
  OutObject array;
  double* data;
};

ResultArray make_result_array(size_t length) {
  nb::object array;
  try {
    nb::module_ numpy = nb::module_::import_("numpy");
    array = numpy.attr("zeros")(length, numpy.attr("float64"));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError)) throw std::bad_alloc();
    throw;
  }
  // No conversion: a view of this very array, never a copy.
  double* data = nb::cast<OutArray>(array, false).data();
  return {nb::borrow<OutObject>(array), data};
}

// Copies the buffer into a new NumPy array of its own: an ndarray without an
// owner is copied when exported under the automatic policy.
OutObject export_buffer(std::vector<double>& buffer) {
  OutArray view(buffer.data(), {buffer.size()}, nb::handle());
  return view.cast(nb::rv_policy::automatic);
}

void initialize() {
  if (module_initialized)
    throw std::runtime_error(
        "corvane already initialized. Call finalize() first.");
  corvane::initialize();
  module_initialized = true;
}

void finalize() {
  if (!module_initialized)
    throw std::runtime_error("corvane not initialized.");
  corvane::finalize();
  module_initialized = false;
}

int get_device_count() {
  require_initialized();
  return corvane::get_device_count();
}

void use_device(IntArg device) {
  require_initialized();
  corvane::use_device(device.value);
}

int get_current_device() {
  require_initialized();
  return corvane::get_current_device();
}

int get_stream_count() {
  require_initialized();
  return corvane::get_stream_count();
}

void sleep_us(ULongLongArg microseconds, IntArg stream) {
  require_initialized();
  nb::gil_scoped_release unlocked;
  corvane::sleep_us(microseconds.value, stream.value);
}

// Each array function refuses the lengths its backend entry refuses before
// it allocates anything: a window past the series would otherwise cost a
// result buffer of the wrapped-around length first.
OutObject sliding_dot_product(InArray T, InArray Q, IntArg stream) {
  const size_t n = T.shape(0), m = Q.shape(0);
  require_initialized();
  check_length(n - m + 1);
  corvane::check_sliding_dot_product(n, m);
  ResultArray out = make_result_array(n - m + 1);
  const corvane_bindings::AlignedDoubles series(T), query(Q);
  {
    nb::gil_scoped_release unlocked;
    corvane::sliding_dot_product(series.data(), query.data(), out.data, n, m,
                                 stream.value);
  }
  return std::move(out.array);
}

std::pair<OutObject, OutObject> compute_mean_std(InArray T, SizeArg m,
                                                 IntArg stream) {
  const size_t n = T.shape(0);
  require_initialized();
  check_length(n - m.value + 1);
  corvane::check_compute_mean_std(n, m.value);
  std::vector<double> means = make_buffer(n - m.value + 1);
  std::vector<double> deviations = make_buffer(n - m.value + 1);
  const corvane_bindings::AlignedDoubles series(T);
  {
    nb::gil_scoped_release unlocked;
    corvane::compute_mean_std(series.data(), means.data(), deviations.data(),
                              n, m.value, stream.value);
  }
  OutObject mean_array = export_buffer(means);
  return {std::move(mean_array), export_buffer(deviations)};
}

OutObject selfjoin(InArray T, SizeArg m, IntArg stream, bool normalize) {
  const size_t n = T.shape(0);
  require_initialized();
  check_length(n - m.value + 1);
  corvane::check_selfjoin(n, m.value);
  std::vector<double> profile = make_buffer(n - m.value + 1);
  const corvane_bindings::AlignedDoubles series(T);
  {
    nb::gil_scoped_release unlocked;
    corvane::selfjoin(series.data(), profile.data(), n, m.value, stream.value,
                      normalize);
  }
  return export_buffer(profile);
}

OutObject abjoin(InArray T1, InArray T2, SizeArg m, IntArg stream,
                 bool normalize) {
  const size_t n1 = T1.shape(0), n2 = T2.shape(0);
  require_initialized();
  check_length(n1 - m.value + 1);
  corvane::check_abjoin(n1, n2, m.value);
  std::vector<double> profile = make_buffer(n1 - m.value + 1);
  const corvane_bindings::AlignedDoubles first(T1), second(T2);
  {
    nb::gil_scoped_release unlocked;
    corvane::abjoin(first.data(), second.data(), profile.data(), n1, n2,
                    m.value, stream.value, normalize);
  }
  return export_buffer(profile);
}

// Runs when the module is torn down (or _cleanup is deleted): finalizes the
// backend that Python code left initialized. Nothing may escape.
void cleanup(void*) noexcept {
  if (!module_initialized) return;
  try {
    corvane::finalize();
  } catch (...) {
    // Only other native code finalizing the backend directly gets here;
    // the module is finalized either way.
  }
  module_initialized = false;
}

}  // namespace
}  // namespace corvane_module

NB_MODULE(_corvane, m) {
  namespace cm = corvane_module;
  m.doc() = "Quickly compute matrix profiles";

  m.def("initialize", &cm::initialize, R"(
        Initialize the corvane backend.

        Initializes all available devices and selects device 0.
    )");
  m.def("finalize", &cm::finalize, R"(
        Finalize the corvane backend.
    )");
  m.def("get_device_count", &cm::get_device_count, R"(
        Get the number of available devices.

        Returns:
          Number of available devices (VE: number of VE devices, CPU: always 1)
    )");
  m.def("use_device", &cm::use_device, nb::arg("device"), R"(
        Switch to the specified device.

        Args:
          device: Device ID to use
    )");
  m.def("get_current_device", &cm::get_current_device, R"(
        Get the currently selected device ID.

        Returns:
          Currently selected device ID
    )");
  m.def("sliding_dot_product", &cm::sliding_dot_product, nb::arg("T"),
        nb::arg("Q"), nb::arg("stream") = 0, R"(
        Compute the sliding dot product between time series T and Q.

        Args:
          T: Time series
          Q: Time series
          stream: Stream number (default: 0). Only used for VE backend.

        Returns:
          Sliding dot product
    )");
  m.def("compute_mean_std", &cm::compute_mean_std, nb::arg("T"), nb::arg("m"),
        nb::arg("stream") = 0, R"(
        Compute the mean and standard deviation of every subsequence in time series T.

        Args:
          T: Time series
          m: Window size
          stream: Stream number (default: 0). Only used for VE backend.

        Returns:
          Tuple of mean and standard deviation
    )");
  m.def("selfjoin", &cm::selfjoin, nb::arg("T"), nb::arg("m"),
        nb::arg("stream") = 0, nb::arg("normalize") = true, R"(
        Compute the matrix profile for time series T.

        Args:
          T: Time series
          m: Window size
          stream: Stream number (default: 0). Only used for VE backend.
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");
  m.def("abjoin", &cm::abjoin, nb::arg("T1"), nb::arg("T2"), nb::arg("m"),
        nb::arg("stream") = 0, nb::arg("normalize") = true, R"(
        Compute the matrix profile between time series T1 and T2.

        Args:
          T1: Time series
          T2: Time series
          m: Window size
          stream: Stream number (default: 0). Only used for VE backend.
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");
  m.def("sleep_us", &cm::sleep_us, nb::arg("microseconds"),
        nb::arg("stream") = 0, R"(
        Sleep for specified microseconds on VE (for benchmarking).

        Args:
          microseconds: Sleep duration in microseconds
          stream: Stream number (default: 0). Only used for VE backend.
    )");
  m.def("get_stream_count", &cm::get_stream_count, R"(
        Get the number of available streams for parallel execution.

        Returns:
          int: Number of available streams (CPU cores for CPU backend,
               VE streams for VE backend)
    )");

  m.attr("_cleanup") = nb::capsule(&cm::cleanup_placeholder, &cm::cleanup);
}
