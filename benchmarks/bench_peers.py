"""Benchmark corvane against STUMPY, SCAMP (pyscamp) and NumPy.

Usage:
    python benchmarks/bench_peers.py [--quick] [--out benchmarks/results]
                                     [--repeats K] [--budget SECONDS]

Every measurement runs in its own child process (this script re-invoked with
--child), so that its peak resident memory (ru_maxrss) belongs to that case
alone and NUMBA_NUM_THREADS is set before numba is imported. Each child makes
its inputs (deterministic random walks), does one small warm-up call (so
STUMPY's numba JIT is excluded), then times the call up to K times and
reports the best. Every peer's result is checked against corvane's on the
same input. Output: a markdown table printed and written to OUT/table.md, a
chart OUT/pairs_per_second.png and the raw numbers in OUT/results.json.
"""
import argparse
import json
import math
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

M = 100
SEED = 20240601
CORES = os.cpu_count() or 1
# Largest allowed |peer - corvane| / max(1, |corvane|) over entries finite in both.
# corvane's rolling deviation comes from prefix sums of squares without
# re-centering: for a 2^20-step random walk (|T| up to ~3000) it is good to
# ~3e-5 relative, so mean/std gets 1e-4. SCAMP returns float32 profiles and
# is itself off by ~2e-6 against an exact reference, so it gets 1e-5.
TOLERANCE = {"self": 1e-6, "ab": 1e-6, "self_raw": 1e-6, "ab_raw": 1e-6,
             "sdp": 1e-9, "meanstd": 1e-4}
PEER_TOLERANCE = {"scamp": 1e-5}
KIND_TITLE = {"self": "self-join z-norm", "ab": "AB-join z-norm",
              "self_raw": "self-join raw ED", "ab_raw": "AB-join raw ED",
              "sdp": "sliding dot product", "meanstd": "rolling mean/std"}
# (implementation, thread count) of every peer, by kind of case.
PEERS = {
    "self": [("stumpy", 1), ("stumpy", CORES), ("scamp", 1), ("scamp", CORES)],
    "ab": [("stumpy", 1), ("stumpy", CORES), ("scamp", 1), ("scamp", CORES)],
    "self_raw": [("stumpy", 1), ("stumpy", CORES)],
    "ab_raw": [("stumpy", 1), ("stumpy", CORES)],
    "sdp": [("stumpy", 1), ("numpy-direct", 1), ("numpy-fft", 1)],
    "meanstd": [("stumpy", 1), ("stumpy", CORES), ("numpy-cumsum", 1)],
}
NOT_OFFERED = {  # peers that have no such computation at all
    "self_raw": "SCAMP: not offered (pyscamp computes z-normalized profiles only)",
    "ab_raw": "SCAMP: not offered (pyscamp computes z-normalized profiles only)",
}


def cases(quick):
    """(kind, n1, n2, peers): n2 is the second series (AB) or query length."""
    if quick:
        self_ns, ab, raw, big = [2**11, 2**12], 2**11, 2**11, 2**16
        out = [("self", n, 0, True) for n in self_ns]
        out += [("ab", ab, ab, True), ("self_raw", raw, 0, True),
                ("ab_raw", raw, raw, True)]
    else:
        big = 2**20
        out = [("self", n, 0, True) for n in (2**14, 2**15, 2**16, 2**17)]
        out += [("ab", 2**15, 2**15, True),
                # STUMPY's raw-distance functions are slow: they run at 2^15
                # only, corvane at 2^15 (same input, for the ratio) and 2^16.
                ("self_raw", 2**16, 0, False), ("self_raw", 2**15, 0, True),
                ("ab_raw", 2**15, 2**15, True)]
    out += [("sdp", big, M, True), ("meanstd", big, 0, True)]
    return out


def pair_updates(kind, n1, n2):
    """Pairs of windows one call compares (0 for the non-join kinds)."""
    p1 = n1 - M + 1
    if kind in ("self", "self_raw"):
        e = math.ceil(M / 4)  # pairs i < j with j - i >= e + 1
        k = max(p1 - e - 1, 0)
        return k * (k + 1) // 2
    if kind in ("ab", "ab_raw"):
        return p1 * (n2 - M + 1)
    return 0


def walk(n, seed):
    return np.cumsum(np.random.default_rng(seed).standard_normal(n))


# ---------------------------------------------------------------- child side

def need(module, hint):
    """Import a peer, or fail with a message that names how to install it."""
    try:
        return __import__(module)
    except ImportError as exc:
        raise SystemExit(f"{module} not installed ({hint}): {exc}") from None


def make_call(impl, threads, kind):
    """A function of (T1, T2) computing the case with one implementation,
    and a function turning its result into a float64 array."""
    as_f64 = lambda r: np.asarray(r, dtype=np.float64)
    if impl == "corvane":
        cv = need("_corvane", "pip install --no-build-isolation .")
        cv.initialize()
        return {
            "self": lambda a, b: cv.selfjoin(a, M),
            "self_raw": lambda a, b: cv.selfjoin(a, M, normalize=False),
            "ab": lambda a, b: cv.abjoin(a, b, M),
            "ab_raw": lambda a, b: cv.abjoin(a, b, M, normalize=False),
            "sdp": lambda a, b: cv.sliding_dot_product(a, b),
            "meanstd": lambda a, b: cv.compute_mean_std(a, M),
        }[kind], as_f64
    if impl == "stumpy":
        stumpy = need("stumpy", "pip install stumpy")
        if hasattr(stumpy, "cache") and hasattr(stumpy.cache, "_enable"):
            stumpy.cache._enable()  # only shortens warm-ups; not timed
        col0 = lambda r: np.asarray(r[:, 0], dtype=np.float64)
        return {
            "self": (lambda a, b: stumpy.stump(a, M), col0),
            "self_raw": (lambda a, b: stumpy.aamp(a, M), col0),
            "ab": (lambda a, b: stumpy.stump(a, M, b, ignore_trivial=False), col0),
            "ab_raw": (lambda a, b: stumpy.aamp(a, M, b, ignore_trivial=False), col0),
            "sdp": (lambda a, b: stumpy.core.sliding_dot_product(b, a), as_f64),
            "meanstd": (lambda a, b: stumpy.core.compute_mean_std(a, M), as_f64),
        }[kind]
    if impl == "scamp":
        # 1NN profile with index: its API offers no distance-only join
        pyscamp = need("pyscamp", "FORCE_NO_CUDA=1 pip install pyscamp")
        # float32 profile and int32 neighbour index, kept for the check
        both = lambda r: np.vstack([np.asarray(x, dtype=np.float64) for x in r])
        return {
            "self": lambda a, b: pyscamp.selfjoin(a, M, threads=threads, gpus=[]),
            "ab": lambda a, b: pyscamp.abjoin(a, b, M, threads=threads, gpus=[]),
        }[kind], both
    if impl == "numpy-direct":
        return lambda a, b: np.convolve(a, b[::-1], "valid"), as_f64
    if impl == "numpy-fft":
        def fft_sdp(a, b):
            n, m = len(a), len(b)
            size = 1 << (n + m - 2).bit_length()
            y = np.fft.irfft(np.fft.rfft(a, size) * np.fft.rfft(b[::-1], size), size)
            return y[m - 1:n]
        return fft_sdp, as_f64
    if impl == "numpy-cumsum":
        def cumsum_mean_std(a, b, m=M):
            s = np.concatenate(([0.0], np.cumsum(a)))
            q = np.concatenate(([0.0], np.cumsum(a * a)))
            mean = (s[m:] - s[:-m]) / m
            var = (q[m:] - q[:-m]) / m - mean * mean
            return mean, np.sqrt(np.maximum(var, 0.0))
        return cumsum_mean_std, as_f64
    raise ValueError(impl)


def current_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(job):
    kind, n1, n2 = job["kind"], job["n1"], job["n2"]
    T1 = walk(n1, SEED)
    T2 = walk(n2, SEED + 1) if n2 else None
    call, convert = make_call(job["impl"], job["threads"], kind)
    # Warm-up on a small input of the same kind (JIT compilation, first touch).
    w2 = walk(min(n2, 2 * M) if kind == "sdp" else 4 * M, SEED + 2) if n2 else None
    call(walk(4 * M, SEED + 3), w2)
    base_kib = current_rss_kib()
    times, result = [], None
    while len(times) < job["repeats"]:
        result = None  # so that two results are never alive at once
        t0 = time.perf_counter()
        result = call(T1, T2)
        times.append(time.perf_counter() - t0)
        if sum(times) > job["budget"]:
            break
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    np.save(job["save"], convert(result))
    return {"seconds": min(times), "repeats": len(times),
            "peak_mib": peak_kib / 1024, "base_mib": base_kib / 1024}


# --------------------------------------------------------------- parent side

def run_child(job):
    env = dict(os.environ)
    env["NUMBA_NUM_THREADS"] = str(job["threads"])
    env.setdefault("NUMBA_CACHE_DIR",
                   os.path.join(tempfile.gettempdir(), "corvane-bench-numba-cache"))
    cmd = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True,
                              timeout=job["timeout"])
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {job['timeout']} s"}
    if proc.returncode != 0:
        lines = (proc.stderr or proc.stdout).strip().splitlines() or ["?"]
        return {"error": lines[-1][:160]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def compare(kind, impl, peer, ref):
    """'PASS (max rel diff)' or 'FAIL (...)' for a peer's result against corvane's."""
    tol = max(TOLERANCE[kind], PEER_TOLERANCE.get(impl, 0.0))
    peer, ref = np.array(peer, dtype=np.float64), np.asarray(ref, dtype=np.float64)
    e, extra = math.ceil(M / 4), ""
    if impl == "scamp":
        peer, index = peer
        if kind == "self":
            # SCAMP's exclusion zone is one diagonal narrower: it also admits
            # |i - j| = ceil(m/4). Where its neighbour lies on that diagonal,
            # its distance may only be smaller than corvane's; compare the rest.
            edge = np.abs(index - np.arange(len(index))) == e
            if np.any(peer[edge] > ref[edge] * (1 + tol) + tol):
                return "FAIL (above corvane at lag ceil(m/4))"
            peer[edge], extra = ref[edge], f"; {int(edge.sum())} at lag ceil(m/4), checked <="
    if peer.shape != ref.shape:
        return f"FAIL (shape {peer.shape} vs {ref.shape})"
    if kind == "self":
        # corvane reports min(distance, sqrt(2m)) for windows 0 .. ceil(m/4).
        head = peer[..., : e + 1]
        peer[..., : e + 1] = np.fmin(head, math.sqrt(2 * M))
    fin_p, fin_r = np.isfinite(peer), np.isfinite(ref)
    if not np.array_equal(fin_p, fin_r):
        return f"FAIL ({int(np.sum(fin_p != fin_r))} entries finite in one only)"
    both = fin_p & fin_r
    if not both.any():
        return "PASS (no finite entries)"
    rel = np.abs(peer[both] - ref[both]) / np.maximum(1.0, np.abs(ref[both]))
    worst = float(rel.max())
    return f"{'PASS' if worst <= tol else 'FAIL'} ({worst:.1e}{extra})"


def size_text(kind, n1, n2):
    if kind in ("ab", "ab_raw"):
        return f"2^{n1.bit_length() - 1} x 2^{n2.bit_length() - 1}"
    if kind == "sdp":
        return f"2^{n1.bit_length() - 1}, q={n2}"
    return f"2^{n1.bit_length() - 1}"


def fmt_rate(x):
    return "—" if not x else f"{x:.3g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, smoke run")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    ap.add_argument("--repeats", type=int, default=3, help="best of K timed calls")
    ap.add_argument("--budget", type=float, default=20.0,
                    help="stop repeating a case once its timed calls exceed this")
    ap.add_argument("--kinds", default=",".join(KIND_TITLE),
                    help="comma-separated subset of: " + ",".join(KIND_TITLE))
    ap.add_argument("--timeout", type=float, default=1200.0, help="per child process")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(json.loads(args.child))))
        return 0

    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    rows, notes = [], []
    start = time.perf_counter()
    for kind, n1, n2, with_peers in cases(args.quick):
        if kind not in args.kinds.split(","):
            continue
        impls = [("corvane", 1)] + (PEERS[kind] if with_peers else [])
        if with_peers and kind in NOT_OFFERED:
            notes.append(NOT_OFFERED[kind])
        ref = None
        for impl, threads in impls:
            tag = f"{kind}_{n1}_{n2}_{impl}_{threads}"
            job = {"kind": kind, "n1": n1, "n2": n2, "impl": impl,
                   "threads": threads, "repeats": args.repeats,
                   "budget": args.budget, "timeout": args.timeout,
                   "save": os.path.join(tmp, tag + ".npy")}
            res = run_child(job)
            row = {"kind": kind, "n1": n1, "n2": n2, "impl": impl,
                   "threads": threads, **res}
            pairs = pair_updates(kind, n1, n2)
            if "seconds" in res:
                row["rate"] = (pairs or n1) / res["seconds"]
                out = np.load(job["save"])
                if impl == "corvane":
                    ref, row["check"] = out, "reference"
                else:
                    row["check"] = (compare(kind, impl, out, ref) if ref is not None
                                    else "n/a (no corvane result)")
            else:
                row["check"] = "n/a"
            row["_case"] = f"{kind}_{n1}_{n2}"
            rows.append(row)
            print(f"  {KIND_TITLE[kind]:20s} {size_text(kind, n1, n2):16s} "
                  f"{impl}x{threads}: " + (f"{res['seconds']:.4f} s {row['check']}"
                                           if "seconds" in res else res["error"]),
                  flush=True)
    # corvane/peer ratios on identical inputs
    corv = {r["_case"]: r.get("rate") for r in rows if r["impl"] == "corvane"}
    for r in rows:
        if r["impl"] != "corvane" and r.get("rate") and corv.get(r["_case"]):
            r["ratio"] = corv[r["_case"]] / r["rate"]
    shutil.rmtree(tmp, ignore_errors=True)
    total = time.perf_counter() - start
    table = render_table(rows, notes, args, total)
    print("\n" + table)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(table)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(rows, f, indent=1)
    draw_chart(rows, os.path.join(args.out, "pairs_per_second.png"))
    fails = [r for r in rows if str(r.get("check", "")).startswith("FAIL")]
    return 1 if fails else 0


IMPL_TITLE = {"corvane": "corvane", "stumpy": "STUMPY", "scamp": "SCAMP (pyscamp)",
              "numpy-direct": "NumPy np.convolve", "numpy-fft": "NumPy rfft/irfft",
              "numpy-cumsum": "NumPy cumsum"}


def render_table(rows, notes, args, total):
    head = ("| case | n | implementation | threads | seconds (best of k) | k "
            "| pair-updates/s (values/s) | corvane/peer | peak RSS MiB | +RSS MiB "
            "| check vs corvane |")
    lines = [f"Mode: {'quick' if args.quick else 'full'}; m = {M}; cores = {CORES}; "
             f"numpy {np.__version__}; total wall time {total:.0f} s.", "",
             head, "|" + "---|" * 11]
    for r in rows:
        ok = "seconds" in r
        lines.append("| " + " | ".join([
            KIND_TITLE[r["kind"]], size_text(r["kind"], r["n1"], r["n2"]),
            IMPL_TITLE[r["impl"]], str(r["threads"]),
            f"{r['seconds']:.4f}" if ok else "**" + r["error"].replace("|", "/") + "**",
            str(r["repeats"]) if ok else "—",
            fmt_rate(r.get("rate")) + (" values/s" if ok and not pair_updates(
                r["kind"], r["n1"], r["n2"]) else ""),
            f"{r['ratio']:.2f}" if r.get("ratio") else "—",
            f"{r['peak_mib']:.0f}" if ok else "—",
            f"{max(0.0, r['peak_mib'] - r['base_mib']):.0f}" if ok else "—",
            r["check"]]) + " |")
    if not args.quick:
        notes.insert(0, "STUMPY's raw-distance functions (stumpy.aamp) are slow and run "
                     "at smaller n than corvane's largest raw case; every rate comes "
                     "from that row's own n, and ratios compare equal inputs.")
    lines += ["", "Notes:",
              "- corvane/peer = corvane's rate / the peer's rate on the same input "
              "(> 1: corvane is faster); corvane runs on one thread.",
              "- Self-join pair-updates = pairs (i, j), i < j, j - i > ceil(m/4); "
              "AB-join = p1 * p2; for the sliding dot product and mean/std the "
              "rate is input values per second.",
              "- SCAMP's Python API has no distance-only 1NN profile: pyscamp.selfjoin "
              "/ abjoin return the float32 profile plus the int32 index (threads=K, "
              "gpus=[]). Its self-join exclusion zone also admits |i - j| = ceil(m/4); "
              "entries whose SCAMP neighbour lies on that diagonal are checked to be "
              "<= corvane's, all others for agreement.",
              "- peak RSS is the child process's ru_maxrss (interpreter and libraries "
              "included); +RSS is peak minus the resident size just before the timed "
              "calls."] + [f"- {n}" for n in dict.fromkeys(notes)]
    return "\n".join(lines) + "\n"


def draw_chart(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    joins = [r for r in rows if r.get("rate") and r["kind"] in ("self", "ab", "self_raw", "ab_raw")]
    cases_ = list(dict.fromkeys((r["kind"], r["n1"], r["n2"]) for r in joins))
    series = list(dict.fromkeys((r["impl"], r["threads"]) for r in joins))
    fig, ax = plt.subplots(figsize=(max(8, 1.3 * len(cases_)) + 2, 5))
    width = 0.8 / max(1, len(series))
    for s, (impl, threads) in enumerate(series):
        xs, ys = [], []
        for c, case in enumerate(cases_):
            for r in joins:
                if (r["kind"], r["n1"], r["n2"]) == case and (r["impl"], r["threads"]) == (impl, threads):
                    xs.append(c + (s - (len(series) - 1) / 2) * width)
                    ys.append(r["rate"])
        ax.bar(xs, ys, width, label=f"{IMPL_TITLE[impl]} x{threads}")
    ax.set_xticks(range(len(cases_)))
    ax.set_xticklabels([f"{KIND_TITLE[k]}\n{size_text(k, a, b)}" for k, a, b in cases_], fontsize=8)
    ax.set_yscale("log")
    ax.set_ylabel("pair-updates per second")
    ax.set_title(f"Matrix profile throughput, m = {M} (higher is better)")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
