"""Motifs (the closest pairs of windows) and discords (the windows least like
any other) of a matrix profile."""
import math
from typing import TYPE_CHECKING, List, NamedTuple, Optional

import numpy as np

from ._inputs import as_count

if TYPE_CHECKING:
    from .matrix_profile import MatrixProfile


class Motif(NamedTuple):
    """A pair of windows that resemble each other more than any other pair:
    their starts ``i`` and ``j`` and their distance.

    For a self-join ``i < j`` are both windows of `T`; for an AB-join ``i``
    is a window of `T` and ``j`` its match in `T_B`.
    """

    i: int
    j: int
    distance: float


class Discord(NamedTuple):
    """A window far from every other window (an anomaly): its start ``i``
    and its distance to its nearest match."""

    i: int
    distance: float


def exclusion_zone_of(profile: "MatrixProfile", exclusion_zone: Optional[int]) -> int:
    """The zone around a chosen window in which no other is chosen: the
    argument, or by default ``ceil(m / 4)`` (the self-join's)."""
    if exclusion_zone is None:
        return math.ceil(profile.m / 4)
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


def motifs(profile: "MatrixProfile", k: int = 3, exclusion_zone: Optional[int] = None) -> List[Motif]:
    """The `k` closest pairs of windows, best first.

    Windows are taken by increasing distance (ties: the smallest index
    first); window ``i`` gives the pair ``(i, I[i])``. A pair is skipped when
    either of its windows lies within `exclusion_zone` of a window of a pair
    already chosen (in a self-join both windows of a pair are windows of
    `T`; in an AB-join only the windows of `T` are compared, since `T_B` may
    hold several occurrences of one pattern of `T`). Windows without a
    match (``I == -1``) are never part of a motif.

    See :meth:`MatrixProfile.motifs`.
    """
    k = as_count(k, "k", minimum=0)
    zone = exclusion_zone_of(profile, exclusion_zone)
    P, I = profile.P, profile.I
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
            taken.add(j)
        taken.add(i)
        found.append(Motif(i, j, d))
    return found


def discords(profile: "MatrixProfile", k: int = 3, exclusion_zone: Optional[int] = None) -> List[Discord]:
    """The `k` windows farthest from their nearest match, farthest first.

    Windows are taken by decreasing distance (ties: the smallest index
    first) among those with a match (``I >= 0``: a window holding a missing
    value, or with nothing to compare it to, is no anomaly); one within
    `exclusion_zone` of a window already chosen is skipped.

    See :meth:`MatrixProfile.discords`.
    """
    k = as_count(k, "k", minimum=0)
    zone = exclusion_zone_of(profile, exclusion_zone)
    P, I = profile.P, profile.I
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
