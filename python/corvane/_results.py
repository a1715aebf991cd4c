"""What the joins return and the analyses read: the records (motifs,
discords, matches, ...), the data of each kind of profile, and the public
profile classes as the pictures read them.

This module is the package's bottom layer: it imports no analysis and no
join, so that every other module can import it. The public profile
classes (:mod:`corvane._profiles`, and :class:`corvane.PanMatrixProfile`)
subclass the data classes here and add the analyses as methods.
"""
from __future__ import annotations

from typing import (Callable, Iterator, List, NamedTuple, Optional, Protocol, Sequence, Tuple,
                    Union)

import numpy as np

from ._inputs import default_exclusion_zone

# A distance, or a function of the distance profile that returns one.
MaxDistance = Union[float, Callable[[np.ndarray], float], None]


class Match(NamedTuple):
    """A window of the series searched that resembles the query: its start
    ``i`` and its distance to the query."""

    #: The window's start.
    i: int
    #: Its distance to the query.
    distance: float


class Motif(NamedTuple):
    """A pair of windows that resemble each other more than any other pair:
    their starts ``i`` and ``j``, their distance, and every occurrence of
    their shape.

    For a self-join ``i < j`` are both windows of `T`, and the occurrences
    are windows of `T` (``i`` and ``j`` among them); for an AB-join ``i``
    is a window of `T`, ``j`` its match in `T_B`, and the occurrences are
    windows of `T_B`.
    """

    #: The first window (of `T`).
    i: int
    #: The second window: of `T` in a self-join, of `T_B` in an AB-join.
    j: int
    #: The distance between the two.
    distance: float
    #: ``(i, distance)`` of each window resembling window ``i``, nearest
    #: first, at least an exclusion zone (``ceil(m / 4)``) apart.
    occurrences: Tuple[Match, ...] = ()


class Discord(NamedTuple):
    """A window far from every other window (an anomaly): its start ``i``
    and its distance to its nearest match."""

    #: The window's start.
    i: int
    #: Its distance to its nearest match.
    distance: float


class Regimes(NamedTuple):
    """What :meth:`MatrixProfile.regimes` returns: the corrected arc curve
    and the boundaries between regimes."""

    #: The corrected arc curve: per window, the arcs crossing it over those
    #: expected if the nearest neighbours were random, at most 1.
    cac: np.ndarray
    #: The windows where regimes change, lowest curve first.
    boundaries: np.ndarray


class MultiMotif(NamedTuple):
    """A pair of windows that resemble each other in some dimensions more
    than any other pair, the dimensions, and every occurrence of their
    shape there.

    The motif spans ``len(dimensions)`` dimensions: it comes from row
    ``k = len(dimensions) - 1`` of the profile.
    """

    #: The motif's window.
    i: int
    #: Its match in row ``k``: ``I[k, i]``.
    j: int
    #: Their distance: ``P[k, i]``.
    distance: float
    #: The ``k + 1`` dimensions the motif lives in (its :func:`corvane.subspace.subspace`).
    dimensions: Tuple[int, ...]
    #: ``(i, distance)`` of each window resembling window ``i`` on those
    #: dimensions (the mean of their distances), nearest first, more than
    #: an exclusion zone apart; window ``i`` itself first, at 0.
    occurrences: Tuple[Match, ...] = ()
    #: The description length (:func:`corvane.subspace.mdl`) of every row's best pair when
    #: the motif was chosen; the motif's row has the fewest bits unless
    #: `k` was given.
    mdl: Tuple[float, ...] = ()


class Suggestion(NamedTuple):
    """A window length where a motif ends, as
    :meth:`corvane.PanMatrixProfile.suggestions` finds it."""

    #: The window length.
    m: int
    #: The window whose nearest match gets farthest when it grows past `m`.
    i: int
    #: How many times farther its nearest match gets.
    score: float


class MatrixProfileData:
    """The result of :func:`matrix_profile`; it unpacks as ``P, I = result``.

    Attributes
    ----------
    P : numpy.ndarray of float64
        ``P[i]`` is the distance of window ``i`` of `T` (the ``m`` values
        from ``T[i]``) to its nearest match; ``inf`` where it has none.
        With ``k > 1`` neighbours, of shape ``(windows, k)``: ``P[i, e]``
        is the distance to the ``e``-th nearest (``e = 0`` the nearest).
    I : numpy.ndarray of int64
        ``I[i]`` is the start of that match (in `T_B` for an AB-join), or
        -1 where window ``i`` has no match; ``(windows, k)`` as `P`.
    m : int
        The window length.
    T, T_B : numpy.ndarray
        The series as float64 (`T_B` is None for a self-join).
    normalize : bool
        Whether distances are z-normalized.
    exclusion_zone : int or None
        Windows ``i`` and ``j`` were compared only when
        ``abs(i - j) > exclusion_zone``; None for an AB-join without one.
    left, right : tuple of numpy.ndarray, or None
        For a self-join, ``(P, I)`` of each window's nearest window before
        it (``left``) and after it (``right``), outside the exclusion zone;
        ``inf`` and -1 where there is none. ``P``/``I`` is the nearer of
        the two (the left one on a tie). None for an AB-join.
    fraction : float
        The share of the window pairs compared: 1.0 for an exact profile;
        less for an anytime one (:func:`corvane.anytime`, or
        :func:`matrix_profile` with ``fraction`` or ``time_limit``), whose
        ``P`` bounds the exact profile from above.
    tasks : int or None
        For a join on a Dask cluster (`client`), the tasks it ran: tiles and
        merges; None for a join on this machine.
    transfer_bytes : int or None
        For a join on a Dask cluster, the bytes of results the client
        received: O(n), whatever the task size (the tiles' results are
        merged on the cluster); None for a join on this machine.
    """

    def __init__(
        self,
        P: np.ndarray,
        I: np.ndarray,
        m: int,
        T: np.ndarray,
        T_B: Optional[np.ndarray],
        normalize: bool,
        exclusion_zone: Optional[int] = None,
        left: Optional[Tuple[np.ndarray, np.ndarray]] = None,
        right: Optional[Tuple[np.ndarray, np.ndarray]] = None,
        fraction: float = 1.0,
    ) -> None:
        self.P = P
        self.I = I
        self.m = m
        self.T = T
        self.T_B = T_B
        self.normalize = normalize
        if exclusion_zone is None and T_B is None:
            exclusion_zone = default_exclusion_zone(m)
        self.exclusion_zone = exclusion_zone
        self.left = left
        self.right = right
        self.fraction = fraction
        self.tasks: Optional[int] = None
        self.transfer_bytes: Optional[int] = None

    @property
    def k(self) -> int:
        """Neighbours kept per window (the columns of a 2-D `P`)."""
        return 1 if self.P.ndim == 1 else int(self.P.shape[1])

    @property
    def nearest(self) -> Tuple[np.ndarray, np.ndarray]:
        """``(P, I)`` of each window's nearest match, one-dimensional
        whatever `k` (motifs, discords, chains and regimes use these)."""
        if self.P.ndim == 1:
            return self.P, self.I
        return self.P[:, 0], self.I[:, 0]

    @property
    def n(self) -> int:
        """Length of `T`."""
        return len(self.T)

    @property
    def n_B(self) -> Optional[int]:
        """Length of `T_B`, or None for a self-join."""
        return None if self.T_B is None else len(self.T_B)

    def __iter__(self) -> Iterator[np.ndarray]:
        yield self.P
        yield self.I

    def __repr__(self) -> str:
        kind = "self-join" if self.T_B is None else f"AB-join with n_B={self.n_B}"
        distance = "z-normalized" if self.normalize else "raw Euclidean"
        neighbours = f", k={self.k}" if self.k > 1 else ""
        share = f", fraction={self.fraction:.4g}" if self.fraction < 1 else ""
        return f"<MatrixProfile m={self.m} n={self.n}{neighbours}, {kind}, {distance}{share}>"


class ProfileNow:
    """``P``, ``I``, ``left`` and ``right`` of the profile an object that
    computes one step by step has now (its :meth:`profile`); unpacks as
    ``P, I``."""

    def profile(self) -> MatrixProfileData:
        raise NotImplementedError

    @property
    def P(self) -> np.ndarray:
        """Every window's distance to its match so far (``profile().P``)."""
        return self.profile().P

    @property
    def I(self) -> np.ndarray:  # noqa: E743 (the matrix-profile convention)
        """The start of that match, or -1 (``profile().I``)."""
        return self.profile().I

    @property
    def left(self) -> Optional[Tuple[np.ndarray, np.ndarray]]:
        """A self-join's ``(P, I)`` of each window's nearest window before it."""
        return self.profile().left

    @property
    def right(self) -> Optional[Tuple[np.ndarray, np.ndarray]]:
        """A self-join's ``(P, I)`` of each window's nearest window after it."""
        return self.profile().right

    def __iter__(self) -> Iterator[np.ndarray]:
        yield self.P
        yield self.I


class MultiMatrixProfileData:
    """The result of :func:`corvane.matrix_profile` for a two-dimensional
    `T` (``d`` series of one length); it unpacks as ``P, I = result``.

    Attributes
    ----------
    P : numpy.ndarray of float64, shape (d, windows)
        ``P[k, i]`` is the ``(k + 1)``-dimensional distance of window ``i``
        to its nearest match: for every other window, the ``d``
        per-dimension distances are sorted ascending and the ``k + 1``
        smallest averaged; ``P[k, i]`` is the smallest such mean. ``inf``
        where window ``i`` has no match with ``k + 1`` finite dimensions.
    I : numpy.ndarray of int64, shape (d, windows)
        ``I[k, i]`` is the start of that match, or -1.
    m : int
        The window length.
    T : numpy.ndarray of float64, shape (d, n)
        The series, one row per dimension.
    normalize : bool
        Whether distances are z-normalized.
    exclusion_zone : int
        Windows ``i`` and ``j`` were compared only when ``abs(i - j) >
        exclusion_zone``.
    include : tuple of int, or None
        Dimensions that are part of every row's mean, in this order, ahead
        of the sorted others (row ``k < len(include)`` averages the first
        ``k + 1`` of them).
    discords : bool
        Whether the dimensions were sorted with the largest distances first
        (so row ``k`` averages the ``k + 1`` largest).
    names : tuple of str, or None
        The dimensions' names (a DataFrame's columns), or None.
    tasks : int or None
        For a join on a Dask cluster (`client`), the tasks it ran: tiles and
        merges; None for a join on this machine.
    transfer_bytes : int or None
        For a join on a Dask cluster, the bytes of results the client
        received: O(n), whatever the task size (the tiles' results are
        merged on the cluster); None for a join on this machine.
    """

    def __init__(
        self,
        P: np.ndarray,
        I: np.ndarray,
        m: int,
        T: np.ndarray,
        normalize: bool,
        exclusion_zone: Optional[int] = None,
        include: Optional[Sequence[int]] = None,
        discords: bool = False,
        names: Optional[Sequence[str]] = None,
    ) -> None:
        self.P = P
        self.I = I
        self.m = m
        self.T = T
        self.normalize = normalize
        self.exclusion_zone = (default_exclusion_zone(m) if exclusion_zone is None
                               else exclusion_zone)
        self.include = None if include is None else tuple(int(x) for x in include)
        self.discords = discords
        self.names = None if names is None else tuple(str(x) for x in names)
        self.tasks: Optional[int] = None
        self.transfer_bytes: Optional[int] = None

    @property
    def d(self) -> int:
        """The number of dimensions (rows of `T`)."""
        return int(self.T.shape[0])

    @property
    def n(self) -> int:
        """The length of each series."""
        return int(self.T.shape[1])

    def __iter__(self) -> Iterator[np.ndarray]:
        yield self.P
        yield self.I

    def __repr__(self) -> str:
        distance = "z-normalized" if self.normalize else "raw Euclidean"
        return f"<MultiMatrixProfile m={self.m} d={self.d} n={self.n}, {distance}>"


class PanMatrixProfileData:
    """The matrix profiles of many window lengths of one series; made by
    :func:`corvane.pan_matrix_profile`.

    Each length has its own anytime join (:func:`corvane.anytime`),
    started the first time :meth:`refine` reaches it; :meth:`refine`
    walks more of them, coarse to fine (see `order`).

    Attributes
    ----------
    T : numpy.ndarray
        The series, as float64.
    windows : numpy.ndarray of int64
        The window lengths, ascending (row ``r`` of `PAN` is length
        ``windows[r]``).
    order : numpy.ndarray of int64
        The rows in the order :meth:`refine` brings them up: the level
        order of the balanced binary split of the rows (the middle row,
        then the middle of each half, and so on, left before right), so
        that the first few lengths already span the range.
    PAN : numpy.ndarray of float64
        Shape ``(len(windows), len(T) - windows.min() + 1)``: row ``r`` is
        the profile of length ``m = windows[r]`` divided by ``2 sqrt(m)``,
        the largest z-normalized distance, so that rows compare across
        lengths and lie in [0, 1] (``inf`` for a window without a match).
        NaN past the length's ``len(T) - m + 1`` windows, and in the rows
        of lengths not started yet. Until a length's join is done its row
        is an upper bound of the exact one.
    seed : int
        The seed of every length's anytime join (the order its diagonals
        are walked in).
    interrupted : bool
        Whether the last :meth:`refine` was stopped by Ctrl-C.
    """

    def __init__(self, T: np.ndarray, windows: np.ndarray, seed: int) -> None:
        self.T = T
        self.windows = windows
        self.order = level_order(len(windows))
        self.seed = seed
        self.interrupted = False
        self.PAN = np.full((len(windows), len(T) - int(windows[0]) + 1), np.nan)


def level_order(count: int) -> np.ndarray:
    """Rows ``0 .. count - 1`` in level order of their balanced binary
    split: the middle ``lo + (hi - lo) // 2`` of ``[0, count)``, then the
    middles of the halves on either side of it, level by level, left
    before right (STUMPY's stimp takes its window lengths in this order).

    Parameters
    ----------
    count : int
        How many rows.

    Returns
    -------
    numpy.ndarray of int64
        A permutation of ``range(count)``.
    """
    order: List[int] = []
    spans = [(0, count)]
    while spans:
        halves = []
        for lo, hi in spans:
            middle = lo + (hi - lo) // 2
            order.append(middle)
            halves += [span for span in ((lo, middle), (middle + 1, hi)) if span[0] < span[1]]
        spans = halves
    return np.array(order, dtype=np.int64)


# The public classes as the pictures (corvane.plot) read them: their data
# and the analyses among their methods. A picture calls the methods, so that
# it draws what a subclass finds.


class AnalysedProfile(Protocol):
    """:class:`corvane.MatrixProfile` as :func:`corvane.plot.plot` reads it."""

    T: np.ndarray
    T_B: Optional[np.ndarray]
    m: int
    normalize: bool

    @property
    def nearest(self) -> Tuple[np.ndarray, np.ndarray]:
        """``(P, I)`` of each window's nearest match."""

    def motifs(self, k: int = 3) -> List[Motif]:
        """The `k` closest pairs of windows, best first."""

    def discords(self, k: int = 3) -> List[Discord]:
        """The `k` windows farthest from their nearest match."""

    def regimes(self, n_regimes: int) -> Regimes:
        """Boundaries between `n_regimes` regimes."""


class AnalysedMultiProfile(Protocol):
    """:class:`corvane.MultiMatrixProfile` as :func:`corvane.plot.plot_multi`
    reads it."""

    P: np.ndarray
    m: int
    T: np.ndarray
    normalize: bool
    names: Optional[Tuple[str, ...]]

    @property
    def d(self) -> int:
        """The number of dimensions."""

    @property
    def n(self) -> int:
        """The length of each series."""

    def motifs(self, *, max_motifs: int = 1) -> List[MultiMotif]:
        """The best motifs, each with the dimensions it lives in."""


class AnalysedPanProfile(Protocol):
    """:class:`corvane.PanMatrixProfile` as :func:`corvane.plot.plot_pan`
    reads it."""

    T: np.ndarray
    windows: np.ndarray
    PAN: np.ndarray

    @property
    def fraction(self) -> np.ndarray:
        """Per length, the share of its join's window pairs walked."""

    def profile(self, m: int) -> MatrixProfileData:
        """The matrix profile of window length `m` so far."""

    def suggestions(self, k: int = 2) -> List[Suggestion]:
        """Window lengths where a motif ends, best first."""
