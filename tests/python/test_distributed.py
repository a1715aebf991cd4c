"""corvane.matrix_profile on a Dask cluster: the thread pool's bits, whatever
the task size, also when a worker dies mid-join or mid-merge; the client
receives O(n) bytes; Ctrl-C cancels the join's tasks.

The tests share one LocalCluster of two single-thread worker processes.
"""
import logging
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import corvane
import interrupt_trials
from corvane import _distributed, _engine


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=logging.CRITICAL) as cluster, \
            Client(cluster) as c:
        yield c


def same_bits(want, got):
    """P and I, and a self-join's left and right profiles, bit for bit."""
    sides = [(want.P, want.I, got.P, got.I)]
    assert (want.left is None) == (got.left is None)
    if want.left is not None:
        sides += [(*want.left, *got.left), (*want.right, *got.right)]
    for want_P, want_I, got_P, got_I in sides:
        np.testing.assert_array_equal(want_P.view(np.int64), got_P.view(np.int64))
        np.testing.assert_array_equal(want_I, got_I)


def received_once(got):
    """The client received each window's bests once, whatever the tile size:
    16 bytes an entry (value and index) for the columns and, in a
    self-join, the rows."""
    sides = 2 if getattr(got, "T_B", None) is None else 1
    assert got.transfer_bytes == 16 * got.P.size * sides
    assert got.tasks > 0


def adversarial(n, seed, offset=0.0):
    """A walk with NaN, an inf stretch, -inf, flat stretches (one of zeros),
    an exact repeat of a stretch and an offset."""
    rng = np.random.default_rng(seed)
    T = offset + np.cumsum(rng.standard_normal(n))
    T[:60] = offset          # flat from the first window on
    T[300] = np.nan
    T[700:760] = np.inf
    T[1100] = -np.inf
    T[1400:1560] = T[1400]   # flat
    T[n - 500:n - 300] = T[1600:1800]  # exact repeat (n >= 2300)
    T[n - 40:] = 0.0         # flat to the end
    return T


# Task sizes: hundreds of narrow tiles (rows cut at every restart row, far
# bands split into row and column parts, stretches merged by many merges),
# and the default.
TILE_PAIRS = [120_000, None]


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("ab", [False, True])
def test_adversarial_series_give_the_same_bits(client, normalize, ab):
    m = 40  # rows restart every 4096: three tiles down each band
    T = adversarial(9000, seed=1, offset=1e6 if normalize else 0.0)
    T_B = adversarial(8500, seed=2, offset=-3e5) if ab else None
    if ab:
        T_B[900:1100] = T[1600:1800]  # T's repeat also in T_B
    want = corvane.matrix_profile(T, m, T_B, normalize=normalize, threads=3)
    tasks = []
    for tile_pairs in TILE_PAIRS:
        got = corvane.matrix_profile(T, m, T_B, normalize=normalize, client=client,
                                     tile_pairs=tile_pairs)
        same_bits(want, got)
        received_once(got)
        tasks.append(got.tasks)
    assert tasks[0] > 300 > tasks[1]
    assert (want.I == -1).any() and (want.P == 0).any()  # the dirt is there
    # An exclusion zone (a gap in the AB-join's diagonals; a wider one for
    # the self-join) on the default tiles.
    zone = 25
    want = corvane.matrix_profile(T, m, T_B, normalize=normalize, exclusion_zone=zone)
    same_bits(want, corvane.matrix_profile(T, m, T_B, normalize=normalize, client=client,
                                           exclusion_zone=zone))


@pytest.mark.parametrize("normalize", [True, False])
def test_k_nearest_give_the_same_bits(client, normalize):
    T = adversarial(6000, seed=3, offset=1e6 if normalize else 0.0)
    T_B = adversarial(5000, seed=4)
    for other, zone in [(None, None), (T_B, None), (T_B, 9)]:
        want = corvane.matrix_profile(T, 30, other, normalize=normalize, k=3,
                                      exclusion_zone=zone)
        for tile_pairs in (80_000, None):
            got = corvane.matrix_profile(T, 30, other, normalize=normalize, k=3,
                                         exclusion_zone=zone, client=client,
                                         tile_pairs=tile_pairs)
            same_bits(want, got)
            received_once(got)


@pytest.mark.parametrize("normalize, include, discords", [(True, None, False),
                                                          (False, [2], False),
                                                          (True, [1, 0], True)])
def test_multi_dimensional_profiles_give_the_same_bits(client, normalize, include, discords):
    T = np.vstack([adversarial(5000, seed=s, offset=1e6 if s == 7 else 0.0)
                   for s in (5, 6, 7)])
    want = corvane.matrix_profile(T, 25, normalize=normalize, include=include,
                                  discords=discords)
    for tile_pairs in (120_000, None):
        got = corvane.matrix_profile(T, 25, normalize=normalize, include=include,
                                     discords=discords, client=client, tile_pairs=tile_pairs)
        np.testing.assert_array_equal(got.P, want.P)
        np.testing.assert_array_equal(got.I, want.I)
        received_once(got)


def test_exact_ties_short_windows_and_no_pairs(client, capsys):
    """Small integers make raw distances exact, so ties are real ties (the
    merge must keep the smallest index whatever order tiles arrive in);
    m = 1 makes every raw window a single value, and m = 3 many z-normalized
    windows of small integers constant, or alike; a series too short
    for any admissible pair has no task at all. The progress bar counts
    every pair."""
    rng = np.random.default_rng(7)
    ints = rng.integers(-2, 3, 5000).astype(float)
    cases = [(ints, 5, None, False), (ints, 5, ints[:4700], False),
             (ints, 6, None, True), (ints, 1, None, False), (ints, 3, ints[200:4900], True)]
    for T, m, T_B, normalize in cases:
        want = corvane.matrix_profile(T, m, T_B, normalize=normalize)
        got = corvane.matrix_profile(T, m, T_B, normalize=normalize, client=client,
                                     tile_pairs=150_000)
        same_bits(want, got)
        received_once(got)
    short = corvane.matrix_profile(np.arange(12.0), 10, client=client)
    same_bits(corvane.matrix_profile(np.arange(12.0), 10), short)
    assert (short.I == -1).all() and short.tasks == short.transfer_bytes == 0
    ints = ints[:1500]
    capsys.readouterr()
    corvane.matrix_profile(ints, 5, client=client, tile_pairs=50_000, progress=True)
    total = _engine.pair_count(1500, 5, None, 2)
    last = capsys.readouterr().err.replace("\r", "\n").strip().splitlines()[-1]
    assert "100%" in last and f"{total / 1e6:.2f}M/{total / 1e6:.2f}M" in last


@pytest.mark.parametrize("ab,zone", [(False, 5), (True, None), (True, 7)])
def test_tiles_cover_every_pair_once_within_their_stretches(ab, zone):
    """The plan's tiles partition the pair matrix (their counts add up to the
    engine's, and each count is the brute-force one; no tile reaches into an
    AB-join's exclusion zone); every tile begins on a restart row or its
    band's first row; every tile's bests lie in the stretches it is said to
    touch; and run without any state, merged stretch by stretch in a
    scrambled order, the tiles give the thread pool's bits."""
    m = 20
    T = adversarial(9000, seed=3)
    T_B = adversarial(8600, seed=4) if ab else None
    engine_zone = -1 if zone is None else zone
    va, ka = _engine.prepare(T, m, True)
    vb, kb = _engine.prepare(T_B, m, True) if ab else (None, None)
    geometry = _engine.geometry(va, ka, vb, kb, m, engine_zone)
    rows, cols, _, restart = geometry
    assert restart == 4096 < rows
    total = _engine.pair_count(len(T), m, None if T_B is None else len(T_B), engine_zone)
    want = corvane.matrix_profile(T, m, T_B, exclusion_zone=zone)
    P, _ = _engine.initial_profile(va, ka, vb, kb, m, True, engine_zone)
    ranking = _distributed.Ranking(True, 1, 0, float(P[0]))
    rng = np.random.default_rng(5)
    for width, height in [(37, 4096), (300, 8192), (5000, 4096), (20000, 12288)]:
        tiles = _distributed.plan_tiles(geometry, width, height, not ab)
        assert sum(t.pairs for t in tiles) == total
        # Stretches are done one after the other: no tile touches a stretch
        # before the first stretch of a tile ahead of it.
        firsts = [_distributed.touched_stretches(t, cols, height, not ab)[0] for t in tiles]
        assert firsts == sorted(firsts)
        results = {s: [] for s in range(-(-cols // height))}
        for t in tiles:
            assert zone is None or t.d1 <= -zone or t.d0 > zone
            assert t.r0 % restart == 0 or t.r0 == _engine.band_rows(rows, cols, t.d0, t.d1)[0]
            r = np.arange(t.r0, t.r1)
            brute = np.minimum(t.d1, cols - r) - np.maximum(t.d0, -r)
            assert t.pairs == brute.sum() and (brute > 0).all()
            parts = _distributed.tile_task(va, ka, vb, kb, m, True, engine_zone, 1,
                                           t.d0, t.d1, t.r0, t.r1)
            touched = _distributed.touched_stretches(t, cols, height, not ab)
            for first, values, _, of_rows in parts:
                assert of_rows == (not ab) or not of_rows
                assert {w // height for w in (first, first + len(values) - 1)} <= set(touched)
            for s in touched:
                results[s].append(parts)
        stretches = []
        for s, parts in results.items():
            order = rng.permutation(len(parts))
            so_far = None
            for group in np.array_split(order, max(1, len(order) // 3)):
                so_far = _distributed.merge_task(ranking, s * height,
                                                 min((s + 1) * height, cols), not ab,
                                                 so_far, *(parts[x] for x in group))
            stretches.append(so_far)
        columns = ranking.empty(cols)
        rows_bests = None if ab else ranking.empty(cols)
        for stretch in stretches:
            end = stretch.first + len(stretch.cols[0])
            for into, part in ((columns, stretch.cols), (rows_bests, stretch.rows)):
                if part is not None:
                    into[0][stretch.first:end], into[1][stretch.first:end] = part
        right = (None, None) if ab else rows_bests
        P, I = _engine.finish(va, ka, vb, kb, m, True, engine_zone, *columns, *right, 2)
        sides = (None, None) if ab else (columns, rows_bests)
        same_bits(want, corvane.MatrixProfile(P, I, m, T, T_B, True, zone, *sides))


def test_task_size_default_balances_the_cluster():
    """Several tasks per worker thread, none much larger than asked for,
    about square, and cut on restart rows."""
    n, m, slots = 1 << 17, 100, 4
    restart = 6400
    geometry = (n - m + 1, n - m + 1, [(26, n - m + 1)], restart)
    total = _engine.pair_count(n, m, None, 25)
    tile_pairs = _distributed.default_tile_pairs(total, slots)
    width, height = _distributed.tile_shape(geometry, tile_pairs)
    tiles = _distributed.plan_tiles(geometry, width, height, True)
    assert len(tiles) >= _distributed.TASKS_PER_THREAD * slots
    assert height % restart == 0 and 0.5 < width / height < 2
    assert max(t.pairs for t in tiles) <= 1.5 * tile_pairs
    with pytest.raises(ValueError, match="multiple of 6400"):
        _distributed.plan_tiles(geometry, width, height + 1, True)


def test_tasks_are_pure():
    """A tile run twice gives the same bits; a merge leaves the bests it
    received as they were (a rerun after a worker died reads them again)
    and gives the same bits twice."""
    m = 30
    T = adversarial(9000, seed=5)
    va, ka = _engine.prepare(T, m, True)
    one = _distributed.tile_task(va, ka, None, None, m, True, 8, 1, 2000, 2100, 4096, 8192)
    two = _distributed.tile_task(va, ka, None, None, m, True, 8, 1, 2000, 2100, 4096, 8192)
    assert [rows for *_, rows in one] == [False, True]  # columns, then rows
    for (f1, v1, i1, _), (f2, v2, i2, _) in zip(one, two):
        assert f1 == f2
        np.testing.assert_array_equal(v1.view(np.int64), v2.view(np.int64))
        np.testing.assert_array_equal(i1, i2)
    P, _ = _engine.initial_profile(va, ka, None, None, m, True, 8)
    ranking = _distributed.Ranking(True, 1, 0, float(P[0]))
    so_far = _distributed.merge_task(ranking, 4096, 8192, True, None, one)
    kept = [a.copy() for a in (*so_far.cols, *so_far.rows)]
    other = _distributed.tile_task(va, ka, None, None, m, True, 8, 1, 4000, 4300, 4096, 8192)
    merged = [_distributed.merge_task(ranking, 4096, 8192, True, so_far, other)
              for _ in range(2)]
    for a, b in zip(kept, (*so_far.cols, *so_far.rows)):
        np.testing.assert_array_equal(a.view(np.int64), b.view(np.int64))
    for a, b in zip((*merged[0].cols, *merged[0].rows), (*merged[1].cols, *merged[1].rows)):
        np.testing.assert_array_equal(a.view(np.int64), b.view(np.int64))
    assert not np.array_equal(merged[0].cols[1], so_far.cols[1])  # the merge did merge


def test_bad_clients_and_task_sizes(client, monkeypatch):
    T = np.arange(100.0)
    with pytest.raises(TypeError, match="dask.distributed.Client"):
        corvane.matrix_profile(T, 10, client="tcp://127.0.0.1:8786")
    with pytest.raises(ValueError, match="tile_pairs"):
        corvane.matrix_profile(T, 10, tile_pairs=1000)
    with pytest.raises(ValueError, match="tile_pairs"):
        corvane.matrix_profile(T, 10, client=client, tile_pairs=0)
    with pytest.raises(TypeError, match="tile_pairs"):
        corvane.matrix_profile(T, 10, client=client, tile_pairs=1e6)
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install corvane\[dask\]"):
        corvane.matrix_profile(T, 10, client=client)


@pytest.mark.parametrize("kind, after", [("tile", 40), ("merge", 12)])
def test_a_killed_worker_changes_nothing(client, tmp_path, kind, after):
    """A worker process kills itself as it starts a tile, or a merge, well
    into the join (its task number past `after`: earlier tiles' results and
    merged stretches are held on both workers); Dask runs the lost tasks
    again and the result is the thread pool's, bit for bit. The kill is
    tied to the task, not to a moment, so it happens on every run."""
    from distributed.diagnostics.plugin import WorkerPlugin

    m = 50
    T = adversarial(12_000, seed=6, offset=1e6)
    want = corvane.matrix_profile(T, m)
    pids = set(client.run(os.getpid).values())
    flag = str(tmp_path / "killed")
    prefix = f"corvane-{kind}-"

    class KillOnce(WorkerPlugin):  # sent to the workers by value
        def transition(self, key, start, finish, **kwargs):
            # Keys are corvane-<tile or merge>-<call>-<task number>.
            key = str(key)
            if (finish != "executing" or not key.startswith(prefix)
                    or int(key.rsplit("-", 1)[1]) < after):
                return
            try:  # the first worker to get here, once
                fd = os.open(flag, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)

    # The active memory manager drops replicas no task on their worker
    # needs, broadcast ones of the scattered series included; the killed
    # worker may then hold their only copy, which Dask cannot compute again
    # (the join then fails with cancelled tasks). Kept off here, so that the
    # test shows what it is about: the lost tasks run again, the same bits.
    client.amm.stop()
    client.register_plugin(KillOnce(), name="kill-once")
    try:
        got = corvane.matrix_profile(T, m, client=client, tile_pairs=150_000)
    finally:
        client.unregister_worker_plugin("kill-once")
        client.amm.start()
    with open(flag) as f:
        killed = int(f.read())
    assert killed in pids
    deadline = time.monotonic() + 60
    with pytest.raises(ProcessLookupError):
        while time.monotonic() < deadline:  # gone once its parent reaped it
            os.kill(killed, 0)
            time.sleep(0.05)
    same_bits(want, got)
    client.wait_for_workers(2, timeout=60)  # the nanny starts a new worker


def test_ctrl_c_cancels_the_tasks_every_time():
    """Ctrl-C at spread moments after a join on the cluster has started, many
    times in one process: every one raises KeyboardInterrupt within a
    fraction of a second (bounded here for a loaded machine), the scheduler
    forgets every tile and merge, and the cluster joins again. Tiny tiles keep the
    driver dropping futures all the time, and an interrupt raised inside a
    future's finalizer used to be lost there."""
    lines = interrupt_trials.run("cluster", 60)
    for line in lines[:-1]:
        trial, outcome, *rest = line.split()
        assert outcome == "interrupted", lines
        seconds, left = rest
        assert float(seconds) < 2.0 and left == "0", lines
    assert lines[-1] == "again 1951"


def test_example_finds_the_demo_motif(tmp_path):
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

    def motif_line(script, *args):
        proc = subprocess.run([sys.executable, os.path.join(examples, script), *args],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        line = next(l for l in proc.stdout.splitlines() if l.startswith("found:   motif"))
        return line.split(" (")[0], proc.stdout

    demo, _ = motif_line("find_motif_and_anomaly.py", str(tmp_path / "demo.png"))
    distributed, out = motif_line("distributed_motif.py")
    assert distributed == demo == "found:   motif at 300 and 1400"
    assert "same bits as on this machine alone: True" in out
