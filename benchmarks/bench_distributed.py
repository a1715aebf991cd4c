"""The join on a local Dask cluster against the thread pool of one process.

A self-join of 2^17 values (m = 100) on a LocalCluster of two single-thread
worker processes against corvane.matrix_profile(threads=2), timed in turns
(thread pool, cluster, thread pool, ...), best of several repeats. Then one
instrumented run on the cluster gives the per-task figures: tasks, pairs,
compute time and bytes of each task's result, the bytes the workers sent
(results to the client, states between workers), and the client's merge
rate. A second instrumented run with small tasks gives the fixed cost of a
task. Every run is checked bit for bit against the thread pool. Last, the
same figures on paper for n = 10^8 on 300 and 1,000 cores (`estimate`).

    python benchmarks/bench_distributed.py            # about 4 minutes
    python benchmarks/bench_distributed.py --log2n 16 --repeats 3
    python benchmarks/bench_distributed.py --rate 4.1e9 --network 1.25e10
"""
from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import corvane
from corvane import _distributed, _engine


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def same_bits(a, b):
    return np.array_equal(a.P.view(np.int64), b.P.view(np.int64)) and np.array_equal(a.I, b.I)


def sent_bytes(client):
    return sum(client.run(lambda dask_worker: dask_worker.transfer_outgoing_bytes_total).values())


def instrumented(client, T, m, tile_pairs, want):
    """One run with the task stream on: per-task figures."""
    from dask.distributed import get_task_stream

    before = sent_bytes(client)
    with get_task_stream(client) as stream:
        wall, got = timed(lambda: corvane.matrix_profile(T, m, client=client, tile_pairs=tile_pairs))
    sent = sent_bytes(client) - before
    assert same_bits(want, got), "the cluster's result differs from the thread pool's"
    tasks = [r for r in stream.data if str(r["key"]).startswith("corvane-tile")]
    compute = [sum(s["stop"] - s["start"] for s in r["startstops"] if s["action"] == "compute")
               for r in tasks]
    return {
        "wall": wall,
        "tasks": len(tasks),
        "compute": compute,
        "result_bytes": [r["nbytes"] for r in tasks],
        "sent": sent,
    }


def merge_rate(T, m):
    """Bytes of tile bests per second that the client merges."""
    va, ka = _engine.prepare(T, m, True)
    zone = -(-m // 4)
    P, I = _engine.initial_profile(va, ka, None, None, m, True, zone)
    n = len(P)
    values = np.random.default_rng(0).random(n)
    indices = np.arange(n, dtype=np.int64)
    best = min(timed(lambda: _engine.merge_tile(va, ka, None, None, m, True, zone, P, I, 0, values, indices))[0]
               for _ in range(5))
    return n * 16 / best


def client_work(T, m):
    """Seconds per window of the client's own work (prepare, finish), one thread."""
    def run():
        va, ka = _engine.prepare(T, m, True)
        zone = -(-m // 4)
        left = _engine.initial_profile(va, ka, None, None, m, True, zone)
        right = _engine.initial_profile(va, ka, None, None, m, True, zone)
        _engine.finish(va, ka, None, None, m, True, zone, *left, *right, 1)
    return min(timed(run)[0] for _ in range(3)) / len(T)


def estimate(rate, task_cost, merge, per_window, n=10**8, m=100, cores=1000,
             threads_per_machine=32, network=1.25e9):
    """The join of n values on `cores` cores, on paper: the driver's default
    tiles, and the time each resource needs (compute at `rate` pairs/s per
    core, `task_cost` seconds of a worker thread per task, the client's
    merge at `merge` bytes/s, `network` bytes/s into the client and out of
    it)."""
    p = n - m + 1
    geometry = (p, p, [(-(-m // 4) + 1, p)])
    total = _engine.pair_count(n, m, None, -(-m // 4))
    tile_pairs = min(int(_distributed.SECONDS_PER_TASK * rate),
                     max(total // (_distributed.TASKS_PER_THREAD * cores), _distributed.MIN_TILE_PAIRS))
    width, height = _distributed.tile_shape(geometry, total, tile_pairs, cores)
    bands = _distributed.plan_bands(geometry, width, height)
    tasks = sum(len(b) for b in bands)
    # A task's result: bests (8-byte value, 8-byte index) of its rows and of
    # the columns they reach, and the band's state.
    def windows(t):
        c0, c1 = t.r0 + t.d0, min(p, t.r1 - 1 + t.d1)
        return c1 - t.r0 if c0 <= t.r1 else (t.r1 - t.r0) + (c1 - c0)

    result = sum(16 * windows(t) + 8 * (t.d1 - t.d0) for b in bands for t in b)
    machines = -(-cores // threads_per_machine)
    figures = {
        "pairs": total,
        "tile": f"{width} diagonals x {height} rows ({tile_pairs:.2e} pairs)",
        "bands": len(bands),
        "tasks": tasks,
        "compute (s)": total / (cores * rate),
        "task overhead (s)": tasks * task_cost / cores,
        "longest chain (s)": max(sum(t.pairs for t in b) for b in bands) / rate,
        "results to the client (bytes)": result,
        "client network (s)": result / network,
        "client merge (s)": result / merge,
        "series to the workers (bytes)": machines * n * 9,
        "scatter (s)": machines * n * 9 / network,
        "client prepare and finish (s)": per_window * n,
    }
    # The tiles run while the client takes in and merges their results.
    streams = {"compute": figures["compute (s)"] + figures["task overhead (s)"],
               "longest chain": figures["longest chain (s)"],
               "client network": figures["client network (s)"],
               "client merge": figures["client merge (s)"]}
    bottleneck = max(streams, key=streams.get)
    figures["wall (s)"] = (streams[bottleneck] + figures["scatter (s)"]
                           + figures["client prepare and finish (s)"])
    figures["bottleneck"] = bottleneck
    return figures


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
                        help="bytes/s into and out of the client for the estimate (10 Gbit/s)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    n, m, workers = 1 << args.log2n, args.m, args.workers
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    pairs = _engine.pair_count(n, m, None, -(-m // 4))
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        # Warm-up: imports on the workers, the pair-rate calibration.
        small = T[:5000]
        corvane.matrix_profile(small, m, client=client)
        corvane.matrix_profile(small, m, threads=workers)
        slots = _distributed.worker_threads(client)
        tile_pairs = args.tile_pairs or _distributed.default_tile_pairs(pairs, slots)
        width, height = _distributed.tile_shape(
            _engine.geometry(*_engine.prepare(T, m, True), None, None, m,
                             -(-m // 4)), pairs, tile_pairs, slots)

        local, distributed_ = [], []
        want = None
        for _ in range(args.repeats):
            t, want = timed(lambda: corvane.matrix_profile(T, m, threads=workers))
            local.append(t)
            t, got = timed(lambda: corvane.matrix_profile(T, m, client=client, tile_pairs=args.tile_pairs))
            distributed_.append(t)
            assert same_bits(want, got), "the cluster's result differs from the thread pool's"

        run = instrumented(client, T, m, args.tile_pairs, want)
        smallrun = instrumented(client, T, m, args.small_tile_pairs, want)

    best_local, best_cluster = min(local), min(distributed_)
    print(f"self-join n = 2^{args.log2n}, m = {m}: {pairs:.3e} pairs; "
          f"{workers} worker processes x 1 thread vs {workers} threads")
    print(f"pair rate measured on the client (one thread): {_distributed.pair_rate() / 1e9:.2f} G/s")
    print()
    print("| run | best | median | runs |")
    print("|---|---|---|---|")
    print(f"| thread pool, {workers} threads | {best_local:.3f} s | {statistics.median(local):.3f} s | {len(local)} |")
    print(f"| LocalCluster, {workers} workers | {best_cluster:.3f} s | {statistics.median(distributed_):.3f} s | {len(distributed_)} |")
    print(f"\noverhead of the cluster (best against best): {100 * (best_cluster / best_local - 1):+.1f} %")

    for name, r, tp in (("default tasks", run, tile_pairs), ("small tasks", smallrun, args.small_tile_pairs)):
        compute = r["compute"]
        busy = sum(compute)
        print(f"\n{name}: tile_pairs = {tp:.3e}, {r['tasks']} tasks, wall {r['wall']:.3f} s")
        if name == "default tasks":
            print(f"  tile shape: {width} diagonals x {height} rows")
        print(f"  time per task: mean {1e3 * busy / r['tasks']:.1f} ms, "
              f"median {1e3 * statistics.median(compute):.1f} ms, max {1e3 * max(compute):.1f} ms")
        print(f"  pair rate inside tasks: {pairs / busy / 1e9:.2f} G/s per worker thread")
        print(f"  result per task: mean {statistics.mean(r['result_bytes']) / 1e6:.3f} MB "
              f"({sum(r['result_bytes']) / pairs:.4f} bytes per pair)")
        print(f"  bytes the workers sent (results + states between workers): "
              f"{r['sent'] / 1e6:.1f} MB, {r['sent'] / r['tasks'] / 1e6:.3f} MB per task")
        idle = r["wall"] * workers - busy
        print(f"  worker time outside tasks: {idle:.3f} s, {1e3 * idle / r['tasks']:.2f} ms per task")
    merge = merge_rate(T, m)
    per_window = client_work(T, m)
    print(f"\nseries sent to each worker once: {n * 9 / 1e6:.2f} MB (values + window kinds)")
    print(f"client merge rate: {merge / 1e9:.2f} GB/s of tile bests")

    # On paper: n = 10^8 at the rates measured here (or --rate).
    rate = args.rate or pairs / sum(run["compute"])
    task_cost = max(0.0, smallrun["wall"] * workers - sum(smallrun["compute"])) / smallrun["tasks"]
    for cores in (300, 1000):
        print(f"\nn = 10^8, m = 100 on {cores} cores ({args.machine_threads} per machine, "
              f"{args.network / 1e9:.2f} GB/s into the client), {rate / 1e9:.2f} G pairs/s per core, "
              f"{1e3 * task_cost:.1f} ms per task:")
        for key, value in estimate(rate, task_cost, merge, per_window, cores=cores,
                                   threads_per_machine=args.machine_threads,
                                   network=args.network).items():
            print(f"  {key}: {value if isinstance(value, str) else f'{value:.4g}'}")


if __name__ == "__main__":
    main()
