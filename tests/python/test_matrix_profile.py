"""corvane.matrix_profile against the brute force of reference.py and STUMPY."""
import math
import signal

import numpy as np
import pytest

import corvane
import interrupt_trials
import peers
import reference
from hard_data import assert_accurate, hard_series

stumpy = peers.stumpy()


def series(kind, n, seed):
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(n)
    return {
        "noise": noise,
        "noise+1e4": 1e4 + noise,
        "noise+1e6": 1e6 + noise,
        "walk": np.cumsum(noise),
        "walk+1e6": 1e6 + np.cumsum(noise),
    }[kind]


KINDS = ["noise", "noise+1e4", "noise+1e6", "walk", "walk+1e6"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("ab", [False, True])
def test_accuracy_against_brute_force(kind, normalize, ab):
    """z-normalized within 1e-8 absolute, raw Euclidean within 1e-10 of the
    distance scale std(T) * sqrt(m), on sampled windows."""
    m, n = 100, 2**13
    T = series(kind, n, seed=1)
    T_B = series(kind, n // 2, seed=2) if ab else None
    P, I = corvane.matrix_profile(T, m, T_B, normalize=normalize)
    rows = np.random.default_rng(3).choice(n - m + 1, 150, replace=False)
    want, _ = reference.profile(T, m, T_B, normalize, rows)
    scale = 1.0 if normalize else np.std(T) * math.sqrt(m)
    tolerance = 1e-8 if normalize else 1e-10
    assert np.max(np.abs(P[rows] - want)) / scale < tolerance
    # P is the distance to the window at I.
    for i in rows[:20]:
        d = reference.distances(T, m, i, T_B, normalize)
        assert abs(d[I[i]] - P[i]) / scale < tolerance


@pytest.mark.parametrize("ab", [False, True])
def test_a_spike_does_not_set_the_scale(ab):
    """A glitch of 1e9 as the first value of a walk: the z-normalized
    arithmetic still works at the scale of the walk's variation."""
    m, n = 50, 2**12
    T = series("walk", n, seed=4)
    T[0] = 1e9
    T_B = series("walk", n // 2, seed=5) if ab else None
    P, _ = corvane.matrix_profile(T, m, T_B)
    rows = np.random.default_rng(6).choice(n - m + 1, 100, replace=False)
    want, _ = reference.profile(T, m, T_B, True, rows)
    assert np.max(np.abs(P[rows] - want)) < 1e-8


HARD_FAMILIES = [("spike", 1e9), ("spike", -1e12), ("spike", 9.96921e36),
                 ("spike", 1e300), ("jump", 1e6), ("jump", 1e9),
                 ("quiet", 1e-5), ("quiet", 1e-6), ("near repeats", 1e-8),
                 ("near repeats", 1e-10), ("near repeats, gap", 3e-9),
                 ("scaled", 1e-160), ("scaled", 1e155), ("scaled", 1e-300),
                 ("scaled", 1e300)]


@pytest.mark.parametrize("family,size", HARD_FAMILIES)
@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("ab", [False, True])
def test_hard_data_against_brute_force(family, size, normalize, ab):
    rng = np.random.default_rng([HARD_FAMILIES.index((family, size)), normalize, ab])
    for n, m in [(800, 16), (2500, 40)]:
        T = hard_series(family, size, n, rng)
        T_B = hard_series(family, size, n // 2, rng) if ab else None
        # Every window near the trouble and a sample of the rest.
        rows = rng.choice(n - m + 1, 60, replace=False)
        trouble = np.flatnonzero(np.abs(np.diff(T)) > 1e3 * np.median(np.abs(np.diff(T))))
        near = [i for t in trouble[:4] for i in range(t - m, t + m, 3) if 0 <= i <= n - m]
        assert_accurate(T, m, T_B, normalize, np.unique(np.r_[rows, near]).astype(int))


def test_near_repeats_of_a_shape_repeated_thousands_of_times():
    """Every near copy is a candidate, however many there are: a shape of 8
    values repeated 4300 times with noise of 1e-8, where ranking by
    correlation cannot order the copies."""
    rng = np.random.default_rng(12)
    n, m = 8 * 4300, 8
    T = np.resize(rng.standard_normal(8), n) + 1e-8 * rng.standard_normal(n)
    assert_accurate(T, m, None, True, rng.choice(n - m + 1, 40, replace=False))


@pytest.mark.parametrize("normalize", [True, False])
def test_exact_repeats_match_their_first_copy(normalize):
    """Ties among exact repeats (a repeated period, identical flat
    stretches) go to the smallest index, as the brute force's do."""
    rng = np.random.default_rng(8)
    periodic = np.tile(rng.standard_normal(50), 30)
    flats = np.cumsum(rng.standard_normal(2000))
    flats[300:400] = 5.0
    flats[900:950] = 5.0
    flats[1500:1600] = 5.0
    # (z-normalized, the windows that step onto a flat stretch all have one
    # shape: ties in exact arithmetic only, which rounding decides.)
    for T, m in [(periodic, 20)] + ([] if normalize else [(flats, 30)]):
        P, I = corvane.matrix_profile(T, m, normalize=normalize)
        want_P, want_I = reference.profile(T, m, normalize=normalize)
        np.testing.assert_allclose(P, want_P, atol=1e-8)
        np.testing.assert_array_equal(I, want_I)


def dirty_series(n, seed):
    """A walk with a NaN, an inf stretch, -inf, a flat stretch and an offset."""
    T = 5e3 + np.cumsum(np.random.default_rng(seed).standard_normal(n))
    T[300] = np.nan
    T[900:940] = np.inf
    T[1500] = -np.inf
    T[2000:2160] = T[2000]
    return T


def peer_profile(T, m, T_B=None, normalize=True):
    """STUMPY's profile where it is z-normalized; the brute force's where
    it is raw (STUMPY's aamp would cost its own numba compilation, and adds
    nothing the brute force does not check)."""
    if not normalize:
        return reference.profile(T, m, T_B, normalize=False)
    out = stumpy.stump(T, m, T_B, ignore_trivial=T_B is None)
    return out[:, 0].astype(float), out[:, 1].astype(np.int64)


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("ab", [False, True])
def test_dirty_data_against_stumpy_or_the_brute_force(normalize, ab):
    m = 50
    T = dirty_series(3000, 4)
    T_B = dirty_series(2500, 5) if ab else None
    P, I = corvane.matrix_profile(T, m, T_B, normalize=normalize)
    want_P, want_I = peer_profile(T, m, T_B, normalize)
    missing = ~np.isfinite(np.lib.stride_tricks.sliding_window_view(T, m)).all(1)
    assert not np.isnan(P).any()
    np.testing.assert_array_equal(np.isinf(P), missing)
    np.testing.assert_array_equal(I[missing], -1)
    valid = ~missing
    scale = 1.0 if normalize else np.std(T[np.isfinite(T)]) * math.sqrt(m)
    # STUMPY's own rounding shows near distance 0 (the flat stretch): there
    # the square root magnifies it, so it is held to 1e-4 of the scale.
    error = np.abs(P[valid] - want_P[valid]) / scale
    away_from_zero = P[valid] > 1e-3 * scale
    assert np.max(error[away_from_zero]) < 1e-7
    assert np.max(error) < 1e-4
    # Where the distances differ clearly from a tie, the match is the same.
    unique = valid & (P > 1e-6)
    assert np.mean(I[unique] == want_I[unique]) > 0.99
    # Exactly, against the brute force, around every kind of dirt.
    rows = np.r_[280:310, 880:900, 1490:1510, 1990:2010, 2090:2120]
    ref_P, _ = reference.profile(T, m, T_B, normalize, rows)
    finite = np.isfinite(ref_P)
    np.testing.assert_array_equal(np.isinf(P[rows]), ~finite)
    assert np.max(np.abs(P[rows][finite] - ref_P[finite])) / scale < 1e-8


def test_copies_at_another_level_or_scale_are_ties_at_zero():
    """z-normalized, copies of a window at another level or times a power of
    two (exact on integers) are at distance exactly 0 and ties, so the
    smallest index wins; the same for exact repeats of a walk, where P is
    the smaller of left and right to the bit, and the AB-join of a series
    with itself is its self-join."""
    rng = np.random.default_rng(4)
    T = np.cumsum(rng.integers(-3, 4, 3000)).astype(float)
    m = 40
    shape = T[200:240].copy()
    T[900:940] = shape + 1000.0
    T[1700:1740] = 4.0 * shape - 77.0
    T[2500:2540] = shape / 8.0
    walk = np.cumsum(rng.standard_normal(3000))
    for at in range(500, 3000, 700):
        walk[at:at + 100] = walk[100:200]
    for T, copies in [(T, [200, 900, 1700, 2500]), (walk, np.r_[100:151, 500:551, 1200:1251])]:
        mp = corvane.matrix_profile(T, m)
        np.testing.assert_array_equal(mp.P[copies], 0.0)
        # The smallest copy, as the brute force's.
        np.testing.assert_array_equal(mp.I[copies], reference.profile(T, m, rows=copies)[1])
        nearest = np.minimum(mp.left[0], mp.right[0])
        np.testing.assert_array_equal(mp.P.view(np.int64), nearest.view(np.int64))
        ab = corvane.matrix_profile(T, m, T, exclusion_zone=math.ceil(m / 4))
        np.testing.assert_array_equal(ab.P.view(np.int64), mp.P.view(np.int64))
        np.testing.assert_array_equal(ab.I, mp.I)


@pytest.mark.parametrize("normalize", [True, False])
def test_an_exact_copy_beats_a_near_repeat(normalize):
    """A stretch copied exactly (its diagonal reaching the copy from unlike
    windows carries their rounding) and repeated with noise of 1e-9: the
    copy's windows are each other's matches at distance 0, in the self-join
    and in the AB-join of the series with itself."""
    rng = np.random.default_rng(1)
    T = np.cumsum(rng.standard_normal(1500))
    T[700:740] = T[100:140]
    T[1200:1240] = T[100:140] + 1e-9 * rng.standard_normal(40)
    m = 12
    copies = np.r_[100:129, 700:729]
    self_join = corvane.matrix_profile(T, m, normalize=normalize)
    ab = corvane.matrix_profile(T, m, T, normalize=normalize, exclusion_zone=math.ceil(m / 4))
    for mp in (self_join, ab):
        np.testing.assert_array_equal(mp.P[copies], 0.0)
        np.testing.assert_array_equal(mp.I[copies], np.r_[700:729, 100:129])


def test_index_is_the_smallest_among_exact_ties():
    """Small integers make raw distances exact, so ties are real ties."""
    rng = np.random.default_rng(7)
    T = rng.integers(-2, 3, 600).astype(float)
    m = 6
    P, I = corvane.matrix_profile(T, m, normalize=False)
    want_P, want_I = reference.profile(T, m, normalize=False)
    np.testing.assert_array_equal(P, want_P)
    np.testing.assert_array_equal(I, want_I)


def test_constant_windows_and_no_match():
    T = np.concatenate([np.full(40, 3.0), np.sin(np.arange(100) / 3.0), np.full(30, -1.0)])
    m = 10
    P, I = corvane.matrix_profile(T, m)
    want_P, want_I = reference.profile(T, m)
    np.testing.assert_allclose(P, want_P, atol=1e-8)
    constant = want_P == 0.0
    np.testing.assert_array_equal(I[constant], want_I[constant])
    # A series too short for any admissible pair.
    P, I = corvane.matrix_profile(np.arange(12.0), 10)
    assert np.all(np.isinf(P)) and np.all(I == -1)


@pytest.mark.parametrize("threads", [1, 2, 3, 7])
def test_thread_counts_give_the_same_bits(threads):
    near_repeats = hard_series("near repeats", 1e-8, 2500, np.random.default_rng(9))
    for T in [dirty_series(2500, 8), near_repeats]:
        one = corvane.matrix_profile(T, 40, threads=1)
        other = corvane.matrix_profile(T, 40, threads=threads)
        np.testing.assert_array_equal(one.P.view(np.int64), other.P.view(np.int64))
        np.testing.assert_array_equal(one.I, other.I)


def test_result_object():
    T = np.cumsum(np.random.default_rng(0).standard_normal(500))
    result = corvane.matrix_profile(T, 20)
    P, I = result
    assert P is result.P and I is result.I
    assert P.dtype == np.float64 and I.dtype == np.int64 and len(P) == 481
    assert (result.m, result.n, result.n_B, result.exclusion_zone) == (20, 500, None, 5)
    assert result.T is T  # float64 C-contiguous input used in place
    ab = corvane.matrix_profile(T, 20, T[:100])
    assert (ab.n_B, ab.exclusion_zone) == (100, None) and len(ab.P) == 481
    assert "AB-join" in repr(ab)


def test_input_conversion():
    # Values exact in float32, so every conversion gives the same series.
    T = np.cumsum(np.random.default_rng(0).standard_normal(300)).astype(np.float32)
    T = T.astype(np.float64)
    want = corvane.matrix_profile(T, 16)
    for converted in (list(T), T.astype(np.float32), T.astype(">f8")):
        np.testing.assert_array_equal(corvane.matrix_profile(converted, 16).P, want.P)
    strided = np.repeat(T, 2)[::2]
    np.testing.assert_array_equal(corvane.matrix_profile(strided, 16).P, want.P)
    ints = np.arange(100) % 7
    assert corvane.matrix_profile(ints, 10).T.dtype == np.float64


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda T: corvane.matrix_profile(T.astype(complex), 10), TypeError, "real numbers"),
        (lambda T: corvane.matrix_profile(["a"] * 50, 10), TypeError, "real numbers"),
        (lambda T: corvane.matrix_profile(T.reshape(2, 5, 10), 3), ValueError, "one-dimensional"),
        (lambda T: corvane.matrix_profile(T, 0), ValueError, "at least 1"),
        (lambda T: corvane.matrix_profile(T, 101), ValueError, "exceeds the length of T"),
        (lambda T: corvane.matrix_profile(T, 20, T[:10]), ValueError, "length of T_B"),
        (lambda T: corvane.matrix_profile(T, 10.0), TypeError, "integer"),
        (lambda T: corvane.matrix_profile(T, True), TypeError, "bool"),
        (lambda T: corvane.matrix_profile(T, 10, threads=0), ValueError, "threads"),
        (lambda T: corvane.matrix_profile(T, 10, normalize=1), TypeError, "normalize"),
        # Windows of 1 or 2 values have no shape to z-normalize; raw is fine.
        (lambda T: corvane.matrix_profile(T, 2), ValueError, "need m >= 3, not 2"),
        (lambda T: corvane.matrix_profile(T, 1, T), ValueError, "need m >= 3, not 1"),
    ],
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call(np.arange(100.0))


def test_progress_bar_reaches_its_total(capsys):
    T = np.cumsum(np.random.default_rng(0).standard_normal(3000))
    corvane.matrix_profile(T, 50, progress=True)
    total = corvane._engine.pair_count(3000, 50, None, 13)
    err = capsys.readouterr().err
    last = err.replace("\r", "\n").strip().splitlines()[-1]
    assert "100%" in last and f"{total / 1e6:.2f}M/{total / 1e6:.2f}M" in last


def test_ctrl_c_stops_a_long_join_every_time():
    """Ctrl-C at spread moments after a join has started, many times in one
    process, with the progress bar's Python code running on the main thread:
    every one raises KeyboardInterrupt within a fraction of a second
    (bounded here for a loaded machine), and the engine joins again."""
    lines = interrupt_trials.run("here", 20)
    for line in lines[:-1]:
        trial, outcome, *rest = line.split()
        assert outcome == "interrupted", lines
        assert float(rest[0]) < 2.0, lines
    assert lines[-1] == "again 1951"


def test_deferred_interrupts_are_raised_at_a_check_at_the_end_or_by_a_second_one(request):
    """In this process's main thread: SIGINT inside the block is only
    recorded; check() raises it, or leaving the block, or a second SIGINT
    at once; Python's handler is back in place after each."""
    from corvane._interrupts import deferred_interrupts

    # Python's own handler, also where pytest runs with SIGINT ignored.
    inherited = signal.signal(signal.SIGINT, signal.default_int_handler)
    request.addfinalizer(lambda: signal.signal(signal.SIGINT, inherited))

    def steps(*actions):
        done = []
        with pytest.raises(KeyboardInterrupt):
            with deferred_interrupts() as interrupts:
                for action in actions:
                    if action == "signal":
                        signal.raise_signal(signal.SIGINT)
                    else:
                        interrupts.check()
                    done.append(action)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        return done

    assert steps("check", "signal", "check", "check") == ["check", "signal"]
    assert steps("signal", "signal") == ["signal"]
    assert steps("signal") == ["signal"]  # raised on leaving the block


@pytest.mark.parametrize("previous", ["ignore", "own"])
def test_interrupts_go_to_the_handler_in_place(run_python, previous):
    """Where SIGINT is ignored, a join runs through it; a handler of the
    program's own gets the interrupt once, at a point where the join can
    stop (here it raises an error of its own), and is back in place after."""
    proc = run_python(f"""
        import signal, threading, time, numpy as np, corvane
        calls = []
        def own(signum, frame):
            calls.append(threading.current_thread() is threading.main_thread())
            raise RuntimeError("stop")
        handler = signal.SIG_IGN if {previous!r} == "ignore" else own
        signal.signal(signal.SIGINT, handler)
        T = np.cumsum(np.random.default_rng(0).standard_normal(2**15))
        def interrupt():
            time.sleep(0.2)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            for _ in range(10):  # at least a second of joins
                corvane.matrix_profile(T, 100, threads=1)
            print("finished", calls)
        except RuntimeError as error:
            print(error, calls)
        print(signal.getsignal(signal.SIGINT) is handler)
    """)
    want = "finished []" if previous == "ignore" else "stop [True]"
    assert proc.stdout.split("\n")[:2] == [want, "True"], proc.stdout
