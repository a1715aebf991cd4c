"""corvane.distance_profile and corvane.match against a numpy brute force."""
import math

import numpy as np
import pytest

import corvane
import hard_data
import reference
from corvane import _engine
from hypothesis import given, note, settings
from hypothesis import strategies as st
from runenv import EXAMPLES_SCALE

N = 3000
SHORT, LONG = 24, 240  # query lengths on either side of both direct/FFT crossovers


def series(kind, seed=1):
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(N)
    if kind == "walk+1e6":
        return 1e6 + np.cumsum(noise)
    if kind == "sine":  # every window has many close matches
        return np.sin(np.arange(N) * (2 * np.pi / 37)) + 1e-3 * noise
    if kind == "dirty":  # gaps, a flat stretch and an offset
        T = 5e3 + np.cumsum(noise)
        T[300:340] = np.nan
        T[900] = np.inf
        T[1500:1800] = T[1500]
        T[2400] = -np.inf
        return T
    if kind == "spike":  # a glitch in the same transform block as most windows
        T = np.cumsum(noise)
        T[1200] = 1e12
        return T
    if kind == "jump":  # a level change of 1e9
        T = np.cumsum(noise)
        T[1500:] += 1e9
        return T
    raise ValueError(kind)


def brute_force(Q, T, normalize):
    """Every window z-normalized on its own, distances summed directly."""
    return reference.distances(Q, len(Q), 0, T_B=T, normalize=normalize)


def queries(T, m, seed=2):
    """A query close to a window of T (with the series' offset), a query of
    pure noise, and a constant query."""
    rng = np.random.default_rng(seed)
    near = T[2000:2000 + m] + 1e-7 * rng.standard_normal(m)
    return {"near": near, "noise": rng.standard_normal(m) * 3 + 7, "constant": np.full(m, 2.5)}


@pytest.mark.parametrize("normalize", [True, False])
def test_the_crossover_lies_between_the_short_and_the_long_query(normalize):
    assert _engine.profile_method(N, SHORT, normalize) == "direct"
    assert _engine.profile_method(N, LONG, normalize) == "fft"
    # A series with a handful of windows sums directly whatever the query.
    assert _engine.profile_method(1000, 990, normalize) == "direct"


@pytest.mark.parametrize("kind", ["walk+1e6", "sine", "dirty", "spike", "jump"])
@pytest.mark.parametrize("m", [SHORT, LONG])
@pytest.mark.parametrize("normalize", [True, False])
def test_distance_profile_against_brute_force(kind, m, normalize):
    """Every method within 1e-9 relative (1e-9 absolute near 0) of the brute
    force; inf exactly at the windows holding a missing value."""
    T = series(kind)
    missing = ~np.isfinite(np.lib.stride_tricks.sliding_window_view(T, m)).all(axis=1)
    for name, Q in queries(T, m).items():
        want = brute_force(Q, T, normalize)
        for method in ("auto", "direct", "fft"):
            D = corvane.distance_profile(Q, T, normalize, method=method)
            assert D.shape == want.shape and D.dtype == np.float64
            np.testing.assert_array_equal(np.isinf(D), missing, err_msg=f"{name} {method}")
            np.testing.assert_allclose(D[~missing], want[~missing], rtol=1e-9, atol=1e-9,
                                       err_msg=f"{name} {method}")


def test_direct_and_fft_agree_on_long_series_with_blocks():
    """Long enough for several overlap-save blocks, with the walk drifting
    far from its first value."""
    rng = np.random.default_rng(5)
    T = 1e6 + np.cumsum(rng.standard_normal(60_000)) * 10
    T[33_333] = np.nan
    for m in (3, 300, 5000):
        Q = T[41_000:41_000 + m] + rng.standard_normal(m)
        for normalize in (True, False):
            direct = corvane.distance_profile(Q, T, normalize, method="direct")
            fft = corvane.distance_profile(Q, T, normalize, method="fft")
            np.testing.assert_array_equal(np.isinf(direct), np.isinf(fft))
            finite = np.isfinite(direct)
            np.testing.assert_allclose(fft[finite], direct[finite], rtol=1e-9, atol=1e-9)
            rows = rng.choice(np.flatnonzero(finite), 40, replace=False)
            W = np.lib.stride_tricks.sliding_window_view(T, m)[rows]
            if normalize:
                Z = (W - W.mean(1, keepdims=True)) / W.std(1, keepdims=True)
                want = np.sqrt((((Q - Q.mean()) / Q.std() - Z) ** 2).sum(1))
            else:
                want = np.sqrt(((W - Q) ** 2).sum(1))
            np.testing.assert_allclose(direct[rows], want, rtol=1e-9)


def walk(n=1000, seed=3):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def spiked(size):
    T = walk()
    T[500] = size
    return T


# Levels and magnitudes where sums of the values (and of their squares)
# lose their digits, overflow or underflow; each broke the search once.
LEVELS_AND_MAGNITUDES = {
    "offset 1e12": lambda: 1e12 + walk(),
    "near constant": lambda: 1.0 + 1e-10 * walk(),
    "variation 1e-13 of the level": lambda: 1.0 + 1e-13 * walk(),
    "times 1e-160": lambda: 1e-160 * walk(),
    "times 1e-170": lambda: 1e-170 * walk(),
    "times 1e200": lambda: 1e200 * walk(),
    "one value of 1e200": lambda: spiked(1e200),
    "one value of -1e300": lambda: spiked(-1e300),
}


@pytest.mark.parametrize("family", LEVELS_AND_MAGNITUDES)
@pytest.mark.parametrize("m", [8, 41, 120])
def test_distance_profile_keeps_the_promise_at_any_level_and_magnitude(family, m):
    """Both methods, both distances, a near copy of a window and a query of
    another scale: within the joins' bounds of the brute force, finite at
    every complete window; match's nearest window is the brute force's."""
    T = LEVELS_AND_MAGNITUDES[family]()
    rng = np.random.default_rng(m)
    W = T[300:300 + m]
    near = W + 1e-3 * np.ptp(W) * rng.standard_normal(m)
    other = T[700] + np.ptp(W) * np.cumsum(rng.standard_normal(m))
    for Q in (near, other):
        for normalize in (True, False):
            for method in ("direct", "fft"):
                D = corvane.distance_profile(Q, T, normalize, method=method)
                hard_data.assert_profile_accurate(Q, T, normalize, D)
        nearest = corvane.match(Q, T, np.inf, max_matches=1)[0]
        want = brute_force(Q, T, True)
        assert abs(nearest.distance - want.min()) <= 1e-8
        assert abs(want[nearest.i] - want.min()) <= 2e-8


@settings(max_examples=max(10, int(40 * EXAMPLES_SCALE)), deadline=None)
@given(family=st.sampled_from(["spike", "jump", "quiet", "near repeats", "scaled"]),
       exponent=st.integers(-7, 36), n=st.integers(120, 1500),
       m=st.integers(3, 60), seed=st.integers(0, 2**32 - 1),
       normalize=st.booleans(), copy=st.booleans())
def test_distance_profile_keeps_the_promise_on_hard_data(family, exponent, n, m, seed,
                                                         normalize, copy):
    """A walk with a glitch, a level jump or a quiet stretch of any size,
    anywhere, a period repeated with tiny noise, or a walk scaled far out of
    the usual range; the query a window of the series (an exact copy) or a
    walk of its own."""
    if m > n // 3:
        m = n // 3
    rng = np.random.default_rng(seed)
    size = hard_data.trouble_size(family, exponent, rng)
    T = hard_data.hard_series(family, size, n, rng)
    at = int(rng.integers(0, n - m + 1))
    Q = T[at:at + m].copy() if copy else np.cumsum(rng.standard_normal(m)) * np.ptp(T[at:at + m])
    note(f"{family} {size:g} n={n} m={m} query at {at if copy else None}")
    for method in ("direct", "fft"):
        D = corvane.distance_profile(Q, T, normalize, method=method)
        hard_data.assert_profile_accurate(Q, T, normalize, D)
        if copy:
            assert D[at] == 0.0


def test_copies_at_another_level_and_power_of_two_scale_are_at_zero():
    """Windows that are copies of the query in real arithmetic (integers at
    another level, times a power of two) are at distance exactly 0."""
    rng = np.random.default_rng(8)
    T = rng.integers(-5, 6, 3000).astype(float)
    Q = T[100:140].copy()
    T[2000:2040] = 4.0 * Q + 1e6
    T[2500:2540] = Q / 1024.0 - 3.0
    for method in ("direct", "fft"):
        D = corvane.distance_profile(Q, T, method=method)
        np.testing.assert_array_equal(D[[100, 2000, 2500]], 0.0)


@pytest.mark.parametrize(
    "Q, T, error, message",
    [
        ([1.0, np.nan, 2.0], np.arange(10.0), ValueError, "missing value"),
        ([1.0, np.inf, 2.0], np.arange(10.0), ValueError, "missing value"),
        (np.arange(11.0), np.arange(10.0), ValueError, "longer than the series"),
        ([], np.arange(10.0), ValueError, "empty"),
        (np.ones((2, 2)), np.arange(10.0), ValueError, "one-dimensional"),
        (["a", "b"], np.arange(10.0), TypeError, "real numbers"),
    ],
)
def test_bad_queries(Q, T, error, message):
    for call in (lambda: corvane.distance_profile(Q, T), lambda: corvane.match(Q, T)):
        with pytest.raises(error, match=message):
            call()


def test_bad_method():
    with pytest.raises(ValueError, match="method"):
        corvane.distance_profile(np.ones(3), np.arange(10.0), method="mass")


def planted(normalize, seed=3):
    """Noise with a pattern planted three times (at other offsets and scales
    when z-normalized)."""
    rng = np.random.default_rng(seed)
    m = 64
    pattern = np.sin(np.linspace(0, 5 * np.pi, m)) * np.hanning(m) * 4
    T = rng.standard_normal(4000)
    at = [3100, 500, 1800]  # by increasing noise, so this is the expected order
    for k, start in enumerate(at):
        offset, scale = ((10.0 * k, 1.0 + k) if normalize else (0.0, 1.0))
        T[start:start + m] = offset + scale * (pattern + 0.02 * k * rng.standard_normal(m))
    return T, pattern, at


@pytest.mark.parametrize("normalize", [True, False])
def test_match_finds_the_planted_occurrences_nearest_first(normalize):
    T, pattern, at = planted(normalize)
    found = corvane.match(pattern, T, normalize=normalize)  # the default threshold
    assert [x.i for x in found[:3]] == at
    D = corvane.distance_profile(pattern, T, normalize)
    assert [x.distance for x in found[:3]] == [D[i] for i in at]
    # A threshold between the second and third occurrence, fixed or computed.
    cut = (found[1].distance + found[2].distance) / 2
    assert [x.i for x in corvane.match(pattern, T, cut, normalize=normalize)] == at[:2]
    assert corvane.match(pattern, T, lambda D: cut, normalize=normalize) == found[:2]
    assert corvane.match(pattern, T, -1.0, normalize=normalize) == []
    assert corvane.match(pattern, T, normalize=normalize, max_matches=1) == found[:1]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("method", ["direct", "fft"])
def test_exact_copies_tie_at_zero_in_order_of_position(normalize, method):
    """Exact copies of the query are at distance 0 whatever their place and
    the method (a glitch of 1e12 between them), so match lists them by
    position."""
    T = np.cumsum(np.random.default_rng(5).standard_normal(20000))
    Q = T[1000:1300].copy()
    T[12000:12300] = Q
    T[5000:5300] = Q
    T[7000] = 1e12
    D = corvane.distance_profile(Q, T, normalize, method=method)
    np.testing.assert_array_equal(D[[1000, 5000, 12000]], 0.0)
    found = corvane.match(Q, T, normalize=normalize, max_matches=3)
    assert [m.i for m in found] == [1000, 5000, 12000]


def test_match_exclusion_zone():
    """Matches lie more than the exclusion zone apart; with zone 0 every
    window within the threshold is returned, sorted by distance then index."""
    T = series("sine")
    Q = T[100:150]
    D = corvane.distance_profile(Q, T)
    threshold = float(np.quantile(D, 0.3))
    every = corvane.match(Q, T, threshold, exclusion_zone=0)
    within = np.flatnonzero(D <= threshold)
    assert sorted(x.i for x in every) == within.tolist()
    assert every == sorted(every, key=lambda x: (x.distance, x.i))
    for zone in (None, 5, 40):
        found = corvane.match(Q, T, threshold, exclusion_zone=zone)
        gap = math.ceil(50 / 4) if zone is None else zone
        starts = np.sort([x.i for x in found])
        assert np.all(np.diff(starts) > gap)
        # Every window within the threshold is near a match at least as close.
        for i in within[::7]:
            assert any(abs(i - x.i) <= gap and x.distance <= D[i] for x in found)


def test_match_never_returns_missing_windows():
    T = series("dirty")
    found = corvane.match(T[2000:2030], T, np.inf, exclusion_zone=0)
    starts = np.array([x.i for x in found])
    windows = np.lib.stride_tricks.sliding_window_view(T, 30)
    assert np.isfinite(windows[starts]).all()
    assert len(found) == np.isfinite(windows).all(axis=1).sum()
