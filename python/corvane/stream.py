"""A matrix profile that follows its series, value by value: growing, or
keeping the last n values (egress)."""
from __future__ import annotations

import logging
from typing import Any, Optional, Tuple

import numpy as np

from . import _engine
from ._inputs import (as_count, as_flag, as_series, check_znormalized_window,
                      default_exclusion_zone, thread_count, window_length)
from ._interrupts import deferred_interrupts
from ._profiles import MatrixProfile
from ._progress import progress_bar
from ._results import ProfileNow

logger = logging.getLogger(__name__)

# Values appended per call into the engine: Ctrl-C is delivered between
# calls, and each call keeps the stream whole.
_VALUES_PER_CALL = 1024
# Numbers update() appends without converting them to an array first.
_REAL_SCALARS = (float, int, np.floating, np.integer)
_BOOLS = (bool, np.bool_)


class MatrixProfileStream(ProfileNow):
    """A self-join's matrix profile that follows its series; made by
    :func:`stream`.

    After any sequence of :meth:`update` and :meth:`extend` calls, ``P``,
    ``I``, ``left`` and ``right`` are the bits :func:`corvane.matrix_profile`
    gives the whole series so far (with the same ``m``, ``normalize`` and
    ``exclusion_zone``). With ``egress``, the stream keeps its last n values
    (n the length it started with) and they are the profile of those
    values within the library's error targets, indexed from the oldest.

    Attributes
    ----------
    m : int
        The window length.
    normalize : bool
        Whether distances are z-normalized.
    exclusion_zone : int
        Windows ``i`` and ``j`` are compared only when ``abs(i - j) >
        exclusion_zone``.
    egress : bool
        Whether the oldest value leaves as each new one arrives.
    """

    def __init__(self, engine: Any, m: int, normalize: bool, exclusion_zone: int,
                 threads: int, egress: bool = False) -> None:
        self._engine = engine
        self.egress = egress
        self.m = m
        self.normalize = normalize
        self.exclusion_zone = exclusion_zone
        self._threads = threads
        self._profile: Optional[MatrixProfile] = None

    def update(self, value: Any) -> float:
        """Append one value; return the new window's anomaly score.

        Parameters
        ----------
        value : float
            The next value of the series. NaN or an infinity makes the
            windows that hold it missing, as in :func:`corvane.matrix_profile`.

        Returns
        -------
        float
            The distance of the window that `value` completes (the last
            ``m`` values) to its nearest window before it (among the values
            kept, with egress), outside the exclusion zone: its entry of the
            left profile at the time. ``inf`` where it has none (a missing
            window, or none before it yet).
        """
        if isinstance(value, _REAL_SCALARS) and not isinstance(value, _BOOLS):
            try:
                number = float(value)
            except OverflowError:
                raise ValueError(f"value {value} is too large for a float64") from None
            self._profile = None
            return float(self._engine.append_one(number))
        array = np.asarray(value)
        if array.ndim != 0:
            raise TypeError("update() appends one number; extend() appends many")
        return float(self.extend(array.reshape(1))[0])

    def extend(self, values: Any) -> np.ndarray:
        """Append values; return the anomaly score of each new window.

        Parameters
        ----------
        values : array_like
            One-dimensional real values, appended in order.

        Returns
        -------
        numpy.ndarray of float64
            ``scores[x]`` is what :meth:`update` returns for ``values[x]``.

        Notes
        -----
        Values are appended a thousand at a time; Ctrl-C between two such
        steps raises KeyboardInterrupt and keeps the values appended
        before it. Input that is not a one-dimensional array of real
        numbers raises TypeError or ValueError and leaves the stream as it
        was.
        """
        values = as_series(values, "values")
        scores = np.empty(len(values))
        for start in range(0, len(values), _VALUES_PER_CALL):
            chunk = values[start:start + _VALUES_PER_CALL]
            self._profile = None
            scores[start:start + len(chunk)] = self._engine.append(chunk)
        return scores

    def profile(self) -> MatrixProfile:
        """The matrix profile of the series so far (or of the values kept),
        with motifs, discords and plots, as :func:`corvane.matrix_profile`
        returns it.

        The distances of every window are finished here (O(n m) work on
        the stream's threads) and kept until the next value arrives.
        """
        if self._profile is None:
            (P, I), left, right = self._engine.profiles(self._threads)
            self._profile = MatrixProfile(P, I, self.m, self._engine.series(), None,
                                          self.normalize, self.exclusion_zone, left, right)
        return self._profile

    @property
    def left(self) -> Tuple[np.ndarray, np.ndarray]:
        """``(P, I)`` of each window's nearest window before it."""
        left = self.profile().left
        assert left is not None
        return left

    @property
    def right(self) -> Tuple[np.ndarray, np.ndarray]:
        """``(P, I)`` of each window's nearest window after it, so far."""
        right = self.profile().right
        assert right is not None
        return right

    @property
    def T(self) -> np.ndarray:
        """The series so far (or the values kept), as float64 (a copy)."""
        return self._engine.series()

    def __len__(self) -> int:
        """The number of values so far (or kept)."""
        return int(self._engine.length())

    def __repr__(self) -> str:
        kind = "z-normalized" if self.normalize else "Euclidean"
        kept = ", egress" if self.egress else ""
        return f"<MatrixProfileStream: {len(self)} values, m={self.m}, {kind}{kept}>"


def stream(
    T: Any,
    m: Optional[int] = None,
    *,
    normalize: Optional[bool] = None,
    exclusion_zone: Optional[int] = None,
    egress: bool = False,
    threads: Optional[int] = None,
    progress: bool = False,
) -> MatrixProfileStream:
    """Start a matrix profile that follows its series: growing, or keeping
    its last values.

    Parameters
    ----------
    T : array_like or MatrixProfile
        The series so far (at least `m` values), or the self-join
        :class:`MatrixProfile` of one, whose series and settings the
        stream takes.
    m : int
        Window length (as in :func:`corvane.matrix_profile`); omitted when
        `T` is a MatrixProfile.
    normalize : bool, default True
        z-normalize every window before comparing; False compares raw
        values. Omitted when `T` is a MatrixProfile.
    exclusion_zone : int, optional
        Windows ``i`` and ``j`` are compared only when ``abs(i - j) >
        exclusion_zone``; by default ``ceil(m / 4)``.
    egress : bool, default False
        Keep the last ``len(T)`` values: each value appended pushes the
        oldest out, and the profile is that of the values kept, within the
        library's error targets (not bit for bit).
    threads : int, optional
        Worker threads for the first join and for :meth:`~MatrixProfileStream.profile`;
        by default every CPU this process may run on. Updates run on the
        calling thread.
    progress : bool, default False
        Show a progress bar (tqdm) for the first join.

    Returns
    -------
    MatrixProfileStream
        ``update(value)`` and ``extend(values)`` append and return each new
        window's anomaly score; ``P``, ``I``, ``left``, ``right``, ``T``
        and ``profile()`` give the profile of the series so far.

    Notes
    -----
    Starting runs one join of `T` (also from a MatrixProfile: the stream
    keeps the last value of every diagonal of the pair matrix, which a
    finished profile does not hold). Each value appended then costs one
    step of every diagonal, O(n) work for n values so far, and the profile
    after any sequence of appends is, bit for bit, the profile a join of
    the whole series gives. Memory is O(n).

    The windows' arithmetic depends only on the values up to each window,
    with two exceptions: magnitudes beyond about 1e150 (or below 1e-120)
    make the join scale the series by a power of two, and a series that
    starts with missing values takes its first finite value in their place.
    A value that changes either makes the stream run the join of the whole
    series again, once. Scores returned before it stay as they were: each
    is the left profile of the series as it was when its value arrived.

    With `egress`, a new window is compared with the windows kept only, and
    each window keeps the few earlier windows that could become its match
    as the oldest leave, so every update costs O(n) for n values kept; the
    start walks the pairs of `T` column by column. ``P`` is within the
    library's error targets of a join of ``s.T``, with ``I`` at a window of
    that distance.

    Examples
    --------
    >>> import numpy as np, corvane
    >>> rng = np.random.default_rng(0)
    >>> T = np.sin(np.arange(3000) / 20) + 0.1 * rng.standard_normal(3000)
    >>> s = corvane.stream(T, 100)
    >>> score = s.update(0.5)           # the newest window's distance to its past
    >>> P, I = s.profile()              # equals corvane.matrix_profile(s.T, 100)
    """
    if isinstance(T, MatrixProfile):
        return _stream_of_profile(T, m, normalize, exclusion_zone, egress, threads, progress)
    if m is None:
        raise TypeError("stream() needs the window length m")
    T = as_series(T, "T")
    m = window_length(m, ("T", T))
    normalize = True if normalize is None else as_flag(normalize, "normalize")
    if normalize:
        check_znormalized_window(m)
    zone = (default_exclusion_zone(m) if exclusion_zone is None
            else as_count(exclusion_zone, "exclusion_zone", minimum=0))
    threads = thread_count(threads)
    progress = as_flag(progress, "progress")
    egress = as_flag(egress, "egress")
    total = _engine.pair_count(len(T), m, None, zone)
    with deferred_interrupts() as interrupts, progress_bar(total, progress) as report:

        def poll(done: int) -> None:
            interrupts.check()
            if report is not None:
                report(done)

        logger.debug("stream started: %d pairs on %d threads", total, threads)
        engine = _engine.Stream(T, m, normalize, zone, threads, poll, egress)
    return MatrixProfileStream(engine, m, normalize, zone, threads, egress)


def _stream_of_profile(mp: MatrixProfile, m: Optional[int], normalize: Optional[bool],
                       exclusion_zone: Optional[int], egress: bool, threads: Optional[int],
                       progress: bool) -> MatrixProfileStream:
    if mp.T_B is not None:
        raise ValueError("a stream grows a self-join; this profile is an AB-join")
    for name, given, own in (("m", m, mp.m), ("normalize", normalize, mp.normalize),
                             ("exclusion_zone", exclusion_zone, mp.exclusion_zone)):
        if given is not None and given != own:
            raise ValueError(f"{name}={given!r} differs from the profile's {own!r}")
    return stream(mp.T, mp.m, normalize=mp.normalize, exclusion_zone=mp.exclusion_zone,
                  egress=egress, threads=threads, progress=progress)
