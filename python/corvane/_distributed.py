"""The join on a Dask cluster, with the same bits as on one machine.

The pair matrix is cut into tiles: a band of diagonals [d0, d1) times a
range of rows [r0, r1). Rows are cut only at multiples of the engine's
restart period, where every diagonal starts afresh from a direct sum, so a
tile needs nothing from the tile above it: every tile is a task, a pure
function of the prepared series and its bounds, run in any order on any
worker. A task returns the bests of the windows it touched
(engine.run_tile; for k > 1 neighbours, their lists of k:
engine.run_nearest_tile; for a multi-dimensional join, the bests of every
dimension count: engine.run_multi_tile).

The results are merged on the cluster, by stretches of windows (a stretch
is a tile's height of windows): each stretch has an accumulator, a chain of
merge tasks that each take the accumulator so far and up to MERGE_FAN_IN
tile results that touch the stretch, by the order-free rules of the thread
pool. Once every tile touching a stretch is merged, its accumulator comes
to the client, which places it in P and I and finishes the profile. The
client receives O(n) bytes per join, whatever the tile size.

The prepared series go to every worker once (a broadcast scatter). Every
task is pure: a task that Dask runs again, after a worker died, returns the
same bits, and a lost accumulator is computed again from the tiles it
merged.

Scheduling: at most TASKS_PER_THREAD_IN_FLIGHT tiles per worker thread
are submitted and not yet finished, so that tile results waiting for their
merges stay bounded; merges go before tiles.
"""
from __future__ import annotations

import functools
import logging
import math
import queue
import time
import uuid
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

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
# ... and never below this many pairs (a task costs a few milliseconds) ...
MIN_TILE_PAIRS = 1 << 24
# ... nor so small that a join has more than about this many tiles: the
# scheduler keeps a stretch's merges and the tiles they took (to compute a
# lost accumulator again) until the stretch comes to the client.
MAX_TILES = 50_000
# Tiles submitted and not finished, per worker thread.
TASKS_PER_THREAD_IN_FLIGHT = 2
# Tile results a merge takes at most, beside the accumulator.
MERGE_FAN_IN = 8
# Merges run before tiles, so that tile results do not pile up.
MERGE_PRIORITY = 1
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


# (rows, columns, the ranges [d0, d1) of diagonals walked, restart period)
Geometry = Tuple[int, int, List[Tuple[int, int]], int]


def tile_shape(geometry: Geometry, tile_pairs: int) -> Tuple[int, int]:
    """(band width, rows per tile) for tiles of about `tile_pairs` pairs:
    about square (fewest bytes of results per pair), the height a multiple
    of the restart period."""
    rows, _, ranges, restart = geometry
    height = max(1, round(math.isqrt(max(tile_pairs, 1)) / restart)) * restart
    width = max(1, tile_pairs // max(1, min(height, rows)))
    return min(width, max(d1 - d0 for d0, d1 in ranges)), height


def plan_tiles(geometry: Geometry, width: int, height: int, self_join: bool) -> List[Tile]:
    """The tiles: bands of `width` diagonals (none crossing the gap an
    AB-join's exclusion zone leaves), rows cut at the multiples of
    `height`. They come in the order of the first stretch they touch (see
    touched_stretches), so that stretches are done one after the other and
    leave the cluster early; among those, the most pairs first."""
    rows, cols, ranges, restart = geometry
    if height % restart:
        raise ValueError("tiles begin on restart rows: height must be a multiple of "
                         f"{restart}")
    tiles = []
    for d0, d1 in ((d0, min(d0 + width, e1)) for e0, e1 in ranges
                   for d0 in range(e0, e1, width)):
        first, end = _engine.band_rows(rows, cols, d0, d1)
        r0 = first
        while r0 < end:
            r1 = min((r0 // height + 1) * height, end)
            tiles.append(Tile(d0, d1, r0, r1, _engine.tile_pairs(rows, cols, d0, d1, r0, r1)))
            r0 = r1
    tiles.sort(key=lambda t: (touched_stretches(t, cols, height, self_join)[0], -t.pairs))
    return tiles


def touched_stretches(tile: Tile, cols: int, height: int, self_join: bool) -> List[int]:
    """The stretches of `height` windows that hold a window the tile may
    give a best to: its columns (those its rows reach) and, in a
    self-join, its rows."""
    c0, c1 = max(0, tile.r0 + tile.d0), min(cols, tile.r1 + tile.d1 - 1)
    stretches = set(range(c0 // height, (c1 - 1) // height + 1))
    if self_join:
        stretches.add(tile.r0 // height)
    return sorted(stretches)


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
    """A few seconds of work per task, several tasks per worker thread, and
    at most about MAX_TILES tasks; `cost`: a pair's work in pairs of a
    one-dimensional join."""
    by_time = max(int(SECONDS_PER_TASK * pair_rate() / cost), total // MAX_TILES)
    by_balance = max(total // (TASKS_PER_THREAD * slots), MIN_TILE_PAIRS)
    return min(by_time, by_balance)


# ---------------------------------------------------------------------------
# The tasks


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


Part = Tuple[int, np.ndarray, np.ndarray, bool]  # (first, values, indices, rows)


def tile_task(values_a: np.ndarray, kinds_a: np.ndarray,
              values_b: Optional[np.ndarray], kinds_b: Optional[np.ndarray],
              m: int, normalize: bool, zone: int, k: int, d0: int, d1: int, r0: int,
              r1: int) -> List[Part]:
    """Rows [r0, r1) of band [d0, d1), r0 a restart row or the band's first:
    a list of (first, values, indices, rows) parts, the bests of the
    windows the tile touched, with k entries a window when k > 1."""
    state = np.zeros(d1 - d0)  # not read: every diagonal starts afresh at r0
    series = (_array(values_a), _array(kinds_a), _array(values_b), _array(kinds_b))
    if k == 1:
        return _engine.run_tile(*series, m, normalize, zone, d0, d1, r0, r1, state)
    return _engine.run_nearest_tile(*series, m, normalize, zone, k, d0, d1, r0, r1, state)


def multi_tile_task(values: np.ndarray, kinds: np.ndarray, m: int, normalize: bool,
                    zone: int, include: List[int], discords: bool, d0: int, d1: int,
                    r0: int, r1: int) -> List[Part]:
    """tile_task for a multi-dimensional join: parts hold a row of bests
    per dimension count."""
    values, kinds = _array(values), _array(kinds)
    state = np.zeros((len(values), d1 - d0))
    return _engine.run_multi_tile(values, kinds, m, normalize, zone, include, discords,
                                  d0, d1, r0, r1, state)


class Ranking(NamedTuple):
    """How a join's bests are stored and merged: `entries` per window (k
    neighbours, or 1), `dims` rows (dimension counts of a multi-dimensional
    join, or 0 for a one-dimensional one), `identity` the value before any
    candidate."""
    normalize: bool
    entries: int
    dims: int
    identity: float

    def empty(self, windows: int) -> Tuple[np.ndarray, np.ndarray]:
        shape = (self.dims, windows) if self.dims else (windows * self.entries,)
        return np.full(shape, self.identity), np.full(shape, -1, dtype=np.int64)

    def windows(self, values: np.ndarray) -> int:
        """How many windows an array of bests holds."""
        return values.shape[1] if self.dims else len(values) // self.entries

    def window_slice(self, a: int, b: int) -> Any:
        """The entries of windows [a, b) of an array of bests."""
        if self.dims:
            return (slice(None), slice(a, b))
        return slice(a * self.entries, b * self.entries)

    def merge(self, P: np.ndarray, I: np.ndarray, first: int, values: np.ndarray,
              indices: np.ndarray) -> None:
        """Merges bests of windows first, first + 1, ... into P and I."""
        if self.dims:
            _engine.merge_multi_tile(P, I, first, values, indices)
        elif self.entries == 1:
            _engine.merge_tile(self.normalize, P, I, first, values, indices)
        else:
            _engine.merge_nearest_tile(self.normalize, self.entries, P, I, first, values,
                                       indices)


def ranking_identity(m: int, normalize: bool) -> float:
    """The value a window's best holds before any candidate, read off the
    engine's profile of a one-window join (it depends on the ranking
    alone)."""
    P, _ = _engine.initial_profile(np.zeros(m), np.zeros(1, dtype=np.uint8), None, None, m,
                                   normalize, 0)
    return float(P[0])


class StretchBests(NamedTuple):
    """Bests of the windows [first, first + windows) merged so far: the
    columns' and, in a self-join, the rows' (None otherwise)."""
    first: int
    cols: Tuple[np.ndarray, np.ndarray]
    rows: Optional[Tuple[np.ndarray, np.ndarray]]


def merge_task(ranking: Ranking, s0: int, s1: int, self_join: bool,
               so_far: Optional[StretchBests], *tiles: List[Part]) -> StretchBests:
    """The bests of windows [s0, s1): `so_far` (None: none yet) and the parts
    of `tiles` that fall in the stretch, merged. Inputs are copied, never
    changed."""
    if so_far is None:
        cols, rows = ranking.empty(s1 - s0), ranking.empty(s1 - s0) if self_join else None
    else:
        cols = tuple(np.array(a) for a in so_far.cols)
        rows = None if so_far.rows is None else tuple(np.array(a) for a in so_far.rows)
    for parts in tiles:
        for first, values, indices, of_rows in parts:
            a, b = max(first, s0), min(first + ranking.windows(values), s1)
            if a < b:
                at = ranking.window_slice(a - first, b - first)
                P, I = rows if of_rows else cols
                ranking.merge(P, I, a - s0, np.ascontiguousarray(values[at]),
                              np.ascontiguousarray(indices[at]))
    return StretchBests(s0, cols, rows)


# ---------------------------------------------------------------------------
# The driver


def worker_threads(client: Any) -> int:
    """Worker threads of the cluster (at least 1)."""
    return max(1, sum(client.nthreads().values()))


class ClusterCost(NamedTuple):
    """What a join on a cluster cost: its tasks (tiles and merges) and the
    bytes of results the client received."""
    tasks: int
    transfer_bytes: int


class _Join:
    """A join's tasks and its bests on the client: the columns' (and a
    self-join's rows') running P and I, filled stretch by stretch."""

    def __init__(self, series: tuple, task: Callable, task_args: tuple, ranking: Ranking,
                 self_join: bool, cols: Tuple[np.ndarray, np.ndarray],
                 rows: Optional[Tuple[np.ndarray, np.ndarray]]) -> None:
        self.series = series
        self.task = task
        self.task_args = task_args
        self.ranking = ranking
        self.self_join = self_join
        self.cols = cols
        self.rows = rows

    def place(self, stretch: StretchBests) -> int:
        """Writes a finished stretch into P and I; returns its bytes."""
        windows = self.ranking.windows(stretch.cols[0])
        at = self.ranking.window_slice(stretch.first, stretch.first + windows)
        received = 0
        for into, part in ((self.cols, stretch.cols), (self.rows, stretch.rows)):
            if part is not None:
                for target, source in zip(into, part):
                    target[at] = source
                    received += source.nbytes
        return received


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
) -> Tuple[tuple, ClusterCost]:
    """(((P, I), left, right), cost) of the join of T (against T_B) on the
    client's cluster, the profiles as the engine's matrix_profile (k = 1)
    or nearest_profiles (k > 1) gives them; a Ctrl-C that `interrupts`
    recorded is raised between two waits of at most POLL_SECONDS, after
    the join's tasks are cancelled."""
    _check_client(client)
    scale = _engine.join_scale(T, T_B, m, normalize)
    va, ka = _engine.prepare(T, m, normalize, scale)
    vb, kb = _engine.prepare(T_B, m, normalize, scale) if T_B is not None else (None, None)
    series = (va, ka, vb, kb)
    self_join = T_B is None
    ranking = Ranking(normalize, k, 0, ranking_identity(m, normalize))
    windows = len(ka)
    join = _Join(series, tile_task, (m, normalize, zone, k), ranking, self_join,
                 ranking.empty(windows), ranking.empty(windows) if self_join else None)
    geometry = _engine.geometry(*series, m, zone)
    total = _engine.pair_count(len(T), m, None if T_B is None else len(T_B), zone)
    cost = _run_join(client, join, geometry, total, tile_pairs, 1.0, progress, interrupts)
    right = (None, None) if join.rows is None else join.rows
    if k > 1:
        return _engine.finish_nearest(*series, m, normalize, zone, k, *join.cols, *right,
                                      threads, scale), cost
    nearest = _engine.finish(*series, m, normalize, zone, *join.cols, *right, threads, scale)
    if join.rows is None:
        return (nearest, None, None), cost
    return (nearest, join.cols, join.rows), cost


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
) -> Tuple[tuple, ClusterCost]:
    """((P, I), cost) of the multi-dimensional profile of T (d, n) on the
    client's cluster, as the engine's multi_matrix_profile gives them;
    Ctrl-C as in run_on_cluster."""
    _check_client(client)
    values, kinds, scale = _engine.multi_prepare(T.ravel(), len(T), m, normalize)
    ranking = Ranking(normalize, 1, len(T), math.inf)
    windows = kinds.shape[1]
    join = _Join((values, kinds), multi_tile_task,
                 (m, normalize, zone, include, discords), ranking, True,
                 ranking.empty(windows), ranking.empty(windows))
    geometry = _engine.geometry(values[0], kinds[0], None, None, m, zone)
    total = _engine.pair_count(T.shape[1], m, None, zone)
    # A pair of a multi-dimensional join costs about four pairs of a
    # one-dimensional one per dimension.
    cost = _run_join(client, join, geometry, total, tile_pairs, 4.0 * len(T), progress,
                     interrupts)
    return _engine.finish_multi(values, kinds, *join.task_args, *join.cols, *join.rows,
                                threads, scale), cost


def _check_client(client: Any) -> None:
    """A synchronous dask.distributed.Client, or TypeError."""
    distributed = import_distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError(
            f"client must be a dask.distributed.Client, not {type(client).__name__}"
        )
    if client.asynchronous:
        raise TypeError("client must be a synchronous Client (asynchronous=False)")


def _run_join(client: Any, join: _Join, geometry: Geometry, total: int,
              tile_pairs: Optional[int], pair_cost: float, progress: bool,
              interrupts: Interrupts) -> ClusterCost:
    """Runs the join's tiles and merges on the cluster, filling join.cols and
    join.rows."""
    if total == 0:
        return ClusterCost(0, 0)
    slots = worker_threads(client)
    if tile_pairs is None:
        tile_pairs = default_tile_pairs(total, slots, pair_cost)
    width, height = tile_shape(geometry, tile_pairs)
    tiles = plan_tiles(geometry, width, height, join.self_join)
    with progress_bar(total, progress) as report:
        return _Driver(client, join, geometry[1], height, slots).run(tiles, report,
                                                                     interrupts)


class _Stretch:
    """A stretch's accumulator on the cluster: the future of its last merge,
    the finished tiles not merged yet, and how many tiles are still to come."""

    def __init__(self) -> None:
        self.merged: Any = None
        self.waiting: List[Any] = []
        self.to_come = 0


class _Driver:
    """Submits tiles, chains each stretch's merges as tiles finish, and
    brings finished stretches to the client."""

    def __init__(self, client: Any, join: _Join, cols: int, height: int,
                 slots: int) -> None:
        self.client = client
        self.join = join
        self.cols = cols
        self.height = height
        self.slots = slots
        self.token = uuid.uuid4().hex[:12]
        self.tasks = 0
        self.received = 0
        # Futures land here as they finish (from Dask's callback thread); the
        # driver waits on it in slices, so that it checks for Ctrl-C between.
        self.finished: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.tile_of: Dict[Any, Tile] = {}      # running tile futures
        self.final: Dict[Any, int] = {}         # last merges of finished stretches
        self.stretches: Dict[int, _Stretch] = {}
        self.touched: Dict[Tile, List[int]] = {}  # the stretches of every tile
        self.data: List[Any] = []

    def run(self, tiles: Sequence[Tile], report: Optional[Callable[[int], None]],
            interrupts: Interrupts) -> ClusterCost:
        present = [Aligned(a) for a in self.join.series if a is not None]
        scattered = iter(self.client.scatter(present, broadcast=True, hash=False))
        self.data = [None if a is None else next(scattered) for a in self.join.series]
        for tile in tiles:
            self.touched[tile] = touched_stretches(tile, self.cols, self.height,
                                                   self.join.self_join)
            for s in self.touched[tile]:
                self.stretches.setdefault(s, _Stretch()).to_come += 1
        upcoming = list(reversed(tiles))  # pop() takes the plan's next tile
        done = 0
        limit = TASKS_PER_THREAD_IN_FLIGHT * self.slots
        checked = time.monotonic()
        try:
            self._submit_tiles(upcoming, limit)
            logger.debug("join started: %d tiles of %d pairs at most on %d worker threads",
                         len(tiles), max(t.pairs for t in tiles), self.slots)
            while self.tile_of or self.final:
                interrupts.check()
                batch = _next_batch(self.finished)
                for future in batch:
                    if future in self.tile_of:
                        done += self._tile_finished(future)
                    else:
                        self._stretch_finished(future)
                if batch and report is not None:
                    report(done)
                if time.monotonic() - checked > RESIZE_PERIOD:
                    limit = TASKS_PER_THREAD_IN_FLIGHT * worker_threads(self.client)
                    checked = time.monotonic()
                self._submit_tiles(upcoming, limit)
        except BaseException:
            # Ctrl-C or an error: nothing more of this join runs.
            self._cancel()
            raise
        return ClusterCost(self.tasks, self.received)

    def _submit_tiles(self, upcoming: List[Tile], limit: int) -> None:
        while upcoming and len(self.tile_of) < limit:
            tile = upcoming.pop()
            future = self.client.submit(
                self.join.task, *self.data, *self.join.task_args, tile.d0, tile.d1,
                tile.r0, tile.r1, key=f"corvane-tile-{self.token}-{self.tasks}")
            self.tasks += 1
            self.tile_of[future] = tile
            future.add_done_callback(self.finished.put)

    def _tile_finished(self, future: Any) -> int:
        """Hands a finished tile to its stretches' merges; its pairs."""
        tile = self.tile_of.pop(future)
        if future.status != "finished":
            future.result()  # raises the task's error, or CancelledError
        for s in self.touched.pop(tile):
            stretch = self.stretches[s]
            stretch.waiting.append(future)
            stretch.to_come -= 1
            if len(stretch.waiting) >= MERGE_FAN_IN or stretch.to_come == 0:
                self._merge(s, stretch)
        return tile.pairs

    def _merge(self, s: int, stretch: _Stretch) -> None:
        s0 = s * self.height
        s1 = min(s0 + self.height, self.cols)
        stretch.merged = self.client.submit(
            merge_task, self.join.ranking, s0, s1, self.join.self_join, stretch.merged,
            *stretch.waiting, key=f"corvane-merge-{self.token}-{self.tasks}",
            priority=MERGE_PRIORITY)
        self.tasks += 1
        stretch.waiting = []
        if stretch.to_come == 0:
            self.final[stretch.merged] = s
            stretch.merged.add_done_callback(self.finished.put)
            del self.stretches[s]

    def _stretch_finished(self, future: Any) -> None:
        """Places a stretch whose every tile is merged in P and I."""
        del self.final[future]
        self.received += self.join.place(self.client.gather(future))

    def _cancel(self) -> None:
        pending = list(self.tile_of) + list(self.final)
        for stretch in self.stretches.values():
            pending += stretch.waiting
            if stretch.merged is not None:
                pending.append(stretch.merged)
        self.tile_of.clear()
        self.final.clear()
        self.stretches.clear()
        if pending:
            self.client.cancel(pending)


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
