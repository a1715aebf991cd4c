"""Time corvane.matrix_profile on the kinds of data that take the library's
accuracy machinery (restarts where the data change scale, local shifts,
power-of-two scaling, ties among exact repeats), against a clean random walk
of the same length.

Usage:
    python benchmarks/bench_hard_data.py [--n N] [--m M] [--rounds K] [--threads T]

Every round runs every case once, one after the other, so that all see the
same load on the machine; each case reports its best round and its ratio
to the clean walk's best (z-normalized and raw apart).
"""
import argparse
import time

import numpy as np

import corvane


def walk(n, rng):
    return np.cumsum(rng.standard_normal(n))


def cases(n):
    """name -> series; every trouble sits inside, away from the ends."""
    rng = np.random.default_rng(0)
    at = n // 3
    out = {"clean walk": walk(n, rng), "clean noise": rng.standard_normal(n)}
    T = walk(n, rng)
    T[at] = 1e9
    out["spike 1e9"] = T
    T = walk(n, rng)
    T[at::997] = 9.96921e36
    out["fill values 9.97e36, every 997"] = T
    T = walk(n, rng)
    T[at:] += 1e9
    out["level jump 1e9"] = T
    T = walk(n, rng)
    T[at:] = 1e-6 * rng.standard_normal(n - at)
    out["loud, then 1e-6 quiet"] = T
    T = walk(n, rng)
    for start in range(at, n, 1000):
        T[start:start + 300] = T[start]
    out["flat stretches (30 %)"] = T
    out["exact repeats"] = np.resize(rng.standard_normal(37), n)
    out["near repeats (1e-8 noise)"] = np.resize(rng.standard_normal(37), n) + 1e-8 * rng.standard_normal(n)
    out["walk times 1e-160"] = walk(n, rng) * 1e-160
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2**15)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    series = cases(args.n)
    best = {}
    for _ in range(args.rounds):
        for normalize in (True, False):
            for name, T in series.items():
                start = time.perf_counter()
                corvane.matrix_profile(T, args.m, normalize=normalize, threads=args.threads)
                elapsed = time.perf_counter() - start
                key = (normalize, name)
                best[key] = min(best.get(key, elapsed), elapsed)
    print(f"n = {args.n}, m = {args.m}, {args.threads} thread(s), best of {args.rounds}")
    print("| series | z-normalized s | × clean walk | raw s | × clean walk |")
    print("|---|---|---|---|---|")
    for name in series:
        z, raw = best[(True, name)], best[(False, name)]
        print(f"| {name} | {z:.3f} | {z / best[(True, 'clean walk')]:.2f} "
              f"| {raw:.3f} | {raw / best[(False, 'clean walk')]:.2f} |")


if __name__ == "__main__":
    main()
