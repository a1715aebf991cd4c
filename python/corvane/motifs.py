"""Motifs (the closest pairs of windows, with every occurrence of their
shape) and discords (the windows least like any other) of a matrix
profile."""
import math
from typing import List, Optional

import numpy as np

from ._inputs import as_count
from ._results import Discord, Match, MatrixProfileData, MaxDistance, Motif
from .match import default_max_distance, match


def exclusion_zone_of(profile: MatrixProfileData, exclusion_zone: Optional[int]) -> int:
    """The zone around a chosen window in which no other is chosen: the
    argument, or by default ``m``, so that no two results overlap (two
    windows that do are one event, shifted)."""
    if exclusion_zone is None:
        return profile.m
    return as_count(exclusion_zone, "exclusion_zone", minimum=0)


class _Exclusions:
    """Windows of one series ruled out by those already chosen."""

    def __init__(self, count: int, zone: int) -> None:
        self._taken = bytearray(count)
        self._zone = zone

    def __contains__(self, i: int) -> bool:
        return self._taken[i] != 0

    def add(self, i: int) -> None:
        lo, hi = max(0, i - self._zone), min(len(self._taken), i + self._zone + 1)
        self._taken[lo:hi] = b"\x01" * (hi - lo)


def motifs(
    profile: MatrixProfileData,
    k: int = 3,
    exclusion_zone: Optional[int] = None,
    max_matches: Optional[int] = 10,
    max_distance: MaxDistance = None,
) -> List[Motif]:
    """The `k` closest pairs of windows, best first, each with every
    occurrence of its shape.

    Windows are taken by increasing distance (ties: the smallest index
    first); window ``i`` gives the pair ``(i, I[i])``, and its occurrences
    are what :func:`corvane.match` finds for window ``i`` (in `T_B` for an
    AB-join), at most `max_matches`, within `max_distance` (by default
    ``match``'s threshold, but never below the pair's distance, so ``j``
    is always one). A pair is skipped when a window of it lies within
    `exclusion_zone` of a window already reported (a pair's ends and, in a
    self-join, every occurrence; in an AB-join only windows of `T` count,
    since `T_B` may hold several occurrences of one pattern of `T`).
    Windows without a match (``I == -1``) are never part of a motif.

    See :meth:`MatrixProfile.motifs`.
    """
    k = as_count(k, "k", minimum=0)
    zone = exclusion_zone_of(profile, exclusion_zone)
    limit = None if max_matches is None else as_count(max_matches, "max_matches")
    P, I = profile.nearest
    self_join = profile.T_B is None
    order = np.argsort(P, kind="stable")
    order = order[I[order] >= 0]
    taken = _Exclusions(len(P), zone)
    found: List[Motif] = []
    for i, j, d in zip(order.tolist(), I[order].tolist(), P[order].tolist()):
        if len(found) >= k:
            break
        if i in taken or (self_join and j in taken):
            continue
        if self_join:
            i, j = min(i, j), max(i, j)
        occurrences = _occurrences(profile, i, d, limit, max_distance)
        reported = [i, j] + [o.i for o in occurrences] if self_join else [i]
        for window in reported:
            taken.add(window)
        found.append(Motif(i, j, d, tuple(occurrences)))
    return found


def _occurrences(profile: MatrixProfileData, i: int, distance: float,
                 limit: Optional[int], max_distance: MaxDistance) -> List[Match]:
    """Window i's shape wherever it occurs (in T_B for an AB-join)."""
    def threshold(D: np.ndarray) -> float:
        if max_distance is None:
            # The distance profile computes the pair's distance anew: its
            # last digits may differ from the matrix profile's.
            return max(default_max_distance(D), distance + 1e-8 * (1.0 + distance))
        return float(max_distance(D) if callable(max_distance) else max_distance)

    m = profile.m
    searched = profile.T if profile.T_B is None else profile.T_B
    return match(profile.T[i:i + m], searched, threshold, normalize=profile.normalize,
                 exclusion_zone=math.ceil(m / 4), max_matches=limit)


def discords(profile: MatrixProfileData, k: int = 3,
             exclusion_zone: Optional[int] = None) -> List[Discord]:
    """The `k` windows farthest from their nearest match, farthest first.

    Windows are taken by decreasing distance (ties: the smallest index
    first) among those with a match (``I >= 0``: a window holding a missing
    value, or with nothing to compare it to, is no anomaly); one within
    `exclusion_zone` (by default ``m``: discords never overlap) of a window
    already chosen is skipped.

    See :meth:`MatrixProfile.discords`.
    """
    k = as_count(k, "k", minimum=0)
    zone = exclusion_zone_of(profile, exclusion_zone)
    P, I = profile.nearest
    valid = np.flatnonzero(I >= 0)
    order = valid[np.argsort(-P[valid], kind="stable")]
    taken = _Exclusions(len(P), zone)
    found: List[Discord] = []
    for i, d in zip(order.tolist(), P[order].tolist()):
        if len(found) >= k:
            break
        if i in taken:
            continue
        taken.add(i)
        found.append(Discord(i, d))
    return found
