"""Chains and regimes of a self-join, against a small fixture and STUMPY's
allc, atsc and fluss."""
import numpy as np
import pytest

import corvane
import peers

stumpy = peers.stumpy()


def profile_with_sides(left, right):
    """A self-join result holding the given left and right indices."""
    n = len(left)
    inf = np.full(n, np.inf)
    return corvane.MatrixProfile(inf, np.full(n, -1), 4, np.zeros(n + 3), None, True,
                                 left=(inf, np.array(left)), right=(inf, np.array(right)))


def test_chains_follow_mutual_left_and_right_neighbours():
    # 0 -> 1 -> 2 and 3 -> 4 are chains; 5's right neighbour 4 has 3 as
    # its left one, so 5 stands alone.
    mp = profile_with_sides(left=[-1, 0, 1, 0, 3, 2], right=[1, 2, -1, 4, -1, 4])
    assert [c.tolist() for c in mp.chains()] == [[0, 1, 2], [3, 4], [5]]
    assert mp.longest_chain().tolist() == [0, 1, 2]
    assert mp.chain(3).tolist() == [3, 4] and mp.chain(1).tolist() == [1, 2]
    with pytest.raises(ValueError, match="below the number of windows"):
        mp.chain(6)


def test_chains_match_stumpy():
    T = np.cumsum(np.random.default_rng(1).standard_normal(3000))
    m = 30
    mp = corvane.matrix_profile(T, m)
    out = stumpy.stump(T, m)
    IL, IR = out[:, 2].astype(np.int64), out[:, 3].astype(np.int64)
    all_chains, unanchored = stumpy.allc(IL, IR)
    assert {tuple(c) for c in mp.chains()} == {tuple(c) for c in all_chains}
    np.testing.assert_array_equal(mp.longest_chain(), unanchored)
    assert len(unanchored) > 3  # a walk drifts: chains are there to find
    for i in [0, 17, 1500, int(unanchored[0])]:
        np.testing.assert_array_equal(mp.chain(i), stumpy.atsc(IL, IR, i))


def three_regimes(n, seed):
    """A sine, then a sawtooth, then a faster sine, each a third of n."""
    rng = np.random.default_rng(seed)
    t = np.arange(n // 3)
    parts = [np.sin(2 * np.pi * t / 50), (t % 37) / 37.0, np.sin(2 * np.pi * t / 23)]
    return np.concatenate(parts) + 0.05 * rng.standard_normal(3 * (n // 3))


def test_regimes_match_stumpy_fluss():
    m = 40
    T = three_regimes(3000, seed=2)
    mp = corvane.matrix_profile(T, m)
    cac, boundaries = mp.regimes(3)
    want_cac, want_boundaries = stumpy.fluss(mp.I, L=m, n_regimes=3)
    np.testing.assert_array_equal(boundaries, want_boundaries)
    # Both near the true changes.
    assert len(boundaries) == 2
    assert all(abs(b - c) < m for b, c in zip(sorted(boundaries), [1000, 2000]))
    assert cac.shape == want_cac.shape and np.all((cac >= 0) & (cac <= 1))


def test_regimes_stop_where_no_boundary_is_left():
    m = 40
    T = three_regimes(900, seed=3)
    result = corvane.matrix_profile(T, m).regimes(5)
    # 861 windows, less 5 L = 200 at each end, leave 461, and no boundary
    # lies within 200 of another: room for two of the four asked.
    b = np.sort(result.boundaries)
    assert len(b) == 2 and b[0] >= 200 and b[-1] < 661 and b[1] - b[0] >= 200


def test_ab_joins_have_neither_chains_nor_regimes():
    T = np.cumsum(np.random.default_rng(4).standard_normal(400))
    mp = corvane.matrix_profile(T, 20, T[:200])
    for call in [mp.chains, mp.longest_chain, lambda: mp.chain(0), lambda: mp.regimes(2)]:
        with pytest.raises(ValueError, match="AB-join"):
            call()
