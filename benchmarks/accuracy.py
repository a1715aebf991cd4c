"""Accuracy of corvane's matrix profiles against a float64 two-pass brute force.

Usage:
    python benchmarks/accuracy.py [--sizes 13,15] [--rows 300] [--peers]
    python benchmarks/accuracy.py --sizes 20 --rows 20 --library-only

For every case (noise around offsets 0, 1e4 and 1e6, a random walk and a
walk around 1e6) and both distances, the largest error over sampled windows
(every window when the series has at most 2^13 points) of

  * corvane.matrix_profile (the library),
  * _corvane.selfjoin (the fixed arithmetic of the extension module;
    skipped with --library-only),
  * with --peers, STUMPY (stump / aamp), when it is installed,

against the brute force of tests/python/reference.py (each window
z-normalized on its own, distances computed directly). z-normalized errors
are absolute; raw Euclidean errors are relative to the distance scale
std(T) * sqrt(m). Prints a markdown table.
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import reference  # noqa: E402

import _corvane  # noqa: E402
import corvane  # noqa: E402

M = 100
KINDS = ["noise", "noise + 1e4", "noise + 1e6", "random walk", "walk + 1e6"]


def make(kind, n, seed=1):
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(n)
    return {
        "noise": noise,
        "noise + 1e4": 1e4 + noise,
        "noise + 1e6": 1e6 + noise,
        "random walk": np.cumsum(noise),
        "walk + 1e6": 1e6 + np.cumsum(noise),
    }[kind]


def error(P, rows, want, scale):
    got = P[rows]
    bad = ~np.isfinite(got)
    if bad.any():
        return f"{int(bad.sum())} non-finite"
    return f"{np.max(np.abs(got - want)) / scale:.1e}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="13,15", help="log2 of the series lengths")
    parser.add_argument("--rows", type=int, default=300, help="windows sampled per case")
    parser.add_argument("--peers", action="store_true", help="also measure STUMPY")
    parser.add_argument("--library-only", action="store_true",
                        help="measure corvane alone (the other joins take minutes at 2^20)")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="comma-separated series kinds (default: all)")
    args = parser.parse_args()
    stumpy = None
    if args.peers:
        import stumpy
    _corvane.initialize()
    columns = ["corvane"] + ([] if args.library_only else ["_corvane"]) + (
        ["STUMPY"] if stumpy else [])
    print("| series | n | distance | " + " | ".join(columns) + " |")
    print("|---|---|---|" + "---|" * len(columns))
    for log_n in (int(s) for s in args.sizes.split(",")):
        n = 2**log_n
        p = n - M + 1
        rows = np.arange(p) if log_n <= 13 else np.sort(
            np.random.default_rng(log_n).choice(p, args.rows, replace=False))
        for kind in args.kinds.split(","):
            T = make(kind, n)
            for normalize in (True, False):
                want, _ = reference.profile(T, M, normalize=normalize, rows=rows)
                scale = 1.0 if normalize else np.std(T) * math.sqrt(M)
                lib = corvane.matrix_profile(T, M, normalize=normalize).P
                cells = [error(lib, rows, want, scale)]
                if not args.library_only:
                    fixed = _corvane.selfjoin(T, M, normalize=normalize)
                    cells.append(error(fixed, rows, want, scale))
                if stumpy:
                    out = (stumpy.stump if normalize else stumpy.aamp)(T, M)
                    cells.append(error(out[:, 0].astype(float), rows, want, scale))
                name = "z-normalized" if normalize else "raw Euclidean"
                print(f"| {kind} | 2^{log_n} | {name} | " + " | ".join(cells) + " |",
                      flush=True)


if __name__ == "__main__":
    main()
