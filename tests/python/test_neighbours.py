"""Left and right profiles and the exclusion zone, against the brute force of
reference.py and STUMPY."""
import math

import numpy as np
import pytest

import corvane
import peers
import reference


def dirty_walk(n, seed):
    """A walk with a NaN, a flat stretch and an exact repeat."""
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal(n))
    T[400] = np.nan
    T[900:960] = T[900]
    T[1500:1600] = T[200:300]
    return T


def assert_side(P, I, d, i, tolerance, allowed):
    """P[i] is the smallest of the distances d over the allowed windows
    (inf, -1 where none is finite), and I[i] an allowed window at it."""
    d = np.where(allowed, d, np.inf)
    best = np.min(d)
    if np.isinf(best):
        assert np.isinf(P[i]) and I[i] == -1, i
        return
    assert abs(P[i] - best) <= tolerance, (i, P[i], best)
    assert allowed[I[i]] and abs(d[I[i]] - P[i]) <= tolerance, (i, I[i])


@pytest.mark.parametrize("normalize", [True, False])
def test_left_and_right_are_the_nearest_before_and_after(normalize):
    m, n = 30, 2000
    T = dirty_walk(n, 1)
    mp = corvane.matrix_profile(T, m, normalize=normalize)
    (left_P, left_I), (right_P, right_I) = mp.left, mp.right
    rows = np.r_[0, 1, 5, np.random.default_rng(2).choice(n - m + 1, 50), 1960, n - m]
    windows = np.arange(n - m + 1)
    for i in rows:
        d = reference.distances(T, m, i, None, normalize)
        tolerance = 1e-8 if normalize else 1e-10 * (np.std(T[~np.isnan(T)]) * math.sqrt(m))
        assert_side(left_P, left_I, d, i, tolerance, windows < i)
        assert_side(right_P, right_I, d, i, tolerance, windows > i)
    # P and I are the nearer of the two; the left one on a tie, and where
    # both are copies of each other.
    copies = np.array([l >= 0 and r >= 0 and np.array_equal(T[l:l + m], T[r:r + m])
                       for l, r in zip(left_I, right_I)])
    take_right = (right_P < left_P) & ~copies
    np.testing.assert_array_equal(mp.P, np.where(take_right, right_P, left_P))
    np.testing.assert_array_equal(mp.I, np.where(take_right, right_I, left_I))
    assert left_I[0] == -1 and right_I[-1] == -1


def test_left_and_right_indices_match_stumpy():
    stumpy = peers.stumpy()
    T = np.cumsum(np.random.default_rng(3).standard_normal(1500))
    mp = corvane.matrix_profile(T, 40)
    out = stumpy.stump(T, 40)
    np.testing.assert_array_equal(mp.left[1], out[:, 2].astype(np.int64))
    np.testing.assert_array_equal(mp.right[1], out[:, 3].astype(np.int64))


def test_ab_join_has_no_sides():
    T = np.cumsum(np.random.default_rng(4).standard_normal(500))
    mp = corvane.matrix_profile(T, 20, T[:300])
    assert mp.left is None and mp.right is None and mp.exclusion_zone is None


@pytest.mark.parametrize("zone", [0, 3, 45])
@pytest.mark.parametrize("normalize", [True, False])
def test_exclusion_zone_of_a_self_join(zone, normalize):
    m, n = 24, 1700
    T = dirty_walk(n, 5)
    mp = corvane.matrix_profile(T, m, normalize=normalize, exclusion_zone=zone)
    assert mp.exclusion_zone == zone
    want_P, want_I = reference.profile(T, m, None, normalize, exclusion_zone=zone)
    scale = 1.0 if normalize else np.std(T[~np.isnan(T)]) * math.sqrt(m)
    np.testing.assert_allclose(mp.P, want_P, atol=1e-8 * scale)
    found = np.isfinite(want_P)
    assert np.all(np.abs(np.arange(len(mp.I)) - mp.I)[found] > zone)


@pytest.mark.parametrize("normalize", [True, False])
def test_ab_join_of_a_series_with_itself_is_the_self_join(normalize):
    """What a user porting stumpy.stump(T, m, T) wants: the same profile as
    the self-join once the AB-join skips the same pairs."""
    m = 32
    T = dirty_walk(1800, 6)
    self_join = corvane.matrix_profile(T, m, normalize=normalize)
    ab = corvane.matrix_profile(T, m, T, normalize=normalize,
                                exclusion_zone=math.ceil(m / 4))
    assert ab.exclusion_zone == math.ceil(m / 4)
    scale = 1.0 if normalize else np.std(T[~np.isnan(T)]) * math.sqrt(m)
    np.testing.assert_allclose(ab.P, self_join.P, atol=1e-10 * scale, rtol=0)
    # Each match is at its window's distance (near ties may pick either).
    for i in np.random.default_rng(7).choice(len(T) - m + 1, 40):
        if ab.I[i] >= 0:
            d = reference.distances(T, m, i, None, normalize)
            assert abs(d[ab.I[i]] - self_join.P[i]) <= 1e-8 * scale


def test_exclusion_zone_of_an_ab_join_against_brute_force():
    m, zone = 20, 7
    T = np.cumsum(np.random.default_rng(8).standard_normal(900))
    T_B = np.cumsum(np.random.default_rng(9).standard_normal(600))
    mp = corvane.matrix_profile(T, m, T_B, exclusion_zone=zone)
    want_P, _ = reference.profile(T, m, T_B, True, exclusion_zone=zone)
    np.testing.assert_allclose(mp.P, want_P, atol=1e-8)
    assert np.all(np.abs(np.arange(len(mp.I)) - mp.I) > zone)


@pytest.mark.parametrize("zone,error", [(-1, ValueError), (2.5, TypeError),
                                        ("3", TypeError)])
def test_bad_exclusion_zones(zone, error):
    with pytest.raises(error, match="exclusion_zone"):
        corvane.matrix_profile(np.arange(100.0), 10, exclusion_zone=zone)
