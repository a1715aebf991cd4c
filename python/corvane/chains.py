"""Time-series chains: windows that drift, each the nearest right neighbour
of the one before and the nearest left neighbour of the one after."""
from __future__ import annotations

from typing import List, Tuple

import numpy as np

from ._inputs import as_count
from ._results import MatrixProfileData


def _sides(profile: MatrixProfileData) -> Tuple[np.ndarray, np.ndarray]:
    """The left and right indices of a self-join."""
    if profile.left is None or profile.right is None:
        raise ValueError("chains follow a self-join's left and right neighbours; "
                         "this profile is an AB-join")
    return profile.left[1], profile.right[1]


def _links(left: np.ndarray, right: np.ndarray) -> List[int]:
    """Each window's next link: its right neighbour where that has it as its
    left neighbour, else -1."""
    windows = np.arange(len(left))
    has_right = right >= 0
    linked = np.zeros(len(left), dtype=bool)
    linked[has_right] = left[right[has_right]] == windows[has_right]
    return np.where(linked, right, -1).tolist()


def _follow(following: List[int], start: int) -> List[int]:
    """The chain from `start`, link after link."""
    links = [start]
    while following[links[-1]] >= 0:
        links.append(following[links[-1]])
    return links


def chain(profile: MatrixProfileData, i: int) -> np.ndarray:
    """The chain anchored at window `i` (STUMPY's ``atsc``).

    Parameters
    ----------
    profile : MatrixProfile
        A self-join.
    i : int
        The chain's first window.

    Returns
    -------
    numpy.ndarray of int64
        ``i`` and the windows that follow it, each the right neighbour of
        the one before and having it as its left neighbour.

    Raises
    ------
    ValueError
        For an AB-join, or when ``i`` is not a window of the series.
    """
    left, right = _sides(profile)
    i = as_count(i, "i", minimum=0)
    if i >= len(left):
        raise ValueError(f"i must be below the number of windows, {len(left)}, not {i}")
    return np.array(_follow(_links(left, right), i), dtype=np.int64)


def _all_chains(left: np.ndarray, right: np.ndarray) -> List[List[int]]:
    """Every chain, by its first window: the chains from the windows that are
    no window's next link."""
    following = _links(left, right)
    starts = np.ones(len(left), dtype=bool)
    starts[[j for j in following if j >= 0]] = False
    return [_follow(following, start) for start in np.flatnonzero(starts).tolist()]


def chains(profile: MatrixProfileData) -> List[np.ndarray]:
    """Every chain of a self-join (STUMPY's ``allc``, its first result).

    Parameters
    ----------
    profile : MatrixProfile
        A self-join.

    Returns
    -------
    list of numpy.ndarray of int64
        Each chain as its windows in order, chains by their first window.
        A window belongs to one chain; one without a link is a chain of
        its own.

    Raises
    ------
    ValueError
        For an AB-join.
    """
    left, right = _sides(profile)
    return [np.array(c, dtype=np.int64) for c in _all_chains(left, right)]


def longest_chain(profile: MatrixProfileData) -> np.ndarray:
    """The longest chain (STUMPY's unanchored chain, ``allc``'s second
    result); among chains of one length, the one that starts first.

    Parameters
    ----------
    profile : MatrixProfile
        A self-join.

    Returns
    -------
    numpy.ndarray of int64
        The chain's windows in order.

    Raises
    ------
    ValueError
        For an AB-join.
    """
    left, right = _sides(profile)
    chains = _all_chains(left, right)
    return np.array(max(chains, key=len), dtype=np.int64)
