"""A dry run of the Dask driver at scale: its task graph in simulated time.

The driver (_distributed._Driver, the real code) runs a self-join of n
values against a fake client on `--threads` worker threads: nothing is
computed. A tile takes pairs / rate + the fixed cost of a task, a merge the
bytes it takes in / the merge throughput + that cost; a task starts once its
inputs are done and a worker thread is free, merges before tiles, tiles in
the order they were submitted. The driver's wait for finished futures
(_distributed._next_batch) advances the clock to the next completion, and a
gather takes the stretch's bytes / the client's network speed.

Reported: tile and merge tasks, the most tasks held at once (submitted and
not released: a tile is released once every merge taking it has run, a
merge once the next merge of its stretch has run or the client gathered
it), the most tasks the scheduler keeps (a released task stays there, with
its inputs, while a task that depends on it is held: a stretch's whole
chain of merges and its tiles until the stretch is gathered), the most
bytes held on the cluster (tile results not merged everywhere, and
accumulators), the simulated wall time against the ideal compute time,
and the bytes to the client.

With --local, a real LocalCluster of many single-thread workers runs a
small join cut into thousands of tiny tiles instead: bits checked against
the thread pool, the scheduler's task count sampled as it runs, and the
cost of a task.

    python benchmarks/simulate_cluster.py                  # n = 10^8 on 1,000 threads
    python benchmarks/simulate_cluster.py --n 1e7 --threads 100
    python benchmarks/simulate_cluster.py --local          # under a minute
"""
from __future__ import annotations

import argparse
import collections
import heapq
import math
import threading
import time
from unittest import mock

import numpy as np

import corvane
from corvane import _distributed, _engine

from bench_distributed import (accumulator_bytes, default_tile_pairs, merge_throughput,
                               result_bytes, same_bits, self_join_geometry, walk, zone_of)


class SimFuture:
    """A task of the simulated cluster, as the driver sees a Dask future."""

    __slots__ = ("key", "is_merge", "status", "callbacks", "duration", "nbytes", "inputs",
                 "previous", "missing", "dependents", "ready_at", "merges_to_run",
                 "open_stretches")

    def __init__(self, key, is_merge=False, duration=0.0, nbytes=0, inputs=(), previous=None):
        self.key = key
        self.is_merge = is_merge
        self.status = "pending"
        # Lists made when needed: a million futures stay alive until their
        # stretches are gathered.
        self.callbacks = None
        self.duration = duration
        self.nbytes = nbytes
        self.inputs = inputs          # a merge's tile results
        self.previous = previous      # a merge's accumulator so far
        self.missing = 0              # inputs not done yet
        self.dependents = None
        self.ready_at = 0.0
        self.merges_to_run = 0        # a tile: merges taking it not run yet
        self.open_stretches = 0       # a tile: stretches taking it not gathered yet

    def add_done_callback(self, callback):
        if self.status == "finished":
            callback(self)
        else:
            self.callbacks = (self.callbacks or []) + [callback]


class SimClient:
    """The client calls the driver makes, on a simulated cluster of
    `threads` worker threads; `next_batch` stands in for
    _distributed._next_batch."""

    def __init__(self, geometry, height, threads, workers, rate, task_cost, merge_rate,
                 network):
        self.rows, self.cols = geometry[0], geometry[1]
        self.height = height
        self.threads, self.workers = threads, workers
        self.rate, self.task_cost = rate, task_cost
        self.merge_rate, self.network = merge_rate, network
        self.now = 0.0
        self.free = threads
        self.events = []          # (finish time, sequence, future)
        self.ready_merges = collections.deque()
        self.ready_tiles = collections.deque()
        self.sequence = 0
        self.stats = collections.Counter()
        self.peaks = collections.Counter()
        self.last_tile_done = 0.0
        self.gathered_at = []

    # -- what the driver calls

    def nthreads(self):
        return {"simulated": self.threads}

    def scatter(self, data, broadcast=False, hash=True):
        futures = [SimFuture(f"data-{i}") for i, _ in enumerate(data)]
        for future in futures:
            future.status = "finished"
        return futures

    def submit(self, func, *args, key, priority=0):
        if func is _distributed.merge_task:
            future = self._merge(key, *args)
        else:
            future = self._tile(key, *args[-4:])
        self._count("held", +1)
        self._count("kept", +1)
        if future.missing == 0:
            self._ready(future, self.now)
        return future

    def gather(self, future):
        self.now += future.nbytes / self.network
        self.gathered_at.append(self.now)
        self._release(future)
        self._forget_stretch(future)
        return future.nbytes

    def cancel(self, futures):
        self.stats["cancelled"] += len(futures)

    def next_batch(self, finished):
        """The futures whose callbacks fired, advancing the clock to the
        next completion until one did."""
        self._dispatch(self.now)
        while finished.empty():
            if not self.events:
                raise RuntimeError("the driver waits for tasks that never finish")
            at, _, future = heapq.heappop(self.events)
            self.now = max(self.now, at)
            self._finish(future, at)
            self._dispatch(at)
        batch = []
        while not finished.empty():
            batch.append(finished.get_nowait())
        return batch

    # -- the tasks

    def _tile(self, key, d0, d1, r0, r1):
        tile = _distributed.Tile(d0, d1, r0, r1,
                                 _engine.tile_pairs(self.rows, self.cols, d0, d1, r0, r1))
        future = SimFuture(key, False, tile.pairs / self.rate + self.task_cost,
                           result_bytes(tile, self.cols, True))
        touched = len(_distributed.touched_stretches(tile, self.cols, self.height, True))
        future.merges_to_run = future.open_stretches = touched
        self.stats["tiles"] += 1
        self.stats["pairs"] += tile.pairs
        return future

    def _merge(self, key, ranking, s0, s1, self_join, so_far, *tiles):
        accumulator = accumulator_bytes(s1 - s0, self_join)
        taken = accumulator + sum(t.nbytes for t in tiles)
        future = SimFuture(key, True, taken / self.merge_rate + self.task_cost, accumulator,
                           tiles, so_far)
        for dependency in tiles + ((so_far,) if so_far is not None else ()):
            if dependency.status != "finished":
                future.missing += 1
                dependency.dependents = (dependency.dependents or []) + [future]
        self.stats["merges"] += 1
        return future

    def _ready(self, future, at):
        future.ready_at = at
        (self.ready_merges if future.is_merge else self.ready_tiles).append(future)

    def _dispatch(self, at):
        """Starts ready tasks on free threads, merges first."""
        while self.free and (self.ready_merges or self.ready_tiles):
            future = (self.ready_merges or self.ready_tiles).popleft()
            self.free -= 1
            self.sequence += 1
            start = max(at, future.ready_at)
            self.stats["busy"] += future.duration
            heapq.heappush(self.events, (start + future.duration, self.sequence, future))

    def _finish(self, future, at):
        self.free += 1
        future.status = "finished"
        self._count("bytes", future.nbytes)
        if not future.is_merge:
            self.last_tile_done = max(self.last_tile_done, at)
        else:
            # A merge ran: its inputs are no longer needed by it.
            for tile in future.inputs:
                tile.merges_to_run -= 1
                if tile.merges_to_run == 0:
                    self._release(tile)
            if future.previous is not None:
                self._release(future.previous)
        for dependent in future.dependents or ():
            dependent.missing -= 1
            if dependent.missing == 0:
                self._ready(dependent, at)
        for callback in future.callbacks or ():
            callback(future)
        future.dependents = future.callbacks = None

    # -- what the cluster holds

    def _count(self, what, change):
        self.stats[what] += change
        self.peaks[what] = max(self.peaks[what], self.stats[what])

    def _release(self, future):
        self._count("held", -1)
        self._count("bytes", -future.nbytes)

    def _forget_stretch(self, final):
        """The scheduler forgets a stretch's chain once its last merge is
        gathered, and a tile once every stretch it touches is."""
        merge = final
        while merge is not None:
            self._count("kept", -1)
            for tile in merge.inputs:
                tile.open_stretches -= 1
                if tile.open_stretches == 0:
                    self._count("kept", -1)
            merge = merge.previous


class StubJoin:
    """The attributes of _distributed._Join the driver reads; `place` only
    counts bytes (a gather gives them)."""

    def __init__(self, m):
        self.series = (np.zeros(0), np.zeros(0, dtype=np.uint8), None, None)
        self.task = _distributed.tile_task
        self.task_args = (m, True, zone_of(m), 1)
        self.ranking = _distributed.Ranking(True, 1, 0, math.inf)
        self.self_join = True

    def place(self, nbytes):
        return nbytes


class NoInterrupts:
    def check(self):
        pass


def simulate(n, m, threads, threads_per_worker, rate, task_cost, merge_rate, network):
    """Runs the driver on a simulated cluster; its client and the driver's
    cost."""
    geometry = self_join_geometry(n, m)
    total = _engine.pair_count(n, m, None, zone_of(m))
    tile_pairs = default_tile_pairs(rate, total, threads)
    width, height = _distributed.tile_shape(geometry, tile_pairs)
    tiles = _distributed.plan_tiles(geometry, width, height, True)
    workers = -(-threads // threads_per_worker)
    client = SimClient(geometry, height, threads, workers, rate, task_cost, merge_rate, network)
    driver = _distributed._Driver(client, StubJoin(m), geometry[1], height, threads)
    with mock.patch.object(_distributed, "_next_batch", client.next_batch):
        cost = driver.run(tiles, None, NoInterrupts())
    return client, cost, (width, height, tile_pairs), total


def report_simulation(args):
    rate = args.rate or _distributed.pair_rate()
    merge_rate = args.merge_rate or merge_throughput(args.m)
    n = int(args.n)
    start = time.perf_counter()
    client, cost, (width, height, tile_pairs), total = simulate(
        n, args.m, args.threads, args.threads_per_worker, rate, args.task_cost, merge_rate,
        args.network)
    took = time.perf_counter() - start
    stats, peaks = client.stats, client.peaks
    ideal = total / (args.threads * rate)
    late = sum(at > 0.9 * client.now for at in client.gathered_at)
    print(f"self-join n = {n:.3g}, m = {args.m} on {args.threads} worker threads "
          f"({client.workers} workers of {args.threads_per_worker}): {total:.4g} pairs")
    print(f"rate {rate / 1e9:.2f} G pairs/s a thread, {1e3 * args.task_cost:.1f} ms a task, "
          f"merges {merge_rate / 1e9:.2f} GB/s a thread, {args.network / 1e9:.2f} GB/s to the client")
    print(f"tiles: {width} diagonals x {height} rows ({tile_pairs:.3g} pairs)")
    print(f"  tile tasks: {stats['tiles']}, merge tasks: {stats['merges']} "
          f"(driver: {cost.tasks} tasks)")
    print(f"  most tasks held at once: {peaks['held']}")
    print(f"  most tasks the scheduler keeps (with released lineage): {peaks['kept']}")
    print(f"  most bytes held on the cluster: {peaks['bytes'] / 1e9:.2f} GB, "
          f"{peaks['bytes'] / client.workers / 1e9:.3f} GB a worker")
    print(f"  wall: {client.now:.1f} s simulated, ideal compute {ideal:.1f} s "
          f"({100 * (client.now / ideal - 1):+.2f} %); last tile done at {client.last_tile_done:.1f} s")
    print(f"  worker threads busy: {100 * stats['busy'] / (args.threads * client.now):.1f} % "
          f"of the simulated wall")
    print(f"  stretches gathered in the last 10 % of the wall: {late} of {len(client.gathered_at)}")
    print(f"  bytes to the client: {cost.transfer_bytes / 1e9:.3f} GB")
    print(f"  simulation took {took:.1f} s")
    assert stats["pairs"] == total, "the tiles do not cover the join's pairs"
    assert stats["held"] == 0 and stats["kept"] == 0 and stats["bytes"] == 0, \
        "the run left tasks or bytes on the cluster"


# ---------------------------------------------------------------------------
# A real LocalCluster with many workers and tiny tiles


def sample_tasks(client, stop, peak):
    """Samples the scheduler's task count until `stop` is set."""
    while not stop.is_set():
        count = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
        peak.append(count)
        stop.wait(0.02)


def report_local(args):
    from dask.distributed import Client, LocalCluster, get_task_stream

    T = walk(1 << args.local_log2n)
    m = args.m
    want = corvane.matrix_profile(T, m)
    with LocalCluster(n_workers=args.local_workers, threads_per_worker=1, processes=False,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        corvane.matrix_profile(T[:3000], m, client=client)  # warm-up
        stop, counts = threading.Event(), []
        sampler = threading.Thread(target=sample_tasks, args=(client, stop, counts))
        sampler.start()
        # processes=False: the workers and the scheduler run in this process,
        # whose CPU time is what the tasks cost on a machine of few cores.
        start, cpu = time.perf_counter(), time.process_time()
        with get_task_stream(client) as stream:
            got = corvane.matrix_profile(T, m, client=client, tile_pairs=args.local_tile_pairs)
        wall, cpu = time.perf_counter() - start, time.process_time() - cpu
        stop.set()
        sampler.join()
        after = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
    assert same_bits(want, got), "the cluster's result differs from the thread pool's"
    records = [r for r in stream.data if str(r["key"]).startswith("corvane-")]
    tiles = sum(str(r["key"]).startswith("corvane-tile-") for r in records)
    pairs = _engine.pair_count(len(T), m, None, zone_of(m))
    pure = pairs / _distributed.pair_rate()
    print(f"LocalCluster: {args.local_workers} workers x 1 thread (processes=False), "
          f"self-join n = 2^{args.local_log2n}, m = {m}, tile_pairs = {args.local_tile_pairs}")
    print("  bits: same as corvane.matrix_profile(T, m)")
    print(f"  tasks: {got.tasks} ({tiles} tiles, {len(records) - tiles} merges), "
          f"wall {wall:.2f} s, CPU {cpu:.2f} s, of which the pairs {pure:.2f} s")
    print(f"  scheduler's task count: peak {max(counts)} over {len(counts)} samples, "
          f"{after} after the join")
    print(f"  a task's fixed cost: {1e3 * (cpu - pure) / got.tasks:.2f} ms of CPU "
          f"(wall {1e3 * wall / got.tasks:.2f} ms a task)")
    print(f"  bytes to the client: {got.transfer_bytes / 1e6:.3f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e8)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--threads", type=int, default=1000, help="worker threads")
    parser.add_argument("--threads-per-worker", type=int, default=32,
                        help="threads of a worker process (one a machine)")
    parser.add_argument("--rate", type=float, default=None,
                        help="pairs/s a thread (default: _distributed.pair_rate() here)")
    parser.add_argument("--task-cost", type=float, default=0.005,
                        help="fixed seconds of a task (bench_distributed.py measures it)")
    parser.add_argument("--merge-rate", type=float, default=None,
                        help="bytes/s a merge takes in (default: measured here)")
    parser.add_argument("--network", type=float, default=1.25e9,
                        help="bytes/s into the client")
    parser.add_argument("--local", action="store_true",
                        help="run a real LocalCluster of many workers on tiny tiles instead")
    parser.add_argument("--local-workers", type=int, default=16)
    parser.add_argument("--local-log2n", type=int, default=15)
    parser.add_argument("--local-tile-pairs", type=int, default=1 << 17)
    args = parser.parse_args()
    if args.local:
        report_local(args)
    else:
        report_simulation(args)


if __name__ == "__main__":
    main()
