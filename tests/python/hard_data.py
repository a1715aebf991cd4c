"""Series with the kinds of trouble recordings have, and the check of the
library's promise on them against the brute force of reference.py."""
import numpy as np

import corvane
import reference


def hard_series(family, size, n, rng):
    """A walk with one of the kinds of trouble recordings have, placed at a
    random position away from the ends."""
    T = np.cumsum(rng.standard_normal(n))
    at = int(rng.integers(n // 8, 7 * n // 8))
    if family == "spike":  # a glitch, or a missing-value sentinel
        T[at] = size
    elif family == "jump":  # a level change
        T[at:] += size
    elif family == "quiet":  # a machine running, then idle
        T[at:] = size * rng.standard_normal(n - at)
    elif family in ("near repeats", "near repeats, gap"):  # one period over and over, plus noise
        period = rng.standard_normal(int(rng.integers(20, 60)))
        T = np.resize(period, n) + size * rng.standard_normal(n)
        if family == "near repeats, gap":  # and missing values
            T[at:at + int(rng.integers(1, 40))] = np.nan
    elif family == "scaled":  # values whose squares leave the double range
        T *= size
    return T


def trouble_size(family, exponent, rng):
    """The size of a family's trouble from an exponent a property test draws
    (-7 to 36): a glitch or jump of +-10^exponent, a quiet stretch 10^-7 to
    10^-36 times as loud, noise of 1e-12 to 1e-8 on a period, a scale of
    1e-176 to 1e168."""
    size = float(rng.choice([-1.0, 1.0])) * 10.0 ** exponent
    if family == "quiet":
        return abs(size) if exponent < 0 else 10.0 ** -exponent
    if family == "near repeats":
        return 10.0 ** -(8 + exponent % 5)
    if family == "scaled":
        return 10.0 ** (exponent * 8 - 120)
    return size


def assert_accurate(T, m, T_B, normalize, rows):
    """At every given window: P is the smallest distance of the brute force,
    within 1e-8 (z-normalized) or 1e-10 of the window's own scale (its
    spread plus that distance, raw), and I is a window at that distance."""
    P, I = corvane.matrix_profile(T, m, T_B, normalize=normalize)
    for i in rows:
        d = reference.distances(T, m, i, T_B, normalize)
        best = np.min(d)
        if np.isinf(best):
            assert np.isinf(P[i]) and I[i] == -1, i
            continue
        window = T[i:i + m]
        scale = 1.0 if normalize else reference.norms(window - window.mean())[0] + best
        tolerance = (1e-8 if normalize else 1e-10) * scale
        assert abs(P[i] - best) <= tolerance, (i, P[i], best)
        assert abs(d[I[i]] - P[i]) <= tolerance, (i, I[i], d[I[i]], P[i])


def profile_errors(Q, T, normalize, D):
    """The errors of D, the distance profile of Q in T, against the brute
    force, in units of the promise's scale (1 z-normalized; raw, the
    window's spread plus the distance), at the windows where the brute
    force is finite; and the windows where D is finite and the brute force
    is not, or the other way round."""
    m = len(Q)
    want = reference.distances(Q, m, 0, T_B=T, normalize=normalize)
    finite = np.isfinite(want)
    wrong_kind = np.flatnonzero(np.isfinite(D) != finite)
    if normalize:
        scale = np.ones(finite.sum())
    else:
        W = np.lib.stride_tricks.sliding_window_view(T, m)[finite]
        scale = reference.norms(W - W.mean(axis=1, keepdims=True)) + want[finite]
    errors = np.full(len(want), np.nan)
    errors[finite] = np.abs(D[finite] - want[finite]) / scale
    return errors, wrong_kind


def assert_profile_accurate(Q, T, normalize, D):
    """D, the distance profile of Q in T, keeps the promise of the joins at
    every window against the brute force: inf exactly at the missing
    windows, within 1e-8 (z-normalized) or 1e-10 of the window's own scale
    (its spread plus the distance, raw) elsewhere."""
    errors, wrong_kind = profile_errors(Q, T, normalize, D)
    assert wrong_kind.size == 0, ("finite where the brute force is not, or not where it is",
                                  wrong_kind[:10])
    worst = int(np.nanargmax(errors)) if np.isfinite(errors).any() else 0
    assert not np.nanmax(errors, initial=0.0) > (1e-8 if normalize else 1e-10), (
        worst, D[worst], errors[worst])
