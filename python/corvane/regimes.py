"""Segmentation into regimes (FLUSS): few nearest-neighbour arcs cross the
boundary between two regimes."""
from __future__ import annotations

from typing import Optional

import numpy as np

from ._inputs import as_count
from ._results import MatrixProfileData, Regimes

# Boundaries are not sought within this many L of either end, nor of
# another boundary (the arcs there are too few to tell).
EXCLUSION_FACTOR = 5


def arc_counts(I: np.ndarray) -> np.ndarray:
    """How many arcs (i, I[i]) pass over each window: arcs cover the
    windows from the smaller end to just before the larger one."""
    k = len(I)
    i = np.arange(k)
    target = np.where(I < 0, i, I)  # a window without a match has no arc
    counts = np.bincount(np.minimum(i, target), minlength=k)
    counts -= np.bincount(np.maximum(i, target), minlength=k)
    return np.cumsum(counts)


def ideal_arc_curve(k: int) -> np.ndarray:
    """The arcs expected over each window when every window's neighbour is
    drawn at random: the parabola 2 i (k - i) / k."""
    i = np.arange(k, dtype=np.float64)
    return 2.0 * i * (k - i) / k


def regimes(profile: MatrixProfileData, n_regimes: int, L: Optional[int] = None) -> Regimes:
    """Cut a self-join's series into `n_regimes` regimes (FLUSS).

    Parameters
    ----------
    profile : MatrixProfile
        A self-join (its ``I``).
    n_regimes : int
        How many regimes: ``n_regimes - 1`` boundaries.
    L : int, optional
        The length of the shortest stretch worth telling apart; by default
        the window length. No boundary lies within ``5 L`` of an end or of
        another boundary.

    Returns
    -------
    Regimes
        ``(cac, boundaries)``: the corrected arc curve and the windows where
        regimes change, fewer than asked where the series is too short.

    Raises
    ------
    ValueError
        For an AB-join.
    """
    if profile.T_B is not None:
        raise ValueError("regimes are found in a self-join; this profile is an AB-join")
    n_regimes = as_count(n_regimes, "n_regimes")
    L = profile.m if L is None else as_count(L, "L")
    I = profile.nearest[1]
    k = len(I)
    ideal = ideal_arc_curve(k)
    with np.errstate(divide="ignore", invalid="ignore"):
        cac = np.where(ideal > 0, arc_counts(I) / ideal, 1.0)
    cac = np.minimum(cac, 1.0)
    edge = EXCLUSION_FACTOR * L
    cac[:edge] = 1.0
    cac[max(k - edge, 0):] = 1.0
    return Regimes(cac, _boundaries(cac, n_regimes - 1, edge))


def _boundaries(cac: np.ndarray, count: int, zone: int) -> np.ndarray:
    """The `count` lowest points of the curve, each at least `zone` from the
    others; none where the curve is 1 everywhere left."""
    left = cac.copy()
    found = []
    for _ in range(count):
        at = int(np.argmin(left))
        if left[at] >= 1.0:
            break
        found.append(at)
        left[max(at - zone, 0):at + zone] = 1.0
    return np.array(found, dtype=np.int64)
