"""The dimensions in which two windows of a multi-dimensional series match,
and the description length that tells how many of them a motif spans."""
from __future__ import annotations

import math
from functools import lru_cache
from statistics import NormalDist
from typing import Any, Callable, List, NamedTuple, Optional, Tuple

import numpy as np

from ._inputs import as_count
from ._results import MultiMatrixProfileData

# 2**16 bins already resolve far finer than any description length needs;
# the inverse normal's edges grow as 2**bits.
_MAX_BITS = 16


class Discretized(NamedTuple):
    """One window of every dimension, as bin numbers."""

    #: Shape (d, m): the bin of each value.
    codes: np.ndarray
    #: Shape (d,): whether the dimension's window holds no missing value.
    complete: np.ndarray


def subspace(mp: MultiMatrixProfileData, i: int, j: int, k: int, *, bits: int = 8) -> np.ndarray:
    """The ``k + 1`` dimensions in which windows `i` and `j` match best.

    Each dimension's two windows are discretized into ``2**bits`` bins
    (z-normalized values: bins of equal probability under the standard
    normal; raw values: equal bins between the smallest and the largest
    finite value of `T`, all dimensions together) and compared by the
    Euclidean distance of their bin numbers. The dimensions are ordered as
    ``P``'s rows order them: those of ``mp.include`` first, in that order,
    then the others by increasing distance (decreasing with
    ``mp.discords``), ties to the smaller dimension.

    Parameters
    ----------
    mp : MultiMatrixProfile
        The profile; its `T`, `m`, `normalize`, `include` and `discords`
        are used.
    i, j : int
        The two windows' starts.
    k : int
        The row of ``P``: ``0 <= k < d``.
    bits : int, default 8
        Bits per discretized value, from 1 to 16.

    Returns
    -------
    numpy.ndarray of int64
        ``k + 1`` dimensions, in that order.

    Raises
    ------
    TypeError
        If `i`, `j`, `k` or `bits` is not an integer.
    ValueError
        If one is out of range.

    Notes
    -----
    A constant window (all values equal) z-normalizes to zeros. A dimension
    in which either window holds a missing value (NaN or an infinity) is at
    infinite distance, as in ``P``: it comes after every complete one
    (before them with ``mp.discords``).
    """
    k = as_row(mp, k)
    codes = discretizer(mp, bits)
    first, second = codes(_start(mp, i, "i")), codes(_start(mp, j, "j"))
    return dimension_order(mp, first, second)[:k + 1]


def mdl(
    mp: MultiMatrixProfileData,
    i: Optional[Any] = None,
    j: Optional[Any] = None,
    *,
    bits: int = 8,
) -> Tuple[np.ndarray, List[np.ndarray]]:
    """For each row ``k`` of ``P``, the minimum description length of its
    pair of windows in its ``k + 1`` dimensions.

    Row ``k``'s pair is ``(i[k], j[k])``; both windows are discretized and
    their :func:`corvane.subspace.subspace` ``S`` taken. With ``d`` dimensions, ``s = k + 1``
    of them in ``S`` and ``u`` distinct differences of bin numbers on
    ``S``, storing the pair takes ``bits * (2*d*m - s*m) + s*m*log2(u) +
    u*bits`` bits: every value of both windows at `bits` bits, except that
    the first window's values on ``S`` are told by their differences from
    the second's, from a table of the ``u`` differences. The row with the
    fewest bits is the number of dimensions a motif spans.

    Parameters
    ----------
    mp : MultiMatrixProfile
        The profile.
    i : int or sequence of d ints, optional
        Each row's first window. Default: where ``P[k]`` is smallest (the
        first such window).
    j : int or sequence of d ints, optional
        Each row's second window. Default: ``I[k, i[k]]``, the first
        window's match in row ``k``.
    bits : int, default 8
        Bits per discretized value, from 1 to 16.

    Returns
    -------
    bit_sizes : numpy.ndarray of float64, shape (d,)
        Row ``k``'s bits; ``inf`` where the pair has no match (``I`` is -1
        or ``P`` is ``inf`` there) or one of its windows holds a missing
        value in ``S``.
    subspaces : list of d numpy.ndarray of int64
        Row ``k``'s ``S``; empty where the pair has no match.

    Raises
    ------
    TypeError
        If a window start or `bits` is not an integer.
    ValueError
        If one is out of range, or `i` or `j` is a sequence of other than
        ``d`` starts.
    """
    codes = discretizer(mp, bits)
    starts = None if i is None else _starts(mp, i, "i")
    starts, neighbours = row_pairs(mp.P, mp.I, starts)
    if j is not None:
        neighbours = _starts(mp, j, "j")
    return pair_bit_sizes(mp, starts, neighbours, codes, bits)


def as_row(mp: MultiMatrixProfileData, k: Any) -> int:
    """`k` checked as a row of ``mp.P``."""
    k = as_count(k, "k", minimum=0)
    if k >= mp.d:
        raise ValueError(f"k must be below the number of dimensions ({mp.d}), not {k}")
    return k


def row_pairs(P: np.ndarray, I: np.ndarray,
              starts: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Each row's pair: window ``starts[k]`` (by default the first where
    ``P[k]`` is smallest) and its match ``I[k, starts[k]]``, -1 where
    ``P[k, starts[k]]`` is not finite."""
    if starts is None:
        starts = np.argmin(P, axis=1)
    rows = np.arange(len(P))
    neighbours = np.where(np.isfinite(P[rows, starts]), I[rows, starts], -1)
    return starts, neighbours


def pair_bit_sizes(
    mp: MultiMatrixProfileData,
    starts: np.ndarray,
    neighbours: np.ndarray,
    codes: Callable[[int], Discretized],
    bits: int,
) -> Tuple[np.ndarray, List[np.ndarray]]:
    """:func:`mdl` of the pairs ``(starts[k], neighbours[k])``."""
    sizes = np.full(mp.d, math.inf)
    spaces: List[np.ndarray] = []
    for k, (i, j) in enumerate(zip(starts.tolist(), neighbours.tolist())):
        if j < 0:
            spaces.append(np.empty(0, dtype=np.int64))
            continue
        first, second = codes(i), codes(j)
        dims = dimension_order(mp, first, second)[:k + 1]
        sizes[k] = _bit_size(first, second, dims, bits)
        spaces.append(dims)
    return sizes, spaces


def discretizer(mp: MultiMatrixProfileData, bits: Any) -> Callable[[int], Discretized]:
    """A function from a window's start to its :class:`Discretized` form."""
    bits = as_count(bits, "bits")
    if bits > _MAX_BITS:
        raise ValueError(f"bits must be at most {_MAX_BITS}, not {bits}")
    T, m = mp.T, mp.m
    if mp.normalize:
        edges = _normal_edges(bits)
        return lambda i: _normal_codes(T[:, i:i + m], edges)
    lo, hi = _finite_range(T)
    return lambda i: _scaled_codes(T[:, i:i + m], lo, hi, bits)


def dimension_order(mp: MultiMatrixProfileData, first: Discretized,
                    second: Discretized) -> np.ndarray:
    """Every dimension, ordered as ``P``'s rows order them, by the distance
    of the two windows' bin numbers."""
    difference = first.codes - second.codes
    # Sums of squared integers: equal distances tie exactly, as the square
    # roots of those sums would.
    D = (difference * difference).sum(axis=1).astype(np.float64)
    D[~(first.complete & second.complete)] = math.inf
    include = mp.include or ()
    by_distance = np.argsort(-D if mp.discords else D, kind="stable").tolist()
    return np.array(list(include) + [x for x in by_distance if x not in include], dtype=np.int64)


def _bit_size(first: Discretized, second: Discretized, dims: np.ndarray, bits: int) -> float:
    if not (first.complete[dims] & second.complete[dims]).all():
        return math.inf
    d, m = first.codes.shape
    s = len(dims)
    distinct = len(np.unique(first.codes[dims] - second.codes[dims]))
    return float(bits * (2 * d * m - s * m) + s * m * np.log2(distinct) + distinct * bits)


@lru_cache(maxsize=None)
def _normal_edges(bits: int) -> np.ndarray:
    """The ``2**bits - 1`` edges that cut the standard normal into bins of
    equal probability."""
    bins = 2 ** bits
    return np.array([NormalDist().inv_cdf(x / bins) for x in range(1, bins)])


def _normal_codes(W: np.ndarray, edges: np.ndarray) -> Discretized:
    complete = np.isfinite(W).all(axis=1)
    W = np.where(complete[:, None], W, 0.0)
    std = np.std(W, axis=1, keepdims=True)
    # As in the joins, a window of equal values is constant: zeros, not 0/0.
    constant = (np.ptp(W, axis=1, keepdims=True) == 0) | ~(std > 0)
    Z = (W - np.mean(W, axis=1, keepdims=True)) / np.where(constant, 1.0, std)
    Z[constant[:, 0]] = 0.0
    # A spread that overflows is as unusable as a missing value.
    return Discretized(np.digitize(Z, edges, right=True), complete & np.isfinite(std[:, 0]))


def _finite_range(T: np.ndarray) -> Tuple[float, float]:
    finite = T[np.isfinite(T)]
    if len(finite) == 0:
        return 0.0, 0.0
    return float(finite.min()), float(finite.max())


def _scaled_codes(W: np.ndarray, lo: float, hi: float, bits: int) -> Discretized:
    finite = np.isfinite(W)
    W = np.where(finite, W, lo)
    scaled = (W - lo) / (hi - lo) if hi > lo else np.zeros_like(W)
    codes = np.round(scaled * (2 ** bits - 1.0)).astype(np.int64) + 1
    return Discretized(codes, finite.all(axis=1))


def _start(mp: MultiMatrixProfileData, value: Any, name: str) -> int:
    start = as_count(value, name, minimum=0)
    windows = mp.P.shape[1]
    if start >= windows:
        raise ValueError(f"{name} must be a window start below {windows}, not {start}")
    return start


def _starts(mp: MultiMatrixProfileData, values: Any, name: str) -> np.ndarray:
    """One window start per row: a single start for every row, or d."""
    if np.ndim(values) == 0:
        values = [values] * mp.d
    values = list(values)
    if len(values) != mp.d:
        raise ValueError(f"{name} must hold one window start per dimension ({mp.d}), "
                         f"not {len(values)}")
    return np.array([_start(mp, v, name) for v in values], dtype=np.int64)
