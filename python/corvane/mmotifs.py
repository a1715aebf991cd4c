"""Motifs of a multi-dimensional series: pairs of windows that match in some
of its dimensions, with every occurrence of their shape there."""
from __future__ import annotations

import math
import numbers
from typing import Any, List, Optional

import numpy as np

from ._inputs import as_count
from ._results import Match, MaxDistance, MultiMatrixProfileData, MultiMotif
from .distance_profile import distance_profile
from .match import default_max_distance, select_matches, threshold_of
from .subspace import as_row, discretizer, pair_bit_sizes, row_pairs

# The bits per value the description length discretizes to.
_BITS = 8


def motifs(
    mp: MultiMatrixProfileData,
    *,
    max_motifs: int = 1,
    min_neighbors: int = 1,
    max_distance: MaxDistance = None,
    cutoffs: Any = None,
    max_matches: Optional[int] = 10,
    k: Optional[int] = None,
) -> List[MultiMotif]:
    """The best motifs, each with the dimensions it lives in and every
    occurrence of its shape there.

    Each round takes every row's best pair (the first window where ``P[k]``
    is smallest, and its match), picks the row whose pair has the fewest
    bits (:func:`corvane.subspace.mdl`; row `k` if given), and stops if that pair's
    distance exceeds the row's cutoff or `max_distance`. The occurrences
    are the windows within `max_distance` of window ``i`` by the mean of
    their distances (:func:`corvane.distance_profile`) over the motif's
    dimensions, as :func:`corvane.match` selects them. The pair is a motif
    when it has more than `min_neighbors` occurrences (window ``i``
    counts); either way the exclusion zone around ``i``, ``j`` and every
    occurrence is taken out of every row before the next round.

    Parameters
    ----------
    mp : MultiMatrixProfile
        The profile.
    max_motifs : int, default 1
        Return at most this many.
    min_neighbors : int, default 1
        Occurrences, besides window ``i``, a motif needs.
    max_distance : float or callable, optional
        Occurrences are at most this far from window ``i``; a callable
        receives the mean distance profile and returns the threshold. By
        default ``max(mean(D) - 2 * std(D), min(D))`` over the finite
        distances ``D``, but never below ``j``'s (so ``j`` is always an
        occurrence). A number also bounds the pair's distance.
    cutoffs : float or sequence of d floats, optional
        The largest pair distance each row may give a motif; one number for
        every row. Default: each row of ``P``'s
        ``max(mean - 2 * std, min)`` over its finite values.
    max_matches : int, optional
        At most this many occurrences per motif (the nearest); None for no
        limit.
    k : int, optional
        Take every motif from row `k` (``k + 1`` dimensions) instead of the
        row of fewest bits.

    Returns
    -------
    list of MultiMotif
        In the order found (best first).

    Raises
    ------
    TypeError
        If a count, `k`, `max_distance` or `cutoffs` has the wrong type.
    ValueError
        If a count or `k` is out of range, `max_distance` is NaN, or
        `cutoffs` holds a NaN or not one value or ``d``.
    """
    wanted = as_count(max_motifs, "max_motifs", minimum=0)
    neighbours_needed = as_count(min_neighbors, "min_neighbors", minimum=0)
    limit = None if max_matches is None else as_count(max_matches, "max_matches", minimum=0)
    row = None if k is None else as_row(mp, k)
    _check_max_distance(max_distance)
    bounds = _cutoffs(mp, cutoffs)
    codes = discretizer(mp, _BITS)
    zone = mp.exclusion_zone
    P = np.array(mp.P, dtype=np.float64)
    found: List[MultiMotif] = []
    while len(found) < wanted:
        starts, neighbours = row_pairs(P, mp.I)
        sizes, spaces = pair_bit_sizes(mp, starts, neighbours, codes, _BITS)
        chosen = int(np.argmin(sizes)) if row is None else row
        i, j = int(starts[chosen]), int(neighbours[chosen])
        distance = float(P[chosen, i])
        if (not math.isfinite(sizes[chosen]) or distance > bounds[chosen]
                or _beyond(distance, max_distance)):
            break
        dimensions = spaces[chosen]
        occurrences = _occurrences(mp, i, j, dimensions, max_distance, limit)
        if len(occurrences) > neighbours_needed:
            found.append(MultiMotif(i, j, distance, tuple(dimensions.tolist()),
                                    tuple(occurrences), tuple(sizes.tolist())))
        for window in [i, j] + [o.i for o in occurrences]:
            P[:, max(0, window - zone):window + zone + 1] = math.inf
    return found


def _occurrences(mp: MultiMatrixProfileData, i: int, j: int, dimensions: np.ndarray,
                 max_distance: MaxDistance, limit: Optional[int]) -> List[Match]:
    m = mp.m
    D = np.mean([distance_profile(mp.T[s, i:i + m], mp.T[s], mp.normalize)
                 for s in dimensions.tolist()], axis=0)
    if max_distance is None:
        # A motif's pair is its first evidence: its match always counts.
        threshold = max(default_max_distance(D), float(D[j]))
    else:
        threshold = threshold_of(D, max_distance)
    # The window leads its occurrences even among exact copies (all at 0).
    return select_matches(D, threshold, mp.exclusion_zone, limit, lead=i)


def _check_max_distance(max_distance: MaxDistance) -> None:
    if max_distance is None or callable(max_distance):
        return
    if isinstance(max_distance, bool) or not isinstance(max_distance, numbers.Real):
        raise TypeError("max_distance must be a number, a function of the distance "
                        f"profile or None, not {type(max_distance).__name__}")
    if math.isnan(max_distance):
        raise ValueError("max_distance must not be NaN")


def _beyond(distance: float, max_distance: MaxDistance) -> bool:
    """Whether a number `max_distance` rules out a pair this far apart."""
    return isinstance(max_distance, numbers.Real) and distance > max_distance


def _cutoffs(mp: MultiMatrixProfileData, cutoffs: Any) -> np.ndarray:
    """Each row's largest motif distance."""
    if cutoffs is None:
        return np.array([default_max_distance(row) for row in mp.P])
    bounds = np.asarray(cutoffs)
    if bounds.dtype.kind not in "iuf":
        raise TypeError(f"cutoffs must hold real numbers, not {bounds.dtype}")
    if bounds.shape not in ((), (mp.d,)):
        raise ValueError(f"cutoffs must be one number or one per dimension ({mp.d}), "
                         f"not an array of shape {bounds.shape}")
    if np.isnan(bounds).any():
        raise ValueError("cutoffs must not be NaN")
    return np.broadcast_to(bounds.astype(np.float64), (mp.d,))
