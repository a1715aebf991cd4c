"""The command line: ``corvane PATH -m 100`` (or ``python -m corvane``).

Reads a series from a file (see :mod:`corvane._tables`), computes its
matrix profile with every core, and prints the top motifs and discords;
optionally writes the profile (after each window's start time, when the
file had timestamps) and a plot. Several columns make a multi-dimensional
profile, whose motifs are printed with the dimensions they span. With
``--pan MIN:MAX[:STEP]`` in place of ``-m``, it computes the profiles of
those window lengths at once (a share of each) and prints the lengths where
a motif ends; its plot is a heat map. Bad input
gets one line on stderr and exit status 1 (2 for a bad option), never a
traceback.
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ._tables import InputError, Series, read_series
from ._profiles import MultiMatrixProfile
from .pan import SHORTEST_WINDOW, PanMatrixProfile

PROG = "corvane"


# ---------------------------------------------------------------------------
# Writing results.


def profile_columns(mp) -> Dict[str, np.ndarray]:
    """P and I (P_0 .. P_{k-1} and I_0 .. I_{k-1}, nearest first, for k > 1
    neighbours), and a self-join's left and right ones: name -> column. A
    multi-dimensional profile's rows are P_0 .. P_{d-1} and I_0 .. I_{d-1}
    (row k: the match in k + 1 dimensions)."""
    if isinstance(mp, MultiMatrixProfile):
        return {f"{name}_{row}": array[row] for name, array in (("P", mp.P), ("I", mp.I))
                for row in range(mp.d)}
    if mp.k == 1:
        columns = {"P": mp.P, "I": mp.I}
    else:
        columns = {f"{name}_{e}": array[:, e] for name, array in (("P", mp.P), ("I", mp.I))
                   for e in range(mp.k)}
    if mp.left is not None:
        columns.update(left_P=mp.left[0], left_I=mp.left[1],
                       right_P=mp.right[0], right_I=mp.right[1])
    return columns


def write_profile(path: str, columns: Dict[str, np.ndarray],
                  timestamps: Optional[pd.DatetimeIndex] = None, time_name: str = "time") -> None:
    """Write the profile's columns to `path`.

    Parameters
    ----------
    path : str
        A ``.npy`` file (a structured array, one field per column) or a
        CSV file.
    columns : dict of str to numpy.ndarray
        Name -> column, as :func:`profile_columns` gives them.
    timestamps : pandas.DatetimeIndex, optional
        The series' timestamps: a CSV file starts with a column `time_name`
        holding each window's start time.
    time_name : str, default "time"
        The name of that column.
    """
    if path.lower().endswith(".npy"):
        rows = len(next(iter(columns.values())))
        table = np.empty(rows, dtype=[(name, c.dtype) for name, c in columns.items()])
        for name, column in columns.items():
            table[name] = column
        with open(path, "wb") as out:
            np.save(out, table)
        return
    frame = pd.DataFrame(columns)
    if timestamps is not None:
        frame.insert(0, time_name, timestamps[:len(frame)])
    frame.to_csv(path, index=False)


def _check_output(path: str, what: str, suffixes: Optional[Sequence[str]] = None) -> None:
    if suffixes is not None and not path.lower().endswith(tuple(suffixes)):
        names = list(suffixes)
        listed = names[0] if len(names) == 1 else f"{', '.join(names[:-1])} or {names[-1]}"
        raise InputError(f"{what} {path}: the name must end in {listed}")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise InputError(f"{what} {path}: no such directory {parent}")
    if not os.access(parent, os.W_OK):
        raise InputError(f"{what} {path}: cannot write in {parent}")


# ---------------------------------------------------------------------------
# The command.


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is less than 1")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{value} is negative")
    return value


def _character(text: str) -> str:
    if len(text) != 1 or text.isalnum():
        raise argparse.ArgumentTypeError(f"{text!r} is not one mark, such as , or .")
    return text


def _pan_range(text: str) -> Tuple[int, int, int]:
    """MIN:MAX or MIN:MAX:STEP as (MIN, MAX, STEP)."""
    parts = text.split(":")
    try:
        numbers = [int(part) for part in parts]
    except ValueError:
        numbers = []
    if len(numbers) not in (2, 3):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not MIN:MAX or MIN:MAX:STEP (whole numbers, e.g. 20:400:20)")
    low, high, step = numbers + [1] * (3 - len(numbers))
    if low < SHORTEST_WINDOW:
        raise argparse.ArgumentTypeError(
            f"MIN {low} is less than {SHORTEST_WINDOW} (z-normalized windows need "
            f"{SHORTEST_WINDOW} values)")
    if high < low:
        raise argparse.ArgumentTypeError(f"MAX {high} is less than MIN {low}")
    if step < 1:
        raise argparse.ArgumentTypeError(f"STEP {step} is less than 1")
    return low, high, step


class _Parser(argparse.ArgumentParser):
    """Reports a bad option in one line (argparse adds the usage)."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def parser() -> argparse.ArgumentParser:
    from . import __version__

    p = _Parser(
        prog=PROG,
        description="Compute the matrix profile of a time series and print its top motifs "
        "(the most similar pairs of windows) and discords (the windows least like any other); "
        "of several series recorded together (--column a,b,c or --all-columns), compute their "
        "multi-dimensional profile and print its motifs with the dimensions they span; not "
        "sure of the window length, compute the profiles of many lengths at once (--pan "
        "MIN:MAX) and print the lengths where a motif ends.",
        epilog="Files: .npy (a 1-D array, a column of a 2-D array or a field of a structured "
        "array), .parquet (needs pyarrow); anything else is read as text, also compressed "
        "(.gz, .bz2, .xz, .zip), and - is standard input: CSV (',' ';' or tab) or "
        "whitespace-separated columns, quoted cells, a header row detected, '#' lines and "
        "blank lines skipped, empty cells and NaN/NA/N/A/null/none/- read as missing values "
        "(windows holding one get no match). A column of dates or times gives the "
        "timestamps (to --out and --plot), and the one numeric column beside it is the "
        "series. Example: corvane data.csv --column temperature -m 96 --plot profile.png; "
        "several columns: corvane data.csv --column temperature,pressure -m 96; many window "
        "lengths: corvane data.csv --pan 20:400:20 --plot pan.png",
    )
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    p.add_argument("path", metavar="PATH", help="file holding the series (- for standard input)")
    length = p.add_mutually_exclusive_group()
    length.add_argument("-m", "--window", type=_positive, metavar="M",
                        help="window length (the motif length to look for); this or --pan "
                        "is required")
    length.add_argument("--pan", type=_pan_range, metavar="MIN:MAX[:STEP]",
                        help="not sure of the length? compute the profiles of the lengths "
                        "MIN, MIN+STEP, ... up to MAX (STEP 1 by default; every pair, "
                        "Ctrl-C prints what there is) and print the lengths where a motif "
                        "ends; --plot "
                        "draws them as a heat map (z-normalized self-joins of one column)")
    columns = p.add_mutually_exclusive_group()
    columns.add_argument("-c", "--column", metavar="COL",
                         help="column of a multi-column file: a header name, or a number from "
                         "0; several separated by commas (a,b,c) make a multi-dimensional "
                         "profile")
    columns.add_argument("--all-columns", action="store_true",
                         help="every column of numbers (besides a date/time column): a "
                         "multi-dimensional profile when there are several")
    p.add_argument("--decimal", type=_character, default=".", metavar="CHAR",
                   help="decimal mark of numbers in a text file (default .; e.g. --decimal ,)")
    p.add_argument("--thousands", type=_character, metavar="CHAR",
                   help="thousands separator of numbers in a text file (e.g. --thousands ,)")
    p.add_argument("-B", "--ab", metavar="PATH_B",
                   help="AB-join: match every window of PATH against the windows of PATH_B "
                   "(one column)")
    p.add_argument("--ab-column", metavar="COL",
                   help="column of PATH_B (default: --column's, if PATH_B has columns)")
    p.add_argument("--raw", action="store_true",
                   help="raw Euclidean distance instead of the z-normalized one")
    p.add_argument("-t", "--threads", type=_positive, metavar="N",
                   help="worker threads (default: every core)")
    p.add_argument("-k", "--neighbours", type=_positive, default=1, metavar="K",
                   help="keep each window's K nearest windows (default 1; one column); "
                   "--out writes them all")
    p.add_argument("--top", type=_count, default=3, metavar="N",
                   help="how many motifs and discords to print (default 3; motifs only for "
                   "several columns)")
    p.add_argument("--exclusion-zone", type=_count, metavar="Z",
                   help="compare windows i and j only when |i-j| > Z (default ceil(m/4) "
                   "for a self-join, none for an AB-join)")
    p.add_argument("--regimes", type=_positive, metavar="N",
                   help="cut the series into N regimes (FLUSS) and print the boundaries "
                   "(self-joins of one column)")
    p.add_argument("--plot", metavar="FILE",
                   help="draw the series and its profile into FILE (.png, .svg, .pdf; "
                   "needs matplotlib), against the timestamps when PATH has them; several "
                   "columns: each dimension, the profile, the top motif in its dimensions")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write P and I (and a self-join's left_P, left_I, right_P, right_I; "
                   "for d columns P_0 .. P_{d-1} and I_0 .. I_{d-1}, row k the match in "
                   "k+1 dimensions) to FILE: .npy (a structured array with those fields) or "
                   ".csv (after each window's start time, when PATH has timestamps)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


def _distance(mp) -> str:
    return "raw Euclidean" if not mp.normalize else "z-normalized"


def _timestamps_and_matches(series: Series, mp, nearest: np.ndarray,
                            self_join: bool) -> List[str]:
    """The report's lines on the timestamps and on the windows that have no
    match (`nearest`: each window's match, -1 for none)."""
    lines = []
    if series.timestamps is not None:
        lines.append(f"timestamps from {series.timestamps.min()} to {series.timestamps.max()} "
                     f"(column {series.time_name!r})")
    missing = int(np.count_nonzero(nearest < 0))
    zone = mp.exclusion_zone
    if self_join and mp.n < mp.m + zone + 1:
        lines.append(f"no window has a match: the series is too short for a self-join "
                     f"(two windows of {mp.m} values more than the exclusion zone of {zone} "
                     f"apart need at least {mp.m + zone + 1} values)")
    elif missing:
        lines.append(f"{missing} of {len(nearest)} windows have no match (a missing value, or "
                     "nothing to compare with)")
    return lines


def _report(series: Series, other: Optional[Series], mp, k: int) -> str:
    kind = "self-join" if other is None else f"AB-join against {other.description} ({len(other.values)} values)"
    lines = [f"{series.description}: {len(series.values)} values, window length m = {mp.m}, "
             f"{_distance(mp)} {kind}"]
    lines += _timestamps_and_matches(series, mp, mp.nearest[1], other is None)
    motifs = mp.motifs(k)
    discords = mp.discords(k)
    if k:
        partner = "window j" if other is None else "window j of B"
        lines.append("")
        lines.append("Motifs (most similar pairs of windows, nearest first):")
        if motifs:
            lines.append(f"  {'#':>3}  {'window i':>10}  {partner:>14}  {'distance':>12}")
            lines += [f"  {r:>3}  {x.i:>10}  {x.j:>14}  {x.distance:>12.6g}"
                      for r, x in enumerate(motifs, 1)]
        else:
            lines.append("  none: no window has a match")
        lines.append("")
        lines.append("Discords (windows farthest from any other, farthest first):")
        if discords:
            lines.append(f"  {'#':>3}  {'window':>10}  {'distance':>12}")
            lines += [f"  {r:>3}  {x.i:>10}  {x.distance:>12.6g}" for r, x in enumerate(discords, 1)]
        else:
            lines.append("  none: no window has a match")
    return "\n".join(lines)


def _multi_report(series: Series, mp: MultiMatrixProfile, k: int) -> str:
    lines = [f"{series.description}: {mp.d} dimensions of {mp.n} values, window length "
             f"m = {mp.m}, {_distance(mp)} multi-dimensional self-join"]
    lines += _timestamps_and_matches(series, mp, mp.I[0], True)
    if k:
        lines.append("")
        lines.append("Motifs (most similar pairs of windows in the dimensions they span, "
                     "nearest first):")
        motifs = mp.motifs(max_motifs=k)
        if motifs:
            lines.append(f"  {'#':>3}  {'window i':>10}  {'window j':>10}  {'distance':>12}  "
                         "dimensions")
            lines += [f"  {r:>3}  {x.i:>10}  {x.j:>10}  {x.distance:>12.6g}  "
                      + ", ".join(mp.names[e] for e in x.dimensions)
                      for r, x in enumerate(motifs, 1)]
        else:
            lines.append("  none found")
    return "\n".join(lines)


def _refuse_one_column_options(args: argparse.Namespace) -> None:
    """An error for the first option that needs a one-dimensional profile."""
    if args.ab is not None:
        raise InputError("--ab needs one column: a profile of several columns is a self-join")
    if args.neighbours > 1:
        raise InputError(f"-k/--neighbours {args.neighbours} needs one column: a profile of "
                         "several columns keeps each window's nearest match only")
    if args.regimes is not None:
        raise InputError("--regimes needs one column, not several")


# Options that do not apply to --pan (a z-normalized self-join of one
# column per length, summed up by its suggested lengths): each flag, and
# whether the command line gives it.
_NOT_WITH_PAN = {
    "--ab": lambda args: args.ab is not None,
    "--raw": lambda args: args.raw,
    "-k/--neighbours": lambda args: args.neighbours > 1,
    "--exclusion-zone": lambda args: args.exclusion_zone is not None,
    "--regimes": lambda args: args.regimes is not None,
    "--out": lambda args: args.out is not None,
}


def _pan_report(series: Series, pmp: PanMatrixProfile, step: int, k: int) -> str:
    windows = pmp.windows
    lines = [f"{series.description}: {len(series.values)} values, pan matrix profile of "
             f"{len(windows)} window lengths from {windows[0]} to {windows[-1]} (step {step}), "
             "z-normalized self-joins"]
    least, most = f"{pmp.fraction.min():.1%}", f"{pmp.fraction.max():.1%}"
    walked = least if least == most else f"{least} to {most}"
    lines.append(f"share computed: {walked} of each window length's pairs"
                 + (" (interrupted)" if pmp.interrupted else ""))
    if k:
        lines.append("")
        lines.append("Suggested window lengths (where a motif ends, best first):")
        suggestions = pmp.suggestions(k)
        if suggestions:
            lines.append(f"  {'#':>3}  {'length':>8}  {'window':>8}  {'match':>8}  {'score':>10}")
            lines += [f"  {r:>3}  {x.m:>8}  {x.i:>8}  {int(pmp.profile(x.m).I[x.i]):>8}  "
                      f"{x.score:>10.4g}" for r, x in enumerate(suggestions, 1)]
        else:
            lines.append("  none found (a score needs two neighbouring lengths computed)")
    return "\n".join(lines)


def _run_pan(args: argparse.Namespace, series: Series, progress: bool) -> int:
    """--pan: the pan profile, its suggested lengths, the heat map."""
    import corvane
    from . import plot as plotting

    if series.values.ndim == 2:
        raise InputError("--pan needs one column: the pan profile is a self-join of one series")
    low, high, step = args.pan
    longest = low + (high - low) // step * step
    if longest > len(series.values):
        raise InputError(f"--pan: window length {longest} is larger than the series "
                         f"({series.description}: {len(series.values)} values)")
    # Every pair: the suggestions compare neighbouring rows, which upper
    # bounds would show as jumps.
    pmp = corvane.pan_matrix_profile(series.values, min_m=low, max_m=high, step=step,
                                     fraction=1.0, threads=args.threads, progress=progress)
    print(_pan_report(series, pmp, step, args.top))
    if args.plot is not None:
        try:
            plotting.plot_pan(pmp, path=args.plot, k=args.top)
        except ValueError as error:  # e.g. an extension matplotlib cannot write
            raise InputError(f"--plot {args.plot}: {error}") from None
        print(f"plot written to {args.plot}")
    if pmp.interrupted:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


def run(argv: Optional[Sequence[str]] = None) -> int:
    options = parser()
    args = options.parse_args(argv)
    if args.thousands is not None and args.thousands == args.decimal:
        options.error(f"--decimal and --thousands are both {args.decimal!r}")
    if args.window is None and args.pan is None:
        options.error("the following arguments are required: -m/--window or --pan")
    if args.pan is not None:
        given = [flag for flag, used in _NOT_WITH_PAN.items() if used(args)]
        if given:
            options.error(f"argument --pan: not allowed with {given[0]} (the pan profile is "
                          "a z-normalized self-join per length, summed up by its suggested "
                          "lengths)")
    import corvane
    from . import plot as plotting
    from ._inputs import check_znormalized_window

    if args.out is not None:
        _check_output(args.out, "--out", (".npy", ".csv"))
    if args.plot is not None:
        try:
            plotting.use_file_backend()
            formats = plotting.file_formats()
        except ImportError as error:
            raise InputError(f"--plot: {error}") from None
        _check_output(args.plot, "--plot", [f".{x}" for x in formats])
    marks = dict(decimal=args.decimal, thousands=args.thousands)
    series = read_series(args.path, args.column, every=args.all_columns, **marks)
    progress = not args.quiet and sys.stderr.isatty()
    if args.pan is not None:
        return _run_pan(args, series, progress)
    several = series.values.ndim == 2
    if several:
        _refuse_one_column_options(args)
    other = None
    if args.ab is not None:
        # PATH_B's column: --ab-column, else --column's when PATH_B has columns.
        column = args.ab_column if args.ab_column is not None else args.column
        try:
            other = read_series(args.ab, column, **marks)
        except InputError:
            if args.ab_column is not None or args.column is None:
                raise
            other = read_series(args.ab, None, **marks)
    m = args.window
    for s in (series, other):
        if s is not None and m > s.values.shape[-1]:
            raise InputError(f"window length m = {m} is larger than the series "
                             f"({s.description}: {s.values.shape[-1]} values)")
    if args.regimes is not None and other is not None:
        raise InputError("--regimes needs a self-join (no --ab)")
    if not args.raw:
        try:
            check_znormalized_window(m)
        except ValueError as error:
            raise InputError(str(error).replace("normalize=False", "--raw")) from None
    if several:
        # A DataFrame's columns name the profile's dimensions.
        table = pd.DataFrame(series.values.T, columns=list(series.names))
        mp = corvane.matrix_profile(table, m, normalize=not args.raw,
                                    exclusion_zone=args.exclusion_zone, threads=args.threads,
                                    progress=progress)
        print(_multi_report(series, mp, args.top))
    else:
        mp = corvane.matrix_profile(series.values, m, None if other is None else other.values,
                                    normalize=not args.raw, exclusion_zone=args.exclusion_zone,
                                    k=args.neighbours, threads=args.threads, progress=progress)
        print(_report(series, other, mp, args.top))
    if args.regimes is not None:
        boundaries = mp.regimes(args.regimes).boundaries
        print(f"\nRegime boundaries (FLUSS, {args.regimes} regimes): "
              + (" ".join(map(str, sorted(boundaries.tolist()))) or "none found"))
    if args.out is not None:
        write_profile(args.out, profile_columns(mp), series.timestamps,
                      series.time_name or "time")
        print(f"\nprofile written to {args.out}")
    if args.plot is not None:
        try:
            if several:
                plotting.plot_multi(mp, path=args.plot, timestamps=series.timestamps)
            else:
                plotting.plot(mp, args.top, path=args.plot, timestamps=series.timestamps)
        except ValueError as error:  # e.g. an extension matplotlib cannot write
            raise InputError(f"--plot {args.plot}: {error}") from None
        print(f"plot written to {args.plot}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command; return its exit status (0, 1 for bad input, 130 when
    interrupted)."""
    try:
        return run(argv)
    except InputError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `corvane ... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except MemoryError:
        print(f"{PROG}: error: not enough memory", file=sys.stderr)
        return 1
    except Exception as error:  # anything else still gets one line
        print(f"{PROG}: error: {error or type(error).__name__}", file=sys.stderr)
        return 1


def console() -> None:
    """Entry point of the ``corvane`` console script."""
    sys.exit(main())
