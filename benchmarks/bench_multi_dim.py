"""Time corvane's multi-dimensional matrix profile against STUMPY's mstump,
one thread, in one interleaved run, and measure its error per row against
a brute force.

Measured, on d random walks of N values, m = M, for each d of --dims:

- seconds of ``corvane.matrix_profile(T, m, threads=1)`` (T of shape (d,
  N)) and of ``stumpy.mstump(T, m)``, and their ratio;
- the rate in dimension-pairs per second (pairs of windows times d) against
  the one-dimensional join's rate in pairs per second on the first walk
  alone: what the sorting and ranking of d distances per pair cost;
- P against mstump's (the largest difference; STUMPY keeps about 1e-7 near
  0, so this is a sanity check, not the accuracy).

Then the accuracy: on d = 4 series of --accuracy-n values with the trouble
recordings have (a gap, a flat stretch, a spike, a level jump, an exact
repeat in two dimensions, an offset of 1e6), every row of P against a brute
force that orders and averages directly computed distances.

Usage:
    python benchmarks/bench_multi_dim.py [--n N] [--m M] [--dims 4,8] [--rounds K]
                                         [--accuracy-n N]

NUMBA_NUM_THREADS and OPENBLAS_NUM_THREADS are set to 1 before numpy and
numba load; mstump is warmed up on a short series outside the timing. Each
round runs both contenders once, alternating which goes first; every figure
is the median of the rounds.
"""
import argparse
import math
import os
import statistics
import sys
import tempfile
import time

os.environ["NUMBA_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ.setdefault("NUMBA_CACHE_DIR",
                      os.path.join(tempfile.gettempdir(), "corvane-bench-numba-cache"))

import numpy as np  # noqa: E402
import stumpy  # noqa: E402

import corvane  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import reference  # noqa: E402


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def speed(n, m, d, rounds):
    """Median seconds of corvane and mstump, the 1-D join's, and the
    largest |P - mstump's P|."""
    T = np.cumsum(np.random.default_rng(d).standard_normal((d, n)), axis=1)
    ours, theirs, one_d = [], [], []
    for r in range(rounds):
        runs = [("ours", lambda: corvane.matrix_profile(T, m, threads=1)),
                ("theirs", lambda: stumpy.mstump(T, m))]
        for name, run in (runs if r % 2 == 0 else runs[::-1]):
            seconds, result = timed(run)
            (ours if name == "ours" else theirs).append(seconds)
            if name == "ours":
                mp = result
            else:
                P_stumpy = result[0]
        one_d.append(timed(lambda: corvane.matrix_profile(T[0], m, threads=1))[0])
    finite = np.isfinite(P_stumpy)
    difference = float(np.max(np.abs(mp.P[finite] - P_stumpy[finite])))
    return statistics.median(ours), statistics.median(theirs), statistics.median(one_d), difference


def pairs(n, m):
    p = n - m + 1
    zone = math.ceil(m / 4)
    return (p - zone - 1) * (p - zone) / 2


def troubled_sensors(n, rng):
    """Four walks with a gap, a flat stretch, a spike, a level jump, an exact
    repeat in two dimensions and an offset."""
    T = np.cumsum(rng.standard_normal((4, n)), axis=1)
    T[0, n // 5] = np.nan
    T[1, n // 3: n // 3 + 60] = T[1, n // 3]
    T[2, n // 2] += 1e4
    T[3, 2 * n // 3:] += 1e5
    T[:2, n - 150: n - 50] = T[:2, 100:200]
    T[1] += 1e6
    return T


def accuracy(n, m):
    """The largest error of each row of P against the brute force."""
    T = troubled_sensors(n, np.random.default_rng(3))
    mp = corvane.matrix_profile(T, m)
    d, p = mp.P.shape
    errors = np.zeros(d)
    for i in range(p):
        D = np.sort([reference.distances(T[x], m, i) for x in range(d)], axis=0)
        best = np.min(np.cumsum(D, axis=0) / np.arange(1, d + 1)[:, None], axis=1)
        finite = np.isfinite(best)
        errors[finite] = np.maximum(errors[finite], np.abs(mp.P[finite, i] - best[finite]))
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=2 ** 15)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--dims", default="4,8")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--accuracy-n", type=int, default=2000)
    args = parser.parse_args()
    stumpy.mstump(np.random.default_rng(0).standard_normal((2, 300)), 20)

    print(f"n = {args.n}, m = {args.m}, one thread, median of {args.rounds} round(s)\n")
    print("| d | corvane (s) | mstump (s) | ratio | dimension-pairs/s | 1-D pairs/s "
          "| per dimension vs 1-D | max |P - mstump| |")
    print("|---|---|---|---|---|---|---|---|")
    for d in (int(x) for x in args.dims.split(",")):
        ours, theirs, one_d, difference = speed(args.n, args.m, d, args.rounds)
        count = pairs(args.n, args.m)
        rate, one_rate = d * count / ours, count / one_d
        print(f"| {d} | {ours:.2f} | {theirs:.1f} | {theirs / ours:.1f}x | {rate:.3g} "
              f"| {one_rate:.3g} | {rate / one_rate:.2f} | {difference:.1e} |", flush=True)

    errors = accuracy(args.accuracy_n, args.m)
    print(f"\nAccuracy, d = 4 troubled series of {args.accuracy_n} values, m = {args.m}: "
          "largest |P[k] - brute force| per row k: "
          + ", ".join(f"{e:.1e}" for e in errors))


if __name__ == "__main__":
    main()
