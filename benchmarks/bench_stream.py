"""Time corvane's streamed matrix profile (corvane.stream) against STUMPY's
stumpi, one thread, in one interleaved run: growing, or with --egress
keeping the last N values.

Measured, on a random walk of N values and m = M, with U updates that
continue the walk:

- updates per second of corvane's ``s.update(v)``, of ``s.extend`` in
  chunks of C values, and of ``stumpy.stumpi(T, m, egress=False).update(v)``,
  after the first update (which is in the next item);
- the start-up: ``corvane.stream(T, m, threads=1)`` and ``stumpi(T, m,
  egress=False)``, and the time from the series to the first score (start-up
  and one update) against one batch ``corvane.matrix_profile(T, m,
  threads=1)``;
- the cost of one update per window of the series (seconds per update
  divided by the windows the series has halfway through the updates).

Usage:
    python benchmarks/bench_stream.py [--n N] [--m M] [--updates U] [--chunk C] [--rounds K]
                                      [--egress]

NUMBA_NUM_THREADS is set to 1 before numba loads, and stumpi is warmed up on
a short series (numba compiles on the first call) outside the timing. Each
round runs every contender once, one after the other, alternating which goes
first, so that all see the same load on the machine; every figure is the
median of the rounds, and every ratio comes from those medians. At the end
the stream is checked against the batch join of its series (bit for bit;
with --egress, within the error targets) and STUMPY's scores against
corvane's (with --egress, the error of stumpi's profile against the batch
join is reported).
"""
import argparse
import os
import statistics
import tempfile
import time
import warnings

os.environ["NUMBA_NUM_THREADS"] = "1"
# Compiled numba code is cached here: it only shortens the warm-up.
os.environ.setdefault("NUMBA_CACHE_DIR",
                      os.path.join(tempfile.gettempdir(), "corvane-bench-numba-cache"))

import numpy as np  # noqa: E402
import stumpy  # noqa: E402

import corvane  # noqa: E402

# Largest allowed |STUMPY - corvane| / max(1, |corvane|) of the scores.
TOLERANCE = 1e-6
# Largest allowed |stream - batch join| of an egress stream's P (twice the
# z-normalized target).
EGRESS_TOLERANCE = 2e-8
# Whether the streams keep the last n values (--egress).
EGRESS = False


def series(n, updates, seed=0):
    """A random walk of n values and the `updates` values that continue it."""
    walk = np.cumsum(np.random.default_rng(seed).standard_normal(n + updates))
    return walk[:n].copy(), walk[n:].copy()


def corvane_updates(T, new, m):
    """stream(T) and one update(v) per value; returns (start-up s, first
    update s, seconds of the other updates, the stream, the scores)."""
    start = time.perf_counter()
    s = corvane.stream(T, m, threads=1, egress=EGRESS)
    started = time.perf_counter()
    scores = [s.update(new[0])]
    first = time.perf_counter()
    update = s.update
    for value in new[1:]:
        scores.append(update(value))
    end = time.perf_counter()
    return started - start, first - started, end - first, s, np.array(scores)


def corvane_extend(T, new, m, chunk):
    """stream(T), one update (the first carries a one-off cost, timed in
    corvane_updates), then extend() in chunks; returns (start-up s, seconds
    of the extends, the stream)."""
    start = time.perf_counter()
    s = corvane.stream(T, m, threads=1, egress=EGRESS)
    started = time.perf_counter()
    s.update(new[0])
    first = time.perf_counter()
    for at in range(1, len(new), chunk):
        s.extend(new[at:at + chunk])
    return started - start, time.perf_counter() - first, s


def stumpi_updates(T, new, m):
    """stumpi(T, egress=EGRESS) and one update(v) per value; as
    corvane_updates, with the stumpi object."""
    start = time.perf_counter()
    stream = stumpy.stumpi(T, m, egress=EGRESS)
    started = time.perf_counter()
    stream.update(new[0])
    first = time.perf_counter()
    update = stream.update
    for value in new[1:]:
        update(value)
    end = time.perf_counter()
    return started - start, first - started, end - first, stream


def batch(T, m):
    start = time.perf_counter()
    corvane.matrix_profile(T, m, threads=1)
    return time.perf_counter() - start


def warm_up(m):
    """numba compiles stumpi's functions on their first call; corvane's
    first join touches its pages."""
    T, new = series(max(4 * m, 1000), 10, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if hasattr(stumpy, "cache") and hasattr(stumpy.cache, "_enable"):
            stumpy.cache._enable()  # only shortens later warm-ups; not timed
    stream = stumpy.stumpi(T, m, egress=EGRESS)
    for value in new:
        stream.update(value)
    corvane_updates(T, new, m)
    corvane_extend(T, new, m, 4)
    batch(T, m)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000, help="values before the updates")
    parser.add_argument("--m", type=int, default=100, help="window length")
    parser.add_argument("--updates", type=int, default=3000, help="values appended")
    parser.add_argument("--chunk", type=int, default=100, help="values per extend()")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--egress", action="store_true",
                        help="keep the last N values (stumpi(egress=True))")
    args = parser.parse_args()
    global EGRESS
    EGRESS = args.egress
    n, m, updates, chunk = args.n, args.m, args.updates, args.chunk
    if updates < 2 or chunk < 1 or n < m or args.rounds < 1:
        parser.error("needs --updates >= 2, --chunk >= 1, --n >= --m, --rounds >= 1")
    T, new = series(n, updates)
    warm_up(m)

    runs = {key: [] for key in ("c_start", "c_first", "c_rest", "e_all",
                                "s_start", "s_first", "s_rest", "batch")}
    last = {}  # the streams of the last round, for the checks

    def ours():
        start, first, rest, last["stream"], last["scores"] = corvane_updates(T, new, m)
        runs["c_start"].append(start)
        runs["c_first"].append(first)
        runs["c_rest"].append(rest)
        _, seconds, last["extended"] = corvane_extend(T, new, m, chunk)
        runs["e_all"].append(seconds)
        runs["batch"].append(batch(T, m))

    def theirs():
        start, first, rest, last["stumpi"] = stumpi_updates(T, new, m)
        runs["s_start"].append(start)
        runs["s_first"].append(first)
        runs["s_rest"].append(rest)

    for round_ in range(args.rounds):
        for name, contender in ((("corvane", ours), ("STUMPY", theirs)) if round_ % 2 == 0
                                else (("STUMPY", theirs), ("corvane", ours))):
            contender()
            print(f"round {round_ + 1}/{args.rounds}: {name} done", flush=True)

    med = {key: statistics.median(values) for key, values in runs.items()}
    # The windows an update walks: halfway through the updates, or those kept.
    windows = n - m + 1 + (0 if EGRESS else updates // 2)
    c_rate = (updates - 1) / med["c_rest"]
    s_rate = (updates - 1) / med["s_rest"]
    e_rate = (updates - 1) / med["e_all"]
    c_ns = 1e9 / c_rate / windows
    s_ns = 1e9 / s_rate / windows
    c_start = med["c_start"]
    c_first = statistics.median(a + b for a, b in zip(runs["c_start"], runs["c_first"]))
    s_first = statistics.median(a + b for a, b in zip(runs["s_start"], runs["s_first"]))

    print()
    kept = ", the last n values kept (egress)" if EGRESS else ""
    print(f"n = {n}, m = {m}, {updates} updates continuing the walk{kept}, one thread, "
          f"median of {args.rounds} interleaved rounds")
    print()
    print("| measurement | corvane | STUMPY `stumpi` | corvane vs STUMPY (× faster) |")
    print("|---|---|---|---|")
    print(f"| `update(value)`, updates per second | {c_rate:,.0f} | {s_rate:,.0f} "
          f"| {c_rate / s_rate:.2f} |")
    print(f"| `extend` in chunks of {chunk}, updates per second | {e_rate:,.0f} | — | — |")
    print(f"| per update, ns per window {'kept' if EGRESS else 'so far'} | {c_ns:.2f} "
          f"| {s_ns:.2f} | {s_ns / c_ns:.2f} |")
    print(f"| start-up: series to stream, s | {c_start:.3f} | {med['s_start']:.3f} "
          f"| {med['s_start'] / c_start:.2f} |")
    print(f"| series to first update (start-up and one update), s | {c_first:.3f} "
          f"| {s_first:.3f} | {s_first / c_first:.2f} |")
    print(f"| one batch join, `matrix_profile(T, {m}, threads=1)`, s | {med['batch']:.3f} "
          f"| — | — |")
    print()
    print(f"corvane: series to first update = {c_first / med['batch']:.2f} × one batch join; "
          f"extend / update rate = {e_rate / c_rate:.2f}")

    # Checks: the stream is the batch join of its series, extend() and
    # update() give the same profile, and STUMPY's scores are corvane's.
    # With egress, stumpi's P_ keeps stale entries of windows whose match
    # left (below the true distance), so its error against the batch join is
    # reported, not checked.
    s, extended, scores = last["stream"], last["extended"], last["scores"]
    want = corvane.matrix_profile(s.T, m, threads=1)
    if EGRESS:
        ours = max(np.max(np.abs(s.P - want.P)), np.max(np.abs(extended.P - want.P)))
        theirs = np.max(np.abs(np.asarray(last["stumpi"].P_, dtype=np.float64) - want.P))
        print(f"check: stream within {EGRESS_TOLERANCE:.0e} of the batch join of the values "
              f"kept: {'PASS' if ours <= EGRESS_TOLERANCE else 'FAIL'} ({ours:.1e}); "
              f"stumpi's P_ against it: largest error {theirs:.1e}")
        return 0 if ours <= EGRESS_TOLERANCE else 1
    exact = (np.array_equal(s.P.view(np.int64), want.P.view(np.int64))
             and np.array_equal(s.I, want.I)
             and np.array_equal(extended.P.view(np.int64), s.P.view(np.int64)))
    theirs_scores = np.asarray(last["stumpi"].left_P_[-updates:], dtype=np.float64)
    finite = np.isfinite(scores) & np.isfinite(theirs_scores)
    same_finite = np.array_equal(np.isfinite(scores), np.isfinite(theirs_scores))
    error = float(np.max(np.abs(theirs_scores[finite] - scores[finite])
                         / np.maximum(1.0, np.abs(scores[finite])), initial=0.0))
    print(f"check: stream == batch join bit for bit: {'PASS' if exact else 'FAIL'}; "
          f"STUMPY's scores vs corvane's: {'PASS' if same_finite and error <= TOLERANCE else 'FAIL'}"
          f" ({error:.1e})")
    return 0 if exact and same_finite and error <= TOLERANCE else 1


if __name__ == "__main__":
    raise SystemExit(main())
