"""Where distance profiles should switch from direct sums to the FFT.

Times ``corvane.distance_profile`` with ``method="direct"`` and
``method="fft"`` on random walks for a grid of series and query lengths,
the two methods interleaved call by call and each figure the minimum of
several calls (the machine may be shared). Prints a table and, per series
length, the longest query for which the direct sums were faster.

    python benchmarks/bench_distance_profile.py [--quick] [--repeats K] [--raw]
"""
import argparse
import time

import numpy as np

import corvane


def best_times(Q, T, normalize, repeats):
    times = {"direct": [], "fft": []}
    for _ in range(repeats):
        for method in times:
            start = time.perf_counter()
            corvane.distance_profile(Q, T, normalize, method=method)
            times[method].append(time.perf_counter() - start)
    return {method: min(t) for method, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smaller grid")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--raw", action="store_true", help="raw Euclidean distance")
    args = parser.parse_args()
    sizes = [2**14, 2**17] if args.quick else [2**12, 2**14, 2**17, 2**20]
    queries = [16, 32, 64, 96, 128, 256] if args.quick else [
        8, 16, 24, 32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 512, 1024]
    rng = np.random.default_rng(0)
    normalize = not args.raw
    print(f"{'n':>8} {'m':>5} {'direct ms':>10} {'fft ms':>10} {'direct/fft':>10}")
    for n in sizes:
        T = np.cumsum(rng.standard_normal(n))
        faster = 0
        for m in queries:
            if m > n:
                continue
            Q = T[n // 3: n // 3 + m] + rng.standard_normal(m)
            repeats = args.repeats if n <= 2**17 else max(3, args.repeats // 2)
            t = best_times(Q, T, normalize, repeats)
            ratio = t["direct"] / t["fft"]
            if ratio < 1.0:
                faster = m
            print(f"{n:>8} {m:>5} {1e3 * t['direct']:>10.3f} {1e3 * t['fft']:>10.3f} {ratio:>10.2f}")
        auto = max((m for m in queries if m <= n
                    and corvane._engine.profile_method(n, m, normalize) == "direct"), default=0)
        print(f"n = {n}: direct sums faster up to m = {faster}; "
              f"method='auto' sums directly up to m = {auto}")


if __name__ == "__main__":
    main()
