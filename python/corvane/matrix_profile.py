"""The matrix profile of a series, or of one series against another: the
join. Its result, :class:`corvane.MatrixProfile`, comes from
:mod:`corvane._profiles`."""
from __future__ import annotations

import logging
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _engine
from ._inputs import (as_count, as_flag, is_multi_dimensional, join_arguments, thread_count,
                      tile_pairs_of)
from ._interrupts import Interrupts, deferred_interrupts
from ._profiles import MatrixProfile, MultiMatrixProfile
from ._progress import progress_bar
from .anytime import anytime_profile
from .multi_profile import multi_matrix_profile

logger = logging.getLogger(__name__)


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
