"""The join on a Dask cluster, with the same bits as on one machine.

The pair matrix is cut into tiles: a band of diagonals [d0, d1) times a
range of rows [r0, r1). Every tile is a task. The tiles of one band form a
chain: each task receives its band's state (one value per diagonal) from the
task above it, in the result of that task, and hands its own on, so every
pair value is the one a single thread computes. Bands are independent and
run in parallel. A task returns its band's new state and the bests of the
windows it touched (engine.run_tile; for k > 1 neighbours, their lists of
k: engine.run_nearest_tile; for a multi-dimensional join, a state and
bests of every dimension count: engine.run_multi_tile); the client merges
them into P and I as they arrive, by the order-free rules of the thread
pool, and finishes the profile itself.

The prepared series go to every worker once (a broadcast scatter). Tasks
are pure functions of their arguments: a task that Dask runs again, after
a worker died, returns the same bits.

Scheduling: the bands, longest first, enter a window of active bands (twice
the cluster's worker threads); each active band has at most two tasks
submitted, the one that can run and the one waiting for its state, so the
cluster never waits on the client between two tiles of a band, and the
results not yet merged stay bounded. A task's priority is the work left in
its band from it on, so the longest chains, which bound the wall time, go
first.
"""
from __future__ import annotations

import functools
import logging
import math
import queue
import time
import uuid
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from . import _engine
from ._interrupts import Interrupts
from ._progress import progress_bar

logger = logging.getLogger(__name__)

INSTALL_HINT = (
    "joins on a Dask cluster need dask and distributed: pip install corvane[dask]"
)

# The default task: this many seconds of work at the measured pair rate ...
SECONDS_PER_TASK = 3.0
# ... but small enough that every worker thread gets this many tasks ...
TASKS_PER_THREAD = 8
# ... and never below this many pairs (a task costs a few milliseconds).
MIN_TILE_PAIRS = 1 << 24
# The longest band is a chain of tasks that run one after the other: its
# width is held to make it at most this share of one worker thread's work.
LONGEST_BAND_SHARE = 0.5
# Active bands per worker thread, and tasks submitted ahead per band.
BANDS_PER_THREAD = 2
TASKS_AHEAD = 2
# How often the driver looks at the cluster's size (seconds).
RESIZE_PERIOD = 2.0
# The longest the driver waits for a result before it looks for Ctrl-C.
POLL_SECONDS = 0.05


def import_distributed() -> Any:
    """The distributed package, or ImportError telling how to install it."""
    try:
        import distributed
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return distributed


# ---------------------------------------------------------------------------
# Geometry of the tiles


class Tile(NamedTuple):
    d0: int
    d1: int
    r0: int
    r1: int
    pairs: int


Geometry = Tuple[int, int, List[Tuple[int, int]]]


def tile_shape(geometry: Geometry, total: int, tile_pairs: int,
               slots: int) -> Tuple[int, int]:
    """(band width, rows per tile) for tiles of about `tile_pairs` pairs.

    Square tiles send the fewest bests per pair (about 32 bytes per band
    width); the width is capped so that the longest band, a chain, stays a
    fraction of one worker thread's share.
    """
    rows, cols, ranges = geometry
    width = math.isqrt(max(tile_pairs, 1))
    depth = max(1, min(rows, cols))
    width = min(width, int(LONGEST_BAND_SHARE * total / (slots * depth)))
    width = max(1, min(width, max(d1 - d0 for d0, d1 in ranges)))
    return width, max(1, tile_pairs // width)


def plan_bands(geometry: Geometry, width: int, height: int) -> List[List[Tile]]:
    """The bands' tiles in row order, bands with the most pairs first; no
    band crosses the gap an AB-join's exclusion zone leaves."""
    rows, cols, ranges = geometry
    bands = []
    for d0, d1 in ((d0, min(d0 + width, e1)) for e0, e1 in ranges
                   for d0 in range(e0, e1, width)):
        first, end = _engine.band_rows(rows, cols, d0, d1)
        tiles = [
            Tile(d0, d1, r0, min(r0 + height, end),
                 _engine.tile_pairs(rows, cols, d0, d1, r0, min(r0 + height, end)))
            for r0 in range(first, end, height)
        ]
        if tiles:
            bands.append(tiles)
    bands.sort(key=lambda tiles: -sum(t.pairs for t in tiles))
    return bands


@functools.lru_cache(maxsize=None)
def pair_rate() -> float:
    """Pairs per second of one thread on this machine (a short timed tile)."""
    T = np.cumsum(np.random.default_rng(0).standard_normal(1 << 14))
    values, kinds = _engine.prepare(T, 64, True)
    width, height = 1024, 8192
    best = math.inf
    for _ in range(3):
        state = np.zeros(width)
        start = time.perf_counter()
        _engine.run_tile(values, kinds, None, None, 64, True, 16, 100,
                         100 + width, 0, height, state)
        best = min(best, time.perf_counter() - start)
    return width * height / max(best, 1e-9)


def default_tile_pairs(total: int, slots: int, cost: float = 1.0) -> int:
    """A few seconds of work per task, and several tasks per worker thread;
    `cost`: a pair's work in pairs of a one-dimensional join."""
    by_time = int(SECONDS_PER_TASK * pair_rate() / cost)
    by_balance = max(total // (TASKS_PER_THREAD * slots), MIN_TILE_PAIRS)
    return min(by_time, by_balance)


# ---------------------------------------------------------------------------
# The task


class Aligned:
    """A scattered array, aligned again where it is unpickled: a worker
    deserializes it once, from buffers that may start at any byte, and the
    engine reads doubles only from aligned memory (it would copy the series
    for every task otherwise)."""

    def __init__(self, array: np.ndarray) -> None:
        self.array = array

    def __reduce__(self) -> tuple:
        return (_aligned, (self.array,))


def _aligned(array: np.ndarray) -> Aligned:
    return Aligned(np.require(array, requirements=["C", "A"]))


def _array(value: Any) -> Any:
    return value.array if isinstance(value, Aligned) else value


def tile_task(values_a: np.ndarray, kinds_a: np.ndarray,
              values_b: Optional[np.ndarray], kinds_b: Optional[np.ndarray],
              m: int, normalize: bool, zone: int, k: int, d0: int, d1: int, r0: int,
              r1: int, above: Optional[tuple]) -> tuple:
    """Rows [r0, r1) of band [d0, d1), from the result of the tile above
    (None for a band's first tile): returns (state, bests), the band's state
    after row r1 - 1 and a list of (first, values, indices, rows), with k
    entries a window when k > 1.

    The state received is copied, never changed: a pure function of its
    arguments, whatever Dask runs twice."""
    state = np.zeros(d1 - d0) if above is None else np.array(above[0], copy=True)
    series = (_array(values_a), _array(kinds_a), _array(values_b), _array(kinds_b))
    if k == 1:
        bests = _engine.run_tile(*series, m, normalize, zone, d0, d1, r0, r1, state)
    else:
        bests = _engine.run_nearest_tile(*series, m, normalize, zone, k, d0, d1, r0, r1,
                                         state)
    return state, bests


def multi_tile_task(values: np.ndarray, kinds: np.ndarray, m: int, normalize: bool,
                    zone: int, include: List[int], discords: bool, d0: int, d1: int,
                    r0: int, r1: int, above: Optional[tuple]) -> tuple:
    """tile_task for a multi-dimensional join: the state holds a row per
    dimension."""
    values, kinds = _array(values), _array(kinds)
    state = (np.zeros((len(values), d1 - d0)) if above is None
             else np.array(above[0], copy=True))
    bests = _engine.run_multi_tile(values, kinds, m, normalize, zone, include, discords,
                                   d0, d1, r0, r1, state)
    return state, bests


# ---------------------------------------------------------------------------
# The driver


def worker_threads(client: Any) -> int:
    """Worker threads of the cluster (at least 1)."""
    return max(1, sum(client.nthreads().values()))


class _Profiles:
    """The running bests of a join on the client: the columns' and a
    self-join's rows', one entry a window (k = 1) or k (flattened lists);
    merged tile part by tile part, then finished. `series` (the arrays every
    worker receives), `task` and `task_args` say how a tile runs."""

    def __init__(self, series: tuple, m: int, normalize: bool, zone: int, k: int) -> None:
        self.join = (*series, m, normalize, zone)
        self.series = series
        self.task = tile_task
        self.task_args = (m, normalize, zone, k)
        self.k = k
        self_join = series[2] is None
        self.cols = self._initial()
        self.rows = self._initial() if self_join else None

    def _initial(self) -> Tuple[np.ndarray, np.ndarray]:
        P, I = _engine.initial_profile(*self.join)
        return (P, I) if self.k == 1 else (np.repeat(P, self.k), np.repeat(I, self.k))

    def merge(self, first: int, values: np.ndarray, indices: np.ndarray,
              of_rows: bool) -> None:
        P, I = self.rows if of_rows else self.cols
        if self.k == 1:
            _engine.merge_tile(*self.join, P, I, first, values, indices)
        else:
            _engine.merge_nearest_tile(*self.join, self.k, P, I, first, values, indices)

    def finish(self, threads: int, scale: int) -> tuple:
        """((P, I), left, right) as the engine's matrix_profile gives them."""
        right = (None, None) if self.rows is None else self.rows
        if self.k > 1:
            return _engine.finish_nearest(*self.join, self.k, *self.cols, *right, threads,
                                          scale)
        nearest = _engine.finish(*self.join, *self.cols, *right, threads, scale)
        return (nearest, None, None) if self.rows is None else (nearest, self.cols,
                                                                self.rows)


class _MultiProfiles:
    """The running bests of a multi-dimensional join on the client: the
    columns' and the rows', a row per dimension count."""

    def __init__(self, values: np.ndarray, kinds: np.ndarray, m: int, normalize: bool,
                 zone: int, include: List[int], discords: bool) -> None:
        self.series = (values, kinds)
        self.task = multi_tile_task
        self.task_args = (m, normalize, zone, include, discords)
        self.cols = (np.full(kinds.shape, np.inf), np.full(kinds.shape, -1, dtype=np.int64))
        self.rows = (np.full(kinds.shape, np.inf), np.full(kinds.shape, -1, dtype=np.int64))

    def merge(self, first: int, values: np.ndarray, indices: np.ndarray,
              of_rows: bool) -> None:
        P, I = self.rows if of_rows else self.cols
        _engine.merge_multi_tile(P, I, first, values, indices)

    def finish(self, threads: int, scale: int) -> tuple:
        """(P, I) as the engine's multi_matrix_profile gives them."""
        return _engine.finish_multi(*self.series, *self.task_args, *self.cols, *self.rows,
                                    threads, scale)


class _Band:
    """A band's tiles and the futures of its submitted, unmerged tasks."""

    def __init__(self, index: int, tiles: List[Tile]) -> None:
        self.index = index
        self.tiles = tiles
        self.submitted = 0  # tiles submitted so far
        self.merged = 0     # tiles merged so far
        self.last = None    # future of the last submitted tile
        self.left = [0] * (len(tiles) + 1)  # pairs from tile k on
        for k in range(len(tiles) - 1, -1, -1):
            self.left[k] = self.left[k + 1] + tiles[k].pairs


def run_on_cluster(
    client: Any,
    T: np.ndarray,
    m: int,
    T_B: Optional[np.ndarray],
    normalize: bool,
    zone: int,
    k: int,
    threads: int,
    tile_pairs: Optional[int],
    progress: bool,
    interrupts: Interrupts,
) -> tuple:
    """((P, I), left, right) of the join of T (against T_B) on the
    client's cluster, as the engine's matrix_profile (k = 1) or
    nearest_profiles (k > 1) gives them; a Ctrl-C
    that `interrupts` recorded is raised between two waits of at most
    POLL_SECONDS, after the join's tasks are cancelled."""
    _check_client(client)
    scale = _engine.join_scale(T, T_B, m, normalize)
    va, ka = _engine.prepare(T, m, normalize, scale)
    vb, kb = _engine.prepare(T_B, m, normalize, scale) if T_B is not None else (None, None)
    geometry = _engine.geometry(va, ka, vb, kb, m, zone)
    # The columns' bests (a self-join's left neighbours) and a self-join's
    # rows' (its right neighbours).
    profiles = _Profiles((va, ka, vb, kb), m, normalize, zone, k)
    total = _engine.pair_count(len(T), m, None if T_B is None else len(T_B), zone)
    bands: List[List[Tile]] = []
    slots = worker_threads(client)
    if total > 0:
        if tile_pairs is None:
            tile_pairs = default_tile_pairs(total, slots)
        bands = plan_bands(geometry, *tile_shape(geometry, total, tile_pairs, slots))
    with progress_bar(total, progress) as report:
        if bands:
            _run_bands(client, profiles, bands, slots, report, interrupts)
    return profiles.finish(threads, scale)


def run_multi_on_cluster(
    client: Any,
    T: np.ndarray,
    m: int,
    normalize: bool,
    zone: int,
    include: List[int],
    discords: bool,
    threads: int,
    tile_pairs: Optional[int],
    progress: bool,
    interrupts: Interrupts,
) -> tuple:
    """(P, I) of the multi-dimensional profile of T (d, n) on the client's
    cluster, as the engine's multi_matrix_profile gives them; Ctrl-C as in
    run_on_cluster."""
    _check_client(client)
    values, kinds, scale = _engine.multi_prepare(T.ravel(), len(T), m, normalize)
    geometry = _engine.geometry(values[0], kinds[0], None, None, m, zone)
    profiles = _MultiProfiles(values, kinds, m, normalize, zone, include, discords)
    total = _engine.pair_count(T.shape[1], m, None, zone)
    slots = worker_threads(client)
    bands: List[List[Tile]] = []
    if total > 0:
        if tile_pairs is None:
            # A pair of a multi-dimensional join costs about four pairs of a
            # one-dimensional one per dimension.
            tile_pairs = default_tile_pairs(total, slots, cost=4.0 * len(T))
        bands = plan_bands(geometry, *tile_shape(geometry, total, tile_pairs, slots))
    with progress_bar(total, progress) as report:
        if bands:
            _run_bands(client, profiles, bands, slots, report, interrupts)
    return profiles.finish(threads, scale)


def _check_client(client: Any) -> None:
    """A synchronous dask.distributed.Client, or TypeError."""
    distributed = import_distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError(
            f"client must be a dask.distributed.Client, not {type(client).__name__}"
        )
    if client.asynchronous:
        raise TypeError("client must be a synchronous Client (asynchronous=False)")


def _run_bands(client: Any, profiles: Any, bands: List[List[Tile]], slots: int,
               report: Optional[Callable[[int], None]], interrupts: Interrupts) -> None:
    present = [Aligned(a) for a in profiles.series if a is not None]
    scattered = iter(client.scatter(present, broadcast=True, hash=False))
    data = [None if a is None else next(scattered) for a in profiles.series]
    token = uuid.uuid4().hex[:12]
    waiting = [_Band(b, tiles) for b, tiles in enumerate(bands)]
    waiting.reverse()  # pop() takes the longest band left
    active: Dict[int, _Band] = {}
    owner: Dict[Any, Tuple[_Band, int]] = {}  # future -> (band, tile)
    done = 0
    # Futures land here as they finish (from Dask's callback thread); the
    # driver waits on it in slices, so that it checks for Ctrl-C between.
    finished: "queue.SimpleQueue[Any]" = queue.SimpleQueue()

    def submit(band: _Band) -> None:
        t = band.submitted
        tile = band.tiles[t]
        future = client.submit(
            profiles.task, *data, *profiles.task_args, tile.d0, tile.d1, tile.r0,
            tile.r1, band.last, key=f"corvane-tile-{token}-{band.index}-{t}",
            priority=band.left[t],
        )
        band.last = future
        band.submitted += 1
        owner[future] = (band, t)
        future.add_done_callback(finished.put)

    def fill(limit: int) -> None:
        while waiting and len(active) < limit:
            band = waiting.pop()
            active[band.index] = band
            while band.submitted < min(TASKS_AHEAD, len(band.tiles)):
                submit(band)

    limit = BANDS_PER_THREAD * slots
    checked = time.monotonic()
    try:
        fill(limit)
        logger.debug("join started: %d tasks in %d bands on %d worker threads",
                     sum(len(b) for b in bands), len(bands), slots)
        while owner:
            interrupts.check()
            batch = _next_batch(finished)
            # Errors of tasks are raised here.
            for future, (_, bests) in zip(batch, client.gather(batch)):
                band, t = owner.pop(future)
                # Keep the band TASKS_AHEAD tiles ahead: the tile submitted
                # now waits for the state of the one that can run.
                if band.submitted < len(band.tiles):
                    submit(band)
                for part in bests:
                    profiles.merge(*part)
                band.merged += 1
                done += band.tiles[t].pairs
                if band.merged == len(band.tiles):
                    band.last = None
                    del active[band.index]
            if batch and report is not None:
                report(done)
            if time.monotonic() - checked > RESIZE_PERIOD:
                limit = BANDS_PER_THREAD * worker_threads(client)
                checked = time.monotonic()
            fill(limit)
    except BaseException:
        # Ctrl-C or an error: nothing more of this join runs.
        pending = list(owner)
        owner.clear()
        for band in active.values():
            band.last = None
        if pending:
            client.cancel(pending)
        raise


def _next_batch(finished: "queue.SimpleQueue[Any]") -> List[Any]:
    """The futures that finished, waiting at most POLL_SECONDS for a first."""
    try:
        batch = [finished.get(timeout=POLL_SECONDS)]
    except queue.Empty:
        return []
    while True:
        try:
            batch.append(finished.get_nowait())
        except queue.Empty:
            return batch
