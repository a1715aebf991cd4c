"""Property-based tests of every _corvane function and of
corvane.matrix_profile (Hypothesis).

Arguments come from the whole space a caller can pass: arrays of any dtype,
dimension, stride, byte order, alignment and writability, other buffers and
non-arrays, and any Python object where an integer or a boolean is due. Each
call runs in a child process (worker.py), so that a crash fails the one
example instead of the run. Every call must give what the README documents:
the exact result (the joins and the statistics to the bit, against the
one-value-at-a-time reference in exact_reference.py; the FFT sliding dot
product within its rounding bound) or the documented exception; and no call
may change its inputs.

The argument rules the tests hold the module to (README, "Python API"):
arrays as ``argspace.accepted_series`` states; an integer argument is a
Python int (bool included) in range, or any other object but a float whose
int() works and is in range; ``normalize`` is True or False.
"""

import math
import operator
import sys
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from hypothesis.stateful import (RuleBasedStateMachine, initialize, rule,
                                 run_state_machine_as_test)

import argspace
import exact_reference as ref
import hard_data
import reference
from argspace import ArraySpec
from runenv import EXAMPLES_SCALE
from worker import Worker

GUARD = "corvane not initialized. Call initialize() first."
ALREADY = "corvane already initialized. Call finalize() first."
NOT_INIT = "corvane not initialized."
DEVICE_0 = "CPU backend only supports device 0."
M_ZERO = "window length m must be at least 1"
M_PAST_SERIES = "window length m exceeds the series length plus one"
M_PAST_T1 = "window length m exceeds the length of T1 plus one"
NO_T2_WINDOW = "T2 has no window of length m"
# Beyond this result length (n - m + 1 modulo 2^64) the result buffer is
# refused with ValueError("vector").
LARGEST_VECTOR = 2**61 - 1

INT32 = (-(2**31), 2**31 - 1)
SIZE_T = (0, 2**64 - 1)
UINT64 = (0, 2**64 - 1)


PROPERTY = settings(
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)


def examples(count):
    return settings(PROPERTY, max_examples=max(10, int(count * EXAMPLES_SCALE)))


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()


# ---------------------------------------------------------------------------
# The documented argument rules.

REJECTED = object()


def int_arg(x, bounds):
    """The value an integer argument takes, or REJECTED (TypeError)."""
    if isinstance(x, float):
        return REJECTED
    if isinstance(x, int):
        v = int(x)
    else:
        try:
            v = int(x)
        except Exception:
            return REJECTED
    return v if bounds[0] <= v <= bounds[1] else REJECTED


def bool_arg(x):
    return x if x is True or x is False else REJECTED


def wrapped_length(n, m):
    return (n - m + 1) % 2**64


# ---------------------------------------------------------------------------
# Strategies.

FLOAT_SPECIALS = [0.0, -0.0, 1.0, -1.0, 3.0, 0.1, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308,
                  1e-160, 1e300, -1e300, sys.float_info.max, 2.0**200, 2.0**201,
                  math.nan, -math.nan, math.inf, -math.inf, 1e6]

NUMERIC_DTYPES = ["<f8"] * 6 + [">f8", "<f4", ">f4", "<f2", "|b1", "|i1", "|u1", "<i2",
                                "<u2", "<i4", ">i4", "<u4", "<i8", "<u8", ">u8",
                                np.dtype(np.longdouble).str]
EXOTIC_DTYPES = ["<c16", "<c8", "|O", "<U3", "|S3", "<M8[s]", "<m8[ms]"]


def _elements(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f" and dtype.itemsize == 8:
        hard = st.sampled_from(FLOAT_SPECIALS)
        small_ints = st.integers(-3, 3).map(float)
        return st.one_of(st.floats(), hard, small_ints, st.floats(-1e3, 1e3))
    if dtype.kind == "O":
        return st.one_of(st.floats(allow_nan=False), st.integers(-5, 5))
    if dtype.kind in "Mm":
        return st.integers(-(2**40), 2**40).map(lambda v: np.array(v).astype(dtype)[()])
    return None  # hypothesis' own for the dtype


@st.composite
def series_values(draw, dtype, n):
    dtype = np.dtype(dtype)
    values = draw(hnp.arrays(dtype, n, elements=_elements(dtype)))
    if dtype.kind == "f" and n > 2 and draw(st.booleans()):
        # repeats and constant stretches: copy a window of values further on
        start, length = draw(st.integers(0, n - 1)), draw(st.integers(1, n))
        dest = draw(st.integers(0, n - 1))
        chunk = values[start:start + length].copy()
        values[dest:dest + len(chunk)] = chunk[: n - dest]
    return values


@st.composite
def arrays(draw, max_size=24, min_size=0, numeric_only=False):
    """Any array-ish argument, mostly usable ones."""
    n = draw(st.integers(min_size, max_size))
    kinds = NUMERIC_DTYPES if numeric_only else NUMERIC_DTYPES + EXOTIC_DTYPES
    dtype = draw(st.sampled_from(kinds))
    values = draw(series_values(dtype, n))
    exotic = dtype in EXOTIC_DTYPES
    layouts = argspace.EXOTIC_LAYOUTS if exotic else ("contiguous",) * 6 + argspace.LAYOUTS
    containers = (argspace.EXOTIC_CONTAINERS if exotic
                  else ("ndarray",) * 8 + argspace.CONTAINERS)
    layout, container = draw(st.sampled_from(layouts)), draw(st.sampled_from(containers))
    return ArraySpec(values, layout, container, draw(st.integers(2, 3)), draw(st.booleans()))


def _fits(lo, hi, make):
    """make(v) where v is in [lo, hi], else v itself."""
    return lambda v: make(v) if lo <= v <= hi else v


# Ways to pass an integer value: int() of each gives the value back.
INT_WRAPPERS = [
    int, int, int, int,
    str,
    lambda v: f" +{v} " if v >= 0 else f" {v}\n",
    lambda v: str(v).encode(),
    Decimal,
    argspace.WithIndex,
    argspace.WithInt,
    _fits(-(2**63), 2**63 - 1, np.int64),
    _fits(0, 2**64 - 1, np.uint64),
    _fits(-128, 127, np.int8),
    _fits(-(2**63), 2**63 - 1, np.array),  # 0-d integer array
]


def int_like(values):
    """Objects that int() turns into the drawn values."""
    wrapped = st.tuples(values, st.sampled_from(INT_WRAPPERS)).map(lambda vw: vw[1](vw[0]))
    return st.one_of(wrapped, st.booleans())


# Objects that are no integer at all, or that int() refuses.
NOT_INTEGERS = st.one_of(
    st.none(), st.floats(), st.floats().map(np.float64), st.complex_numbers(),
    st.text(max_size=4), st.binary(max_size=3), st.lists(st.integers(), max_size=2),
    st.sampled_from(["1.5", "0x10", "", "1e3", "seven", "٣", "1_000", b"12",
                     argspace.IntRaises(ValueError), argspace.IntRaises(TypeError),
                     argspace.IntRaises(OverflowError), argspace.IntReturnsText(),
                     np.array([1, 2]), (3,), {"m": 3}]),
)

BOOLEANS = st.one_of(
    st.booleans(), st.booleans(),
    st.sampled_from([0, 1, np.bool_(True), np.bool_(False), None, "True", 1.0, 0.0,
                     argspace.Truthy(), np.array(True)]),
)


def streams():
    values = st.one_of(st.integers(-5, 5), st.sampled_from([INT32[0], INT32[1], INT32[0] - 1,
                                                           INT32[1] + 1, 2**64]),
                       st.integers())
    return st.one_of(int_like(values), NOT_INTEGERS)


def windows(n, n_other=None):
    """Window lengths around and far past the series lengths, kept out of
    the range of wrapped lengths that gets allocated."""
    near = st.integers(0, n + 3)
    edges = [0, 1, n, n + 1, n + 2]
    if n_other is not None:
        edges += [n_other, n_other + 1, n_other + 2]
    wrapped_small = st.integers(1, 2**12).map(lambda L: (n + 1 - L) % 2**64)
    wrapped_huge = st.integers(LARGEST_VECTOR + 1, 2**64 - 1).map(
        lambda L: (n + 1 - L) % 2**64)
    out_of_range = st.sampled_from([-1, -(2**70), 2**64, 2**64 + 3])
    values = st.one_of(near, near, st.sampled_from(edges), wrapped_small,
                       wrapped_huge, out_of_range)
    return st.one_of(int_like(values), int_like(values), NOT_INTEGERS)


@st.composite
def trailing(draw, names, strategies):
    """Optional trailing arguments: omitted, positional or by keyword.
    Returns (positional, keywords, values-or-defaults)."""
    positional, keywords, values = [], {}, {}
    how = draw(st.sampled_from(["omit", "positional", "keyword"]))
    if how == "positional":
        count = draw(st.integers(1, len(names)))
        for name, strategy in zip(names[:count], strategies[:count]):
            values[name] = draw(strategy)
            positional.append(values[name])
    elif how == "keyword":
        for name, strategy in zip(names, strategies):
            if draw(st.booleans()):
                values[name] = keywords[name] = draw(strategy)
    return positional, keywords, values


# ---------------------------------------------------------------------------
# Checking a reply.

def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(both_nan | (a.view(np.uint64) == b.view(np.uint64))))


def check_result_arrays(reply, *lengths):
    """New, owning, writable 1-D float64 arrays of the given lengths (as
    the child saw them)."""
    want = [{"type": "ndarray", "dtype": np.dtype(np.float64).str, "shape": (n,),
             "c_contiguous": True, "writeable": True, "owndata": True, "base": True}
            for n in lengths]
    assert reply["layout"] == want


def expect_raise(reply, exc, messages=None):
    assert reply.get("raised") == exc.__name__, reply
    if messages is not None:
        if isinstance(messages, str):
            messages = {messages}
        assert reply["message"] in messages, reply["message"]


def expect_unchanged(reply):
    assert reply["changed"] == [], f"the call changed its inputs {reply['changed']}"


def expect_value(reply):
    assert "raised" not in reply, reply
    return reply["value"]


def series_of(spec):
    values = argspace.accepted_series(spec)
    return None if values is None else values


def series_length(spec, values):
    """The length the module sees: that of the accepted values (a zero-d
    array in an array.array is one value), else of the drawn ones."""
    return len(spec.values) if values is None else len(values)


# ---------------------------------------------------------------------------
# Functions without arguments, use_device, sleep_us.

ANY_OBJECT = st.one_of(NOT_INTEGERS, st.integers(), BOOLEANS, arrays(max_size=3))


@examples(60)
@given(fn=st.sampled_from(["initialize", "finalize", "get_device_count",
                           "get_current_device", "get_stream_count"]),
       args=st.lists(ANY_OBJECT, min_size=0, max_size=2),
       keyword=st.one_of(st.none(), st.sampled_from(["stream", "device", "x"])),
       state=st.booleans())
def test_functions_without_arguments_take_none(worker, fn, args, keyword, state):
    kwargs = {keyword: 0} if keyword else {}
    reply = worker.call(fn, *args, state=state, **kwargs)
    if args or kwargs:
        expect_raise(reply, TypeError)
    elif fn == "initialize":
        if state:
            expect_raise(reply, RuntimeError, ALREADY)
        else:
            assert expect_value(reply) is None
    elif fn == "finalize":
        if state:
            assert expect_value(reply) is None
        else:
            expect_raise(reply, RuntimeError, NOT_INIT)
    elif not state:
        expect_raise(reply, RuntimeError, GUARD)
    else:
        expected = {"get_device_count": 1, "get_current_device": 0}.get(fn)
        value = expect_value(reply)
        assert type(value) is int
        assert value == expected if expected is not None else value >= 1


@examples(150)
@given(device=st.one_of(int_like(st.one_of(st.integers(-3, 3), st.integers(),
                                           st.sampled_from([INT32[0], INT32[1],
                                                            INT32[1] + 1]))),
                        NOT_INTEGERS),
       by_keyword=st.booleans(), state=st.booleans())
def test_use_device(worker, device, by_keyword, state):
    note(f"device={device!r}")
    reply = (worker.call("use_device", device=device, state=state) if by_keyword
             else worker.call("use_device", device, state=state))
    value = int_arg(device, INT32)
    if value is REJECTED:
        expect_raise(reply, TypeError)
    elif not state:
        expect_raise(reply, RuntimeError, GUARD)
    elif value != 0:
        expect_raise(reply, RuntimeError, DEVICE_0)
    else:
        assert expect_value(reply) is None


# Counts whose low 32 bits are small, so that an accepted call sleeps briefly.
SLEEP_COUNTS = st.one_of(
    st.integers(0, 300),
    st.tuples(st.integers(1, 2**32 - 1), st.integers(0, 300)).map(
        lambda hl: (hl[0] << 32) | hl[1]),
    st.sampled_from([-1, -(2**40), 2**64, 2**64 + 5]),
)


@examples(120)
@given(count=st.one_of(int_like(SLEEP_COUNTS), NOT_INTEGERS),
       more=trailing(["stream"], [streams()]), state=st.booleans())
def test_sleep_us(worker, count, more, state):
    positional, keywords, values = more
    reply = worker.call("sleep_us", count, *positional, state=state, **keywords)
    accepted = (int_arg(count, UINT64) is not REJECTED
                and int_arg(values.get("stream", 0), INT32) is not REJECTED)
    if not accepted:
        expect_raise(reply, TypeError)
    elif not state:
        expect_raise(reply, RuntimeError, GUARD)
    else:
        assert expect_value(reply) is None


# ---------------------------------------------------------------------------
# The array functions.

@examples(200)
@given(data=st.data())
def test_compute_mean_std(worker, data):
    spec = data.draw(arrays(max_size=24), label="T")
    T = series_of(spec)
    n = series_length(spec, T)
    m = data.draw(windows(n), label="m")
    positional, keywords, values = data.draw(trailing(["stream"], [streams()]))
    m_value = int_arg(m, SIZE_T)

    reply = worker.call("compute_mean_std", spec, m, *positional, **keywords)
    expect_unchanged(reply)
    if T is None or m_value is REJECTED or int_arg(values.get("stream", 0), INT32) is REJECTED:
        return expect_raise(reply, TypeError)
    if m_value == 0:
        return expect_raise(reply, ValueError, M_ZERO)
    if m_value > n + 1:
        message = "vector" if wrapped_length(n, m_value) > LARGEST_VECTOR else M_PAST_SERIES
        return expect_raise(reply, ValueError, message)
    means, stds = expect_value(reply)
    check_result_arrays(reply, n - m_value + 1, n - m_value + 1)
    want_means, want_stds = ref.mean_std(T.tolist(), m_value)
    assert same_bits(means, want_means), (means, want_means)
    assert same_bits(stds, want_stds), (stds, want_stds)


def fft_bound(T, Q):
    """The FFT's rounding: log2 of the transform length per value, relative
    to |T| |Q|, plus the absolute rounding of subnormal values."""
    levels = 1.0 + math.log2(2.0 * len(T))
    l1 = math.fsum(abs(x) for x in T) + math.fsum(abs(x) for x in Q)
    return levels * (1e-13 * math.hypot(*T) * math.hypot(*Q) + 4 * 5e-324 * (l1 + 1.0))


@examples(200)
@given(data=st.data())
def test_sliding_dot_product(worker, data):
    T_spec = data.draw(arrays(max_size=40), label="T")
    Q_spec = data.draw(arrays(max_size=12), label="Q")
    positional, keywords, values = data.draw(trailing(["stream"], [streams()]))
    T, Q = series_of(T_spec), series_of(Q_spec)

    reply = worker.call("sliding_dot_product", T_spec, Q_spec, *positional, **keywords)
    expect_unchanged(reply)
    if T is None or Q is None or int_arg(values.get("stream", 0), INT32) is REJECTED:
        return expect_raise(reply, TypeError)
    n, q = len(T), len(Q)
    if q > n + 1:
        return expect_raise(reply, ValueError, "vector")
    out = expect_value(reply)
    check_result_arrays(reply, n - q + 1)
    if q == n + 1:
        return
    if q == 0:
        assert same_bits(out, np.zeros(n + 1))
        return
    if not (np.all(np.abs(T) <= 1e150) and np.all(np.abs(Q) <= 1e150)):
        return  # only the length is documented for these
    Tl, Ql = T.tolist(), Q.tolist()
    bound = fft_bound(Tl, Ql)
    for i in range(n - q + 1):
        direct = ref.dot(Tl[i:i + q], Ql)
        assert abs(out[i] - direct) <= bound, (i, out[i], direct, bound)


@examples(200)
@given(data=st.data())
def test_selfjoin(worker, data):
    spec = data.draw(arrays(max_size=24), label="T")
    T = series_of(spec)
    n = series_length(spec, T)
    m = data.draw(windows(n), label="m")
    positional, keywords, values = data.draw(
        trailing(["stream", "normalize"], [streams(), BOOLEANS]))
    m_value = int_arg(m, SIZE_T)

    reply = worker.call("selfjoin", spec, m, *positional, **keywords)
    expect_unchanged(reply)
    normalize = bool_arg(values.get("normalize", True))
    if (T is None or m_value is REJECTED or normalize is REJECTED
            or int_arg(values.get("stream", 0), INT32) is REJECTED):
        return expect_raise(reply, TypeError)
    if m_value == 0:
        return expect_raise(reply, ValueError, M_ZERO)
    if m_value > n + 1:
        message = "vector" if wrapped_length(n, m_value) > LARGEST_VECTOR else M_PAST_SERIES
        return expect_raise(reply, ValueError, message)
    P = expect_value(reply)
    check_result_arrays(reply, n - m_value + 1)
    if m_value <= n:
        want = ref.selfjoin(T.tolist(), m_value, normalize)
        assert same_bits(P, want), (P, want)


@examples(200)
@given(data=st.data())
def test_abjoin(worker, data):
    spec1 = data.draw(arrays(max_size=20), label="T1")
    spec2 = data.draw(arrays(max_size=20), label="T2")
    T1, T2 = series_of(spec1), series_of(spec2)
    n1, n2 = series_length(spec1, T1), series_length(spec2, T2)
    m = data.draw(windows(n1, n2), label="m")
    positional, keywords, values = data.draw(
        trailing(["stream", "normalize"], [streams(), BOOLEANS]))
    m_value = int_arg(m, SIZE_T)

    reply = worker.call("abjoin", spec1, spec2, m, *positional, **keywords)
    expect_unchanged(reply)
    normalize = bool_arg(values.get("normalize", True))
    if (T1 is None or T2 is None or m_value is REJECTED or normalize is REJECTED
            or int_arg(values.get("stream", 0), INT32) is REJECTED):
        return expect_raise(reply, TypeError)
    if m_value == 0:
        return expect_raise(reply, ValueError, M_ZERO)
    if m_value > n1 + 1:
        message = "vector" if wrapped_length(n1, m_value) > LARGEST_VECTOR else M_PAST_T1
        return expect_raise(reply, ValueError, message)
    if m_value > n2 + 1:
        return expect_raise(reply, MemoryError)
    if m_value == n2 + 1:
        return expect_raise(reply, ValueError, NO_T2_WINDOW)
    P = expect_value(reply)
    check_result_arrays(reply, n1 - m_value + 1)
    if m_value <= n1:
        want = ref.abjoin(T1.tolist(), T2.tolist(), m_value, normalize)
        assert same_bits(P, want), (P, want)


def test_one_array_for_both_series_of_an_abjoin(cv):
    """The same object twice (the worker builds one object per argument,
    so this runs here) gives the result of two separate copies."""
    rng = np.random.default_rng(3)
    T = np.cumsum(rng.standard_normal(30))
    T[[4, 17]] = [np.nan, np.inf]
    for normalize in (True, False):
        got = cv.abjoin(T, T, 5, normalize=normalize)
        assert same_bits(got, ref.abjoin(T.tolist(), T.tolist(), 5, normalize))


# ---------------------------------------------------------------------------
# corvane.matrix_profile: the package's argument rules (README, "Library"),
# and results that keep the profile's promises and agree with the brute
# force wherever the brute force itself is reliable.

def package_series(spec, multi=False):
    """The float64 values the package works on, or the exception type it
    raises: whatever NumPy makes a one-dimensional real array of (or, with
    `multi`, a two-dimensional one: several series)."""
    try:
        a = np.asarray(argspace.build(spec))
    except Exception as e:  # NumPy's own refusal is passed on
        return type(e)
    if a.dtype.kind not in "biuf":
        return TypeError
    if a.ndim != 1 and not (multi and a.ndim == 2):
        return ValueError
    with np.errstate(over="ignore"):
        return a.astype(np.float64)


def package_count(x, minimum=1):
    """An integer argument's value, or the exception type: anything with
    __index__ except a bool."""
    if isinstance(x, (bool, np.bool_)):
        return TypeError
    try:
        value = operator.index(x)
    except TypeError:
        return TypeError
    return value if value >= minimum else ValueError


def expected_failure(T, T_B, m, normalize, threads):
    """The exception type the arguments must raise, checked in the
    documented order, or None. A two-dimensional T (several series) is
    matched against itself only."""
    if isinstance(T, type):
        return T
    if T.ndim == 2 and T_B is not None:  # whatever T_B holds
        return ValueError
    if isinstance(T_B, type):
        return T_B
    m = package_count(m)
    if isinstance(m, type):
        return m
    if m > T.shape[-1] or (T_B is not None and m > len(T_B)):
        return ValueError
    if not isinstance(normalize, (bool, np.bool_)):
        return TypeError
    if normalize and m < 3:  # z-normalized windows need 3 values
        return ValueError
    threads = None if threads is None else package_count(threads)
    return threads if isinstance(threads, type) else None


def well_conditioned(values, m, normalize):
    """Moderate magnitudes, and for z-normalization no window whose spread
    is a rounding of its level: where a float64 brute force is reliable."""
    finite = values[np.isfinite(values)]
    magnitudes = np.abs(finite[finite != 0])
    if len(magnitudes) and not (1e-3 <= magnitudes.min() and magnitudes.max() <= 1e3):
        return False
    if not normalize or len(values) < m:
        return True
    windows = np.lib.stride_tricks.sliding_window_view(values, m)
    windows = windows[np.isfinite(windows).all(axis=1)]
    spread = np.ptp(windows, axis=1)
    return bool(np.all((spread == 0) | (spread >= 1e-6 * np.abs(windows).max(axis=1))))


def check_profile_promises(P, I, T, T_B, m):
    """No NaN; a window holding a missing value has P = inf and I = -1 and
    is nobody's match; I = -1 exactly where P = inf; self-join matches
    outside the exclusion zone."""
    other = T if T_B is None else T_B
    complete = lambda x: np.isfinite(np.lib.stride_tricks.sliding_window_view(x, m)).all(axis=1)
    assert not np.isnan(P).any()
    assert np.array_equal(I == -1, P == np.inf)
    assert np.all(I[~complete(T)] == -1)
    matched = I >= 0
    assert np.all(I < len(other) - m + 1)
    assert complete(other)[I[matched]].all()
    if T_B is None:
        assert np.all(np.abs(I[matched] - np.flatnonzero(matched)) > math.ceil(m / 4))


@examples(400)
@given(data=st.data())
def test_matrix_profile(worker, data):
    series = st.one_of(arrays(max_size=20, min_size=1, numeric_only=True),
                       arrays(max_size=20, min_size=1, numeric_only=True), arrays(max_size=20))
    spec = data.draw(series, label="T")
    spec_B = data.draw(st.one_of(st.none(), series), label="T_B")
    T = package_series(spec, multi=True)
    T_B = None if spec_B is None else package_series(spec_B)
    n = len(spec.values)
    usable = st.integers(1, max(1, n)).map(int)
    m = data.draw(st.one_of(usable, usable, usable, windows(n)), label="m")
    keywords = {}
    if data.draw(st.booleans()):
        keywords["normalize"] = data.draw(BOOLEANS, label="normalize")
    if data.draw(st.booleans()):
        keywords["threads"] = data.draw(
            st.one_of(st.none(), st.integers(1, 4),
                      st.sampled_from([0, -1, True, 2.0, "2", np.int64(3)])), label="threads")
    args = (spec, m) if spec_B is None else (spec, m, spec_B)

    # The package never needs _corvane initialized.
    reply = worker.call("corvane.matrix_profile", *args, state=False, **keywords)
    expect_unchanged(reply)
    normalize = keywords.get("normalize", True)
    failure = expected_failure(T, T_B, m, normalize, keywords.get("threads"))
    if failure is not None:
        return expect_raise(reply, failure)
    P, I = expect_value(reply)
    m = operator.index(m)
    assert P.dtype == np.float64 and I.dtype == np.int64
    if T.ndim == 2:  # several series: a row per dimension count
        assert P.shape == I.shape == (len(T), T.shape[1] - m + 1)
        assert not np.isnan(P).any() and np.array_equal(I == -1, P == np.inf)
        if len(T) > 1:
            return
        P, I, T = P[0], I[0], T[0]  # one series: its one-dimensional profile
    assert P.shape == I.shape == (len(T) - m + 1,)
    check_profile_promises(P, I, T, T_B, m)
    if not all(well_conditioned(x, m, normalize) for x in (T, T_B) if x is not None):
        return
    want_P, want_I = reference.profile(T, m, T_B, bool(normalize))
    scale = 1.0 if normalize else math.sqrt(m) * max(
        1.0, *(np.abs(x[np.isfinite(x)]).max(initial=0) for x in (T, T_B) if x is not None))
    tolerance = 1e-7 * scale
    assert np.array_equal(I == -1, want_I == -1)
    assert np.allclose(P, want_P, rtol=0, atol=tolerance, equal_nan=False)
    for i in np.flatnonzero(I >= 0):  # P is the distance to the window at I
        d = reference.distances(T, m, i, T_B, bool(normalize))[I[i]]
        assert abs(d - P[i]) <= tolerance


# ---------------------------------------------------------------------------
# The exact reference itself, against distances computed the long way.

def assert_close_squares(got, want):
    """Squared distances within rounding; a NaN (a radicand rounded below
    zero, never clamped) only where the true distance is next to zero."""
    got, want = np.asarray(got) ** 2, np.asarray(want) ** 2
    nan = np.isnan(got)
    # The fixed arithmetic loses digits to cancellation in the prefix sums;
    # with m = 2 every z-normalized distance is 0 or sqrt(2m), and 0 comes
    # out as a residue of the scale's rounding.
    atol = 1e-5
    assert np.all(want[nan] < atol), (got, want)
    np.testing.assert_allclose(got[~nan], want[~nan], rtol=1e-6, atol=atol)


@settings(max_examples=60, deadline=None)
@given(n=st.integers(8, 30), m=st.integers(1, 6), seed=st.integers(0, 2**32 - 1),
       normalize=st.booleans())
def test_exact_reference_agrees_with_brute_force(n, m, seed, normalize):
    assume(m > 1 or not normalize)  # one value has no z-normalized form
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal(n)) + 5 * rng.standard_normal()
    T2 = np.cumsum(rng.standard_normal(n + 3))

    def windows_of(x):
        w = np.lib.stride_tricks.sliding_window_view(x, m)
        if normalize:
            w = (w - w.mean(1, keepdims=True)) / w.std(1, keepdims=True)
        return w

    def distances(a, b):
        wa, wb = windows_of(a), windows_of(b)
        return np.sqrt(((wa[:, None, :] - wb[None, :, :]) ** 2).sum(-1))

    D = distances(T, T)
    excl = math.ceil(m / 4)
    idx = np.arange(len(D))
    D[np.abs(idx[:, None] - idx[None, :]) <= excl] = np.inf
    want_self = D.min(1)
    if normalize:
        want_self[: excl + 1] = np.minimum(want_self[: excl + 1], math.sqrt(2 * m))
    assert_close_squares(ref.selfjoin(T.tolist(), m, normalize), want_self)
    assert_close_squares(ref.abjoin(T.tolist(), T2.tolist(), m, normalize),
                         distances(T, T2).min(1))


# ---------------------------------------------------------------------------
# Lifecycle: any sequence of calls follows the initialized-state model.

class Lifecycle(RuleBasedStateMachine):
    """The child's module state against a one-flag model. Calls with a bad
    argument are TypeErrors in either state: conversion comes first."""

    worker = None

    @initialize(start=st.booleans())
    def start(self, start):
        self.initialized = start
        self.worker.call("get_device_count", state=start)

    def call(self, fn, *args):
        return self.worker.call(fn, *args, state=None)

    @rule()
    def initialize(self):
        reply = self.call("initialize")
        if self.initialized:
            expect_raise(reply, RuntimeError, ALREADY)
        else:
            assert expect_value(reply) is None
        self.initialized = True

    @rule()
    def finalize(self):
        reply = self.call("finalize")
        if self.initialized:
            assert expect_value(reply) is None
        else:
            expect_raise(reply, RuntimeError, NOT_INIT)
        self.initialized = False

    @rule(fn=st.sampled_from(["get_device_count", "get_current_device",
                              "get_stream_count"]))
    def query(self, fn):
        reply = self.call(fn)
        if self.initialized:
            assert isinstance(expect_value(reply), int)
        else:
            expect_raise(reply, RuntimeError, GUARD)

    @rule(call=st.sampled_from([
        ("use_device", (0,)), ("sleep_us", (1,)),
        ("compute_mean_std", (ArraySpec(np.arange(6.0)), 2)),
        ("selfjoin", (ArraySpec(np.arange(9.0)), 3)),
        ("abjoin", (ArraySpec(np.arange(9.0)), ArraySpec(np.ones(5)), 3)),
        ("sliding_dot_product", (ArraySpec(np.arange(9.0)), ArraySpec(np.ones(3)))),
        # the guard comes before the length checks
        ("selfjoin", (ArraySpec(np.arange(9.0)), 0)),
        ("compute_mean_std", (ArraySpec(np.arange(9.0)), 30)),
    ]))
    def data_call(self, call):
        fn, args = call
        reply = self.call(fn, *args)
        if self.initialized:
            assert "raised" not in reply or reply["raised"] == "ValueError", reply
        else:
            expect_raise(reply, RuntimeError, GUARD)

    @rule(call=st.sampled_from([
        ("use_device", (1.0,)), ("sleep_us", (-1,)), ("selfjoin", ([1.0, 2.0], 1)),
        ("abjoin", (ArraySpec(np.arange(9.0)), ArraySpec(np.ones(5)), -1)),
        ("selfjoin", (ArraySpec(np.arange(9.0)), 3, 0, 1)),
    ]))
    def bad_argument(self, call):
        fn, args = call
        expect_raise(self.call(fn, *args), TypeError)


def test_lifecycle_state_machine(worker):
    Lifecycle.worker = worker
    run_state_machine_as_test(
        Lifecycle, settings=settings(max_examples=25, stateful_step_count=15,
                                     deadline=None))


@examples(40)
@given(family=st.sampled_from(["spike", "jump", "quiet", "near repeats"]),
       exponent=st.integers(-7, 36), n=st.integers(120, 1500),
       m=st.integers(3, 60), seed=st.integers(0, 2**32 - 1),
       normalize=st.booleans(), ab=st.booleans())
def test_hard_data_keep_the_promise(family, exponent, n, m, seed, normalize, ab):
    """A walk with a glitch, a level jump or a quiet stretch of any size,
    anywhere, or a period repeated with tiny noise, against the brute force
    (the library in this process)."""
    assume(m <= n // 3)
    rng = np.random.default_rng(seed)
    size = hard_data.trouble_size(family, exponent, rng)
    T = hard_data.hard_series(family, size, n, rng)
    T_B = hard_data.hard_series(family, size, n // 2 + m, rng) if ab else None
    note(f"{family} {size:g} n={n} m={m}")
    rows = np.unique(rng.integers(0, n - m + 1, 25))
    hard_data.assert_accurate(T, m, T_B, normalize, rows)

