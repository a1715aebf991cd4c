"""The multi-dimensional matrix profile: many series of one length (sensors
recorded together), with the dimensions each match lives in."""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import _engine
from ._inputs import (as_count, as_flag, as_multi_series, check_znormalized_window,
                      thread_count, tile_pairs_of, window_length)
from ._interrupts import Interrupts, deferred_interrupts
from ._progress import progress_bar

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .match import MaxDistance
    from .mmotifs import MultiMotif


class MultiMatrixProfile:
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
        self.exclusion_zone = (math.ceil(m / 4) if exclusion_zone is None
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

    def subspace(self, i: int, j: int, k: int, *, bits: int = 8) -> np.ndarray:
        """The ``k + 1`` dimensions in which windows `i` and `j` match best,
        ordered as the rows of `P` order them.

        Parameters
        ----------
        i, j : int
            The two windows' starts.
        k : int
            The row of `P`: ``0 <= k < d``.
        bits : int, default 8
            Bits per discretized value, from 1 to 16.

        Returns
        -------
        numpy.ndarray of int64
            See :func:`corvane.subspace.subspace`.
        """
        from .subspace import subspace

        return subspace(self, i, j, k, bits=bits)

    def mdl(self, i: Any = None, j: Any = None, *,
            bits: int = 8) -> Tuple[np.ndarray, List[np.ndarray]]:
        """For each row ``k`` of `P`, the minimum description length of its
        pair of windows in its ``k + 1`` dimensions: the row with the
        fewest bits is the number of dimensions a motif spans.

        Parameters
        ----------
        i : int or sequence of d ints, optional
            Each row's first window; by default where ``P[k]`` is smallest.
        j : int or sequence of d ints, optional
            Each row's second window; by default ``I[k, i[k]]``.
        bits : int, default 8
            Bits per discretized value, from 1 to 16.

        Returns
        -------
        bit_sizes : numpy.ndarray of float64, shape (d,)
        subspaces : list of d numpy.ndarray of int64
            See :func:`corvane.subspace.mdl`.
        """
        from .subspace import mdl

        return mdl(self, i, j, bits=bits)

    def motifs(
        self,
        *,
        max_motifs: int = 1,
        min_neighbors: int = 1,
        max_distance: "MaxDistance" = None,
        cutoffs: Any = None,
        max_matches: Optional[int] = 10,
        k: Optional[int] = None,
    ) -> List["MultiMotif"]:
        """The best motifs, each with the dimensions it lives in (chosen by
        :meth:`mdl`, or row `k`'s) and every occurrence of its shape there.

        Parameters
        ----------
        max_motifs : int, default 1
            Return at most this many.
        min_neighbors : int, default 1
            Occurrences, besides the motif's own window, a motif needs.
        max_distance : float or callable, optional
            Occurrences are at most this far (the mean over the motif's
            dimensions); by default the distance profile's
            ``max(mean - 2 * std, min)``, never below the pair's.
        cutoffs : float or sequence of d floats, optional
            The largest pair distance each row of `P` may give a motif.
        max_matches : int, optional
            At most this many occurrences per motif; None for no limit.
        k : int, optional
            Take every motif from row `k` (``k + 1`` dimensions).

        Returns
        -------
        list of MultiMotif
            See :func:`corvane.mmotifs.motifs`.
        """
        from .mmotifs import motifs

        return motifs(self, max_motifs=max_motifs, min_neighbors=min_neighbors,
                      max_distance=max_distance, cutoffs=cutoffs,
                      max_matches=max_matches, k=k)

    def plot(self, *, path: Any = None, title: Optional[str] = None,
             timestamps: Any = None) -> "Figure":
        """Draw each dimension above rows of the profile, the top motif's
        windows marked in the dimensions it spans.

        Parameters
        ----------
        path : str or path-like, optional
            Also save the figure there; the format follows the extension.
        title : str, optional
            Title above the first dimension.
        timestamps : array-like, optional
            The time of each value, drawn on the x axis.

        Returns
        -------
        matplotlib.figure.Figure
            See :func:`corvane.plot.plot_multi`.

        Raises
        ------
        ImportError
            If matplotlib is missing: ``pip install "corvane[plot]"``.
        """
        from .plot import plot_multi

        return plot_multi(self, path=path, title=title, timestamps=timestamps)


def multi_matrix_profile(
    T: Any,
    m: Any,
    T_B: Any = None,
    *,
    normalize: Any = True,
    exclusion_zone: Any = None,
    include: Optional[Sequence[int]] = None,
    discords: Any = False,
    threads: Any = None,
    progress: Any = False,
    client: Any = None,
    tile_pairs: Any = None,
) -> MultiMatrixProfile:
    """The multi-dimensional profile of `T` (``d`` series of one length);
    :func:`corvane.matrix_profile` calls it for a two-dimensional `T`, and
    checks the arguments in the same order as for one series."""
    values, names = as_multi_series(T, "T")
    if T_B is not None:
        raise ValueError("T_B: AB-joins take one-dimensional series; a multi-dimensional T "
                         "is matched against itself")
    m = window_length(m, ("T", values[0]))
    normalize = as_flag(normalize, "normalize")
    if normalize:
        check_znormalized_window(m)
    zone = (math.ceil(m / 4) if exclusion_zone is None
            else as_count(exclusion_zone, "exclusion_zone", minimum=0))
    dims = _included(include, len(values))
    discords = as_flag(discords, "discords")
    threads = thread_count(threads)
    tile_pairs = tile_pairs_of(tile_pairs, client)
    progress = as_flag(progress, "progress")
    with deferred_interrupts() as interrupts:
        if client is not None:
            from ._distributed import run_multi_on_cluster

            (P, I), cost = run_multi_on_cluster(client, values, m, normalize, zone, dims,
                                                discords, threads, tile_pairs, progress,
                                                interrupts)
        else:
            P, I = _run_here(values, m, normalize, zone, dims, discords, threads, progress,
                             interrupts)
    profile = MultiMatrixProfile(P, I, m, values, normalize, zone, include=dims or None,
                                 discords=discords, names=names)
    if client is not None:
        profile.tasks, profile.transfer_bytes = cost
    return profile


def _run_here(values: np.ndarray, m: int, normalize: bool, zone: int, dims: List[int],
              discords: bool, threads: int, progress: bool,
              interrupts: Interrupts) -> Tuple[np.ndarray, np.ndarray]:
    """(P, I) from the engine's thread pool, polled for Ctrl-C and the
    progress bar every 50 ms."""
    total = _engine.pair_count(values.shape[1], m, None, zone)
    with progress_bar(total, progress) as report:

        def poll(done: int) -> None:
            interrupts.check()
            if report is not None:
                report(done)

        return _engine.multi_matrix_profile(values.ravel(), len(values), m, normalize, zone,
                                            dims, discords, threads, poll)


def _included(include: Optional[Sequence[int]], d: int) -> List[int]:
    """`include` as a list of distinct dimensions of ``d``."""
    if include is None:
        return []
    if isinstance(include, (str, bytes)) or not hasattr(include, "__iter__"):
        raise TypeError("include must be a sequence of dimension numbers")
    dims = [as_count(x, "include's dimension", minimum=0) for x in include]
    for x in dims:
        if x >= d:
            raise ValueError(f"include names dimension {x}, but T has {d} (0 to {d - 1})")
    if len(set(dims)) != len(dims):
        raise ValueError(f"include names a dimension twice: {list(include)}")
    return dims
