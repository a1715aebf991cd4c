"""Lifecycle, queries, integer conversion and the _cleanup capsule.

Whatever changes the process-wide initialized state runs in a subprocess.
"""

import os
import textwrap
import threading
import time
from decimal import Decimal

import numpy as np
import pytest

GUARD = "corvane not initialized. Call initialize() first."
ALREADY = "corvane already initialized. Call finalize() first."
NOT_INIT = "corvane not initialized."
DEVICE_0 = "CPU backend only supports device 0."

# Shared by the subprocess snippets: raises(exc, msg, fn, *args) checks the
# exception type and, unless msg is None, its exact message.
PRELUDE = f"""
import gc, sys
import numpy as np
import _corvane as cv

def raises(exc, msg, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc as e:
        assert msg is None or str(e) == msg, (fn.__name__, str(e))
    else:
        raise AssertionError(fn.__name__ + " did not raise")

GUARD = {GUARD!r}
ALREADY = {ALREADY!r}
NOT_INIT = {NOT_INIT!r}
T = np.arange(20.0)
"""


def script(body):
    return PRELUDE + textwrap.dedent(body)


def test_fresh_module_refuses_everything_but_initialize(run_python):
    run_python(
        script("""
        raises(RuntimeError, NOT_INIT, cv.finalize)
        for fn, args in [
            (cv.get_device_count, ()), (cv.get_current_device, ()),
            (cv.get_stream_count, ()), (cv.use_device, (0,)),
            (cv.use_device, (1,)), (cv.sleep_us, (1,)),
            (cv.sliding_dot_product, (T, T[:3])),
            (cv.compute_mean_std, (T, 4)), (cv.selfjoin, (T, 4)),
            (cv.abjoin, (T, T, 4)),
            # the guard comes before any length check
            (cv.selfjoin, (T, 0)), (cv.compute_mean_std, (T, 30)),
        ]:
            raises(RuntimeError, GUARD, fn, *args)
        # conversion comes first: a bad argument is a TypeError in any state
        for fn, args in [
            (cv.use_device, (1.0,)), (cv.use_device, (None,)),
            (cv.sleep_us, (-1,)), (cv.selfjoin, ([1.0, 2.0], 1)),
            (cv.selfjoin, (T, 4, 0, 1)), (cv.abjoin, (T, T, -1)),
        ]:
            raises(TypeError, None, fn, *args)
        """)
    )


def test_initialize_finalize_state_machine(run_python):
    run_python(
        script("""
        assert cv.initialize() is None
        raises(RuntimeError, ALREADY, cv.initialize)
        assert cv.get_device_count() == 1  # still initialized
        assert cv.finalize() is None
        raises(RuntimeError, NOT_INIT, cv.finalize)
        raises(RuntimeError, GUARD, cv.get_device_count)
        for _ in range(3):
            cv.initialize()
            assert cv.get_current_device() == 0
            cv.finalize()
        """)
    )


@pytest.mark.parametrize(
    "teardown",
    [
        "del cv._cleanup",
        # the same capsule dies with the module object itself
        "del sys.modules['_corvane'], cv; gc.collect()",
    ],
    ids=["delete-attribute", "module-teardown"],
)
def test_cleanup_finalizes_module_and_backend(run_python, teardown):
    run_python(
        script(f"""
        cv.initialize()
        {teardown}
        import _corvane as cv
        raises(RuntimeError, GUARD, cv.get_device_count)
        cv.initialize()  # the backend's own flag was cleared as well
        cv.finalize()
        """)
    )


def test_cleanup_of_an_uninitialized_module_does_nothing(run_python):
    run_python(
        script("""
        del cv._cleanup
        raises(RuntimeError, NOT_INIT, cv.finalize)
        cv.initialize()
        raises(RuntimeError, ALREADY, cv.initialize)
        """)
    )


@pytest.mark.parametrize("finalize_first", [False, True])
def test_interpreter_exit_is_clean_in_either_state(run_python, finalize_first):
    proc = run_python(
        script(f"""
        cv.initialize()
        if {finalize_first}:
            cv.finalize()
        print("done")
        """)
    )
    assert proc.stdout == "done\n"
    assert proc.stderr == ""


def test_queries_when_initialized(cv):
    assert cv.get_device_count() == 1
    assert cv.get_current_device() == 0
    assert cv.get_stream_count() == (os.cpu_count() or 1)


@pytest.mark.parametrize(
    "device, outcome",
    [
        (0, None),
        (np.int64(0), None),
        ("0", None),
        (Decimal(0), None),
        (False, None),
        (True, DEVICE_0),  # True is device 1
        (1, DEVICE_0),
        (-1, DEVICE_0),
        (np.int32(5), DEVICE_0),
        (2**31 - 1, DEVICE_0),
        (-(2**31), DEVICE_0),
        (2**31, TypeError),
        (-(2**31) - 1, TypeError),
        (1.0, TypeError),
        (0.0, TypeError),
        (np.float64(0), TypeError),  # a float subclass
        # NumPy's other floating scalars are not float subclasses: their
        # int() is taken, truncated.
        (np.float32(0.0), None),
        (np.float16(0.9), None),
        (np.float32(1.5), DEVICE_0),
        ("zero", TypeError),
        ("0.0", TypeError),
        (None, TypeError),
        ([0], TypeError),
    ],
)
def test_use_device_integer_conversion(cv, device, outcome):
    if outcome is None:
        assert cv.use_device(device) is None
    elif outcome is TypeError:
        with pytest.raises(TypeError, match=r"^use_device\(\): incompatible"):
            cv.use_device(device)
    else:
        with pytest.raises(RuntimeError) as err:
            cv.use_device(device)
        assert str(err.value) == outcome


def test_use_device_by_keyword(cv):
    assert cv.use_device(device=0) is None


@pytest.mark.parametrize(
    "args",
    [(-1,), (2**64,), (1.5,), (None,), (0, 2**31), (0, -(2**31) - 1), (0, 0.0)],
)
def test_sleep_us_rejects_out_of_range_arguments(cv, args):
    with pytest.raises(TypeError):
        cv.sleep_us(*args)


def test_sleep_us_sleeps_the_given_microseconds(cv):
    assert cv.sleep_us(0) is None
    start = time.monotonic()
    assert cv.sleep_us(2000, stream=7) is None
    assert time.monotonic() - start >= 0.002
    assert cv.sleep_us(np.uint64(10), "-5") is None


def test_sleep_us_keeps_only_the_low_32_bits(run_python):
    # 2**32 + 5 microseconds would be more than an hour; it sleeps 5, so the
    # snippet ends well before the timeout.
    run_python(script("""
        cv.initialize()
        cv.sleep_us(2**32 + 5)
        """), timeout=60)


def test_sleep_us_releases_the_interpreter_lock(cv):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.02)  # let the ticker get going
        start = time.monotonic()
        cv.sleep_us(300_000)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    during = [t for t in ticks if start + 0.05 < t < end - 0.05]
    assert end - start >= 0.3
    assert len(during) >= 10
