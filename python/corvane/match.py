"""Every place a pattern occurs in a series."""
import math
from typing import Any, List, Optional

import numpy as np

from ._inputs import as_count, as_flag, as_series
from ._results import Match, MaxDistance
from .distance_profile import as_query, distance_profile


def default_max_distance(D: np.ndarray) -> float:
    """The threshold :func:`match` uses by default: two standard deviations
    below the mean of the finite distances ``D``, but at least their minimum
    (so the nearest window always matches)."""
    finite = D[np.isfinite(D)]
    if len(finite) == 0:
        return -math.inf
    return float(max(finite.mean() - 2.0 * finite.std(), finite.min()))


def match(
    Q: Any,
    T: Any,
    max_distance: MaxDistance = None,
    *,
    normalize: bool = True,
    exclusion_zone: Optional[int] = None,
    max_matches: Optional[int] = None,
) -> List[Match]:
    """Find the windows of `T` that resemble the query `Q`, nearest first.

    Parameters
    ----------
    Q : array_like
        The pattern: ``m`` finite real values.
    T : array_like
        The series searched; windows holding NaN or an infinity never match.
    max_distance : float or callable, optional
        Windows at most this far from `Q` match. A callable receives the
        distance profile (see :func:`distance_profile`) and returns the
        threshold. By default ``max(mean(D) - 2 * std(D), min(D))`` over
        the finite distances, which keeps the windows that stand out as
        unusually close.
    normalize : bool, default True
        z-normalized distance; False for the raw Euclidean distance.
    exclusion_zone : int, optional
        Matches are at least ``exclusion_zone + 1`` apart: a window next to
        a better match is the same occurrence, shifted, and is left out.
        Default ``ceil(m / 4)``, as for a self-join; 0 returns every window
        within the threshold.
    max_matches : int, optional
        Return at most this many (the nearest).

    Returns
    -------
    list of Match
        ``(i, distance)`` pairs sorted by distance, then by position.

    Examples
    --------
    >>> import numpy as np, corvane
    >>> T = np.random.default_rng(0).standard_normal(1000)
    >>> T[600:650] = 5.0 + 2.0 * T[100:150]      # a copy at another level and scale
    >>> found = corvane.match(T[100:150], T)
    >>> sorted(m.i for m in found[:2]), found[1].distance < 1e-9
    ([100, 600], True)
    """
    T = as_series(T, "T")
    Q = as_query(Q, T)
    m = len(Q)
    normalize = as_flag(normalize, "normalize")
    zone = math.ceil(m / 4) if exclusion_zone is None else as_count(
        exclusion_zone, "exclusion_zone", minimum=0)
    limit = None if max_matches is None else as_count(max_matches, "max_matches", minimum=0)
    D = distance_profile(Q, T, normalize)
    return select_matches(D, threshold_of(D, max_distance), zone, limit)


def threshold_of(D: np.ndarray, max_distance: MaxDistance) -> float:
    """The distance `max_distance` stands for on the distance profile `D`
    (see :func:`match`)."""
    if max_distance is None:
        return default_max_distance(D)
    if callable(max_distance):
        return float(max_distance(D))
    return float(max_distance)


def select_matches(D: np.ndarray, threshold: float, exclusion_zone: int,
                   max_matches: Optional[int], lead: Optional[int] = None) -> List[Match]:
    """The windows of the distance profile `D` at most `threshold` away,
    nearest first (ties: the smallest index, but window `lead` ahead of
    all), each more than `exclusion_zone` from every one chosen before, at
    most `max_matches` (None: no limit)."""
    candidates = np.flatnonzero(np.isfinite(D) & (D <= threshold))
    order = candidates[np.argsort(D[candidates], kind="stable")].tolist()
    if lead in order:
        order.remove(lead)
        order.insert(0, lead)
    taken = np.zeros(len(D) + 1, dtype=bool)
    found: List[Match] = []
    for i in order:
        if max_matches is not None and len(found) >= max_matches:
            break
        if taken[i]:
            continue
        found.append(Match(i, float(D[i])))
        taken[max(0, i - exclusion_zone): i + exclusion_zone + 1] = True
    return found
