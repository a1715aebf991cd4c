"""Accuracy of the neighbour profiles (the k nearest, left and right) on hard
data, against the brute force of tests/python/reference.py.

Usage:
    python benchmarks/accuracy_neighbours.py [--n N] [--m M] [--k K] [--rows R]

For every family of hard series (tests/python/hard_data.py: spikes, level
jumps, quiet stretches, near repeats, scaled values) and both distances,
the largest error over sampled windows of

  * every entry of the k nearest (P[i, e] against the brute force's e-th
    smallest distance),
  * the distance the brute force gives at the window each entry names
    (I[i, e] against P[i, e]),
  * the left and right profiles (nearest before and after each window),

z-normalized errors absolute, raw ones relative to the window's scale (its
spread plus the distance), as the tests measure them. Prints a markdown
table.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import reference  # noqa: E402
from hard_data import hard_series  # noqa: E402

import corvane  # noqa: E402

FAMILIES = [("spike", 1e9), ("jump", 1e9), ("quiet", 1e-7), ("near repeats", 1e-8),
            ("scaled", 1e-160), ("scaled", 1e160)]


def errors(T, m, k, normalize, rows):
    """Largest (entry, named window, left, right) errors over the rows."""
    mp = corvane.matrix_profile(T, m, normalize=normalize, k=k)
    worst = np.zeros(4)
    windows = np.arange(len(T) - m + 1)
    for i in rows:
        d = reference.distances(T, m, i, None, normalize)
        window = T[i:i + m]
        spread = reference.norms(window - window.mean())[0]
        want = np.sort(d)[:k]
        finite = np.isfinite(want)
        scale = 1.0 if normalize else spread + want[0]
        got = mp.P[i, finite]
        named = d[mp.I[i, finite]]
        worst[0] = max(worst[0], np.max(np.abs(got - want[finite]), initial=0) / scale)
        worst[1] = max(worst[1], np.max(np.abs(named - got), initial=0) / scale)
        for side, (P, _), keep in ((2, mp.left, windows < i), (3, mp.right, windows > i)):
            best = np.min(np.where(keep, d, np.inf))
            if np.isfinite(best):
                worst[side] = max(worst[side], abs(P[i] - best) / scale)
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=2**13)
    parser.add_argument("--m", type=int, default=100)
    parser.add_argument("--k", type=int, default=4)
    parser.add_argument("--rows", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"n = {args.n}, m = {args.m}, k = {args.k}, {args.rows} sampled windows a case")
    print("| family | distance | k nearest | at the windows named | left | right |")
    print("|---|---|---|---|---|---|")
    for family, size in FAMILIES:
        T = hard_series(family, size, args.n, rng)
        rows = rng.choice(args.n - args.m + 1, args.rows, replace=False)
        for normalize in (True, False):
            worst = errors(T, args.m, args.k, normalize, rows)
            name = "z-normalized" if normalize else "raw (relative)"
            cells = " | ".join(f"{e:.1e}" for e in worst)
            print(f"| {family} {size:g} | {name} | {cells} |")


if __name__ == "__main__":
    main()
