"""Time the neighbour analyses against STUMPY's, one thread, in one
interleaved run: the self-join with its left and right profiles
(stumpy.stump), the four nearest of every window (stumpy.stump(k=4)), all
chains (stumpy.allc) and FLUSS (stumpy.fluss) from the same indices. The
k = 4 join is also given as a ratio of corvane's own k = 1 join.

Usage:
    NUMBA_NUM_THREADS=1 python benchmarks/bench_neighbours.py [--n N] [--m M] [--rounds K]

NUMBA_NUM_THREADS must be set before numba loads (it is, if unset, by this
script). Each round runs every case once, one after the other; each case
reports its best round, and corvane's time is given as a ratio of STUMPY's.
"""
import argparse
import os
import time

os.environ.setdefault("NUMBA_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import stumpy  # noqa: E402

import corvane  # noqa: E402


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2**16)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    n, m = args.n, args.m
    T = np.cumsum(np.random.default_rng(0).standard_normal(n))
    # Warm-up: numba compiles on the first call.
    small = T[:2000]
    out = stumpy.stump(small, m)
    stumpy.stump(small, m, k=4)
    stumpy.allc(out[:, 2].astype(np.int64), out[:, 3].astype(np.int64))
    stumpy.fluss(out[:, 1].astype(np.int64), m, 3)
    corvane.matrix_profile(small, m, threads=1).regimes(3)

    mp = corvane.matrix_profile(T, m, threads=1)
    out = stumpy.stump(T, m)
    IL, IR, I = (out[:, c].astype(np.int64) for c in (2, 3, 1))
    cases = {
        "self-join with left and right": (lambda: corvane.matrix_profile(T, m, threads=1),
                                          lambda: stumpy.stump(T, m)),
        "four nearest (k = 4)": (lambda: corvane.matrix_profile(T, m, k=4, threads=1),
                                 lambda: stumpy.stump(T, m, k=4)),
        "all chains": (mp.chains, lambda: stumpy.allc(IL, IR)),
        "FLUSS, 3 regimes": (lambda: mp.regimes(3), lambda: stumpy.fluss(I, m, 3)),
    }
    best = {name: [np.inf, np.inf] for name in cases}
    for _ in range(args.rounds):
        for name, calls in cases.items():
            for k, call in enumerate(calls):
                best[name][k] = min(best[name][k], timed(call)[0])
    print(f"n = {n}, m = {m}, one thread, best of {args.rounds} interleaved rounds")
    print("| case | corvane s | STUMPY s | corvane / STUMPY time |")
    print("|---|---|---|---|")
    for name, (ours, theirs) in best.items():
        print(f"| {name} | {ours:.3g} | {theirs:.3g} | {ours / theirs:.3g} |")
    k1 = best["self-join with left and right"][0]
    k4 = best["four nearest (k = 4)"][0]
    print(f"corvane k = 4 / k = 1 time: {k4 / k1:.3g}")


if __name__ == "__main__":
    main()
