"""How good an anytime profile is against the time it took, beside STUMPY's
scrump (PreSCRIMP, then SCRIMP++ chunks), and the time to the first full
picture of a pan matrix profile beside STUMPY's stimp; one thread.

Measured on a random walk and an ECG-like series of --n values, m = --m:

- the exact profile (``corvane.matrix_profile(T, m, threads=1)``) and its
  time: the reference every figure below compares with;
- ``corvane.anytime(T, m, threads=1)``: the seed pass, then each of
  --fractions of the pairs; after each, the seconds so far (snapshot
  included), the share of windows whose P is within 1e-8 of the exact
  value, and the median relative excess (P - P_exact) / P_exact;
- ``stumpy.scrump(T, m, percentage=--scrump-percentage, pre_scrump=True)``
  and one ``update()``: the same figures, and the least time corvane took
  to a profile at least as good on both counts (share and median excess;
  the exact profile counts) with the ratio of the two times.

Then the pan matrix profile of --pan-n values over 20 window lengths (20 to
400 by 20): the seconds to the first full picture, every length at 5 % of
its pairs, of ``corvane.pan_matrix_profile(..., fraction=0.05)`` and of
``stumpy.stimp(..., percentage=0.05)`` updated once per length.

Usage:
    python benchmarks/bench_anytime.py [--n N] [--m M] [--fractions 0.01,0.05,0.2]
                                       [--series walk,ecg] [--pan-n N] [--no-stumpy]

NUMBA_NUM_THREADS is set to 1 before numba loads; STUMPY is warmed up on a
short series outside the timing. One run (the series are long).
"""
import argparse
import os
import sys
import tempfile
import time

os.environ["NUMBA_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ.setdefault("NUMBA_CACHE_DIR",
                      os.path.join(tempfile.gettempdir(), "corvane-bench-numba-cache"))

import numpy as np  # noqa: E402

import corvane  # noqa: E402

PAN_WINDOWS = range(20, 401, 20)


def random_walk(n, rng):
    return np.cumsum(rng.standard_normal(n))


def ecg_like(n, rng):
    """Heartbeats (P wave, QRS complex, T wave as Gaussian bumps) at
    intervals varying by 10 %, with varying amplitudes, baseline wander and
    noise."""
    t = np.arange(n, dtype=float)
    T = np.zeros(n)
    period = 180.0
    waves = [(-0.25, 8.0, 0.15), (-0.03, 2.0, -0.1), (0.0, 3.0, 1.0), (0.03, 2.5, -0.25),
             (0.3, 14.0, 0.3)]  # (offset in periods, width in samples, height)
    beat = 0.0
    while beat < n + period:
        scale = 1.0 + 0.1 * rng.standard_normal()
        for offset, width, height in waves:
            centre = beat + offset * period
            lo, hi = int(max(0, centre - 6 * width)), int(min(n, centre + 6 * width))
            if lo < hi:
                T[lo:hi] += scale * height * np.exp(-0.5 * ((t[lo:hi] - centre) / width) ** 2)
        beat += period * (1.0 + 0.1 * rng.uniform(-1, 1))
    wander = 0.2 * np.sin(2 * np.pi * t / 5000.0 + rng.uniform(0, 2 * np.pi))
    return T + wander + 0.02 * rng.standard_normal(n)


def quality(P, exact):
    """(share within 1e-8 of the exact profile, median relative excess)."""
    finite = np.isfinite(exact) & (exact > 0)
    excess = (P[finite] - exact[finite]) / exact[finite]
    return float(np.mean(np.abs(P - exact) <= 1e-8)), float(np.median(excess))


def row(label, seconds, share, excess):
    print(f"  {label:<28} {seconds:9.2f} s   within 1e-8: {share:7.2%}   "
          f"median excess: {excess:.2e}")


def anytime_curve(T, m, fractions, exact):
    """[(label, seconds so far, share, excess)] of one anytime run."""
    started = time.perf_counter()
    ap = corvane.anytime(T, m, threads=1)
    P = ap.P
    out = [("seed pass", time.perf_counter() - started, *quality(P, exact))]
    for fraction in fractions:
        P = ap.refine(fraction).P
        out.append((f"{fraction:.0%} of the pairs", time.perf_counter() - started,
                    *quality(P, exact)))
    return out


def scrump_point(T, m, percentage, exact):
    import stumpy

    stumpy.scrump(T[:2000], m, percentage=percentage, pre_scrump=True).update()  # compile
    started = time.perf_counter()
    approx = stumpy.scrump(T, m, percentage=percentage, pre_scrump=True)
    approx.update()
    return time.perf_counter() - started, *quality(approx.P_, exact)


def compare_series(name, T, m, fractions, with_stumpy):
    print(f"\n{name}: n = {len(T)}, m = {m}, one thread")
    started = time.perf_counter()
    exact = corvane.matrix_profile(T, m, threads=1).P
    exact_seconds = time.perf_counter() - started
    row("exact (matrix_profile)", exact_seconds, 1.0, 0.0)
    curve = anytime_curve(T, m, fractions, exact)
    for point in curve:
        row(f"anytime, {point[0]}", *point[1:])
    if not with_stumpy:
        return
    percentage = args.scrump_percentage
    seconds, share, excess = scrump_point(T, m, percentage, exact)
    row(f"scrump {percentage:.0%} + PreSCRIMP", seconds, share, excess)
    ours = [p for p in curve if p[2] >= share and p[3] <= excess]
    ours.append(("exact", exact_seconds, 1.0, 0.0))
    best = min(ours, key=lambda p: p[1])
    print(f"  corvane reaches scrump's profile ({best[0]}) in {best[1]:.2f} s: "
          f"{seconds / best[1]:.1f}x less time")


def compare_pan(n, with_stumpy):
    T = random_walk(n, np.random.default_rng(3))
    print(f"\npan matrix profile: n = {n}, windows 20..400 by 20, every length at 5 %")
    started = time.perf_counter()
    corvane.pan_matrix_profile(T, PAN_WINDOWS, fraction=0.05, threads=1)
    ours = time.perf_counter() - started
    print(f"  corvane.pan_matrix_profile   {ours:9.2f} s")
    if not with_stumpy:
        return
    import stumpy

    stumpy.stimp(T[:2000], min_m=20, max_m=60, step=20, percentage=0.05).update()  # compile
    started = time.perf_counter()
    pan = stumpy.stimp(T, min_m=20, max_m=400, step=20, percentage=0.05)
    for _ in PAN_WINDOWS:
        pan.update()
    theirs = time.perf_counter() - started
    print(f"  stumpy.stimp                 {theirs:9.2f} s   ({theirs / ours:.1f}x corvane's)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=2**20)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--fractions", default="0.01,0.05,0.2")
    parser.add_argument("--series", default="walk,ecg")
    parser.add_argument("--scrump-percentage", type=float, default=0.01)
    parser.add_argument("--pan-n", type=int, default=2**16)
    parser.add_argument("--no-stumpy", action="store_true")
    args = parser.parse_args()
    fractions = [float(f) for f in args.fractions.split(",")]
    makers = {"walk": ("random walk", random_walk), "ecg": ("ECG-like", ecg_like)}
    for key in args.series.split(","):
        name, make = makers[key]
        compare_series(name, make(args.n, np.random.default_rng(1)), args.m, fractions,
                       not args.no_stumpy)
    compare_pan(args.pan_n, not args.no_stumpy)
    sys.stdout.flush()
