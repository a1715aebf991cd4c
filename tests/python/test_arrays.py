"""Array arguments and results shared by the four array functions."""

import array

import numpy as np
import pytest

RNG = np.random.default_rng(7)
SERIES = RNG.standard_normal(40)
QUERY = RNG.standard_normal(6)


# Each entry calls one array function with a series T in the first position.
CALLS = {
    "sliding_dot_product": lambda cv, T: cv.sliding_dot_product(T, QUERY),
    "compute_mean_std": lambda cv, T: np.concatenate(cv.compute_mean_std(T, 6)),
    "selfjoin": lambda cv, T: cv.selfjoin(T, 6),
    "selfjoin_raw": lambda cv, T: cv.selfjoin(T, 6, normalize=False),
    "abjoin": lambda cv, T: cv.abjoin(T, SERIES, 6),
    "abjoin_second": lambda cv, T: cv.abjoin(SERIES, T, 6),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(
    "bad",
    [
        list(SERIES),
        None,
        SERIES.reshape(4, 10),
        SERIES.astype(np.complex128),
        np.float64(1.0),
        "abc",
    ],
    ids=["list", "None", "2-D", "complex", "scalar", "str"],
)
def test_unusable_arrays_are_type_errors(cv, call, bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(cv, bad)


def _strided(values):
    base = np.zeros(2 * len(values))
    base[::2] = values
    return base[::2]


def _read_only(values):
    out = np.array(values)
    out.flags.writeable = False
    return out


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(
    "make, values",
    [
        (lambda v: v.astype(np.int64), np.round(SERIES * 100)),
        (lambda v: v.astype(np.int32), np.round(SERIES * 100)),
        (lambda v: v.astype(np.float32), SERIES.astype(np.float32).astype(float)),
        (_strided, SERIES),
        (lambda v: np.ascontiguousarray(v[::-1])[::-1], SERIES),
        (lambda v: v[::-1][::-1], SERIES),
        (_read_only, SERIES),
    ],
    ids=["int64", "int32", "float32", "strided", "reversed", "view", "read-only"],
)
def test_converted_and_viewed_arrays_match_contiguous_float64(cv, call, make, values):
    given = make(values)
    before = given.copy()
    assert np.array_equal(call(cv, given), call(cv, np.ascontiguousarray(values)),
                          equal_nan=True)
    assert np.array_equal(given, before)
    assert given.dtype == before.dtype


def test_one_element_arrays_with_any_stride(cv):
    T = np.arange(1.0, 31.0)
    one = T[4::7][:1]
    assert one.strides == (56,)
    np.testing.assert_allclose(cv.sliding_dot_product(T, one), 5.0 * T, rtol=1e-12)
    means, stds = cv.compute_mean_std(one, 1)
    assert means.tolist() == [5.0] and stds.tolist() == [0.0]


def _results(cv):
    T = SERIES.copy()
    yield T, cv.sliding_dot_product(T, QUERY)
    yield T, cv.selfjoin(T, 6)
    yield T, cv.abjoin(T, T, 6, normalize=False)
    yield T, cv.compute_mean_std(T, 6)[0]
    yield T, cv.compute_mean_std(T, 6)[1]


def test_results_are_new_owning_writable_float64_arrays(cv):
    results = list(_results(cv))
    for T, result in results:
        assert type(result) is np.ndarray
        assert result.dtype == np.float64 and result.ndim == 1
        assert result.flags.c_contiguous and result.flags.writeable
        assert result.flags.owndata and result.base is None
        assert not np.shares_memory(result, T)
        before = T.copy()
        result[:] = 123.0
        assert np.array_equal(T, before)
    arrays = [r for _, r in results]
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)


def test_two_calls_never_share_memory(cv):
    first = cv.selfjoin(SERIES, 6)
    second = cv.selfjoin(SERIES, 6)
    assert np.array_equal(first, second)
    assert not np.shares_memory(first, second)
    means, stds = cv.compute_mean_std(SERIES, 6)
    assert not np.shares_memory(means, stds)


@pytest.mark.parametrize(
    "call",
    [
        lambda cv, T: cv.compute_mean_std(T, 12),
        lambda cv, T: cv.selfjoin(T, 12),
        lambda cv, T: cv.selfjoin(T, 12, normalize=False),
        lambda cv, T: cv.abjoin(T, np.arange(50.0), 12),
        lambda cv, T: cv.sliding_dot_product(T, np.arange(12.0)),
        lambda cv, T: cv.compute_mean_std(T, 2**63),
        lambda cv, T: cv.selfjoin(T, 2**63 - 1),
    ],
    ids=["mean_std", "selfjoin", "selfjoin_raw", "abjoin", "sdp", "mean_std_2^63",
         "selfjoin_2^63-1"],
)
def test_wrapped_result_length_is_vector_value_error(cv, call):
    with pytest.raises(ValueError) as err:
        call(cv, np.arange(10.0))
    assert str(err.value) == "vector"


def test_result_length_n_plus_one_gives_empty_results(cv):
    T = np.arange(10.0)
    means, stds = cv.compute_mean_std(T, 11)
    assert means.shape == stds.shape == (0,)
    assert cv.selfjoin(T, 11).shape == (0,)
    assert cv.selfjoin(T, 11, normalize=False).shape == (0,)
    assert cv.abjoin(T, np.arange(30.0), 11).shape == (0,)
    assert cv.sliding_dot_product(T, np.arange(11.0)).shape == (0,)


def _unaligned(values):
    """A float64 array one byte past an aligned address."""
    raw = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    out = raw[1:].view(np.float64)
    out[:] = values
    return out


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_unaligned_float64_arrays_give_the_aligned_result(cv, call):
    T = _unaligned(SERIES)
    assert T.ctypes.data % 8 != 0 and T.flags.c_contiguous
    np.testing.assert_array_equal(call(cv, T), call(cv, SERIES))


def test_empty_unaligned_arrays_are_not_copied(cv):
    """An empty array may point one byte past an aligned address, or (an
    empty array.array) at a placeholder byte: there is nothing to copy
    (copying nothing once passed memcpy a null pointer, which the sanitized
    build reports). The empty query's dot products are zeros."""
    unaligned = _unaligned([1.0])[:0]
    assert unaligned.ctypes.data % 8 != 0
    for empty in (unaligned, array.array("d")):
        np.testing.assert_array_equal(cv.sliding_dot_product(empty, empty), [0.0])
        np.testing.assert_array_equal(cv.sliding_dot_product(_unaligned(SERIES), empty),
                                      np.zeros(len(SERIES) + 1))


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(
    "make",
    [lambda v: v.astype(">f8"), lambda v: v.astype(np.longdouble),
     lambda v: np.rec.fromarrays([v.astype(np.int8), v], names="a,b").b],
    ids=["big-endian", "longdouble", "packed-field"],
)
def test_arrays_without_a_float64_import_are_type_errors(cv, call, make):
    """Non-native byte order, long double and a field of a packed record
    array cannot be imported as float64 data, and are refused."""
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(cv, make(SERIES))
