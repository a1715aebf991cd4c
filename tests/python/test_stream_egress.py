"""corvane.stream(..., egress=True): the stream keeps its last n values, and
after any sequence of appends its profile is the batch join's of the values
kept, within the error targets, with every index at a window of its
distance; every score is that join's left distance of the new window."""
import numpy as np
import pytest

import corvane
from test_neighbours import dirty_walk


def tolerance(T, m, normalize, d):
    """The targets, twice (the batch join has its own error): 1e-8
    z-normalized; raw 1e-10 of the values' spread plus the distance."""
    if normalize:
        return 2e-8
    finite = T[np.isfinite(T)]
    spread = (finite.max() - finite.min()) * np.sqrt(m) if finite.size else 0.0
    return 2e-10 * (spread + d)


def assert_near(got_P, got_I, want_P, T, m, normalize, zone, side):
    """got within the targets of want; each index a window the side admits."""
    assert got_P.shape == want_P.shape
    windows = np.arange(len(want_P))
    missing = np.isinf(want_P)
    np.testing.assert_array_equal(np.isinf(got_P), missing)
    np.testing.assert_array_equal(got_I[missing], -1)
    for i in windows[~missing]:
        j = got_I[i]
        assert 0 <= j < len(want_P) and abs(j - i) > zone, (i, j)
        assert side == 0 or (j < i if side < 0 else j > i), (i, j)
        assert abs(got_P[i] - want_P[i]) <= tolerance(T, m, normalize, want_P[i]), \
            (i, got_P[i], want_P[i])


def assert_near_batch(s):
    batch = corvane.matrix_profile(s.T, s.m, normalize=s.normalize,
                                   exclusion_zone=s.exclusion_zone)
    args = (s.T, s.m, s.normalize, s.exclusion_zone)
    assert_near(s.P, s.I, batch.P, *args, 0)
    assert_near(*s.left, batch.left[0], *args, -1)
    assert_near(*s.right, batch.right[0], *args, 1)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("seed", [1, 2])
def test_follows_the_join_of_the_values_kept(normalize, seed):
    rng = np.random.default_rng(seed)
    T = dirty_walk(2000, seed)
    T[1700:1710] += 1e6                 # a spike enters and leaves
    n, m = 300 + 40 * seed, 12
    s = corvane.stream(T[:n], m, normalize=normalize, egress=True, threads=1)
    assert_near_batch(s)
    done = n
    while done < len(T):
        size = min(int(rng.integers(1, 60)), len(T) - done)
        chunk = T[done:done + size]
        scores = [s.update(chunk[0])] if size == 1 else list(s.extend(chunk))
        for x, score in enumerate(scores):
            kept = T[done + x + 1 - n:done + x + 1]
            want = corvane.matrix_profile(kept, m, normalize=normalize).left[0][-1]
            assert score == want or abs(score - want) <= tolerance(kept, m, normalize, want)
        done += size
        assert len(s) == n
        np.testing.assert_array_equal(s.T, T[done - n:done])
        if rng.random() < 0.3:
            assert_near_batch(s)
    assert_near_batch(s)


def test_from_a_profile_and_the_settings():
    T = np.cumsum(np.random.default_rng(4).standard_normal(500))
    mp = corvane.matrix_profile(T, 20)
    s = corvane.stream(mp, egress=True)
    assert s.egress and len(s) == 500
    s.extend(np.cumsum(np.random.default_rng(5).standard_normal(120)) + T[-1])
    assert len(s) == 500
    assert_near_batch(s)
    assert "egress" in repr(s)
    with pytest.raises(TypeError):
        corvane.stream(T, 20, egress="yes")
