"""The matrix profile of a series, or of one series against another."""
from __future__ import annotations

import logging
import math
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _engine
from ._inputs import (as_count, as_flag, as_series, check_znormalized_window,
                      is_multi_dimensional, thread_count, tile_pairs_of, window_length)
from ._interrupts import Interrupts, deferred_interrupts
from ._progress import progress_bar
from .chains import chain, chains, longest_chain
from .match import MaxDistance
from .motifs import Discord, Motif, discords, motifs
from .multi_profile import MultiMatrixProfile, multi_matrix_profile
from .regimes import Regimes, regimes

if TYPE_CHECKING:
    from matplotlib.figure import Figure

logger = logging.getLogger(__name__)


class MatrixProfile:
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

    # Motifs, discords and the picture.

    def motifs(
        self,
        k: int = 3,
        *,
        exclusion_zone: Optional[int] = None,
        max_matches: Optional[int] = 10,
        max_distance: MaxDistance = None,
    ) -> List[Motif]:
        """The `k` closest pairs of windows, best first, each with every
        occurrence of its shape.

        Parameters
        ----------
        k : int, default 3
            How many motifs at most.
        exclusion_zone : int, optional
            A pair is skipped when one of its windows lies within this many
            positions of a window already reported: a pair's ends and (in
            a self-join) every occurrence. Default ``m``, so that no motif
            is another one shifted.
        max_matches : int or None, default 10
            Occurrences per motif at most (None: all).
        max_distance : float or callable, optional
            Occurrences are at most this far from window ``i``; a callable
            receives the distance profile of window ``i``. By default
            :func:`corvane.match`'s threshold, but never below the pair's
            distance.

        Returns
        -------
        list of Motif
            ``(i, j, distance, occurrences)`` named tuples sorted by
            distance (ties: the smallest window first). For a self-join
            ``i < j`` are both windows of `T` (window ``i`` is ``T[i : i +
            m]``) and the occurrences are windows of `T`; for an AB-join
            ``i`` is a window of `T`, ``j`` its match in `T_B`, and the
            occurrences are windows of `T_B`. Occurrences are
            ``(i, distance)`` pairs (:class:`corvane.Match`), nearest first,
            at least ``ceil(m / 4)`` apart; an exact repeat has distance 0
            and comes first.

        Notes
        -----
        A window without a match (``I[i] == -1``: it holds a missing value,
        or nothing is outside its exclusion zone) is never part of a motif.

        Examples
        --------
        >>> import corvane
        >>> mp = corvane.matrix_profile(corvane.example_series(), 100)
        >>> best = mp.motifs(k=1)[0]
        >>> best.i, best.j, round(best.distance, 4), [o.i for o in best.occurrences]
        (300, 1400, 0.7676, [300, 1400, 424])
        """
        return motifs(self, k, exclusion_zone, max_matches, max_distance)

    def discords(self, k: int = 3, *, exclusion_zone: Optional[int] = None) -> List[Discord]:
        """The `k` windows farthest from their nearest match (anomalies),
        farthest first.

        Parameters
        ----------
        k : int, default 3
            How many discords at most.
        exclusion_zone : int, optional
            A window within this many positions of a discord already chosen
            is skipped. Default ``m``: discords never overlap (two windows
            that do are one event, shifted).

        Returns
        -------
        list of Discord
            ``(i, distance)`` named tuples sorted by decreasing distance
            (ties: the smallest window first).

        Notes
        -----
        Only windows with a match (``I[i] >= 0``) count: a window holding a
        missing value is not an anomaly, it is unknown.
        """
        return discords(self, k, exclusion_zone)

    # Chains and regimes (self-joins).

    def chains(self) -> List[np.ndarray]:
        """Every time-series chain; see :func:`corvane.chains.chains`.

        Examples
        --------
        >>> import corvane
        >>> mp = corvane.matrix_profile(corvane.example_series(), 100)
        >>> longest = mp.longest_chain()
        >>> bool(all(mp.right[1][a] == b for a, b in zip(longest, longest[1:])))
        True
        """
        return chains(self)

    def longest_chain(self) -> np.ndarray:
        """The longest chain; see :func:`corvane.chains.longest_chain`."""
        return longest_chain(self)

    def chain(self, i: int) -> np.ndarray:
        """The chain anchored at window `i`; see :func:`corvane.chains.chain`."""
        return chain(self, i)

    def regimes(self, n_regimes: int, L: Optional[int] = None) -> Regimes:
        """Boundaries between regimes (FLUSS); see
        :func:`corvane.regimes.regimes`."""
        return regimes(self, n_regimes, L)

    def plot(self, k: int = 3, *, path: Any = None, title: Optional[str] = None,
             regimes: Optional[int] = None, timestamps: Any = None) -> "Figure":
        """Draw the series above its profile, motifs and discords marked,
        and the motifs' occurrences overlaid beside.

        Parameters
        ----------
        k : int, default 3
            How many motifs and discords to mark (0: none).
        path : str or path-like, optional
            Also save the figure there (``mp.plot(path="profile.png")``);
            the format follows the extension.
        title : str, optional
            Title above the series; by default the window length and the
            kind of join.
        regimes : int, optional
            Also mark the boundaries between this many regimes (FLUSS;
            self-joins).
        timestamps : array-like, optional
            The time of each value of `T` (a ``DatetimeIndex``, datetimes
            or numbers): the x axis is then time, as the command line
            draws a timestamped file.

        Returns
        -------
        matplotlib.figure.Figure
            The series on top, the profile below, on a shared x axis; each
            motif's windows in its colour, each discord's in red; beside
            them each motif's occurrences, z-normalized. Long series are
            drawn decimated (minimum and maximum per stretch). See
            :func:`corvane.plot.plot`.

        Raises
        ------
        ImportError
            If matplotlib is missing: ``pip install "corvane[plot]"``.
        """
        from .plot import plot

        return plot(self, k, path=path, title=title, regimes=regimes, timestamps=timestamps)


class ProfileNow:
    """``P``, ``I``, ``left`` and ``right`` of the profile an object that
    computes one step by step has now (its :meth:`profile`); unpacks as
    ``P, I``."""

    def profile(self) -> MatrixProfile:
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


def default_exclusion_zone(m: int) -> int:
    """A self-join's exclusion zone by default: ``ceil(m / 4)``."""
    return math.ceil(m / 4)


def matrix_profile(
    T: Any,
    m: int,
    T_B: Any = None,
    *,
    normalize: bool = True,
    exclusion_zone: Optional[int] = None,
    k: int = 1,
    threads: Optional[int] = None,
    progress: bool = False,
    client: Any = None,
    tile_pairs: Optional[int] = None,
    include: Optional[Sequence[int]] = None,
    discords: bool = False,
    fraction: Optional[float] = None,
    time_limit: Optional[float] = None,
    seed: int = 0,
) -> Union[MatrixProfile, MultiMatrixProfile]:
    """Compute the matrix profile of `T`, with the index of every match.

    Parameters
    ----------
    T : array_like or pandas.DataFrame
        One-dimensional real series. A float64 C-contiguous array is used in
        place; anything else is converted to one. A two-dimensional array of
        shape ``(d, n)`` (``d`` series of one length, such as sensors
        recorded together) or a DataFrame (one series per column) gives the
        multi-dimensional profile: a :class:`MultiMatrixProfile`.
    m : int
        Window length, ``1 <= m <= len(T)`` (and ``<= len(T_B)``); at least
        3 for z-normalized distances (shorter windows have no shape to
        compare: ``ValueError`` says why).
    T_B : array_like, optional
        A second series: each window of `T` is then matched against the
        windows of `T_B` (an AB-join). By default `T` is matched against
        itself, excluding the trivial matches ``abs(i - j) <= ceil(m / 4)``.
    normalize : bool, default True
        z-normalize every window before comparing (Pearson-based distance);
        False compares raw values (Euclidean distance).
    exclusion_zone : int, optional
        Windows ``i`` and ``j`` are compared only when ``abs(i - j) >
        exclusion_zone``. By default ``ceil(m / 4)`` for a self-join and
        none for an AB-join; given for an AB-join, it skips the same pairs
        of positions, so ``matrix_profile(T, m, T, exclusion_zone=ceil(m /
        4))`` equals the self-join's ``P`` and ``I``.
    k : int, default 1
        Neighbours per window. With ``k > 1``, ``P`` and ``I`` have shape
        ``(windows, k)``: each row the ``k`` nearest distinct windows
        outside the exclusion zone (they may overlap each other), nearest
        first, ties to the smallest index; ``inf`` and -1 fill a row where
        fewer windows are admissible. Column 0 is the ``k = 1`` profile
        (up to which of two windows at the same distance, to rounding, is
        named).
    threads : int, optional
        Worker threads; by default every CPU this process may run on. The
        result is the same, bit for bit, for every thread count. With a
        `client`, the threads of the last step on this machine (turning the
        merged matches into distances; O(n m) work).
    progress : bool, default False
        Show a progress bar (tqdm).
    client : dask.distributed.Client, optional
        Run the join on this Dask cluster (needs ``pip install
        corvane[dask]``). The series go to every worker once; the pair
        matrix is cut into independent tiles that run as tasks, their
        results are merged on the cluster by stretches of windows, and
        this machine receives each window's bests once (O(n) bytes). P and
        I are the same bits as without a client, whatever the cluster, its
        worker count or the task size, also when a worker dies and Dask
        runs its tasks again. The workers need corvane installed.
    tile_pairs : int, optional
        Window pairs per task (with a `client` only). By default a few
        seconds of work at the pair rate measured on this machine, and
        small enough to give every worker thread several tasks. Larger
        tasks move fewer bytes per pair between workers; the result does
        not depend on it.
    include : sequence of int, optional
        Multi-dimensional `T` only: dimensions that are part of every
        row's mean, in this order, ahead of the others (row ``k <
        len(include)`` averages the first ``k + 1`` of them).
    discords : bool, default False
        Multi-dimensional `T` only: order each pair's per-dimension
        distances largest first, so that row ``k`` averages the ``k + 1``
        largest (for anomalies seen in few dimensions).
    fraction : float, optional
        An anytime profile: compare only this share of the window pairs
        (after a quick seed pass), in bands of diagonals in a random order
        fixed by `seed`. ``P`` then bounds the exact profile from above,
        ``I`` names a window at that distance, and the result's
        ``fraction`` says how much was compared; the same fraction and seed
        give the same bits on any thread count. See :func:`corvane.anytime`
        to refine such a profile further.
    time_limit : float, optional
        An anytime profile computed for about this many seconds (with
        `fraction` too: whichever comes first). Ctrl-C then returns the
        profile so far instead of raising.
    seed : int, default 0
        The order of an anytime profile's bands (with `fraction` or
        `time_limit` only).

    Returns
    -------
    MatrixProfile or MultiMatrixProfile
        ``P`` (distances) and ``I`` (indices of the matches); unpacks as
        ``P, I``. A self-join's result also holds each window's nearest
        window before and after it (``left`` and ``right``), found in the
        same pass. For a multi-dimensional `T`, ``P`` and ``I`` have shape
        ``(d, windows)``: row ``k`` is the ``(k + 1)``-dimensional profile
        (see :class:`MultiMatrixProfile`).

    Notes
    -----
    A window holding NaN or an infinity is missing: its ``P`` is ``inf``, its
    ``I`` is -1, and it is nobody's match. A constant window (all values
    equal) is at distance 0 from another constant window and at
    ``sqrt(m)`` from any other window under z-normalization. Among matches
    at the same distance the smallest index wins.

    Ctrl-C (SIGINT) stops the computation within a fraction of a second
    and raises KeyboardInterrupt; with a `client` it first cancels the
    join's tasks (tasks already running finish their tile on the workers,
    and their results are dropped). While the join runs, SIGINT is recorded
    and raised where stopping is safe, so no interrupt is lost; a second
    Ctrl-C goes to the previous handler at once. The ``corvane`` logger
    says at DEBUG level when the join has started.

    Examples
    --------
    >>> import numpy as np, corvane
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(2000))
    >>> P, I = corvane.matrix_profile(T, 50)

    Three sensors at once: row ``k`` of ``P`` matches windows in their
    ``k + 1`` most similar sensors.

    >>> sensors = np.cumsum(np.random.default_rng(1).standard_normal((3, 1000)), axis=1)
    >>> corvane.matrix_profile(sensors, 50).P.shape
    (3, 951)

    On a Dask cluster (here a local one)::

        from dask.distributed import Client, LocalCluster
        client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
        P, I = corvane.matrix_profile(T, 50, client=client)
    """
    if is_multi_dimensional(T):
        if isinstance(k, (bool, np.bool_)) or k != 1:
            raise ValueError("k: a multi-dimensional profile keeps one match per window and "
                             "dimension count (k=1)")
        return multi_matrix_profile(
            T, m, T_B, normalize=normalize, exclusion_zone=exclusion_zone, include=include,
            discords=discords, threads=threads, progress=progress, client=client,
            tile_pairs=tile_pairs)
    if include is not None or discords is not False:
        raise ValueError("include and discords apply to a multi-dimensional T "
                         "(a 2-D array of shape (d, n), or a DataFrame)")
    T, m, T_B, normalize, exclusion_zone = join_arguments(T, m, T_B, normalize, exclusion_zone)
    zone = -1 if exclusion_zone is None else exclusion_zone
    k = as_count(k, "k")
    threads = thread_count(threads)
    tile_pairs = tile_pairs_of(tile_pairs, client)
    progress = as_flag(progress, "progress")
    if fraction is not None or time_limit is not None:
        if client is not None or k != 1:
            raise ValueError("an anytime profile (fraction= or time_limit=) runs on this "
                             "machine with k=1")
        from .anytime import anytime_profile

        return anytime_profile(T, m, T_B, normalize, exclusion_zone, fraction, time_limit,
                               seed, threads, progress)
    with deferred_interrupts() as interrupts:
        if client is not None:
            from ._distributed import run_on_cluster

            (nearest, left, right), cost = run_on_cluster(
                client, T, m, T_B, normalize, zone, k, threads, tile_pairs, progress,
                interrupts)
        else:
            nearest, left, right = _run_here(T, m, T_B, normalize, zone, k, threads,
                                             progress, interrupts)
    P, I = nearest
    profile = MatrixProfile(P, I, m, T, T_B, normalize, exclusion_zone, left, right)
    if client is not None:
        profile.tasks, profile.transfer_bytes = cost
    return profile


def join_arguments(T: Any, m: Any, T_B: Any, normalize: Any, exclusion_zone: Any
                   ) -> Tuple[np.ndarray, int, Optional[np.ndarray], bool, Optional[int]]:
    """A one-dimensional join's arguments checked and converted, in this
    order: (T, m, T_B, normalize, exclusion_zone), the zone defaulted for a
    self-join (None: an AB-join without one)."""
    T = as_series(T, "T")
    if T_B is not None:
        T_B = as_series(T_B, "T_B")
        m = window_length(m, ("T", T), ("T_B", T_B))
    else:
        m = window_length(m, ("T", T))
    normalize = as_flag(normalize, "normalize")
    if normalize:
        check_znormalized_window(m)
    if exclusion_zone is not None:
        exclusion_zone = as_count(exclusion_zone, "exclusion_zone", minimum=0)
    elif T_B is None:
        exclusion_zone = default_exclusion_zone(m)
    return T, m, T_B, normalize, exclusion_zone


Sides = Tuple[Tuple[np.ndarray, np.ndarray], Optional[Tuple[np.ndarray, np.ndarray]],
              Optional[Tuple[np.ndarray, np.ndarray]]]


def _run_here(T: np.ndarray, m: int, T_B: Optional[np.ndarray], normalize: bool,
              zone: int, k: int, threads: int, progress: bool,
              interrupts: Interrupts) -> Sides:
    """((P, I), left, right) from the engine's thread pool. The engine calls
    `poll` every 50 ms from this thread: it delivers Ctrl-C there (the
    engine then stops its threads) and moves the progress bar."""
    total = _engine.pair_count(len(T), m, None if T_B is None else len(T_B), zone)
    with progress_bar(total, progress) as report:

        def poll(done: int) -> None:
            interrupts.check()
            if report is not None:
                report(done)

        logger.debug("join started: %d pairs on %d threads", total, threads)
        return _engine.matrix_profile(T, m, T_B, normalize, zone, k, threads, poll)
