"""Open issues of the module, each held by a test of the documented
behaviour that fails today (strict xfail: a fix turns it into an unexpected
pass, and the marker goes). Each runs in a child process.
"""

import textwrap

import numpy as np
import pytest

import argspace
from runenv import SANITIZED
from worker import Worker

PRELUDE = """
import resource
import numpy as np
import _corvane as cv
cv.initialize()

def limit_address_space(extra):
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(SANITIZED, reason="needs an address-space limit")
@pytest.mark.xfail(strict=True, reason=(
    "the module allocates and zero-fills the wrapped result length before the "
    "backend refuses the window: MemoryError, minutes of zero-filling, or "
    "another message"))
@pytest.mark.parametrize("length_bits", [27, 40, 60])
@pytest.mark.parametrize("call", ["compute_mean_std(T, m)", "selfjoin(T, m)",
                                  "selfjoin(T, m, normalize=False)", "abjoin(T, T, m)"])
def test_window_past_the_series_is_refused_before_any_allocation(run_python, call,
                                                                  length_bits):
    # m > len(T) + 1 with n - m + 1 wrapping to 2^length_bits: documented as
    # a ValueError, "vector" or "... exceeds ... plus one".
    run_python(PRELUDE + textwrap.dedent(f"""
        T = np.arange(10.0)
        m = (len(T) + 1 - 2**{length_bits}) % 2**64
        limit_address_space(256 << 20)  # far less than the wrapped length
        try:
            cv.{call}
        except ValueError as e:
            assert str(e) == "vector" or "exceeds the" in str(e), str(e)
        else:
            raise AssertionError("no error")
        """))


@pytest.mark.xfail(strict=True, reason=(
    "the integer conversion refuses only Python floats: NumPy floating "
    "scalars are truncated and taken"))
@pytest.mark.parametrize("m", [np.float32(6.0), np.float16(6.0), np.longdouble(6.0),
                               np.float32(6.5)], ids=["float32", "float16", "longdouble",
                                                      "float32-fraction"])
def test_numpy_floats_are_not_integer_arguments(m):
    w = Worker()
    try:
        reply = w.call("selfjoin", argspace.ArraySpec(np.arange(30.0)), m)
    finally:
        w.close()
    assert reply.get("raised") == "TypeError", reply


@pytest.mark.xfail(strict=True, reason=(
    "real arrays in non-native byte order, long double arrays and views with "
    "a byte stride that is not a multiple of the item size are refused "
    "(TypeError) instead of converted to a float64 copy"))
@pytest.mark.parametrize("dtype, layout", [
    (">f8", "contiguous"), (">i4", "contiguous"), (np.longdouble, "contiguous"),
    ("<f8", "field"),
], ids=["big-endian-float64", "big-endian-int32", "longdouble", "packed-field"])
def test_other_real_arrays_are_converted(dtype, layout):
    values = np.round(np.random.default_rng(5).standard_normal(30) * 100)
    w = Worker()
    try:
        want = w.call("selfjoin", argspace.ArraySpec(values), 5)["value"]
        reply = w.call("selfjoin", argspace.ArraySpec(values.astype(dtype), layout), 5)
    finally:
        w.close()
    assert "value" in reply, reply
    assert np.array_equal(reply["value"], want, equal_nan=True)


@pytest.mark.skipif(not SANITIZED, reason="only UndefinedBehaviorSanitizer sees it")
@pytest.mark.xfail(strict=True, reason=(
    "a float64 array at an address that is not a multiple of 8 is read in "
    "place through double pointers (undefined behaviour; UBSan stops)"))
@pytest.mark.parametrize("fn", ["compute_mean_std", "selfjoin", "abjoin"])
def test_unaligned_float64_arrays_are_read_through_aligned_memory(fn):
    # (sliding_dot_product copies its inputs with memmove first)
    spec = argspace.ArraySpec(np.arange(20.0), "unaligned")
    args = (spec, spec, 4) if fn == "abjoin" else (spec, 4)
    w = Worker()
    try:
        reply = w.call(fn, *args)
    finally:
        w.close()
    assert "value" in reply, reply
