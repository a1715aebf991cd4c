"""Anytime matrix profiles: a useful profile of a long series in seconds,
refined for as long as there is time, exact at the end."""
from __future__ import annotations

import math
import time
from typing import Any, Optional

import numpy as np

from . import _engine
from ._inputs import as_flag, as_seconds, as_seed, as_share, join_arguments, thread_count
from ._interrupts import deferred_interrupts
from ._profiles import MatrixProfile
from ._progress import progress_bar
from ._results import ProfileNow


class _OutOfTime(Exception):
    """Raised from the progress callback to stop a step when its time is up."""


class AnytimeProfile(ProfileNow):
    """A matrix profile computed a step at a time; see :func:`anytime`.

    At every step ``P[i]`` is the distance from window ``i`` to window
    ``I[i]``, so it is never below the exact profile (to the rounding of that
    distance); once :attr:`fraction` reaches 1 the profile is
    :func:`corvane.matrix_profile`'s, bit for bit.

    Attributes
    ----------
    m : int
        The window length.
    T, T_B : numpy.ndarray
        The series as float64 (`T_B` is None for a self-join).
    normalize : bool
        Whether distances are z-normalized.
    exclusion_zone : int or None
        As :class:`corvane.MatrixProfile`'s.
    seed : int
        The seed of the seed pass's directions and of the order of the
        bands of diagonals.
    interrupted : bool
        Whether the last :meth:`refine` was stopped by Ctrl-C.
    """

    def __init__(self, T: np.ndarray, m: int, T_B: Optional[np.ndarray], normalize: bool,
                 exclusion_zone: Optional[int], seed: int, pre_pass: bool, threads: int) -> None:
        self.T = T
        self.T_B = T_B
        self.m = m
        self.normalize = normalize
        self.exclusion_zone = exclusion_zone
        self.seed = seed
        self.interrupted = False
        self._threads = threads
        zone = -1 if exclusion_zone is None else exclusion_zone
        self._join = _engine.Anytime(T, m, T_B, normalize, zone, seed, pre_pass, threads)
        self._now: Optional[MatrixProfile] = None

    @property
    def fraction(self) -> float:
        """The share of the join's window pairs compared so far (the seed
        pass not counted); 1.0 when the profile is exact."""
        total = self._join.total_pairs
        return 1.0 if total == 0 else self._join.pairs_done / total

    @property
    def done(self) -> bool:
        """Whether every pair has been compared: the profile is exact."""
        return self._join.pairs_done == self._join.total_pairs

    def refine(self, fraction: float = 1.0, *, seconds: Optional[float] = None,
               progress: bool = False) -> "AnytimeProfile":
        """Compare more pairs: until :attr:`fraction` reaches `fraction`, or
        `seconds` have passed, whichever comes first.

        Parameters
        ----------
        fraction : float, default 1.0
            The share of all pairs to reach (1.0: the exact profile). The
            same fraction and seed give the same bits for every thread count.
        seconds : float, optional
            Stop after this long (the profile then depends on the machine's
            speed).
        progress : bool, default False
            Show a progress bar (tqdm) over all the join's pairs.

        Returns
        -------
        AnytimeProfile
            This object, refined.

        Notes
        -----
        Ctrl-C stops the step within a fraction of a second and returns
        what was computed, with ``interrupted`` set, instead of raising.
        """
        target = math.ceil(as_share(fraction) * self._join.total_pairs)
        seconds = as_seconds(seconds)
        progress = as_flag(progress, "progress")
        deadline = None if seconds is None else time.monotonic() + seconds
        self.interrupted = False
        if seconds == 0.0:
            return self
        start = self._join.pairs_done
        try:
            with deferred_interrupts() as interrupts, \
                    progress_bar(self._join.total_pairs, progress) as report:

                def poll(done: int) -> None:
                    if report is not None:
                        report(min(start + done, self._join.total_pairs))
                    if deadline is not None and time.monotonic() >= deadline:
                        raise _OutOfTime
                    interrupts.check()

                try:
                    self._join.walk(target, self._threads, poll)
                except _OutOfTime:
                    pass
        except KeyboardInterrupt:
            self.interrupted = True
        if self._join.pairs_done != start or self._join.pairs_done < target:
            self._now = None  # walked, or walked part of a band
        return self

    def profile(self) -> MatrixProfile:
        """The profile now, as a :class:`corvane.MatrixProfile` with its
        ``fraction``: motifs, discords, plots and the rest work on it."""
        if self._now is None:
            (P, I), left, right = self._join.profiles(self._threads)
            self._now = MatrixProfile(P, I, self.m, self.T, self.T_B, self.normalize,
                                      self.exclusion_zone, left, right, fraction=self.fraction)
        return self._now

    def __repr__(self) -> str:
        kind = "self-join" if self.T_B is None else f"AB-join with n_B={len(self.T_B)}"
        return (f"<AnytimeProfile m={self.m} n={len(self.T)}, {kind}, "
                f"fraction={self.fraction:.4g}, seed={self.seed}>")


def anytime(
    T: Any,
    m: int,
    T_B: Any = None,
    *,
    normalize: bool = True,
    exclusion_zone: Optional[int] = None,
    seed: int = 0,
    pre_pass: bool = True,
    threads: Optional[int] = None,
) -> AnytimeProfile:
    """Start an anytime matrix profile: a good guess at once, refined by
    :meth:`AnytimeProfile.refine` for as long as you like, exact at the end.

    Parameters
    ----------
    T, m, T_B, normalize, exclusion_zone, threads
        As for :func:`corvane.matrix_profile`.
    seed : int, default 0
        Chooses the seed pass's directions and the order in which bands of
        diagonals are compared; the same seed gives the same profile at
        the same fraction.
    pre_pass : bool, default True
        Start with the seed pass: every ``ceil(m / 4)``-th window takes the
        nearest of its neighbours in a few random projections of the
        windows' shapes, and that pair is followed along its diagonal. It
        costs about two direct distances per window.

    Returns
    -------
    AnytimeProfile
        The profile after the seed pass (``fraction == 0``).

    Notes
    -----
    The pairs are compared in bands of 64 neighbouring diagonals, in a
    random order fixed by `seed`; each step walks the next bands. ``P`` is
    at every step the distance to the window ``I`` names (or ``inf`` and
    -1), so it bounds the exact profile from above, and it equals
    :func:`corvane.matrix_profile`'s bits once ``fraction == 1``, whatever
    the seed, the steps or the thread count.

    Examples
    --------
    >>> import numpy as np, corvane
    >>> T = np.cumsum(np.random.default_rng(0).standard_normal(20_000))
    >>> ap = corvane.anytime(T, 100).refine(0.05)
    >>> round(ap.fraction, 2)
    0.05
    >>> bool((ap.P >= corvane.matrix_profile(T, 100).P - 1e-9).all())
    True
    >>> P, I = ap.refine()          # the rest: now exact
    """
    T, m, T_B, normalize, exclusion_zone = join_arguments(T, m, T_B, normalize, exclusion_zone)
    seed = as_seed(seed)
    pre_pass = as_flag(pre_pass, "pre_pass")
    return AnytimeProfile(T, m, T_B, normalize, exclusion_zone, seed, pre_pass,
                          thread_count(threads))


def anytime_profile(T: np.ndarray, m: int, T_B: Optional[np.ndarray], normalize: bool,
                    exclusion_zone: Optional[int], fraction: Optional[float],
                    time_limit: Optional[float], seed: int, threads: int,
                    progress: bool) -> MatrixProfile:
    """:func:`corvane.matrix_profile` with `fraction` or `time_limit`: the
    seed pass, then bands until either is reached (the time counted from
    the start, the seed pass included)."""
    started = time.monotonic()
    share = 1.0 if fraction is None else as_share(fraction)
    limit = as_seconds(time_limit)
    ap = AnytimeProfile(T, m, T_B, normalize, exclusion_zone, as_seed(seed), True, threads)
    left = None if limit is None else max(0.0, limit - (time.monotonic() - started))
    return ap.refine(share, seconds=left, progress=progress).profile()
