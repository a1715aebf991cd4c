"""The pan matrix profile: the profiles of many window lengths at once,
each an anytime join, refined coarse to fine."""
from __future__ import annotations

import contextlib
import logging
import math
import operator
import time
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, Optional

import numpy as np

from ._inputs import as_count, as_flag, as_seconds, as_seed, as_series, as_share, window_length
from ._profiles import MatrixProfile
from ._results import PanMatrixProfileData, Suggestion
from ._results import level_order  # noqa: F401 (documented as corvane.pan.level_order)
from ._suggestions import suggestions
from .anytime import AnytimeProfile, anytime
from .plot import plot_pan

if TYPE_CHECKING:
    from matplotlib.figure import Figure

logger = logging.getLogger(__name__)

# z-normalized windows need three values: windows of one value have no
# spread to normalize by, and all windows of two values normalize to (-1, 1)
# or (1, -1).
SHORTEST_WINDOW = 3


class PanMatrixProfile(PanMatrixProfileData):
    # pydoc shows no docstring a class inherits: the data's is the class's.
    __doc__ = PanMatrixProfileData.__doc__

    def __init__(self, T: np.ndarray, windows: np.ndarray, seed: int,
                 threads: Optional[int], pre_pass: bool = False) -> None:
        super().__init__(T, windows, seed)
        self._threads = threads
        self._pre_pass = pre_pass
        self._joins: List[Optional[AnytimeProfile]] = [None] * len(windows)

    @property
    def fraction(self) -> np.ndarray:
        """Per length (as `windows`), the share of its join's window pairs
        walked so far: 0 before any (a length not started, or only its
        join's seed pass), 1 where its row is exact."""
        return np.array([0.0 if join is None else join.fraction for join in self._joins])

    def __repr__(self) -> str:
        lengths = (f"{len(self.windows)} window lengths from {self.windows[0]} to "
                   f"{self.windows[-1]}" if len(self.windows) > 1
                   else f"window length {self.windows[0]}")
        least, most = f"{self.fraction.min():.3g}", f"{self.fraction.max():.3g}"
        walked = least if least == most else f"{least} to {most}"
        return f"<PanMatrixProfile n={len(self.T)}, {lengths}, fraction {walked}>"

    def refine(self, fraction: float = 1.0, *, seconds: Optional[float] = None,
               progress: bool = False) -> "PanMatrixProfile":
        """Walk more of every length's join: each, in `order`, until it has
        walked at least `fraction` of its pairs.

        Parameters
        ----------
        fraction : float, default 1.0
            The share of each length's window pairs to reach, 0 to 1 (1:
            the exact profiles). Lengths already past it are left as they
            are.
        seconds : float, optional
            Stop once this many seconds have passed: the length being
            refined then keeps what it has, and the lengths after it in
            `order` wait for the next call. (With ``pre_pass=True``, a
            length started just before runs its join's seed pass, a few
            distances per window, to the end.)
        progress : bool, default False
            Show a progress bar (tqdm) counting the lengths brought up.

        Returns
        -------
        PanMatrixProfile
            This object, refined.

        Notes
        -----
        Ctrl-C (SIGINT) stops the refinement within a fraction of a second
        without raising: everything walked so far is kept, `interrupted`
        is True, and a later call carries on from there.
        """
        fraction = as_share(fraction)
        seconds = as_seconds(seconds)
        deadline = None if seconds is None else time.monotonic() + seconds
        progress = as_flag(progress, "progress")
        self.interrupted = False
        try:
            with _length_bar(len(self.windows), progress) as advance:
                for row in self.order:
                    if _time_left(deadline) == 0.0:
                        break
                    join = self._join(row)
                    if join.fraction < fraction:
                        logger.debug("window length %d: refining to %g of its pairs",
                                     join.m, fraction)
                        if join.refine(fraction, seconds=_time_left(deadline)).interrupted:
                            self.interrupted = True
                            break
                    if join.fraction >= fraction:
                        advance()
        except KeyboardInterrupt:
            # Ctrl-C between two joins' refinements, or while a join made
            # its first pass: what the others walked stays.
            self.interrupted = True
        finally:
            self._copy_rows()
        return self

    def profile(self, m: int) -> MatrixProfile:
        """The matrix profile of window length `m` as far as it has been
        walked.

        Parameters
        ----------
        m : int
            One of `windows`, already started by :meth:`refine`.

        Returns
        -------
        MatrixProfile
            A snapshot of that length's anytime join: ``P`` (an upper bound
            of the exact profile until ``fraction`` is 1, then its bits),
            ``I`` (the window at that distance) and the extra attribute
            ``fraction``.

        Raises
        ------
        ValueError
            If `m` is not one of `windows`, or its join has not started.
        """
        m = as_count(m, "m")
        rows = np.flatnonzero(self.windows == m)
        if not len(rows):
            raise ValueError(f"m = {m} is not one of the window lengths "
                             f"({self.windows[0]} to {self.windows[-1]})")
        join = self._joins[int(rows[0])]
        if join is None:
            raise ValueError(f"window length {m} has not been started yet: refine() first")
        return join.profile()

    def suggestions(self, k: int = 2) -> List[Suggestion]:
        """Window lengths where a motif ends, best first, with the window
        that shows it.

        Parameters
        ----------
        k : int, default 2
            How many lengths at most.

        Returns
        -------
        list of Suggestion
            ``(m, i, score)`` named tuples, by decreasing score. See
            :meth:`best_windows` for what the score is and how lengths are
            picked.
        """
        return suggestions(self, k)

    def best_windows(self, k: int = 2) -> List[int]:
        """Suggest window lengths: the lengths where a motif ends.

        A motif of length ``L`` is a pair of windows at a distance near 0
        for every length up to ``L``; once a window grows past ``L`` it
        takes in values the two copies do not share, and its distance
        jumps. With the rows sorted by length and ``Δ = windows[r + 1] -
        windows[r]``, length ``windows[r]`` scores::

            score(r) = max over windows i of row r of
                       min over i' in [i - Δ, i] of PAN[r + 1, i']  /  max(PAN[r, i], 1e-3)

        (``i'`` clipped to row ``r + 1``'s windows): how many times farther
        the closest match gets when window ``i`` may grow by ``Δ``, placed
        anywhere that still covers it. A ratio, not a difference, so that
        short windows, whose distances vary more, do not win by chance. It peaks at the largest length
        ``<= L``. The last length has no score; neither has a length whose
        row or the next one has not been started. Lengths are picked by
        descending score, skipping a length whose best window ``i`` lies
        within ``max(m, m_chosen)`` positions of a picked length's best
        window (the same motif seen at another length).

        Parameters
        ----------
        k : int, default 2
            How many lengths at most.

        Returns
        -------
        list of int
            Up to `k` window lengths, best first.

        Notes
        -----
        A heuristic: every length gets a score, and in a series without
        motifs the best scores are chance. A random walk, whose windows
        look alike at every length, shows such chance motifs more than
        white noise does. The scores are as exact as the rows: at a
        partial `fraction` they come from upper bounds.

        Examples
        --------
        >>> import numpy as np, corvane
        >>> rng = np.random.default_rng(1)
        >>> T = rng.standard_normal(1500)
        >>> shape = 0.5 * rng.standard_normal(80)       # planted twice in white noise
        >>> T[200:280] = shape; T[1000:1080] = shape
        >>> corvane.pan_matrix_profile(T, range(50, 121, 10), fraction=1.0).best_windows(1)
        [80]
        """
        return [suggestion.m for suggestion in self.suggestions(k)]

    def plot(self, path: Any = None, *, title: Optional[str] = None,
             k: int = 3) -> "Figure":
        """Draw the pan profile as a heat map below the series.

        Parameters
        ----------
        path : str or path-like, optional
            Also save the figure there; the format follows the extension.
        title : str, optional
            Title above the series; by default the lengths and the share
            walked.
        k : int, default 3
            Mark this many suggested lengths (:meth:`suggestions`; 0: none).

        Returns
        -------
        matplotlib.figure.Figure
            See :func:`corvane.plot.plot_pan`.

        Raises
        ------
        ImportError
            If matplotlib is missing: ``pip install "corvane[plot]"``.
        """
        return plot_pan(self, path=path, title=title, k=k)

    def _join(self, row: int) -> AnytimeProfile:
        """The anytime join of row `row`'s length, started on first use."""
        join = self._joins[row]
        if join is None:
            join = anytime(self.T, int(self.windows[row]), seed=self.seed,
                           pre_pass=self._pre_pass, threads=self._threads)
            self._joins[row] = join
        return join

    def _copy_rows(self) -> None:
        """Each started length's profile into its row of `PAN`."""
        for row, join in enumerate(self._joins):
            if join is not None:
                m = int(self.windows[row])
                self.PAN[row, :len(join.P)] = join.P / (2.0 * math.sqrt(m))


def pan_matrix_profile(
    T: Any,
    windows: Optional[Iterable[int]] = None,
    *,
    min_m: Optional[int] = None,
    max_m: Optional[int] = None,
    step: int = 1,
    fraction: float = 0.1,
    seconds: Optional[float] = None,
    seed: int = 0,
    pre_pass: bool = False,
    threads: Optional[int] = None,
    progress: bool = False,
) -> PanMatrixProfile:
    """Compute the matrix profiles of many window lengths at once, each as
    far as `fraction` of its window pairs: a first picture of which
    lengths hold motifs, refined later with
    :meth:`corvane.PanMatrixProfile.refine`.

    Parameters
    ----------
    T : array_like
        One-dimensional real series. Distances are z-normalized, and each
        length's profile is a self-join (exclusion zone ``ceil(m / 4)``).
    windows : iterable of int, optional
        The window lengths, e.g. ``range(20, 401, 20)`` (any order;
        duplicates count once). Give either `windows` or `min_m` and
        `max_m`.
    min_m, max_m : int, optional
        The lengths ``min_m, min_m + step, ...`` up to `max_m` inclusive.
    step : int, default 1
        The step between `min_m` and `max_m`.
    fraction : float, default 0.1
        The share of each length's window pairs to walk now, 0 to 1 (1:
        the exact profiles).
    seconds : float, optional
        Stop after this many seconds, lengths not reached left for
        :meth:`corvane.PanMatrixProfile.refine`.
    seed : int, default 0
        Seeds the order in which each length's join walks its diagonals:
        the same seed, lengths and `fraction` give the same bits.
    pre_pass : bool, default False
        Start each length's join with its seed pass
        (:func:`corvane.anytime`): better rows at small fractions, at the
        cost of a few direct distances per window and length, which is
        more than a small fraction of a short series' pairs costs; off by
        default, so that the first picture comes soonest.
    threads : int, optional
        Worker threads of each join; by default every CPU this process may
        run on. The result does not depend on it.
    progress : bool, default False
        Show a progress bar (tqdm) over the lengths.

    Returns
    -------
    PanMatrixProfile
        ``PAN`` (one row per length, distances divided by ``2 sqrt(m)``),
        ``windows``, ``fraction`` per length, and the methods
        :meth:`~corvane.PanMatrixProfile.refine`,
        :meth:`~corvane.PanMatrixProfile.profile`,
        :meth:`~corvane.PanMatrixProfile.best_windows` and
        :meth:`~corvane.PanMatrixProfile.plot`.

    Raises
    ------
    ValueError
        If both or neither of `windows` and `min_m`/`max_m` are given, a
        length is below 3 (z-normalized windows need three values) or
        above ``len(T)``, there are no lengths, or `fraction` or `seconds`
        is out of range.
    TypeError
        If a length is not an integer.

    Notes
    -----
    Lengths are refined coarse to fine: in the level order of their
    balanced binary split (``PanMatrixProfile.order``, as STUMPY's
    ``stimp``), so that a run stopped early (by `seconds` or Ctrl-C) has
    lengths spread over the whole range. Ctrl-C returns what has been
    walked, with ``interrupted`` set.

    Examples
    --------
    >>> import corvane
    >>> pmp = corvane.pan_matrix_profile(corvane.example_series(), range(20, 401, 20))
    >>> pmp.PAN.shape
    (20, 1981)
    """
    T = as_series(T, "T")
    lengths = _window_lengths(windows, min_m, max_m, step)
    window_length(int(lengths[-1]), ("T", T))
    seed = as_seed(seed)
    pre_pass = as_flag(pre_pass, "pre_pass")
    if threads is not None:
        threads = as_count(threads, "threads")
    pmp = PanMatrixProfile(T, lengths, seed, threads, pre_pass)
    return pmp.refine(fraction, seconds=seconds, progress=progress)


def _window_lengths(windows: Optional[Iterable[int]], min_m: Optional[int],
                    max_m: Optional[int], step: int) -> np.ndarray:
    """The lengths to compute, ascending and distinct, from `windows` or
    from the range `min_m` .. `max_m`."""
    ranged = min_m is not None or max_m is not None
    if windows is not None and ranged:
        raise ValueError("give either windows or min_m and max_m, not both")
    if windows is None:
        if min_m is None or max_m is None:
            raise ValueError("give the window lengths: windows, or both min_m and max_m")
        min_m, max_m = as_count(min_m, "min_m"), as_count(max_m, "max_m")
        if min_m > max_m:
            raise ValueError(f"min_m = {min_m} exceeds max_m = {max_m}: no window lengths")
        windows = range(min_m, max_m + 1, as_count(step, "step"))
    elif as_count(step, "step") != 1:
        raise ValueError("step applies to min_m and max_m; put the step into windows instead")
    lengths = np.unique(np.array([_length(w) for w in _iterate(windows)], dtype=np.int64))
    if not len(lengths):
        raise ValueError("windows is empty: give at least one window length")
    if lengths[0] < SHORTEST_WINDOW:
        raise ValueError(
            f"window lengths must be at least {SHORTEST_WINDOW}, not {lengths[0]}: "
            "z-normalized windows of one or two values have no shape to compare")
    return lengths


def _iterate(windows: Any) -> Iterator[Any]:
    if isinstance(windows, (str, bytes)):
        raise TypeError("windows must be an iterable of integers, not a string")
    try:
        return iter(windows)
    except TypeError:
        raise TypeError(f"windows must be an iterable of integers (e.g. range(20, 401, 20)), "
                        f"not {type(windows).__name__}") from None


def _length(value: Any) -> int:
    """One window length, a whole number (the range check comes after)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("window lengths must be integers, not bools")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"window lengths must be integers, not {type(value).__name__} "
                        f"({value!r})") from None


def _time_left(deadline: Optional[float]) -> Optional[float]:
    """Seconds until `deadline` (0 once past), or None without one."""
    return None if deadline is None else max(0.0, deadline - time.monotonic())


@contextlib.contextmanager
def _length_bar(total: int, show: bool) -> Iterator[Callable[[], None]]:
    """Yield a callback that counts one more length brought up on a tqdm
    bar (a no-op without `show`)."""
    if not show:
        yield lambda: None
        return
    from tqdm.auto import tqdm

    bar = tqdm(total=total, unit="length", dynamic_ncols=True)
    try:
        yield lambda: bar.update(1)
    finally:
        bar.close()
