"""The public profile classes: the data of :mod:`corvane._results` with
the analyses as methods.

The analyses read the data classes, so they cannot be their methods
without importing one another in a circle; here, above both, each method
hands its profile to its analysis.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Tuple

import numpy as np

from ._results import (Discord, MatrixProfileData, MaxDistance, Motif, MultiMatrixProfileData,
                       MultiMotif, Regimes)
from .chains import chain, chains, longest_chain
from .mmotifs import motifs as multi_motifs
from .motifs import discords, motifs
from .plot import plot, plot_multi
from .regimes import regimes
from .subspace import mdl, subspace

if TYPE_CHECKING:
    from matplotlib.figure import Figure


class MatrixProfile(MatrixProfileData):
    # pydoc shows no docstring a class inherits: the data's is the class's.
    __doc__ = MatrixProfileData.__doc__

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
        return plot(self, k, path=path, title=title, regimes=regimes, timestamps=timestamps)


class MultiMatrixProfile(MultiMatrixProfileData):
    # pydoc shows no docstring a class inherits: the data's is the class's.
    __doc__ = MultiMatrixProfileData.__doc__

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
        return mdl(self, i, j, bits=bits)

    def motifs(
        self,
        *,
        max_motifs: int = 1,
        min_neighbors: int = 1,
        max_distance: MaxDistance = None,
        cutoffs: Any = None,
        max_matches: Optional[int] = 10,
        k: Optional[int] = None,
    ) -> List[MultiMotif]:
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
        return multi_motifs(self, max_motifs=max_motifs, min_neighbors=min_neighbors,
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
        return plot_multi(self, path=path, title=title, timestamps=timestamps)
