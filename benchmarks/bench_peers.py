"""Benchmark corvane against STUMPY, SCAMP (its command-line client and pyscamp)
and NumPy.

Usage:
    python benchmarks/bench_peers.py [--quick] [--out benchmarks/results]
                                     [--repeats K] [--budget SECONDS]

Every implementation of a case runs in its own worker process (this script
re-invoked with --worker), so that its peak resident memory (ru_maxrss)
belongs to it alone and NUMBA_NUM_THREADS is set before numba is imported.
Each worker makes its inputs (deterministic random walks), does one small
warm-up call (so STUMPY's numba JIT is excluded) and waits. The parent then
times the case in rounds: each round runs every implementation once, one
after the other, so that corvane and its peers see the same load on the
machine; each reports the best of its K calls. SCAMP's command-line client
is built once from the pyscamp source distribution into a cache directory
outside the repository and timed by the join time it prints itself. Every
peer's result is checked against corvane's on the same input. Output: a
markdown table printed and written to OUT/table.md, a chart
OUT/pairs_per_second.png and the raw numbers in OUT/results.json.
"""
import argparse
import glob
import json
import math
import os
import queue
import re
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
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
PEER_TOLERANCE = {"scamp": 1e-5, "scamp-cli": 1e-5}
KIND_TITLE = {"self": "self-join z-norm", "ab": "AB-join z-norm",
              "self_raw": "self-join raw ED", "ab_raw": "AB-join raw ED",
              "sdp": "sliding dot product", "meanstd": "rolling mean/std"}
# (implementation, thread count) of every peer, by kind of case.
PEERS = {
    "self": [("corvane-lib", 1), ("corvane-lib", CORES), ("stumpy", 1),
             ("stumpy", CORES), ("scamp-cli", 1), ("scamp-cli", CORES),
             ("scamp", 1), ("scamp", CORES)],
    "ab": [("corvane-lib", 1), ("corvane-lib", CORES), ("stumpy", 1),
           ("stumpy", CORES), ("scamp-cli", 1), ("scamp-cli", CORES),
           ("scamp", 1), ("scamp", CORES)],
    "self_raw": [("corvane-lib", 1), ("stumpy", 1), ("stumpy", CORES)],
    "ab_raw": [("corvane-lib", 1), ("stumpy", 1), ("stumpy", CORES)],
    "sdp": [("stumpy", 1), ("numpy-direct", 1), ("numpy-fft", 1)],
    "meanstd": [("stumpy", 1), ("stumpy", CORES), ("numpy-cumsum", 1)],
}
NOT_OFFERED = {  # peers that have no such computation at all
    "self_raw": "SCAMP: not offered (SCAMP computes z-normalized profiles only)",
    "ab_raw": "SCAMP: not offered (SCAMP computes z-normalized profiles only)",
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


# ------------------------------------------------------- SCAMP's CLI build

# The client prints this once per join; the seconds are the join alone (the
# statistics' precomputation, reading the input and writing the output are
# outside it).
SCAMP_JOIN_TIME = re.compile(
    r"Finished\s+\d+\s+SCAMP tiles to generate\s+matrix profile in\s+"
    r"([0-9.eE+-]+)\s+seconds")
# pyscamp's CMakeLists builds gflags from a bundled copy that its source
# distribution lacks; the system's gflags (Debian: libgflags-dev) stands in.
GFLAGS_BUNDLED = """  add_subdirectory(third_party/gflags)
  include_directories(third_party/gflags/include/)"""
GFLAGS_SYSTEM = "  find_package(gflags REQUIRED)"


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(base, "corvane-bench")


def installed_pyscamp_version():
    try:
        from importlib.metadata import version
        return version("pyscamp")
    except Exception:  # not installed, or no metadata
        return None


def log_tail(path, lines=1):
    try:
        with open(path, errors="replace") as f:
            text = [l.strip() for l in f if l.strip()]
    except OSError:
        return "?"
    errors = [l for l in text if "error" in l.lower()]
    return " / ".join((errors or text)[-lines:])[:200] or "?"


def build_scamp_cli(rebuild=False):
    """Path of SCAMP's command-line client, built once into the cache from the
    pyscamp source distribution (the release of the installed pyscamp, else
    the latest). Returns (path, None) or (None, reason)."""
    ver = installed_pyscamp_version()
    home = os.path.join(cache_root(), f"scamp-cli-{ver or 'latest'}")
    binary = os.path.join(home, "SCAMP")
    if os.path.isfile(binary) and os.access(binary, os.X_OK) and not rebuild:
        return binary, None
    for tool in ("cmake", "c++"):
        if not shutil.which(tool):
            return None, f"SCAMP CLI not built: no {tool} on PATH"
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    log = os.path.join(home, "build.log")
    print(f"building SCAMP's command-line client in {home} (once) ...", flush=True)

    def step(what, cmd, cwd=None, env=None):
        with open(log, "a") as f:
            f.write(f"$ {' '.join(cmd)}\n")
            f.flush()
            rc = subprocess.run(cmd, cwd=cwd, env=env, stdout=f,
                                stderr=subprocess.STDOUT).returncode
        return None if rc == 0 else f"SCAMP CLI not built: {what} failed ({log_tail(log)}; log {log})"

    requirement = f"pyscamp=={ver}" if ver else "pyscamp"
    dl = os.path.join(home, "download")
    err = step("pip download", [sys.executable, "-m", "pip", "download", "--no-binary",
                                ":all:", "--no-deps", "-d", dl, requirement])
    if err:
        return None, err
    archives = glob.glob(os.path.join(dl, "pyscamp-*.tar.gz"))
    if not archives:
        return None, f"SCAMP CLI not built: no pyscamp source archive in {dl}"
    with tarfile.open(archives[0]) as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(home, filter="data")
        else:
            tar.extractall(home)
    src = [d for d in glob.glob(os.path.join(home, "pyscamp-*")) if os.path.isdir(d)][0]
    lists = os.path.join(src, "CMakeLists.txt")
    with open(lists) as f:
        text = f.read()
    if GFLAGS_BUNDLED not in text:
        return None, ("SCAMP CLI not built: this pyscamp release's CMakeLists.txt "
                      "has no bundled-gflags block to replace")
    with open(lists, "w") as f:
        f.write(text.replace(GFLAGS_BUNDLED, GFLAGS_SYSTEM))
    build = os.path.join(home, "build")
    env = dict(os.environ, FORCE_NO_CUDA="1")
    err = step("cmake configure (needs libgflags-dev)",
               ["cmake", "-S", src, "-B", build, "-DFORCE_NO_CUDA=1",
                "-DCMAKE_BUILD_TYPE=Release"], env=env)
    if err:
        return None, err
    err = step("cmake build", ["cmake", "--build", build, "--target", "SCAMP",
                               "-j", str(CORES)], env=env)
    if err:
        return None, err
    shutil.copy2(os.path.join(build, "SCAMP"), binary)
    shutil.rmtree(build, ignore_errors=True)
    return binary, None


# --------------------------------------------------------------- worker side

def need(module, hint):
    """Import a peer, or fail with a message that names how to install it."""
    try:
        return __import__(module)
    except ImportError as exc:
        raise SystemExit(f"{module} not installed ({hint}): {exc}") from None


def scamp_cli_call(job):
    """A function of (T1, T2) that runs SCAMP's client on text copies of the
    inputs in the worker's directory and returns (output file, join seconds)."""
    workdir, written, peak_kib = job["workdir"], {}, [0]

    def text_file(series):
        # Each input is written once, before any timed call.
        key = id(series)
        if key not in written:
            path = os.path.join(workdir, f"input{len(written)}.txt")
            np.savetxt(path, series, fmt="%.17g")
            written[key] = (path, series)  # keeps the id valid
        return written[key][0]

    def run(cmd):
        # Polls the client's peak resident size (VmHWM) while it runs: the
        # worker's own rusage of children would count the interpreter it
        # was started from.
        proc = subprocess.Popen(cmd, cwd=workdir, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        while True:
            try:
                said, _ = proc.communicate(timeout=0.05)
                return proc.returncode, said
            except subprocess.TimeoutExpired:
                try:
                    with open(f"/proc/{proc.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak_kib[0] = max(peak_kib[0], int(line.split()[1]))
                except OSError:
                    pass

    def call(a, b):
        out = os.path.join(workdir, "profile.txt")
        cmd = [job["scamp_cli"], f"--window={M}", f"--input_a_file_name={text_file(a)}",
               "--profile_type=1NN", "--double_precision", "--no_gpu",
               f"--num_cpu_workers={job['threads']}", "--print_debug_info",
               f"--output_a_file_name={out}",
               f"--output_b_file_name={os.path.join(workdir, 'rows.txt')}"]
        if b is not None:
            cmd.append(f"--input_b_file_name={text_file(b)}")
        status, said = run(cmd)
        if status != 0:
            last = (said.strip().splitlines() or ["?"])[-1]
            raise RuntimeError(f"SCAMP exited with status {status}: {last}")
        found = SCAMP_JOIN_TIME.search(said)
        if not found:
            raise RuntimeError("SCAMP printed no join time")
        return out, float(found.group(1))

    call.peak_kib = peak_kib
    return call


def make_call(impl, threads, kind, job):
    """A function of (T1, T2) computing the case with one implementation, a
    function turning its result into a float64 array, and whether the call
    returns (result, seconds) timed by the implementation itself."""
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
        }[kind], as_f64, False
    if impl == "corvane-lib":
        lib = need("corvane", "pip install --no-build-isolation .")
        profile = lambda a, b, normalize: lib.matrix_profile(
            a, M, b, normalize=normalize, threads=threads).P
        return {
            "self": lambda a, b: profile(a, None, True),
            "self_raw": lambda a, b: profile(a, None, False),
            "ab": lambda a, b: profile(a, b, True),
            "ab_raw": lambda a, b: profile(a, b, False),
        }[kind], as_f64, False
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
        }[kind] + (False,)
    if impl == "scamp-cli":
        # 1NN: the distance profile alone, in double precision, on the CPU;
        # the result is the text file the client wrote.
        return scamp_cli_call(job), lambda path: np.loadtxt(path, dtype=np.float64), True
    if impl == "scamp":
        # 1NN profile with index: its API offers no distance-only join
        pyscamp = need("pyscamp", "FORCE_NO_CUDA=1 pip install pyscamp")
        # float32 profile and int32 neighbour index, kept for the check
        both = lambda r: np.vstack([np.asarray(x, dtype=np.float64) for x in r])
        return {
            "self": lambda a, b: pyscamp.selfjoin(a, M, threads=threads, gpus=[]),
            "ab": lambda a, b: pyscamp.abjoin(a, b, M, threads=threads, gpus=[]),
        }[kind], both, False
    if impl == "numpy-direct":
        return lambda a, b: np.convolve(a, b[::-1], "valid"), as_f64, False
    if impl == "numpy-fft":
        def fft_sdp(a, b):
            n, m = len(a), len(b)
            size = 1 << (n + m - 2).bit_length()
            y = np.fft.irfft(np.fft.rfft(a, size) * np.fft.rfft(b[::-1], size), size)
            return y[m - 1:n]
        return fft_sdp, as_f64, False
    if impl == "numpy-cumsum":
        def cumsum_mean_std(a, b, m=M):
            s = np.concatenate(([0.0], np.cumsum(a)))
            q = np.concatenate(([0.0], np.cumsum(a * a)))
            mean = (s[m:] - s[:-m]) / m
            var = (q[m:] - q[:-m]) / m - mean * mean
            return mean, np.sqrt(np.maximum(var, 0.0))
        return cumsum_mean_std, as_f64, False
    raise ValueError(impl)


def current_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def inputs(kind, n1, n2):
    T1 = walk(n1, SEED)
    T2 = walk(n2, SEED + 1) if n2 else None
    return T1, T2


def worker(job):
    """Serves one implementation of one case: set up and warm up, then one
    timed call per "run" line on stdin, and on "finish" save the last result
    and report the peak memory. Replies are JSON lines on the original
    stdout; anything the libraries print goes to stderr."""
    reply = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)

    def send(obj):
        reply.write(json.dumps(obj) + "\n")
        reply.flush()

    kind, n1, n2 = job["kind"], job["n1"], job["n2"]
    T1, T2 = inputs(kind, n1, n2)
    call, convert, self_timed = make_call(job["impl"], job["threads"], kind, job)
    # Warm-up on a small input of the same kind (JIT compilation, first touch).
    w2 = walk(min(n2, 2 * M) if kind == "sdp" else 4 * M, SEED + 2) if n2 else None
    call(walk(4 * M, SEED + 3), w2)
    send({"ready": True, "base_mib": current_rss_kib() / 1024})
    result = None
    for line in sys.stdin:
        command = line.strip()
        if command == "run":
            result = None  # so that two results are never alive at once
            t0 = time.perf_counter()
            result = call(T1, T2)
            wall = time.perf_counter() - t0
            seconds = wall
            if self_timed:
                result, seconds = result
            send({"seconds": seconds, "wall": wall})
        elif command == "finish":
            if self_timed:  # the client process's peak, from /proc
                peak_kib = call.peak_kib[0]
            else:
                peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            np.save(job["save"], convert(result))
            send({"peak_mib": peak_kib / 1024})
            return 0
    return 1


# --------------------------------------------------------------- parent side

class Worker:
    """A worker process of one implementation, talked to over pipes."""

    def __init__(self, job, tmp):
        env = dict(os.environ)
        env["NUMBA_NUM_THREADS"] = str(job["threads"])
        env.setdefault("NUMBA_CACHE_DIR",
                       os.path.join(tempfile.gettempdir(), "corvane-bench-numba-cache"))
        self.timeout = job["timeout"]
        self.stderr_path = os.path.join(tmp, job["tag"] + ".stderr")
        self.stderr = open(self.stderr_path, "w")
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)]
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def receive(self):
        """The next reply, or raises RuntimeError with the worker's last words."""
        try:
            line = self.lines.get(timeout=self.timeout)
        except queue.Empty:
            self.close()
            raise RuntimeError(f"timed out after {self.timeout:.0f} s") from None
        if line is None:
            self.close()
            raise RuntimeError(log_tail(self.stderr_path)[:160])
        return json.loads(line)

    def ask(self, command):
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # the reply (EOF) tells what happened
        return self.receive()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.stderr.close()


def run_case(jobs, tmp, repeats, budget):
    """Times the implementations of one case in interleaved rounds. Returns
    one dict per job: seconds (best), repeats, walls, memory, or error."""
    results = [{} for _ in jobs]
    workers = [None] * len(jobs)
    for i, job in enumerate(jobs):
        if job.get("error"):
            results[i] = {"error": job["error"]}
            continue
        # One at a time: a warm-up never overlaps another worker's.
        workers[i] = Worker(job, tmp)
        try:
            results[i] = {"base_mib": workers[i].receive()["base_mib"],
                          "times": [], "walls": []}
        except RuntimeError as exc:
            results[i], workers[i] = {"error": str(exc)}, None
    for _ in range(repeats):
        active = [i for i, w in enumerate(workers)
                  if w is not None and sum(results[i]["times"]) <= budget]
        if not active:
            break
        for i in active:
            try:
                answer = workers[i].ask("run")
            except RuntimeError as exc:
                results[i], workers[i] = {"error": str(exc)}, None
                continue
            results[i]["times"].append(answer["seconds"])
            results[i]["walls"].append(answer["wall"])
    for i, w in enumerate(workers):
        if w is None:
            continue
        try:
            results[i]["peak_mib"] = w.ask("finish")["peak_mib"]
            w.close()
        except RuntimeError as exc:
            results[i] = {"error": str(exc)}
            continue
        times = results[i].pop("times")
        results[i].update(seconds=min(times), repeats=len(times),
                          wall=min(results[i].pop("walls")))
        if jobs[i]["impl"] == "scamp-cli":
            results[i]["base_mib"] = None  # the peak is the client process's
    return results


def edge_distances(T, e):
    """Z-normalized distance of every window to its neighbours at lag exactly
    e (the nearer of the two), computed directly; inf where none exists."""
    from numpy.lib.stride_tricks import sliding_window_view
    W = sliding_window_view(T, M)
    mu, sd = W.mean(axis=1), W.std(axis=1)
    qt = np.einsum("ij,ij->i", W[:-e], W[e:])
    corr = (qt - M * mu[:-e] * mu[e:]) / (M * sd[:-e] * sd[e:])
    d = np.sqrt(np.maximum(2 * M * (1 - corr), 0.0))
    out = np.full(len(W), np.inf)
    out[:-e] = d
    out[e:] = np.fmin(out[e:], d)
    return out


def compare(kind, impl, peer, ref, series=None):
    """'PASS (max rel diff)' or 'FAIL (...)' for a peer's result against
    corvane's; series is the self-join's input."""
    tol = max(TOLERANCE[kind], PEER_TOLERANCE.get(impl, 0.0))
    peer, ref = np.array(peer, dtype=np.float64), np.array(ref, dtype=np.float64)
    e, extra = math.ceil(M / 4), ""
    if impl == "scamp-cli" and kind == "self":
        # SCAMP's exclusion zone is one diagonal narrower: it also admits
        # |i - j| = ceil(m/4). Its 1NN profile has no index, so the expected
        # profile is corvane's with the distances at that lag taken in.
        edge = edge_distances(series, e)
        lower = edge < ref * (1 - tol) - tol
        ref = np.where(lower, edge, ref)
        extra = f"; {int(lower.sum())} nearest at lag ceil(m/4)"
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
    ap.add_argument("--timeout", type=float, default=1200.0,
                    help="per worker: its set-up, and each timed call")
    ap.add_argument("--scamp-cli", metavar="PATH",
                    help="use this SCAMP client instead of building one")
    ap.add_argument("--rebuild-scamp-cli", action="store_true",
                    help="build SCAMP's client again even if the cache has one")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(json.loads(args.worker))

    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="corvane-bench-")
    rows, notes = [], []
    start = time.perf_counter()
    todo = [c for c in cases(args.quick) if c[0] in args.kinds.split(",")]
    scamp_cli, scamp_cli_error = None, None
    if any(with_peers and ("scamp-cli", 1) in PEERS[kind]
           for kind, _, _, with_peers in todo):
        if args.scamp_cli:
            scamp_cli = os.path.abspath(args.scamp_cli)
        else:
            scamp_cli, scamp_cli_error = build_scamp_cli(args.rebuild_scamp_cli)
        print(f"SCAMP CLI: {scamp_cli or scamp_cli_error}", flush=True)
    for kind, n1, n2, with_peers in todo:
        impls = [("corvane", 1)] + (PEERS[kind] if with_peers else [])
        if with_peers and kind in NOT_OFFERED:
            notes.append(NOT_OFFERED[kind])
        jobs = []
        for impl, threads in impls:
            tag = f"{kind}_{n1}_{n2}_{impl}_{threads}"
            job = {"kind": kind, "n1": n1, "n2": n2, "impl": impl,
                   "threads": threads, "timeout": args.timeout, "tag": tag,
                   "save": os.path.join(tmp, tag + ".npy")}
            if impl == "scamp-cli":
                job.update(scamp_cli=scamp_cli, error=scamp_cli_error,
                           workdir=os.path.join(tmp, tag))
                os.makedirs(job["workdir"])
            jobs.append(job)
        print(f"  {KIND_TITLE[kind]} {size_text(kind, n1, n2)}: "
              f"{len(jobs)} implementations, interleaved", flush=True)
        ref = None
        for job, res in zip(jobs, run_case(jobs, tmp, args.repeats, args.budget)):
            impl, threads = job["impl"], job["threads"]
            row = {"kind": kind, "n1": n1, "n2": n2, "impl": impl,
                   "threads": threads, **res}
            pairs = pair_updates(kind, n1, n2)
            if "seconds" in res:
                row["rate"] = (pairs or n1) / res["seconds"]
                out = np.load(job["save"])
                if impl == "corvane":
                    ref, row["check"] = out, "reference"
                else:
                    series = inputs(kind, n1, n2)[0] if kind == "self" else None
                    row["check"] = (compare(kind, impl, out, ref, series)
                                    if ref is not None else "n/a (no corvane result)")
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
    notes.extend(library_notes(rows))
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


def library_notes(rows):
    """The library (corvane.matrix_profile, with the index) against pyscamp's
    profile and index, one thread each, and its second thread's gain."""
    rate = {(r["_case"], r["impl"], r["threads"]): r.get("rate") for r in rows}
    notes = []
    for case in dict.fromkeys(r["_case"] for r in rows):
        lib1, lib_all = rate.get((case, "corvane-lib", 1)), rate.get((case, "corvane-lib", CORES))
        scamp1, scamp_all = rate.get((case, "scamp", 1)), rate.get((case, "scamp", CORES))
        parts = []
        if lib1 and scamp1:
            parts.append(f"corvane.matrix_profile 1 thread / pyscamp 1 thread = {lib1 / scamp1:.2f}x")
        if lib1 and lib_all and CORES > 1:
            parts.append(f"corvane.matrix_profile {CORES} threads / 1 thread = {lib_all / lib1:.2f}x")
        if scamp1 and scamp_all and CORES > 1:
            parts.append(f"pyscamp {CORES} threads / 1 thread = {scamp_all / scamp1:.2f}x")
        if parts:
            notes.append(f"{case}: " + "; ".join(parts))
    return notes


IMPL_TITLE = {"corvane": "corvane", "corvane-lib": "corvane.matrix_profile", "stumpy": "STUMPY",
              "scamp-cli": "SCAMP CLI 1NN", "scamp": "SCAMP (pyscamp, with index)",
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
            f"{r['peak_mib']:.0f}" if ok and r.get("peak_mib") else "—",
            f"{max(0.0, r['peak_mib'] - r['base_mib']):.0f}"
            if ok and r.get("base_mib") is not None else "—",
            r["check"]]) + " |")
    if not args.quick:
        notes.insert(0, "STUMPY's raw-distance functions (stumpy.aamp) are slow and run "
                     "at smaller n than corvane's largest raw case; every rate comes "
                     "from that row's own n, and ratios compare equal inputs.")
    cli = [r for r in rows if r["impl"] == "scamp-cli" and "seconds" in r]
    if cli:
        notes.append("SCAMP CLI whole-process wall times (best; reading the text "
                     "input, precomputing, joining, writing the text output): " + "; ".join(
                         f"{KIND_TITLE[r['kind']]} {size_text(r['kind'], r['n1'], r['n2'])} "
                         f"x{r['threads']}: {r['wall']:.3f} s" for r in cli) + ".")
    lines += ["", "Notes:",
              "- Each case runs its implementations in interleaved rounds (one call "
              "of each per round, in table order), so the ratios of a case come "
              "from the same stretch of machine load; seconds are the best of k.",
              "- corvane/peer = corvane's rate / the peer's rate on the same input "
              "(> 1: corvane is faster); corvane runs on one thread.",
              "- SCAMP CLI 1NN is SCAMP's command-line client, built from the pyscamp "
              "source distribution, computing the distance-only profile "
              "(--profile_type=1NN --double_precision --no_gpu "
              "--num_cpu_workers=K) on text-file copies of the inputs; its seconds "
              "are the join time it prints (--print_debug_info). Its profile is "
              "checked against corvane's with, for the self-join, the distances at "
              "lag exactly ceil(m/4) taken in (its exclusion zone admits that "
              "diagonal); its peak RSS is the client process's (VmHWM, polled every "
              "50 ms, so it may miss a short final peak).",
              "- Self-join pair-updates = pairs (i, j), i < j, j - i > ceil(m/4); "
              "AB-join = p1 * p2; for the sliding dot product and mean/std the "
              "rate is input values per second.",
              "- SCAMP's Python API has no distance-only 1NN profile: pyscamp.selfjoin "
              "/ abjoin return the float32 profile plus the int32 index (threads=K, "
              "gpus=[]). Its self-join exclusion zone also admits |i - j| = ceil(m/4); "
              "entries whose SCAMP neighbour lies on that diagonal are checked to be "
              "<= corvane's, all others for agreement.",
              "- peak RSS is the worker process's ru_maxrss (interpreter and libraries "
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
