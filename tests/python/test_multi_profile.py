"""The multi-dimensional matrix profile: every row against a brute force and
against STUMPY's mstump/maamp, the same bits on every thread count, the
input forms (arrays, DataFrames) and the errors."""
import math

import numpy as np
import pandas as pd
import pytest

import corvane
import peers
import reference

stumpy = peers.stumpy()


def brute_force(T, m, normalize=True, include=(), discords=False, exclusion_zone=None):
    """(P, I) from every window's per-dimension distances, ordered and
    averaged directly."""
    d, n = T.shape
    p = n - m + 1
    zone = math.ceil(m / 4) if exclusion_zone is None else exclusion_zone
    rest = [x for x in range(d) if x not in include]
    P, I = np.full((d, p), np.inf), np.full((d, p), -1)
    for i in range(p):
        D = np.array([reference.distances(T[x], m, i, normalize=normalize,
                                          exclusion_zone=zone) for x in range(d)])
        ordered = np.sort(D[rest], axis=0)
        if discords:
            ordered = ordered[::-1]
        means = np.cumsum(np.vstack([D[list(include)], ordered]), axis=0) / np.arange(1, d + 1)[:, None]
        best = np.argmin(means, axis=1)
        P[:, i] = means[np.arange(d), best]
        I[:, i] = np.where(np.isfinite(P[:, i]), best, -1)
    return P, I


def dirty_sensors(seed, d=3, n=260):
    """Walks with a gap, a flat stretch, a repeat in two dimensions and an
    offset: the trouble recordings have."""
    rng = np.random.default_rng(seed)
    T = np.cumsum(rng.standard_normal((d, n)), axis=1)
    T[0, 40] = np.nan
    T[1, 100:130] = 2.5
    T[:2, 200:220] = T[:2, 20:40]
    T[d - 1] += 1e6
    return T


def assert_matches(mp, T, P, I, normalize=True, include=(), discords=False, tolerance=None):
    """mp's rows equal (P, I) within the error targets (or `tolerance`);
    where the indices differ, mp's is a window at the same distance."""
    assert mp.P.shape == P.shape and mp.I.shape == I.shape
    np.testing.assert_array_equal(np.isinf(mp.P), np.isinf(P))
    finite = np.isfinite(P)
    if tolerance is None:
        tolerance = 1e-8 if normalize else 1e-10 * (np.nanmax(np.ptp(np.nan_to_num(T), axis=1)) + 1)
    assert np.all(np.abs(mp.P[finite] - P[finite]) <= tolerance)
    np.testing.assert_array_equal(mp.I[~finite], -1)
    for k, i in zip(*np.nonzero(finite & (mp.I != I))):
        D = [reference.distances(T[x], mp.m, i, normalize=normalize)[mp.I[k, i]]
             for x in range(len(T))]
        rest = sorted((D[x] for x in range(len(T)) if x not in include), reverse=discords)
        mean = np.mean(([D[x] for x in include] + rest)[:k + 1])
        assert abs(mean - P[k, i]) <= tolerance, (k, i)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("include, discords", [((), False), ((2,), False), ((1, 0), False),
                                               ((), True), ((2,), True)])
def test_every_row_is_the_brute_force(normalize, include, discords):
    T = dirty_sensors(1)
    mp = corvane.matrix_profile(T, 12, normalize=normalize, include=include or None,
                                discords=discords)
    assert_matches(mp, T, *brute_force(T, 12, normalize, include, discords), normalize,
                   include, discords)


@pytest.mark.parametrize("scale", [1.0, 1e120])
def test_an_exact_copy_beats_a_near_repeat_in_another_dimension(scale):
    """Raw: one dimension repeats a stretch exactly, after other values
    (its diagonal arrives at the copy carrying their squares' rounding),
    another repeats a shape with noise of 1e-9."""
    rng = np.random.default_rng(2)
    T = np.cumsum(rng.standard_normal((3, 400)), axis=1)
    T[0, 200:227] = T[0, 20:47]
    T[1, 200:227] = T[1, 20:47] + 1e-9 * rng.standard_normal(27)
    T[2] = np.resize(T[2, :27], 400) + 1e-9 * rng.standard_normal(400)
    T *= scale
    mp = corvane.matrix_profile(T, 12, normalize=False)
    np.testing.assert_array_equal(mp.P[0, 20:36], 0.0)
    assert_matches(mp, T, *brute_force(T, 12, False), normalize=False)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("include", [None, [1]])
def test_agrees_with_stumpy(normalize, include):
    rng = np.random.default_rng(5)
    T = np.cumsum(rng.standard_normal((4, 400)), axis=1)
    T[2, 50:90] = T[2, 250:290]
    T[1, 300] = np.nan
    if normalize:
        P, I = stumpy.mstump(T, 20, include=include)
    else:
        P, I = stumpy.maamp(T, 20, include=include)
    mp = corvane.matrix_profile(T, 20, normalize=normalize, include=include)
    # STUMPY's distances near 0 keep the square root of a rounding residue
    # (about 1e-7 at an exact repeat); the brute force above holds 1e-8.
    assert_matches(mp, T, P, I, normalize, tuple(include or ()), tolerance=1e-6)


def test_a_motif_in_two_of_three_sensors_is_found():
    rng = np.random.default_rng(11)
    T = np.cumsum(rng.standard_normal((3, 1500)), axis=1)
    shape = np.sin(np.linspace(0, 6 * np.pi, 60)) * 8
    for start in (300, 1100):
        T[0, start:start + 60] = shape + T[0, start]
        T[2, start:start + 60] = -shape + T[2, start]
    mp = corvane.matrix_profile(T, 60)
    i = int(np.argmin(mp.P[1]))
    assert {i, int(mp.I[1, i])} == {300, 1100}
    assert mp.P[1, i] < 1e-6


def test_same_bits_on_every_thread_count_and_input_form():
    T = dirty_sensors(2, d=5, n=900)
    want = corvane.matrix_profile(T, 30, threads=1)
    for got in (corvane.matrix_profile(T, 30, threads=2),
                corvane.matrix_profile(T, 30, threads=3),
                corvane.matrix_profile(T.tolist(), 30),
                corvane.matrix_profile(np.asfortranarray(T), 30),
                corvane.matrix_profile(pd.DataFrame(T.T, columns=list("abcde")), 30)):
        np.testing.assert_array_equal(got.P, want.P)
        np.testing.assert_array_equal(got.I, want.I)


def test_result_describes_itself():
    frame = pd.DataFrame({"temperature": np.arange(50.0) % 7, "pressure": np.arange(50.0) ** 1.5})
    mp = corvane.matrix_profile(frame, 5, include=[1], exclusion_zone=3)
    assert (mp.d, mp.n, mp.m, mp.exclusion_zone) == (2, 50, 5, 3)
    assert mp.names == ("temperature", "pressure") and mp.include == (1,)
    assert mp.T.shape == (2, 50) and mp.T.dtype == np.float64
    P, I = mp
    assert P.shape == I.shape == (2, 46) and I.dtype == np.int64
    assert "d=2" in repr(mp)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"include": [3]}, ValueError, "dimension 3"),
    ({"include": [0, 0]}, ValueError, "twice"),
    ({"include": [-1]}, ValueError, "at least 0"),
    ({"include": "0"}, TypeError, "sequence"),
    ({"discords": 1}, TypeError, "True or False"),
    ({"T_B": np.zeros(50)}, ValueError, "AB-joins"),
    ({"k": 2}, ValueError, "k=1"),
    ({"client": object()}, TypeError, "dask.distributed.Client"),
    ({"tile_pairs": 1000}, ValueError, "on a client"),
    ({"m": 2}, ValueError, "m >= 3"),
    ({"m": 51}, ValueError, "exceeds"),
])
def test_rejects_what_it_cannot_do(kwargs, error, message):
    T = np.random.default_rng(0).standard_normal((3, 50))
    args = {"m": 5, **kwargs}
    with pytest.raises(error, match=message):
        corvane.matrix_profile(T, **args)


def test_one_dimensional_series_reject_multi_dimensional_options():
    with pytest.raises(ValueError, match="multi-dimensional"):
        corvane.matrix_profile(np.arange(30.0), 5, include=[0])
    with pytest.raises(ValueError, match="at least one series"):
        corvane.matrix_profile(np.zeros((0, 30)), 5)


def test_the_guide_runs_and_prints_what_it_shows(tmp_path):
    from test_tutorial import ROOT, assert_guide_runs

    blocks = assert_guide_runs(ROOT / "docs" / "multi-dim.md", tmp_path)
    # The README shows the guide's first example as it stands.
    assert blocks[0][0] in (ROOT / "README.md").read_text()
