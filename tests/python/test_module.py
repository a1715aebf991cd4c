"""The module's surface: docstrings, registration order and signatures."""

import pytest

import _corvane

ARRAY_IN = (
    "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu', "
    "writable=False]"
)
ARRAY_OUT = "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu']"

FUNCTIONS = [
    "initialize",
    "finalize",
    "get_device_count",
    "use_device",
    "get_current_device",
    "sliding_dot_product",
    "compute_mean_std",
    "selfjoin",
    "abjoin",
    "sleep_us",
    "get_stream_count",
]

STREAM_DOC = "          stream: Stream number (default: 0). Only used for VE backend.\n"
NORMALIZE_DOC = (
    "          normalize: If True (default), use Z-normalized Euclidean "
    "distance. If False, use raw Euclidean distance.\n"
)

DOCSTRINGS = {
    "initialize": "\n        Initialize the corvane backend.\n\n"
    "        Initializes all available devices and selects device 0.\n    ",
    "finalize": "\n        Finalize the corvane backend.\n    ",
    "get_device_count": "\n        Get the number of available devices.\n\n"
    "        Returns:\n"
    "          Number of available devices (VE: number of VE devices, CPU: "
    "always 1)\n    ",
    "use_device": "\n        Switch to the specified device.\n\n"
    "        Args:\n          device: Device ID to use\n    ",
    "get_current_device": "\n        Get the currently selected device ID.\n\n"
    "        Returns:\n          Currently selected device ID\n    ",
    "sliding_dot_product": "\n        Compute the sliding dot product between "
    "time series T and Q.\n\n        Args:\n          T: Time series\n"
    "          Q: Time series\n" + STREAM_DOC + "\n        Returns:\n"
    "          Sliding dot product\n    ",
    "compute_mean_std": "\n        Compute the mean and standard deviation of "
    "every subsequence in time series T.\n\n        Args:\n"
    "          T: Time series\n          m: Window size\n" + STREAM_DOC + "\n"
    "        Returns:\n          Tuple of mean and standard deviation\n    ",
    "selfjoin": "\n        Compute the matrix profile for time series T.\n\n"
    "        Args:\n          T: Time series\n          m: Window size\n"
    + STREAM_DOC
    + NORMALIZE_DOC
    + "\n        Returns:\n          Matrix profile\n    ",
    "abjoin": "\n        Compute the matrix profile between time series T1 and "
    "T2.\n\n        Args:\n          T1: Time series\n          T2: Time series\n"
    "          m: Window size\n" + STREAM_DOC + NORMALIZE_DOC + "\n"
    "        Returns:\n          Matrix profile\n    ",
    "sleep_us": "\n        Sleep for specified microseconds on VE (for "
    "benchmarking).\n\n        Args:\n"
    "          microseconds: Sleep duration in microseconds\n" + STREAM_DOC + "    ",
    "get_stream_count": "\n        Get the number of available streams for "
    "parallel execution.\n\n        Returns:\n"
    "          int: Number of available streams (CPU cores for CPU backend,\n"
    "               VE streams for VE backend)\n    ",
}

SIGNATURES = {
    "initialize": "def initialize() -> None",
    "finalize": "def finalize() -> None",
    "get_device_count": "def get_device_count() -> int",
    "use_device": "def use_device(device: int) -> None",
    "get_current_device": "def get_current_device() -> int",
    "sliding_dot_product": f"def sliding_dot_product(T: {ARRAY_IN}, "
    f"Q: {ARRAY_IN}, stream: int = \\0) -> {ARRAY_OUT}",
    "compute_mean_std": f"def compute_mean_std(T: {ARRAY_IN}, m: int, "
    f"stream: int = \\0) -> tuple[{ARRAY_OUT}, {ARRAY_OUT}]",
    "selfjoin": f"def selfjoin(T: {ARRAY_IN}, m: int, stream: int = \\0, "
    f"normalize: bool = \\1) -> {ARRAY_OUT}",
    "abjoin": f"def abjoin(T1: {ARRAY_IN}, T2: {ARRAY_IN}, m: int, "
    f"stream: int = \\0, normalize: bool = \\1) -> {ARRAY_OUT}",
    "sleep_us": "def sleep_us(microseconds: int, stream: int = \\0) -> None",
    "get_stream_count": "def get_stream_count() -> int",
}


def test_module_docstring_and_attributes_in_registration_order():
    assert _corvane.__doc__ == "Quickly compute matrix profiles"
    own = [name for name in vars(_corvane) if not name.startswith("__")]
    assert own == FUNCTIONS + ["_cleanup"]
    assert type(_corvane._cleanup).__name__ == "PyCapsule"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_single_overload_with_exact_docstring_signature_and_defaults(name):
    fn = getattr(_corvane, name)
    (signature, doc, defaults), = fn.__nb_signature__
    assert signature == SIGNATURES[name]
    # nanobind keeps the docstring without its leading newline and shows
    # it after the rendered signature and an empty line in __doc__
    assert doc == DOCSTRINGS[name][1:]
    rendered = signature[len("def "):]
    for i, value in enumerate(defaults or ()):
        rendered = rendered.replace(f"\\{i}", repr(value))
    assert fn.__doc__ == rendered + "\n" + DOCSTRINGS[name]
    expected_defaults = {
        "sliding_dot_product": (0,),
        "compute_mean_std": (0,),
        "selfjoin": (0, True),
        "abjoin": (0, True),
        "sleep_us": (0,),
    }.get(name)
    if expected_defaults is None:
        assert not defaults
    else:
        assert defaults == expected_defaults
        assert all(type(d) is type(e) for d, e in zip(defaults, expected_defaults))
