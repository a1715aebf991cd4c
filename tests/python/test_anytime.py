"""Anytime profiles: every step bounds the exact profile at a real match,
the end is the exact join's bits, steps do not depend on the thread count,
and Ctrl-C or a time limit returns what there is."""
import signal
import threading
import time

import numpy as np
import pytest

import corvane
import reference
from hard_data import hard_series


def joins():
    """(name, T, m, T_B, normalize): self- and AB-joins on troubled data."""
    rng = np.random.default_rng(17)
    out = []
    for family, size in [("spike", 1e9), ("jump", 1e6), ("quiet", 1e-6),
                         ("near repeats", 1e-8)]:
        T = hard_series(family, size, 900, rng)
        out.append((f"self {family}", T, 40, None, True))
        out.append((f"ab {family} raw", T[:500], 25, hard_series(family, size, 700, rng), False))
    gappy = np.cumsum(rng.standard_normal(800))
    gappy[300:310] = np.nan
    gappy[500:560] = 3.0
    out.append(("self gap and flat", gappy, 30, None, True))
    return out


JOINS = joins()


@pytest.mark.parametrize("name, T, m, T_B, normalize", JOINS, ids=[j[0] for j in JOINS])
def test_every_step_bounds_the_profile_at_a_real_match_and_the_end_is_exact(
        name, T, m, T_B, normalize):
    exact = corvane.matrix_profile(T, m, T_B, normalize=normalize)
    ap = corvane.anytime(T, m, T_B, normalize=normalize, seed=5)
    for fraction in (0.0, 0.03, 0.3):
        P, I = ap.refine(fraction)
        assert ap.fraction >= fraction and not ap.done
        has_match = I >= 0
        np.testing.assert_array_equal(np.isinf(P), ~has_match)
        assert (P[has_match] >= exact.P[has_match] * (1 - 1e-12) - 1e-12).all()
        for i in np.flatnonzero(has_match)[::7]:  # every 7th window, brute force
            d = reference.distances(T, m, i, T_B, normalize)
            scale = 1.0 if normalize else reference.norms(T[i:i + m] - T[i:i + m].mean())[0] + d[I[i]]
            assert abs(P[i] - d[I[i]]) <= 1e-9 * scale, (name, fraction, i)
    ap.refine()
    got = ap.profile()
    assert ap.done and got.fraction == 1.0
    np.testing.assert_array_equal(got.P, exact.P)
    np.testing.assert_array_equal(got.I, exact.I)
    for side in ("left", "right"):
        if exact.left is not None:
            np.testing.assert_array_equal(getattr(got, side)[0], getattr(exact, side)[0])
            np.testing.assert_array_equal(getattr(got, side)[1], getattr(exact, side)[1])


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_a_step_is_the_same_on_every_thread_count_and_any_seed_ends_exact(seed):
    T = np.cumsum(np.random.default_rng(seed % 1000).standard_normal(3000))
    steps = {threads: corvane.anytime(T, 50, seed=seed, threads=threads).refine(0.2)
             for threads in (1, 2, 3)}
    for ap in steps.values():
        assert ap.fraction == steps[1].fraction
        np.testing.assert_array_equal(ap.P, steps[1].P)
        np.testing.assert_array_equal(ap.I, steps[1].I)
    exact = corvane.matrix_profile(T, 50)
    for threads, ap in steps.items():
        P, I = ap.refine(seconds=60)
        np.testing.assert_array_equal(P, exact.P)
        np.testing.assert_array_equal(I, exact.I)


def test_matrix_profile_with_a_fraction_or_a_time_limit():
    T = corvane.example_series()
    exact = corvane.matrix_profile(T, 100)
    mp = corvane.matrix_profile(T, 100, fraction=0.1, seed=3)
    ap = corvane.anytime(T, 100, seed=3).refine(0.1)
    assert isinstance(mp, corvane.MatrixProfile) and 0.1 <= mp.fraction < 0.2
    np.testing.assert_array_equal(mp.P, ap.P)
    np.testing.assert_array_equal(mp.I, ap.I)
    assert "fraction=" in repr(mp) and "fraction=" not in repr(exact)
    assert mp.motifs(k=1)[0].distance >= exact.motifs(k=1)[0].distance - 1e-9
    quick = corvane.matrix_profile(T, 100, time_limit=0)
    assert quick.fraction < 1 and (quick.P >= exact.P - 1e-9).all()
    whole = corvane.matrix_profile(T, 100, time_limit=60)
    np.testing.assert_array_equal(whole.P, exact.P)
    assert whole.fraction == 1.0


def test_without_the_seed_pass_windows_start_without_a_match():
    T = np.cumsum(np.random.default_rng(1).standard_normal(2000))
    bare = corvane.anytime(T, 40, pre_pass=False)
    seeded = corvane.anytime(T, 40)
    assert np.isinf(bare.P).all() and (bare.I == -1).all()
    assert np.isfinite(seeded.P).mean() > 0.9
    assert repr(seeded) == "<AnytimeProfile m=40 n=2000, self-join, fraction=0, seed=0>"


def test_ctrl_c_returns_what_there_is():
    T = np.cumsum(np.random.default_rng(2).standard_normal(60_000))
    ap = corvane.anytime(T, 50, threads=1)
    timer = threading.Timer(
        0.5, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        ap.refine()
    finally:
        timer.cancel()
    assert time.monotonic() - started < 30
    assert ap.interrupted and 0 < ap.fraction < 1
    exact = corvane.matrix_profile(T, 50)
    assert (ap.P >= exact.P * (1 - 1e-12)).all()
    P, I = ap.refine()  # the bands cut short are walked again, whole
    assert not ap.interrupted
    np.testing.assert_array_equal(P, exact.P)
    np.testing.assert_array_equal(I, exact.I)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(fraction=1.5), ValueError, "fraction must lie between 0 and 1"),
    (dict(fraction="half"), TypeError, "fraction must be a number"),
    (dict(fraction=0.1, k=2), ValueError, "anytime profile"),
    (dict(time_limit=-1), ValueError, "seconds must be at least 0"),
    (dict(fraction=0.1, seed=-1), ValueError, "seed must lie in"),
    (dict(fraction=0.1, seed=1.5), TypeError, "seed must be an integer"),
])
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        corvane.matrix_profile(np.arange(100.0) % 7, 10, **kwargs)


def test_anytime_argument_errors():
    T = np.random.default_rng(0).standard_normal(100)
    with pytest.raises(ValueError, match="window length"):
        corvane.anytime(T, 200)
    with pytest.raises(TypeError, match="pre_pass"):
        corvane.anytime(T, 10, pre_pass="yes")
    with pytest.raises(ValueError, match="fraction"):
        corvane.anytime(T, 10).refine(-0.5)


def test_the_guide_runs_and_prints_what_it_shows(tmp_path):
    from test_tutorial import ROOT, assert_guide_runs

    assert_guide_runs(ROOT / "docs" / "anytime.md", tmp_path)
