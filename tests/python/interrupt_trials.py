"""Interrupts long joins many times in one process; one line per trial.

    python interrupt_trials.py (here|cluster) TRIALS

The tests call run(), which also checks that the script exits cleanly.

Every trial starts a join that would run for seconds and, once the
``corvane`` logger says the join has started, sends SIGINT to the main
thread after a delay (spread over the first part of the join, the same on
every run). It prints

    <trial> interrupted <seconds from the signal to KeyboardInterrupt> <tasks left>

or ``<trial> finished`` when the join ran to its end: the interrupt was
lost. ``tasks left`` counts the join's tasks (tiles and merges) the
scheduler still holds once
it has had up to 20 s to forget them (0 for a join on this machine, which
has no scheduler). Last, a short join on the same engine prints
``again <windows with a match>``.
"""
import faulthandler
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import corvane

LATEST_DELAY = 0.4  # seconds after the join has started
STALL_SECONDS = 480  # well past a whole run (about 25 s under AddressSanitizer)


class JoinStarted(logging.Handler):
    """Sets an event when the library logs that a join has started."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.event = threading.Event()

    def emit(self, record):
        if record.getMessage().startswith("join started"):
            self.event.set()


def interrupt_once_started(started, delay, sent):
    if started.event.wait(60):
        time.sleep(delay)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def tasks_left(client):
    if client is None:
        return 0
    return client.run_on_scheduler(lambda dask_scheduler: sum(
        str(k).startswith(("corvane-tile", "corvane-merge")) for k in dask_scheduler.tasks))


def wait_for_tasks_to_go(client, seconds=20):
    deadline = time.monotonic() + seconds
    while tasks_left(client) and time.monotonic() < deadline:
        time.sleep(0.05)
    return tasks_left(client)


def run(mode, trials):
    """The lines the script prints for `trials` trials in `mode`."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), mode, str(trials)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-20000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == trials + 1, proc.stderr[-3000:]
    return lines


def main(mode, trials):
    # A run that stalls prints every thread's stack and exits before the
    # caller's timeout, so that a failure says where it stood.
    faulthandler.dump_traceback_later(STALL_SECONDS, exit=True)
    # Python's own handler, also where this process was started with SIGINT
    # ignored (a background job of a non-interactive shell, nohup).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    started = JoinStarted()
    log = logging.getLogger("corvane")
    log.addHandler(started)
    log.setLevel(logging.DEBUG)
    client = cluster = None
    if mode == "cluster":
        from dask.distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                               dashboard_address=None)
        client = Client(cluster)
        # Tiny tiles: thousands of futures, so the driver is forever
        # dropping one (where an interrupt raised in a finalizer is lost).
        T = np.cumsum(np.random.default_rng(0).standard_normal(2**17))
        options = dict(client=client, tile_pairs=2**21)
    else:
        # With the progress bar, Python code runs on the main thread during
        # the join.
        T = np.cumsum(np.random.default_rng(0).standard_normal(2**18))
        options = dict(threads=2, progress=True)
    delays = np.random.default_rng(1).uniform(0, LATEST_DELAY, trials)
    for trial, delay in enumerate(delays):
        started.event.clear()
        sent = []
        thread = threading.Thread(target=interrupt_once_started,
                                  args=(started, delay, sent), daemon=True)
        thread.start()
        try:
            corvane.matrix_profile(T, 100, **options)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = f"interrupted {time.monotonic() - sent[0]:.3f}"
        thread.join()
        if outcome == "finished":
            print(trial, outcome, flush=True)
        else:
            print(trial, outcome, wait_for_tasks_to_go(client), flush=True)
    P, I = corvane.matrix_profile(T[:2000], 50, **{k: v for k, v in options.items()
                                                  if k == "client"})
    print("again", int((I >= 0).sum()), flush=True)
    if client is not None:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
