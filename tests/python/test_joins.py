"""selfjoin and abjoin from Python, against a brute-force reference."""

import math
import threading

import numpy as np
import pytest


def _windows(T, m):
    return np.lib.stride_tricks.sliding_window_view(np.asarray(T, float), m)


def _distances(A, B, m, normalize):
    """Every pairwise window distance, one row per window of A."""
    wa, wb = _windows(A, m), _windows(B, m)
    if normalize:
        wa = (wa - wa.mean(1, keepdims=True)) / wa.std(1, keepdims=True)
        wb = (wb - wb.mean(1, keepdims=True)) / wb.std(1, keepdims=True)
    return np.sqrt(((wa[:, None, :] - wb[None, :, :]) ** 2).sum(axis=-1))


def reference_selfjoin(T, m, normalize):
    D = _distances(T, T, m, normalize)
    excl = math.ceil(m / 4)
    idx = np.arange(len(D))
    D[np.abs(idx[:, None] - idx[None, :]) <= excl] = np.inf
    P = D.min(axis=1)
    if normalize:
        # the first excl + 1 windows start from a correlation of zero
        P[: excl + 1] = np.minimum(P[: excl + 1], math.sqrt(2 * m))
    return P


def reference_abjoin(T1, T2, m, normalize):
    return _distances(T1, T2, m, normalize).min(axis=1)


def _series(n, seed):
    rng = np.random.default_rng(seed)
    # offsets and scales that differ between windows separate the distances
    return np.cumsum(rng.standard_normal(n)) + 5 * rng.standard_normal()


V_SHAPE = np.array([1, 2, 3, 4, 3, 2, 1, 0, -1, -2, -3], dtype=float)


SELF_CASES = [
    (_series(30, 1), 4),
    (_series(64, 2), 8),
    (_series(100, 3), 10),
    (_series(57, 4), 13),
    (_series(150, 5), 25),
    (_series(10, 7), 7),  # windows 1, 2 have no partner
    (_series(10, 8), 8),  # no window has a partner
    (_series(5, 9), 4),
]


@pytest.mark.parametrize(
    "T, m, normalize",
    [(T, m, norm) for T, m in SELF_CASES for norm in (True, False)]
    # a window of one value has no z-normalized form
    + [(_series(40, 6), 1, False)],
)
def test_selfjoin_matches_brute_force(cv, T, m, normalize):
    before = T.copy()
    got = cv.selfjoin(T, m, normalize=normalize)
    expected = reference_selfjoin(T, m, normalize)
    assert got.shape == (len(T) - m + 1,)
    np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-9)
    assert np.array_equal(T, before)


def test_selfjoin_first_windows_report_at_most_sqrt_2m(cv):
    got = cv.selfjoin(V_SHAPE, 4)
    assert got[0] == got[1] == math.sqrt(8)
    true_first = _distances(V_SHAPE, V_SHAPE, 4, True)[0, 2:].min()
    assert true_first > math.sqrt(8)


def test_normalize_switch_selects_the_distance(cv):
    T = _series(80, 11)
    default = cv.selfjoin(T, 8)
    assert np.array_equal(default, cv.selfjoin(T, 8, 0, True))
    raw = cv.selfjoin(T, 8, normalize=False)
    assert not np.allclose(default, raw)
    np.testing.assert_allclose(raw, reference_selfjoin(T, 8, False), rtol=1e-8)
    ab_default = cv.abjoin(T, T[::-1].copy(), 8)
    ab_raw = cv.abjoin(T, T[::-1].copy(), 8, 0, False)
    assert not np.allclose(ab_default, ab_raw)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize(
    "n1, n2, m",
    [(100, 50, 10), (50, 100, 10), (30, 30, 5), (20, 8, 8), (8, 20, 8), (25, 12, 3)],
)
def test_abjoin_matches_brute_force(cv, n1, n2, m, normalize):
    T1, T2 = _series(n1, n1 + m), _series(n2, 1000 + n2)
    got = cv.abjoin(T1, T2, m, normalize=normalize)
    assert got.shape == (n1 - m + 1,)
    np.testing.assert_allclose(
        got, reference_abjoin(T1, T2, m, normalize), rtol=1e-8, atol=1e-9
    )


def test_abjoin_accepts_one_array_for_both_series(cv):
    T = _series(60, 12)
    before = T.copy()
    for normalize in (True, False):
        got = cv.abjoin(T, T, 6, normalize=normalize)
        assert got.shape == (55,)
        expected = cv.abjoin(T, T.copy(), 6, normalize=normalize)
        assert np.array_equal(got, expected, equal_nan=True)
    assert np.array_equal(T, before)


@pytest.mark.parametrize("stream", [7, -1, 2**31 - 1, -(2**31), np.int16(3), "2"])
def test_stream_number_has_no_effect(cv, stream):
    T, T2 = _series(70, 13), _series(40, 19)
    assert np.array_equal(cv.selfjoin(T, 9, stream), cv.selfjoin(T, 9))
    assert np.array_equal(
        cv.abjoin(T, T2, 9, stream=stream, normalize=False),
        cv.abjoin(T, T2, 9, normalize=False),
    )


@pytest.mark.parametrize("normalize", [1, 0, np.bool_(True), np.bool_(False), None, "x"])
def test_normalize_accepts_only_true_and_false(cv, normalize):
    T = _series(30, 14)
    with pytest.raises(TypeError):
        cv.selfjoin(T, 4, normalize=normalize)
    with pytest.raises(TypeError):
        cv.abjoin(T, T, 4, 0, normalize)


@pytest.mark.parametrize(
    "m",
    [np.uint64(6), np.int8(6), "6", True],
    ids=["uint64", "int8", "str", "bool"],
)
def test_window_length_accepts_integer_like_objects(cv, m):
    T = _series(30, 15)
    assert np.array_equal(cv.selfjoin(T, m), cv.selfjoin(T, int(m)), equal_nan=True)


@pytest.mark.parametrize("m", [-1, 2**64, 6.0, np.float64(6), "6.0", None])
def test_window_length_rejects_the_rest(cv, m):
    T = _series(30, 16)
    with pytest.raises(TypeError):
        cv.selfjoin(T, m)
    with pytest.raises(TypeError):
        cv.abjoin(T, T, m)
    with pytest.raises(TypeError):
        cv.compute_mean_std(T, m)


M_MAX = 2**64 - 1  # wraps the result length around to n + 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda cv, T: cv.selfjoin(T, 0), ValueError,
         "window length m must be at least 1"),
        (lambda cv, T: cv.selfjoin(T, 0, normalize=False), ValueError,
         "window length m must be at least 1"),
        (lambda cv, T: cv.selfjoin(T, M_MAX), ValueError,
         "window length m exceeds the series length plus one"),
        (lambda cv, T: cv.abjoin(T, T, 0), ValueError,
         "window length m must be at least 1"),
        (lambda cv, T: cv.abjoin(T, T[:3], M_MAX), ValueError,
         "window length m exceeds the length of T1 plus one"),
        (lambda cv, T: cv.abjoin(T, T[:5], 10), MemoryError, None),
        (lambda cv, T: cv.abjoin(T, T[:5], 10, normalize=False), MemoryError, None),
        (lambda cv, T: cv.abjoin(T, T[:9], 10), ValueError,
         "T2 has no window of length m"),
        (lambda cv, T: cv.abjoin(T[:9], T[:9], 10, normalize=False), ValueError,
         "T2 has no window of length m"),
    ],
)
def test_lengths_the_kernels_cannot_take_are_refused(cv, call, error, message):
    with pytest.raises(error) as err:
        call(cv, _series(100, 17))
    if message is not None:
        assert str(err.value) == message


@pytest.mark.parametrize("normalize", [True, False])
def test_empty_profile_when_t1_has_no_window(cv, normalize):
    T = _series(100, 18)
    assert cv.abjoin(T[:9], T, 10, normalize=normalize).shape == (0,)
    assert cv.selfjoin(T[:9], 10, normalize=normalize).shape == (0,)


def test_concurrent_joins_match_sequential_results(cv):
    jobs = [
        lambda: cv.selfjoin(_series(3000, 21), 50),
        lambda: cv.selfjoin(_series(3000, 22), 40, normalize=False),
        lambda: cv.abjoin(_series(2500, 23), _series(2000, 24), 30),
        lambda: cv.abjoin(_series(2500, 25), _series(2000, 26), 30, 1, False),
    ]
    sequential = [job() for job in jobs]
    concurrent = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def run(i):
        barrier.wait()
        concurrent[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for seq, conc in zip(sequential, concurrent):
        assert np.array_equal(seq, conc, equal_nan=True)
