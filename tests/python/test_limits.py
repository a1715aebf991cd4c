"""The module at its limits, each in a child process: memory that cannot be
had, many calls in a row, many threads at once.

Each child prints one line of figures (README, "Reliability").
"""

import textwrap

import pytest

from runenv import SANITIZED, STRESS_ROUNDS

PRELUDE = """
import resource, sys, threading, time
import numpy as np
import _corvane as cv

def status(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

def same(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.all(
        (np.isnan(a) & np.isnan(b)) | (a.view(np.uint64) == b.view(np.uint64))))

def outcome(fn, *args, **kwargs):
    try:
        return ("value", fn(*args, **kwargs))
    except Exception as e:
        return ("raised", type(e).__name__, str(e))

def same_outcome(x, y):
    if x[0] != y[0]:
        return False
    if x[0] == "raised":
        return x == y
    vx = x[1] if isinstance(x[1], tuple) else (x[1],)
    vy = y[1] if isinstance(y[1], tuple) else (y[1],)
    return len(vx) == len(vy) and all(
        (a is None and b is None) or (type(a) is type(b) and
                                      (same(a, b) if isinstance(a, np.ndarray) else a == b))
        for a, b in zip(vx, vy))

cv.initialize()
rng = np.random.default_rng(11)
"""


def run(run_python, body, timeout):
    proc = run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)
    print(proc.stdout)  # the figures, with -s or in the captured output
    return proc


@pytest.mark.skipif(SANITIZED, reason="address-space limits and the sanitizer's shadow memory")
def test_scratch_that_cannot_be_had_is_a_memory_error_and_smaller_joins_go_on(run_python):
    run(run_python, """
        # Results of small calls before the limit, to compare with after it.
        small = np.cumsum(rng.standard_normal(3000))
        small2 = np.cumsum(rng.standard_normal(2000))
        calls = [
            lambda: cv.selfjoin(small, 50),
            lambda: cv.selfjoin(small, 50, normalize=False),
            lambda: cv.abjoin(small, small2, 40),
            lambda: cv.abjoin(small, small2, 40, normalize=False),
            lambda: cv.sliding_dot_product(small, small2[:100]),
            lambda: cv.compute_mean_std(small, 64),
        ]
        before = [call() for call in calls]

        # A series of 4M values (32 MiB) and room for 48 MiB more: its
        # result buffer fits, the joins' scratch (two or three more arrays
        # of its length), the transforms' (six) and a second statistics
        # buffer do not.
        n = 1 << 22
        T = np.cumsum(rng.standard_normal(n))
        T2 = T[: n // 2].copy()
        resource.setrlimit(resource.RLIMIT_AS,
                           (status("VmSize") + (48 << 20), resource.RLIM_INFINITY))
        big = [
            lambda: cv.selfjoin(T, 100),
            lambda: cv.selfjoin(T, 100, normalize=False),
            lambda: cv.abjoin(T, T2, 100),
            lambda: cv.abjoin(T, T2, 100, normalize=False),
            lambda: cv.sliding_dot_product(T, T2[:100]),
            lambda: cv.compute_mean_std(T, 100),
        ]
        vm_start = status("VmSize")
        failures = 0
        for round in range(5):
            for call in big:
                try:
                    call()
                except MemoryError:
                    failures += 1
                else:
                    raise AssertionError("a call past the limit returned")
        # nothing stays mapped after the failures
        assert status("VmSize") - vm_start < (4 << 20), status("VmSize") - vm_start
        after = [call() for call in calls]
        assert all(same(x, y) if not isinstance(x, tuple) else
                   all(same(a, b) for a, b in zip(x, y)) for x, y in zip(before, after))
        print(f"memory limit: {failures} MemoryErrors, then {len(calls)} smaller calls exact")
        """, timeout=120)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine grows resident memory")
def test_no_memory_grows_over_many_mixed_calls(run_python):
    run(run_python, """
        import gc
        T = np.cumsum(rng.standard_normal(64))
        Ti = (T * 10).astype(np.int32)           # converted to a copy each call
        Ts = np.repeat(T, 2)[::2]                 # strided view, also copied
        Q = rng.standard_normal(8)
        calls = [
            lambda: cv.selfjoin(T, 8),
            lambda: cv.selfjoin(Ti, 8, 3, False),
            lambda: cv.abjoin(Ts, T, 6),
            lambda: cv.abjoin(T, Ti, 6, normalize=False),
            lambda: cv.compute_mean_std(Ts, 5),
            lambda: cv.sliding_dot_product(T, Q),
            lambda: cv.get_device_count(),
            lambda: cv.get_current_device(),
            lambda: cv.get_stream_count(),
            lambda: cv.use_device(0),
            lambda: cv.sleep_us(0),
            # and failing ones: every kind of error
            lambda: cv.selfjoin(T, 0),                # ValueError
            lambda: cv.selfjoin(T, 66),               # ValueError("vector")
            lambda: cv.abjoin(T, T[:5], 10),          # MemoryError
            lambda: cv.abjoin(T, T[:9], 10),          # ValueError
            lambda: cv.selfjoin(T, 8.0),              # TypeError
            lambda: cv.compute_mean_std([1.0, 2.0], 1),  # TypeError
            lambda: cv.selfjoin(T.astype(complex), 8),   # TypeError
            lambda: cv.use_device(1),                 # RuntimeError
            lambda: cv.initialize(),                  # RuntimeError
            lambda: (cv.finalize(), cv.selfjoin(T, 8)),  # RuntimeError (guard)
            lambda: cv.finalize(),                    # RuntimeError
            lambda: cv.initialize(),
        ]

        def cycle(count):
            kinds = {}
            for i in range(count):
                result = outcome(calls[i % len(calls)])
                key = result[1] if result[0] == "raised" else "value"
                kinds[key] = kinds.get(key, 0) + 1
            return kinds

        cycle(20_000)  # warm-up: allocator pools, caches
        gc.collect()
        rss0, blocks0 = status("VmRSS"), sys.getallocatedblocks()
        start = time.monotonic()
        kinds = cycle(100_000)
        elapsed = time.monotonic() - start
        gc.collect()
        rss1, blocks1 = status("VmRSS"), sys.getallocatedblocks()
        assert cv.get_device_count() == 1  # ended initialized
        growth = rss1 - rss0
        assert growth < (2 << 20), f"resident memory grew {growth} bytes"
        assert blocks1 - blocks0 < 100, f"{blocks1 - blocks0} more Python blocks"
        for name in ("value", "ValueError", "MemoryError", "TypeError", "RuntimeError"):
            assert kinds.get(name, 0) > 1000, kinds
        print(f"100000 mixed calls in {elapsed:.1f} s ({kinds}): resident memory "
              f"{growth / 1024:+.0f} KiB, Python blocks {blocks1 - blocks0:+d}")
        """, timeout=300)


def test_eight_threads_calling_every_function_get_the_sequential_results(run_python):
    run(run_python, f"""
        ROUNDS = {STRESS_ROUNDS!r}
        THREADS = 8
        A = np.cumsum(rng.standard_normal(2500))
        B = np.cumsum(rng.standard_normal(1800))
        A[[100, 900]] = [np.nan, np.inf]             # the exact (key) ranking
        F = (A[:1500] * 1000).astype(np.float32)     # converted on every call
        S = np.repeat(B, 3)[::3]                     # strided, converted
        initialized_calls = [
            ("selfjoin", lambda: cv.selfjoin(B, 50)),
            ("selfjoin raw", lambda: cv.selfjoin(A, 40, 1, False)),
            ("selfjoin converted", lambda: cv.selfjoin(F, 30)),
            ("abjoin", lambda: cv.abjoin(A, B, 30)),
            ("abjoin raw", lambda: cv.abjoin(S, F, 25, normalize=False)),
            ("compute_mean_std", lambda: cv.compute_mean_std(A, 100)),
            ("sliding_dot_product", lambda: cv.sliding_dot_product(A, B[:200])),
            ("get_device_count", cv.get_device_count),
            ("get_current_device", cv.get_current_device),
            ("get_stream_count", cv.get_stream_count),
            ("use_device", lambda: cv.use_device(0)),
            ("use_device 1", lambda: cv.use_device(1)),
            ("sleep_us", lambda: cv.sleep_us(200)),
            ("initialize", cv.initialize),
            ("selfjoin m=0", lambda: cv.selfjoin(B, 0)),
            ("abjoin no T2 window", lambda: cv.abjoin(A, B[:9], 10)),
            ("abjoin T2 too short", lambda: cv.abjoin(A, B[:5], 10)),
            ("selfjoin float m", lambda: cv.selfjoin(B, 5.0)),
        ]
        uninitialized_calls = [
            (name, fn) for name, fn in initialized_calls if name != "initialize"
        ] + [("finalize", cv.finalize)]

        def phase(calls, rounds):
            expected = [outcome(fn) for _, fn in calls]
            counts = [0] * THREADS
            errors = []
            barrier = threading.Barrier(THREADS)

            def worker(t):
                barrier.wait()
                # Threads start at different calls, so that every call meets
                # every other one.
                for i in range(t, t + rounds * len(calls)):
                    k = i % len(calls)
                    got = outcome(calls[k][1])
                    if not same_outcome(got, expected[k]):
                        errors.append((calls[k][0], got, expected[k]))
                        return
                    counts[t] += 1

            threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            assert not errors, errors[:3]
            return sum(counts)

        started = time.monotonic()
        initialized = phase(initialized_calls, ROUNDS)
        cv.finalize()
        # Uninitialized, every call is a guard error of microseconds.
        uninitialized = phase(uninitialized_calls, ROUNDS * 10)
        cv.initialize()
        print(f"{{THREADS}} threads: {{initialized}} calls initialized and {{uninitialized}} "
              f"uninitialized in {{time.monotonic() - started:.1f}} s, all equal to the "
              f"sequential results")
        """, timeout=600)


@pytest.mark.skipif(SANITIZED, reason="address-space limits and the sanitizer's shadow memory")
@pytest.mark.parametrize("length_bits", [27, 40, 60])
@pytest.mark.parametrize("call", ["compute_mean_std(T, m)", "selfjoin(T, m)",
                                  "selfjoin(T, m, normalize=False)", "abjoin(T, T, m)",
                                  "sliding_dot_product(T, np.zeros(m))"])
def test_window_past_the_series_is_refused_before_any_allocation(run_python, call,
                                                                  length_bits):
    """m > len(T) + 1 with n - m + 1 wrapping to 2^length_bits: refused with
    the backend's ValueError before the wrapped result length is allocated
    (under an address-space limit far below it)."""
    query = "sliding_dot_product" in call
    run(run_python, f"""
        T = np.arange(10.0)
        m = (len(T) + 1 - 2**{length_bits}) % 2**64
        if {query}:
            m = 12  # a query longer than the series plus one
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
        try:
            cv.{call}
        except ValueError as e:
            assert "exceeds the" in str(e) or str(e) == "vector", str(e)
        else:
            raise AssertionError("no error")
        """, timeout=60)
