"""Every window's k nearest windows (matrix_profile(..., k=...)) against the
brute force of reference.py and STUMPY's stump(k=...)."""
import math

import numpy as np
import pytest

import corvane
import peers
import reference
from test_neighbours import dirty_walk


def assert_nearest(P, I, d, tolerance):
    """P is the k smallest of the distances d (inf, -1 past the finite
    ones), at distinct windows of those distances."""
    k = len(P)
    want = np.sort(d)[:k]
    finite = np.isfinite(want)
    np.testing.assert_array_equal(np.isfinite(P), finite)
    np.testing.assert_array_equal(I[~finite], -1)
    np.testing.assert_allclose(P[finite], want[finite], rtol=0, atol=tolerance)
    chosen = I[finite]
    assert len(set(chosen.tolist())) == len(chosen)
    np.testing.assert_allclose(d[chosen], P[finite], rtol=0, atol=tolerance)
    assert np.all(np.diff(P[finite]) >= 0)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("ab,zone", [(False, None), (False, 40), (True, None), (True, 5)])
def test_k_nearest_against_brute_force(normalize, ab, zone):
    m, n, k = 30, 1800, 4
    T = dirty_walk(n, 11)
    T_B = dirty_walk(1700, 12)[::-1].copy() if ab else None
    mp = corvane.matrix_profile(T, m, T_B, normalize=normalize, k=k, exclusion_zone=zone)
    assert mp.P.shape == mp.I.shape == (n - m + 1, k) and mp.k == k
    scale = 1.0 if normalize else np.nanstd(T) * math.sqrt(m)
    rows = np.r_[0, 395, 400, 905, np.random.default_rng(3).choice(n - m + 1, 40), n - m]
    for i in rows:
        d = reference.distances(T, m, i, T_B, normalize, zone)
        assert_nearest(mp.P[i], mp.I[i], d, 1e-8 * scale)


def test_near_repeats_keep_the_k_nearest():
    """A shape repeated hundreds of times with noise of 1e-8: the ranking
    cannot order the copies, the near-tie search must."""
    rng = np.random.default_rng(8)
    T = np.tile(rng.standard_normal(12), 200) + 1e-8 * rng.standard_normal(2400)
    mp = corvane.matrix_profile(T, 16, k=4)
    for i in rng.choice(len(T) - 15, 40):
        assert_nearest(mp.P[i], mp.I[i], reference.distances(T, 16, i), 1e-9)


def test_first_column_and_sides_are_the_one_nearest_join():
    T = dirty_walk(2000, 13)
    one = corvane.matrix_profile(T, 25)
    four = corvane.matrix_profile(T, 25, k=4)
    np.testing.assert_allclose(four.P[:, 0], one.P, rtol=0, atol=1e-12)
    assert np.mean(four.I[:, 0] == one.I) > 0.99
    for want, got in [(one.left, four.left), (one.right, four.right)]:
        np.testing.assert_array_equal(want[0].view(np.int64), got[0].view(np.int64))
        np.testing.assert_array_equal(want[1], got[1])
    # What is built on the nearest neighbour reads column 0.
    assert [x[:3] for x in four.motifs(2)] == [x[:3] for x in one.motifs(2)]
    assert four.discords(2) == one.discords(2)
    np.testing.assert_array_equal(four.regimes(2).boundaries, one.regimes(2).boundaries)
    np.testing.assert_array_equal(four.longest_chain(), one.longest_chain())


def test_same_bits_for_every_thread_count():
    T = dirty_walk(2500, 14)
    want = corvane.matrix_profile(T, 40, k=5, threads=1)
    for threads in (2, 3):
        got = corvane.matrix_profile(T, 40, k=5, threads=threads)
        np.testing.assert_array_equal(want.P.view(np.int64), got.P.view(np.int64))
        np.testing.assert_array_equal(want.I, got.I)


def test_exact_repeats_are_listed_in_index_order():
    period = np.cumsum(np.random.default_rng(5).standard_normal(60))
    T = np.tile(period, 8)
    mp = corvane.matrix_profile(T, 20, k=6)
    for i in (0, 100, 250):
        copies = [c for c in range(i % 60, len(T) - 19, 60) if abs(c - i) > 5][:6]
        np.testing.assert_array_equal(mp.I[i], copies)
        assert np.all(mp.P[i] == mp.P[i, 0])


def test_fewer_admissible_windows_than_k():
    T = np.cumsum(np.random.default_rng(6).standard_normal(30))
    mp = corvane.matrix_profile(T, 10, k=25)
    # Window 0 may match windows 4 .. 20.
    assert np.all(mp.I[0, :17] >= 0) and np.all(mp.I[0, 17:] == -1)
    assert np.all(np.isinf(mp.P[0, 17:]))


def test_matches_stumpy_k():
    stumpy = peers.stumpy()
    T = np.cumsum(np.random.default_rng(7).standard_normal(1500))
    m, k = 40, 4
    mp = corvane.matrix_profile(T, m, k=k)
    out = stumpy.stump(T, m, k=k)
    np.testing.assert_allclose(mp.P, out[:, :k].astype(float), rtol=0, atol=1e-7)
    np.testing.assert_array_equal(mp.I, out[:, k:2 * k].astype(np.int64))
    np.testing.assert_array_equal(mp.left[1], out[:, 2 * k].astype(np.int64))
    np.testing.assert_array_equal(mp.right[1], out[:, 2 * k + 1].astype(np.int64))


@pytest.mark.parametrize("k,error", [(0, ValueError), (2.5, TypeError), ("3", TypeError)])
def test_bad_k(k, error):
    with pytest.raises(error, match="k"):
        corvane.matrix_profile(np.arange(100.0), 10, k=k)
