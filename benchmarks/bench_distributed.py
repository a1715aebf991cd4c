"""The join on a local Dask cluster against the thread pool of one process.

A self-join of 2^17 values (m = 100) on a LocalCluster of two single-thread
worker processes against corvane.matrix_profile(threads=2), timed in turns
(thread pool, cluster, thread pool, ...), best and median of several
repeats. Then one instrumented run on the cluster gives the per-task
figures, tiles and merges apart: tasks, compute time and bytes of each
task's result, the bytes the workers sent, and the bytes the client
received, against what it received when every tile's bests came to it. A
second instrumented run with small tiles gives the fixed cost of a task.
Every run is checked bit for bit against the thread pool. Last, the same
figures on paper for n = 10^8 on 300 and 1,000 cores (`estimate`).

    python benchmarks/bench_distributed.py            # about 4 minutes
    python benchmarks/bench_distributed.py --log2n 15 --repeats 1
    python benchmarks/bench_distributed.py --rate 4.1e9 --network 1.25e10
"""
from __future__ import annotations

import argparse
import collections
import math
import statistics
import time
from unittest import mock

import numpy as np

import corvane
from corvane import _distributed, _engine

# Bytes a window's best takes in a tile's result or an accumulator: an
# 8-byte value and an 8-byte index.
BEST_BYTES = 16


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def walk(n, seed=0):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


def zone_of(m):
    return -(-m // 4)


def same_bits(a, b):
    return np.array_equal(a.P.view(np.int64), b.P.view(np.int64)) and np.array_equal(a.I, b.I)


def sent_bytes(client):
    return sum(client.run(lambda dask_worker: dask_worker.transfer_outgoing_bytes_total).values())


# ---------------------------------------------------------------------------
# The tiles and merges of a join, as the driver plans them


def self_join_geometry(n, m):
    """The engine's geometry of a self-join of n values, without the series:
    (rows, cols, ranges, restart)."""
    p = n - m + 1
    return p, p, [(zone_of(m) + 1, p)], max(4096, 64 * m)


def default_tile_pairs(rate, total, slots):
    """The driver's default tile size, for a pair rate of `rate` per thread."""
    with mock.patch.object(_distributed, "pair_rate", lambda: rate):
        return _distributed.default_tile_pairs(total, slots)


def result_bytes(tile, cols, self_join):
    """Bytes of a tile's bests: the columns its rows reach and, in a
    self-join, its rows."""
    windows = min(cols, tile.r1 + tile.d1 - 1) - max(0, tile.r0 + tile.d0)
    if self_join:
        windows += tile.r1 - tile.r0
    return BEST_BYTES * windows


def accumulator_bytes(windows, self_join):
    return BEST_BYTES * windows * (2 if self_join else 1)


def merge_plan(tiles, cols, height, self_join):
    """The driver's merges, replayed: every stretch merges the results of
    the tiles touching it MERGE_FAN_IN at a time, so it takes
    ceil(contributions / MERGE_FAN_IN) merges. Returns the merges, the
    bytes of tile results they take (a result goes whole to every merge
    that takes it), the accumulator bytes they take, the bytes of the
    final stretches and the bytes of all tile results."""
    contributions = collections.Counter()
    taken = results = 0
    for tile in tiles:
        touched = _distributed.touched_stretches(tile, cols, height, self_join)
        contributions.update(touched)
        size = result_bytes(tile, cols, self_join)
        results += size
        taken += size * len(touched)
    merges = accumulators = 0
    for s, count in contributions.items():
        chain = -(-count // _distributed.MERGE_FAN_IN)
        merges += chain
        accumulators += chain * accumulator_bytes(min(height, cols - s * height), self_join)
    return {"merges": merges, "stretches": len(contributions), "taken": taken,
            "accumulators": accumulators, "final": accumulator_bytes(cols, self_join),
            "results": results}


# ---------------------------------------------------------------------------
# Measurements


def task_figures(records, prefix):
    """Count, compute seconds and result bytes of the task stream's tasks
    whose key starts with `prefix`."""
    tasks = [r for r in records if str(r["key"]).startswith(prefix)]
    compute = [sum(s["stop"] - s["start"] for s in r["startstops"] if s["action"] == "compute")
               for r in tasks]
    return {"count": len(tasks), "compute": compute, "bytes": [r["nbytes"] for r in tasks]}


def instrumented(client, T, m, tile_pairs, want):
    """One run with the task stream on: per-task figures, tiles and merges
    apart."""
    from dask.distributed import get_task_stream

    before = sent_bytes(client)
    with get_task_stream(client) as stream:
        wall, got = timed(lambda: corvane.matrix_profile(T, m, client=client, tile_pairs=tile_pairs))
    sent = sent_bytes(client) - before
    assert same_bits(want, got), "the cluster's result differs from the thread pool's"
    return {
        "wall": wall,
        "tiles": task_figures(stream.data, "corvane-tile-"),
        "merges": task_figures(stream.data, "corvane-merge-"),
        "sent": sent,
        "to_client": got.transfer_bytes,
        "tasks": got.tasks,
    }


def merge_throughput(m=100, log2n=16, repeats=5):
    """Bytes per second that merge_task takes in on one thread (the
    accumulator and its tile results, whole): a stretch in the middle of a
    self-join, merging MERGE_FAN_IN tiles about as wide as high, as the
    default tiles are."""
    T = walk(1 << log2n)
    zone = zone_of(m)
    va, ka = _engine.prepare(T, m, True)
    geometry = _engine.geometry(va, ka, None, None, m, zone)
    cols, restart = geometry[1], geometry[3]
    tiles = _distributed.plan_tiles(geometry, restart, restart, True)
    s = cols // restart // 2
    s0, s1 = s * restart, min((s + 1) * restart, cols)
    touching = [t for t in tiles if s in _distributed.touched_stretches(t, cols, restart, True)]
    results = [_distributed.tile_task(va, ka, None, None, m, True, zone, 1, t.d0, t.d1, t.r0, t.r1)
               for t in touching[:_distributed.MERGE_FAN_IN]]
    P, _ = _engine.initial_profile(va, ka, None, None, m, True, zone)
    ranking = _distributed.Ranking(True, 1, 0, float(P[0]))
    so_far = _distributed.merge_task(ranking, s0, s1, True, None, *results)
    taken = accumulator_bytes(s1 - s0, True) + sum(
        values.nbytes + indices.nbytes for parts in results for _, values, indices, _ in parts)
    best = min(timed(lambda: _distributed.merge_task(ranking, s0, s1, True, so_far, *results))[0]
               for _ in range(repeats))
    return taken / best


def client_work(T, m):
    """Seconds per window of the client's own work on one thread: preparing
    the series (one thread, whatever the client has), and placing the
    stretches and finishing (on the `threads` the call is given). The bests
    the finish turns into distances come from a narrow band, so that every
    window has one."""
    zone = zone_of(m)
    va, ka = _engine.prepare(T, m, True)
    P, _ = _engine.initial_profile(va, ka, None, None, m, True, zone)
    ranking = _distributed.Ranking(True, 1, 0, float(P[0]))
    bests = ranking.empty(len(P)), ranking.empty(len(P))
    parts = _distributed.tile_task(va, ka, None, None, m, True, zone, 1, zone + 1, zone + 65,
                                   0, len(P))
    for first, values, indices, of_rows in parts:
        ranking.merge(*bests[of_rows], first, values, indices)

    def prepare():
        scale = _engine.join_scale(T, None, m, True)
        _engine.prepare(T, m, True, scale)
        _engine.initial_profile(va, ka, None, None, m, True, zone)

    def finish():
        cols, rows = ([np.array(a) for a in pair] for pair in bests)  # placing the stretches
        _engine.finish(va, ka, None, None, m, True, zone, *cols, *rows, 1)

    return tuple(min(timed(step)[0] for _ in range(3)) / len(T) for step in (prepare, finish))


# ---------------------------------------------------------------------------
# On paper


def estimate(rate, task_cost, merge, per_window, n=10**8, m=100, cores=1000,
             threads_per_machine=32, network=1.25e9, series_bytes=9):
    """The self-join of n values on `cores` cores, on paper: the driver's
    default tiles and merges, and the time each resource needs (compute at
    `rate` pairs/s per core, `task_cost` seconds of a worker thread per
    task, merges taking in `merge` bytes/s per core, the client's own work
    `per_window` (prepare, finish) seconds a window on one thread, the
    finish on `threads_per_machine` threads, `network` bytes/s in and out of every
    machine, one worker process of `threads_per_machine` threads a
    machine, `series_bytes` bytes of prepared series a value)."""
    geometry = self_join_geometry(n, m)
    p = geometry[0]
    total = _engine.pair_count(n, m, None, zone_of(m))
    tile_pairs = default_tile_pairs(rate, total, cores)
    width, height = _distributed.tile_shape(geometry, tile_pairs)
    tiles = _distributed.plan_tiles(geometry, width, height, True)
    plan = merge_plan(tiles, p, height, True)
    machines = -(-cores // threads_per_machine)
    tasks = len(tiles) + plan["merges"]
    # Upper bound: every merge takes its inputs from another machine.
    between = plan["taken"] + plan["accumulators"]
    mean_result = plan["results"] / len(tiles)
    # The client sends the series once; the scheduler's replicate copies it
    # on, the machines holding it doubling at every round.
    broadcast = n * series_bytes * (1 + math.ceil(math.log2(machines))) / network
    figures = {
        "pairs": total,
        "tile": f"{width} diagonals x {height} rows ({tile_pairs:.3g} pairs)",
        "tile tasks": len(tiles),
        "stretches": plan["stretches"],
        "merge tasks": plan["merges"],
        "compute (s)": total / (cores * rate),
        "task overhead (s)": tasks * task_cost / cores,
        "merge compute (s)": (plan["taken"] + plan["accumulators"]) / merge / cores,
        "bytes to the client": plan["final"],
        "bytes to the client, every tile's bests (before)": plan["results"],
        "client network (s)": (plan["final"] + n * series_bytes) / network,
        "client prepare and finish (s)":
            (per_window[0] + per_window[1] / threads_per_machine) * n,
        "series broadcast (s)": broadcast,
        "bytes between workers (upper bound)": between,
        "network per machine (s)": between / machines / network,
        "memory per worker: series (bytes)": n * series_bytes,
        "memory per worker: tiles running (bytes)":
            threads_per_machine * (8 * width + mean_result),
        "memory per worker: accumulators, every stretch open (bytes)":
            plan["final"] / machines,
        "memory per worker: unmerged results at their bound (bytes)":
            ((_distributed.MERGE_FAN_IN - 1) * plan["stretches"] / machines
             + _distributed.TASKS_PER_THREAD_IN_FLIGHT * threads_per_machine) * mean_result,
    }
    work = figures["compute (s)"] + figures["task overhead (s)"] + figures["merge compute (s)"]
    streams = {"worker threads": work, "network between workers": figures["network per machine (s)"]}
    bottleneck = max(streams, key=streams.get)
    # Stretches come to the client as they are done, most of them while
    # tiles still run; counted here as if none were, with the prepare before
    # the tiles and the finish after them.
    client = (figures["client network (s)"] + figures["client prepare and finish (s)"]
              + figures["series broadcast (s)"])
    figures["wall (s)"] = streams[bottleneck] + client
    figures["bottleneck"] = bottleneck
    share = (client + figures["network per machine (s)"]) / figures["compute (s)"]
    figures["client + network / compute"] = (
        f"{100 * share:.1f} % ({'under' if share < 0.1 else 'over'} 10 %)")
    return figures


# ---------------------------------------------------------------------------
# Report


def print_tasks(name, figures, pairs=None):
    compute, sizes = figures["compute"], figures["bytes"]
    if not figures["count"]:
        print(f"  {name}: none")
        return
    print(f"  {name}: {figures['count']}, compute per task "
          f"mean {1e3 * statistics.mean(compute):.2f} ms, "
          f"median {1e3 * statistics.median(compute):.2f} ms, max {1e3 * max(compute):.2f} ms; "
          f"result per task mean {statistics.mean(sizes) / 1e6:.3f} MB, "
          f"max {max(sizes) / 1e6:.3f} MB")
    if pairs is not None:
        print(f"  pair rate inside tiles: {pairs / sum(compute) / 1e9:.2f} G/s per worker thread")


def print_run(name, run, tile_pairs, shape, modelled, pairs, workers):
    tiles, merges = run["tiles"], run["merges"]
    before = sum(tiles["bytes"])
    print(f"\n{name}: tile_pairs = {tile_pairs:.3e} ({shape[0]} diagonals x {shape[1]} rows), "
          f"{run['tasks']} tasks, wall {run['wall']:.3f} s")
    print_tasks("tiles", tiles, pairs)
    print_tasks("merges", merges)
    print(f"  tile results on paper / in the task stream: {modelled / max(before, 1):.3f}")
    print(f"  bytes the workers sent: {run['sent'] / 1e6:.2f} MB")
    print(f"  bytes to the client per join: {run['to_client'] / 1e6:.3f} MB "
          f"(every tile's bests, as before: {before / 1e6:.3f} MB, "
          f"{before / max(run['to_client'], 1):.1f} x)")
    busy = sum(tiles["compute"]) + sum(merges["compute"])
    idle = run["wall"] * workers - busy
    print(f"  worker time outside tasks: {idle:.3f} s, {1e3 * idle / run['tasks']:.2f} ms per task")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log2n", type=int, default=17)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--tile-pairs", type=int, default=None,
                        help="task size of the timed runs (default: the driver's choice)")
    parser.add_argument("--small-tile-pairs", type=int, default=1 << 22,
                        help="task size of the run that measures a task's fixed cost")
    parser.add_argument("--rate", type=float, default=None,
                        help="pairs/s per core for the estimate (default: measured in the tasks)")
    parser.add_argument("--machine-threads", type=int, default=32,
                        help="worker threads per machine (one worker process each) for the estimate")
    parser.add_argument("--network", type=float, default=1.25e9,
                        help="bytes/s in and out of every machine for the estimate (10 Gbit/s)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    n, m, workers = 1 << args.log2n, args.m, args.workers
    T = walk(n)
    pairs = _engine.pair_count(n, m, None, zone_of(m))
    geometry = _engine.geometry(*_engine.prepare(T, m, True), None, None, m, zone_of(m))
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # Warm-up: imports on the workers, the pair-rate calibration.
        small = T[:5000]
        corvane.matrix_profile(small, m, client=client)
        corvane.matrix_profile(small, m, threads=workers)
        slots = _distributed.worker_threads(client)
        tile_pairs = args.tile_pairs or _distributed.default_tile_pairs(pairs, slots)

        local, distributed_ = [], []
        want = None
        for _ in range(args.repeats):
            t, want = timed(lambda: corvane.matrix_profile(T, m, threads=workers))
            local.append(t)
            t, got = timed(lambda: corvane.matrix_profile(T, m, client=client,
                                                          tile_pairs=args.tile_pairs))
            distributed_.append(t)
            assert same_bits(want, got), "the cluster's result differs from the thread pool's"

        run = instrumented(client, T, m, args.tile_pairs, want)
        smallrun = instrumented(client, T, m, args.small_tile_pairs, want)

    best_local, best_cluster = min(local), min(distributed_)
    median_local, median_cluster = statistics.median(local), statistics.median(distributed_)
    print(f"self-join n = 2^{args.log2n}, m = {m}: {pairs:.3e} pairs; "
          f"{workers} worker processes x 1 thread vs {workers} threads")
    print(f"pair rate measured on the client (one thread): {_distributed.pair_rate() / 1e9:.2f} G/s")
    print()
    print("| run | best | median | runs |")
    print("|---|---|---|---|")
    print(f"| thread pool, {workers} threads | {best_local:.3f} s | {median_local:.3f} s "
          f"| {len(local)} |")
    print(f"| LocalCluster, {workers} workers | {best_cluster:.3f} s | {median_cluster:.3f} s "
          f"| {len(distributed_)} |")
    print(f"\noverhead of the cluster: "
          f"median against median {100 * (median_cluster / median_local - 1):+.1f} %, "
          f"best against best {100 * (best_cluster / best_local - 1):+.1f} %")

    for name, r, tp in (("default tasks", run, tile_pairs),
                        ("small tasks", smallrun, args.small_tile_pairs)):
        shape = _distributed.tile_shape(geometry, tp)
        tiles = _distributed.plan_tiles(geometry, *shape, True)
        modelled = sum(result_bytes(t, geometry[1], True) for t in tiles)
        print_run(name, r, tp, shape, modelled, pairs, workers)
    merge = merge_throughput(m)
    per_window = client_work(T, m)
    print(f"\nseries sent to each worker once: {n * 9 / 1e6:.2f} MB (values + window kinds)")
    print(f"merge_task throughput: {merge / 1e9:.2f} GB/s taken in "
          "(accumulator + tile results), one thread")
    print(f"client's own work: {1e9 * per_window[0]:.1f} ns a window to prepare, "
          f"{1e9 * per_window[1]:.1f} ns to place and finish, one thread")

    # On paper: n = 10^8 at the rates measured here (or --rate).
    rate = args.rate or pairs / sum(run["tiles"]["compute"])
    busy = sum(smallrun["tiles"]["compute"]) + sum(smallrun["merges"]["compute"])
    task_cost = max(0.0, smallrun["wall"] * workers - busy) / smallrun["tasks"]
    for cores in (300, 1000):
        print(f"\nn = 10^8, m = 100 on {cores} cores ({args.machine_threads} per machine, "
              f"{args.network / 1e9:.2f} GB/s a machine), {rate / 1e9:.2f} G pairs/s per core, "
              f"{1e3 * task_cost:.1f} ms per task:")
        for key, value in estimate(rate, task_cost, merge, per_window, cores=cores,
                                   threads_per_machine=args.machine_threads,
                                   network=args.network).items():
            print(f"  {key}: {value if isinstance(value, str) else f'{value:.4g}'}")


if __name__ == "__main__":
    main()
