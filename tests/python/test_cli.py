"""The command line, end to end in a subprocess, and the reading of its
input files."""
import bz2
import csv
import gzip
import importlib.metadata
import lzma
import os
import signal
import subprocess
import sys
import sysconfig
import time
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import corvane
from corvane._tables import InputError, read_series

M = 100
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None, module=True, stdin=None):
    command = [sys.executable, "-m", "corvane"] if module else [
        str(Path(sysconfig.get_path("scripts")) / "corvane")]
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, cwd=cwd, env=env, input=stdin)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The example series as CSV (with a header and two columns), NPY and
    plain text (one column, no header)."""
    folder = tmp_path_factory.mktemp("series")
    T = corvane.example_series()
    csv = folder / "series.csv"
    with open(csv, "w") as out:
        out.write("time,value\n")
        out.writelines(f"{t},{v!r}\n" for t, v in enumerate(T.tolist()))
    npy = folder / "series.npy"
    np.save(npy, T)
    txt = folder / "series.txt"
    txt.write_text("\n".join(repr(v) for v in T.tolist()) + "\n")
    return {"csv": csv, "npy": npy, "txt": txt, "T": T, "folder": folder}


def reported(stdout, heading):
    """The rows of a table the command printed, as lists of numbers."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading)) + 2
    rows = []
    for line in lines[start:]:
        if not line.strip():
            break
        rows.append([float(cell) for cell in line.split()])
    return rows


@pytest.mark.parametrize("kind, extra", [("csv", ["--column", "value"]), ("csv", ["-c", "1"]),
                                         ("npy", []), ("txt", [])])
def test_top_motifs_and_discords(files, kind, extra):
    proc = run(files[kind], "-m", M, *extra)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no progress bar when stderr is not a terminal
    mp = corvane.matrix_profile(files["T"], M)
    motifs = reported(proc.stdout, "Motifs")
    discords = reported(proc.stdout, "Discords")
    assert [(int(r[1]), int(r[2])) for r in motifs] == [(x.i, x.j) for x in mp.motifs()]
    assert [int(r[1]) for r in discords] == [x.i for x in mp.discords()]
    np.testing.assert_allclose([r[3] for r in motifs], [x.distance for x in mp.motifs()],
                               rtol=1e-5)
    assert "2000 values, window length m = 100, z-normalized self-join" in proc.stdout


def test_outputs_and_options(files, tmp_path):
    """--out as .npy and .csv holds P and I; --plot writes a PNG; --raw,
    --threads, --top and an AB-join reach the computation."""
    T = files["T"]
    half = files["folder"] / "half.npy"
    np.save(half, T[:1200])
    proc = run(files["csv"], "-m", 50, "-c", "value", "--ab", half, "--raw", "-t", 1, "--top", 2,
               "--out", tmp_path / "p.npy", "--plot", tmp_path / "p.png")
    assert proc.returncode == 0, proc.stderr
    mp = corvane.matrix_profile(T, 50, T[:1200], normalize=False, threads=1)
    saved = np.load(tmp_path / "p.npy")
    np.testing.assert_array_equal(saved["P"], mp.P)
    np.testing.assert_array_equal(saved["I"], mp.I)
    assert len(reported(proc.stdout, "Motifs")) == 2
    assert "raw Euclidean AB-join against" in proc.stdout
    assert (tmp_path / "p.png").read_bytes()[:8] == PNG_SIGNATURE
    assert str(tmp_path / "p.png") in proc.stdout

    proc = run(files["npy"], "-m", M, "--out", tmp_path / "p.csv", "--top", 0, module=False)
    assert proc.returncode == 0, proc.stderr
    table = np.genfromtxt(tmp_path / "p.csv", delimiter=",", names=True)
    mp = corvane.matrix_profile(T, M)
    columns = [("P", mp.P), ("I", mp.I), ("left_P", mp.left[0]), ("left_I", mp.left[1]),
               ("right_P", mp.right[0]), ("right_I", mp.right[1])]
    assert list(table.dtype.names) == [name for name, _ in columns]
    for name, want in columns:
        np.testing.assert_array_equal(table[name], want)


@pytest.mark.parametrize("suffix", [".csv", ".npy"])
def test_neighbours_are_written_nearest_first(files, tmp_path, suffix):
    out = tmp_path / f"p{suffix}"
    proc = run(files["npy"], "-m", M, "-k", 3, "--out", out)
    assert proc.returncode == 0, proc.stderr
    mp = corvane.matrix_profile(files["T"], M, k=3)
    if suffix == ".npy":
        table = np.load(out)
    else:
        table = np.genfromtxt(out, delimiter=",", names=True)
    assert list(table.dtype.names) == ["P_0", "P_1", "P_2", "I_0", "I_1", "I_2", "left_P",
                                       "left_I", "right_P", "right_I"]
    for e in range(3):
        np.testing.assert_array_equal(table[f"P_{e}"], mp.P[:, e])
        np.testing.assert_array_equal(table[f"I_{e}"], mp.I[:, e])
    # The report is the nearest neighbour's, as with k = 1.
    assert reported(proc.stdout, "Motifs") == reported(run(files["npy"], "-m", M).stdout,
                                                       "Motifs")


def test_exclusion_zone_and_regimes(files, tmp_path):
    """--exclusion-zone reaches the join (here an AB-join of the series with
    itself, which then equals the self-join); --regimes prints FLUSS's
    boundaries, and needs a self-join."""
    T = files["T"]
    proc = run(files["npy"], "-m", M, "--ab", files["npy"], "--exclusion-zone", 25,
               "--out", tmp_path / "p.npy", "--regimes", 2)
    assert proc.returncode == 1 and "--regimes needs a self-join" in proc.stderr
    proc = run(files["npy"], "-m", M, "--ab", files["npy"], "--exclusion-zone", 25,
               "--out", tmp_path / "p.npy")
    assert proc.returncode == 0, proc.stderr
    saved = np.load(tmp_path / "p.npy")
    self_join = corvane.matrix_profile(T, M)
    np.testing.assert_allclose(saved["P"], self_join.P, atol=1e-10)
    assert saved.dtype.names == ("P", "I")  # no sides for an AB-join
    proc = run(files["npy"], "-m", M, "--regimes", 3)
    assert proc.returncode == 0, proc.stderr
    line = next(x for x in proc.stdout.splitlines() if x.startswith("Regime boundaries"))
    shown = line.split(": ", 1)[1]
    want = sorted(self_join.regimes(3).boundaries.tolist())
    assert shown == (" ".join(map(str, want)) or "none found")


def test_missing_values_in_text(tmp_path):
    """Empty cells and NaN are missing values: their windows get no match."""
    T = np.cumsum(np.random.default_rng(0).standard_normal(300))
    cells = [repr(v) for v in T.tolist()]
    cells[100], cells[200] = "", "NaN"
    path = tmp_path / "gaps.csv"
    path.write_text("# a comment\ntime;value\n\n"
                    + "\n".join(f"{t};{v}" for t, v in enumerate(cells)) + "\n")
    proc = run(path, "-m", 20, "-c", "value", "--out", tmp_path / "p.npy")
    assert proc.returncode == 0, proc.stderr
    assert "40 of 281 windows have no match" in proc.stdout
    T[[100, 200]] = np.nan
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy")["P"], corvane.matrix_profile(T, 20).P)


HOURS = ["2024-01-01 00:00", "2024-01-01 01:00", "2024-01-01 02:00"]

READ = [
    # (what, file name, content, options, values, timestamps)
    ("a quoted cell holding the delimiter is one cell", "places.csv",
     'time,location,value\n0,"48.85,2.0",0.5\n1,"48.86,2.1",-1.25\n2,"0,1",3\n',
     {"column": "value"}, [0.5, -1.25, 3.0], None),
    ("quoted thousands separators, with --thousands ,", "counts.csv",
     'day,count\n2024-01-01,"1,200"\n2024-01-02,"1,350"\n2024-01-03,900\n',
     {"thousands": ","}, [1200, 1350, 900], ["2024-01-01", "2024-01-02", "2024-01-03"]),
    ("a headerless file starting with a timestamp keeps its first row", "hours.csv",
     "2024-01-01 00:00,0.5\n2024-01-01 01:00,-1.25\n2024-01-01 02:00,3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("a time column beside the values needs no --column", "hours.csv",
     "time,value\n2024-01-01 00:00,0.5\n2024-01-01 01:00,-1.25\n2024-01-01 02:00,3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("nor does one beside the values and a text column", "stations.csv",
     "station,time,value\nParis,2024-01-01 00:00,0.5\nLyon,2024-01-01 01:00,-1.25\n"
     "Nice,2024-01-01 02:00,3\n", {}, [0.5, -1.25, 3.0], HOURS),
    ("decimal commas, ';' separated, with --decimal ,", "komma.csv",
     "date;value\n2024-01-01 00:00;0,5\n2024-01-01 01:00;-1,25\n2024-01-01 02:00;3\n",
     {"decimal": ","}, [0.5, -1.25, 3.0], HOURS),
    ("decimal commas alone on their lines, with --decimal ,", "komma.txt",
     "0,5\n-1,25\n3,75\n", {"decimal": ","}, [0.5, -1.25, 3.75], None),
    ("decimal commas and thousands dots", "euro.csv", "value\n1.200,5\n-1,25\n3\n",
     {"decimal": ",", "thousands": "."}, [1200.5, -1.25, 3.0], None),
    ("dates written with dots put the day first", "datum.csv",
     "Datum;Wert\n01.02.2024;0,5\n02.02.2024;-1,25\n03.02.2024;3\n", {"decimal": ","},
     [0.5, -1.25, 3.0], ["2024-02-01", "2024-02-02", "2024-02-03"]),
    ("offsets that change at a daylight saving switch are kept as UTC", "dst.csv",
     "time,value\n2024-03-31T01:00+01:00,0.5\n2024-03-31T03:00+02:00,-1.25\n"
     "2024-03-31T04:00+02:00,3\n", {}, [0.5, -1.25, 3.0],
     ["2024-03-31 00:00+00:00", "2024-03-31 01:00+00:00", "2024-03-31 02:00+00:00"]),
    ("tab separated", "tabs.tsv", "time\tvalue\n0\t0.5\n1\t-1.25\n2\t3\n",
     {"column": "value"}, [0.5, -1.25, 3.0], None),
    ("whitespace separated, ISO times", "hours.txt",
     "2024-01-01T00:00  0.5\n2024-01-01T01:00 -1.25\n2024-01-01T02:00\t3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("a date and a time of day split by whitespace keep the first row", "split.txt",
     "2024-01-01 00:00 0.5\n2024-01-01 01:00 -1.25\n2024-01-01 02:00 3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("a date column and a time column", "clock.csv",
     "Date,Time,Value\n2024-01-01,00:00,0.5\n2024-01-01,01:00,-1.25\n2024-01-01,02:00,3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("ISO times of mixed precision, midnight as a bare date", "midnight.csv",
     "time,value\n2024-01-01,0.5\n2024-01-01 01:00,-1.25\n2024-01-01 02:00:00,3\n",
     {}, [0.5, -1.25, 3.0], HOURS),
    ("comment lines and blank lines skipped, a byte order mark ignored", "notes.csv",
     "\ufeff# made by hand\n\nvalue\n0.5\n\n# more\n-1.25\n3\n", {}, [0.5, -1.25, 3.0], None),
    ("cells padded with blanks", "padded.csv", "time , value\n0,  0.5 \n1, -1.25 \n2,3\n",
     {"column": "1"}, [0.5, -1.25, 3.0], None),
]


def check_read(series, values, timestamps):
    np.testing.assert_array_equal(series.values, values)
    if timestamps is None:
        assert series.timestamps is None
    else:
        assert list(series.timestamps) == [pd.Timestamp(t) for t in timestamps]


@pytest.mark.parametrize("name, content, options, values, timestamps",
                         [case[1:] for case in READ], ids=[case[0] for case in READ])
def test_reading_text(tmp_path, name, content, options, values, timestamps):
    series = read_series(str(write(tmp_path, name, content)), **options)
    check_read(series, values, timestamps)


@pytest.mark.parametrize("token", ["", "nan", "NaN", "NA", "N/A", "n/a", "null", "NULL", "none",
                                   "None", "-", " NaN "])
def test_missing_value_tokens(tmp_path, token):
    path = write(tmp_path, "gaps.csv", f"time,value\n0,0.5\n1,{token}\n2,-1.25\n")
    check_read(read_series(str(path), "value"), [0.5, np.nan, -1.25], None)


def zip_write(path, data):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("series.csv", data)


@pytest.mark.parametrize("suffix, compress", [
    (".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress), (".zip", None)])
def test_compressed_text(tmp_path, suffix, compress):
    data = "time;value\n2024-01-01 00:00;0,5\n2024-01-01 01:00;-1,25\n2024-01-01 02:00;3\n"
    path = tmp_path / f"series.csv{suffix}"
    if compress is None:
        zip_write(path, data)
    else:
        path.write_bytes(compress(data.encode()))
    check_read(read_series(str(path), decimal=","), [0.5, -1.25, 3.0], HOURS)


def test_parquet(tmp_path):
    """A Parquet file's columns by name; its saved index, here the times,
    as a column."""
    pytest.importorskip("pyarrow")
    frame = pd.DataFrame({"station": ["Paris", "Lyon", "Nice"], "value": [0.5, -1.25, 3.0]},
                         index=pd.DatetimeIndex(HOURS, name="time"))
    path = tmp_path / "series.parquet"
    frame.to_parquet(path)
    series = read_series(str(path))
    check_read(series, [0.5, -1.25, 3.0], HOURS)
    assert (series.description, series.time_name) == (f"{path}, column 'value'", "time")
    frame.reset_index(drop=True).to_parquet(path)
    check_read(read_series(str(path), "value"), [0.5, -1.25, 3.0], None)
    with pytest.raises(InputError, match="row 1: 'Paris' is not a number"):
        read_series(str(path), "station")


def test_parquet_without_pyarrow(tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "series.parquet"
    pd.DataFrame({"value": [0.5, -1.25, 3.0]}).to_parquet(path)
    code = ("import sys; sys.modules['pyarrow'] = None; from corvane.cli import main; "
            f"sys.exit(main([{str(path)!r}, '-m', '3']))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (f"corvane: error: {path}: reading Parquet files needs pyarrow: "
                           "pip install pyarrow\n")


def test_timestamps_from_stdin_to_the_profile_csv(tmp_path):
    """A timestamped series piped in: --out writes each window's start time
    before its row of the profile."""
    T = np.cumsum(np.random.default_rng(2).standard_normal(200))
    times = pd.date_range("2024-03-01", periods=len(T), freq="15min")
    text = "when,value\n" + "".join(f"{t},{v!r}\n" for t, v in zip(times, T.tolist()))
    proc = run("-", "-m", 20, "--top", 1, "--out", tmp_path / "p.csv", stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("standard input, column 'value': 200 values")
    assert f"timestamps from {times[0]} to {times[-1]} (column 'when')" in proc.stdout
    with open(tmp_path / "p.csv", newline="") as out:
        rows = list(csv.DictReader(out))
    mp = corvane.matrix_profile(T, 20)
    assert list(rows[0])[:3] == ["when", "P", "I"]
    assert [pd.Timestamp(row["when"]) for row in rows] == list(times[:len(mp.P)])
    np.testing.assert_array_equal([float(row["P"]) for row in rows], mp.P)
    np.testing.assert_array_equal([int(row["I"]) for row in rows], mp.I)


def test_plot_draws_against_the_timestamps(tmp_path):
    """The series, a motif's window and the profile sit at their values'
    times (MatrixProfile.plot hands them to corvane.plot.plot)."""
    pytest.importorskip("matplotlib")
    from corvane.plot import plot

    T = corvane.example_series()[:600]
    times = pd.date_range("2024-01-01", periods=len(T), freq="min")
    mp = corvane.matrix_profile(T, 50)
    path = tmp_path / "p.png"
    top, bottom, _ = mp.plot(1, timestamps=times, path=path).axes
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    series_line, motif_line = top.lines[0], top.lines[1]
    np.testing.assert_array_equal(series_line.get_xdata(), times.to_numpy())
    start = mp.motifs(1)[0].i
    np.testing.assert_array_equal(motif_line.get_xdata(), times[start:start + 50].to_numpy())
    np.testing.assert_array_equal(bottom.lines[0].get_xdata(), times[:len(mp.P)].to_numpy())
    assert bottom.get_xlabel() == "time (window start)"
    with pytest.raises(ValueError, match="timestamps: 599 of them for a series of 600 values"):
        plot(mp, 1, timestamps=times[1:])


def write(folder, name, content):
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return path


BAD_INPUT = [
    # (file name, content or None, extra arguments, message, exit status)
    ("absent.csv", None, [], "absent.csv: no such file", 1),
    ("folder", "dir", [], "is a directory", 1),
    ("binary.csv", b"\x00\xff\xfe\x81" * 50, [], "is not a text file", 1),
    ("broken.npy", b"\x93NUMPY garbage", [], "is not a readable .npy file", 1),
    ("words.csv", "value\n1.0\n2.5\nabc\n4\n", ["-m", "2"], "line 4: 'abc' is not a number", 1),
    # Line numbers count the comment and blank lines too.
    ("notes.csv", "# note\n\nvalue\n1\n\n2\nabc\n", [], "notes.csv, line 7: 'abc' is not", 1),
    # A quoted thousands separator is one cell, and no number (it was read as 1).
    ("thousands.csv", 'day,count\n2024-01-01,"1,200"\n2024-01-02,"1,350"\n',
     ["-m", "2", "-c", "count"], "line 2: '1,200' is not a number (column 'count') (read it "
     "with --thousands , if the commas separate thousands, or --decimal , if they are", 1),
    # Decimal commas are refused, not read as the numbers before the comma.
    ("commas.csv", "date;value\n2024-01-01;0,5\n2024-01-02;-1,25\n2024-01-03;2,5\n", [],
     "commas.csv, line 2: '0,5' is not a number (column 'value') (decimal commas? read it "
     "with --decimal ,)", 1),
    ("ragged.csv", "time,value\n1,2\n3,4,5\n", ["-c", "value"],
     "ragged.csv: cannot read it as a table (Error tokenizing data. C error: Expected 2 "
     "fields in line 3, saw 3)", 1),
    ("times.csv", "time,value\n2024-01-01,1\n2024-01-02,2\n", ["-c", "time"],
     "times.csv, column 'time' holds timestamps, not the values of the series", 1),
    ("three.csv", "time,a,b\n2024-01-01,1,2\n2024-01-02,3,4\n", [],
     "has 3 columns (time, a, b); choose one with --column", 1),
    ("broken.csv.gz", b"not gzip data", [], "broken.csv.gz: cannot read it (Not a gzipped", 1),
    ("short.txt", "1\n2\n3\n4\n5\n", ["-m", "6"],
     "window length m = 6 is larger than the series", 1),
    ("blank.csv", "time,value\n1,\n2,\n3,\n", ["-c", "value", "-m", "2"], "the column is empty", 1),
    ("header.csv", "time,value\n", ["-c", "value", "-m", "2"], "the column is empty", 1),
    ("empty.txt", "", ["-m", "2"], "holds no values", 1),
    ("two.csv", "time,value\n1,2\n3,4\n", ["-m", "2"], "has 2 columns (time, value)", 1),
    ("two.csv", "time,value\n1,2\n3,4\n", ["-m", "2", "-c", "speed"], "no column named 'speed'", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--out", "p.txt"], "must end in .npy or .csv", 1),
    # A file name matplotlib cannot write, refused before the join (and a
    # name without an extension, which it would have saved under another).
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--plot", "p.tif2"], "--plot p.tif2: the name must end in", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2", "--plot", "noext"], "--plot noext: the name must end in", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "0"], "argument -m/--window: 0 is less than 1", 2),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "2"], "need m >= 3, not 2", 1),
    ("ok.txt", "1\n2\n3\n4\n5\n", [], "the following arguments are required: -m", 2),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "3", "--decimal", ",,"],
     "argument --decimal: ',,' is not one mark, such as , or .", 2),
    ("ok.txt", "1\n2\n3\n4\n5\n", ["-m", "3", "--decimal", ",", "--thousands", ","],
     "--decimal and --thousands are both ','", 2),
]


@pytest.mark.parametrize("name, content, extra, message, status", BAD_INPUT)
def test_bad_input_gets_one_line(tmp_path, name, content, extra, message, status):
    if content == "dir":
        (tmp_path / name).mkdir()
    elif content is not None:
        write(tmp_path, name, content)
    args = extra if "-m" in extra or status == 2 else ["-m", "3"] + extra
    proc = run(tmp_path / name, *args, cwd=tmp_path)
    assert proc.returncode == status
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("corvane: error: ") and message in lines[0], lines[0]


def test_plot_without_matplotlib(files, tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None; from corvane.cli import main; "
            f"sys.exit(main([{str(files['npy'])!r}, '-m', '100', '--plot', "
            f"{str(tmp_path / 'p.png')!r}]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.strip() == ('corvane: error: --plot: plotting needs matplotlib: '
                                   'pip install "corvane[plot]" (or pip install matplotlib)')


@pytest.mark.parametrize("delay", [0.0, 0.1, 0.3])
def test_ctrl_c_ends_with_one_line_and_status_130(tmp_path, delay):
    """SIGINT from outside (as a terminal sends it), a moment after the join
    has started: the command says it was interrupted and exits with 130."""
    path = tmp_path / "long.npy"
    np.save(path, np.cumsum(np.random.default_rng(0).standard_normal(2**18)))
    # Python's own SIGINT handler even where this test runs with SIGINT
    # ignored (a background job inherits that), as in a terminal.
    code = ("import logging, signal, sys; from corvane.cli import main; "
            "signal.signal(signal.SIGINT, signal.default_int_handler); "
            "log = logging.getLogger('corvane'); log.setLevel(logging.DEBUG); "
            "log.addHandler(logging.StreamHandler()); "
            f"sys.exit(main([{str(path)!r}, '-m', '100', '--threads', '2']))")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line.startswith("join started"):
                break
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert (proc.returncode, out, err) == (130, "", "corvane: interrupted\n")


def test_version_and_a_series_too_short_for_a_self_join(tmp_path):
    proc = run("--version", cwd=tmp_path)
    assert proc.returncode == 0 and proc.stdout.strip() == f"corvane {corvane.__version__}"
    assert corvane.__version__ == importlib.metadata.version("corvane")
    path = write(tmp_path, "six.txt", "1\n5\n2\n7\n3\n4\n")
    proc = run(path, "-m", 4, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert ("the series is too short for a self-join (two windows of 4 values more than "
            "the exclusion zone of 1 apart need at least 6 values)") not in proc.stdout
    proc = run(path, "-m", 5, cwd=tmp_path)
    assert ("no window has a match: the series is too short for a self-join (two windows "
            "of 5 values more than the exclusion zone of 2 apart need at least 8 values)"
            in proc.stdout)
