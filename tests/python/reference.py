"""A slow, obviously correct matrix profile for the corvane package's tests.

Every window is z-normalized on its own (shifted by its first value and
scaled by a power of two so that its largest value is about 1, which
changes nothing but keeps offsets from costing digits and squares from
overflowing or underflowing; then two passes: mean, then standard
deviation), and every distance is computed directly from the windows'
values. Missing windows (holding NaN or +-inf) get inf and index -1 and are
nobody's match; constant windows follow the package's convention.
"""
import math

import numpy as np


def _windows(T, m):
    return np.lib.stride_tricks.sliding_window_view(np.asarray(T, float), m)


def norms(D):
    """Euclidean norm of every row of D, with each row scaled by a power of
    two first (exact), so that no square overflows or underflows."""
    D = np.atleast_2d(D)
    with np.errstate(invalid="ignore"):
        largest = np.max(np.abs(D), axis=1)
    _, exponent = np.frexp(np.where(np.isfinite(largest) & (largest > 0), largest, 1.0))
    scaled = np.ldexp(D, -exponent[:, None])
    return np.ldexp(np.sqrt((scaled ** 2).sum(axis=1)), exponent)


def _znormalized(W):
    # Relative to each window's first value: exact for values near each
    # other, so an offset or a far level costs no digits.
    with np.errstate(invalid="ignore"):
        W = W - W[:, :1]
        largest = np.max(np.abs(W), axis=1, keepdims=True)
    _, exponent = np.frexp(np.where(np.isfinite(largest), largest, 1.0))
    W = np.ldexp(W, -exponent)
    mean = W.mean(axis=1, keepdims=True)
    std = W.std(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (W - mean) / std


def distances(T, m, i, T_B=None, normalize=True, exclusion_zone=None):
    """Distances of window i of T to every window of T_B (or of T); inf
    within the exclusion zone (by default ceil(m / 4) for a self-join, none
    for an AB-join)."""
    A = _windows(T, m)
    B = A if T_B is None else _windows(T_B, m)
    a = A[i]
    missing_b = ~np.isfinite(B).all(axis=1)
    if not np.isfinite(a).all():
        return np.full(len(B), np.inf)
    if normalize:
        const_a = np.ptp(a) == 0
        const_b = np.ptp(np.where(missing_b[:, None], 0.0, B), axis=1) == 0
        with np.errstate(invalid="ignore"):
            d = np.sqrt(((_znormalized(B) - _znormalized(a[None, :])) ** 2).sum(axis=1))
        if const_a:
            d = np.where(const_b, 0.0, math.sqrt(m))
        else:
            d = np.where(const_b, math.sqrt(m), d)
    else:
        d = norms(B - a)
    d = np.where(missing_b, np.inf, d)
    if exclusion_zone is None and T_B is None:
        exclusion_zone = math.ceil(m / 4)
    if exclusion_zone is not None:
        d[max(0, i - exclusion_zone): i + exclusion_zone + 1] = np.inf
    return d


def profile(T, m, T_B=None, normalize=True, rows=None, exclusion_zone=None):
    """P and I of the given windows of T (all by default): smallest distance,
    smallest index among equal distances, -1 where nothing is finite."""
    p = len(T) - m + 1
    rows = np.arange(p) if rows is None else np.asarray(rows)
    P = np.empty(len(rows))
    I = np.empty(len(rows), dtype=np.int64)
    for k, i in enumerate(rows):
        d = distances(T, m, i, T_B, normalize, exclusion_zone)
        j = int(np.argmin(d))
        P[k], I[k] = (d[j], j) if np.isfinite(d[j]) else (np.inf, -1)
    return P, I
