"""The command line: ``corvane PATH -m 100`` (or ``python -m corvane``).

Reads a series from a file, computes its matrix profile with every core, and
prints the top motifs and discords; optionally writes the profile and a
plot. Bad input gets one line on stderr and exit status 1 (2 for a bad
option), never a traceback.
"""
from __future__ import annotations

import argparse
import csv
import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import numpy as np

PROG = "corvane"
# Cells read as a missing value (NaN) in text files, besides an empty cell.
_MISSING = {"nan", "na", "n/a", "null", "none", "-"}


class InputError(Exception):
    """A problem with the user's input, reported as one line."""


@dataclass
class Series:
    values: np.ndarray
    description: str  # e.g. "data.csv, column 'value'"


# ---------------------------------------------------------------------------
# Reading series.


def _clean(cell: str) -> str:
    """A cell without surrounding blanks and quotes."""
    return cell.strip().strip("\"'").strip()


def _number(cell: str) -> Optional[float]:
    """The cell as a float (NaN for a missing cell), or None if it is no
    number."""
    text = _clean(cell)
    if text == "" or text.lower() in _MISSING:
        return math.nan
    try:
        return float(text)
    except ValueError:
        return None


def _delimiter(line: str) -> Optional[str]:
    for candidate in (",", ";", "\t"):
        if candidate in line:
            return candidate
    return None  # runs of whitespace


def _split(line: str, delimiter: Optional[str]) -> List[str]:
    """The cells of one line: CSV rules (quoted cells may hold the
    delimiter) when there is a delimiter, else runs of whitespace."""
    if not delimiter:
        return line.split()
    return next(csv.reader([line], delimiter=delimiter), [])


def _column_index(column: Optional[str], names: Optional[List[str]], width: int,
                  path: Path) -> int:
    """The 0-based column chosen by name or number."""
    if column is None:
        if width == 1:
            return 0
        listing = ", ".join(names) if names else f"numbers 0 to {width - 1}"
        raise InputError(
            f"{path} has {width} columns ({listing}); choose one with --column NAME or NUMBER"
        )
    if names and column in names:
        return names.index(column)
    try:
        index = int(column)
    except ValueError:
        known = f"; its columns are {', '.join(names)}" if names else " (it has no header row)"
        raise InputError(f"{path} has no column named {column!r}{known}") from None
    if not 0 <= index < width:
        raise InputError(f"{path} has {width} column(s), numbered from 0; there is no column {index}")
    return index


def _describe(path: Path, column: Optional[str], names: Optional[List[str]], index: int,
              width: int) -> str:
    if width == 1:
        return str(path)
    return f"{path}, column {names[index]!r}" if names else f"{path}, column {index}"


def read_text(path: Path, column: Optional[str]) -> Series:
    """A column of a CSV or whitespace-separated text file. Cells follow the
    CSV rules (a quoted cell may hold the delimiter, so "48.85,2.0" is one
    cell, and not a number). A first row with a cell that is no number is a
    header (column names); lines starting with '#' and blank lines are
    skipped; empty cells and NaN/NA/null are missing values."""
    try:
        text = path.read_text(encoding="utf-8-sig")
    except UnicodeDecodeError:
        raise InputError(f"{path} is not a text file (and not a .npy file)") from None
    rows = [(number, line) for number, line in enumerate(text.splitlines(), start=1)
            if line.strip() and not line.lstrip().startswith("#")]
    if not rows:
        raise InputError(f"{path} holds no values")
    delimiter = _delimiter(rows[0][1])
    first = [_clean(cell) for cell in _split(rows[0][1], delimiter)]
    names = None
    if any(_number(cell) is None for cell in first):
        names = first
        rows = rows[1:]
    width = len(first)
    index = _column_index(column, names, width, path)
    name = names[index] if names else None
    where = f" (column {name!r})" if name is not None and width > 1 else (
        f" (column {index})" if width > 1 else "")
    values = np.empty(len(rows))
    for k, (number, line) in enumerate(rows):
        cells = _split(line, delimiter)
        if index >= len(cells):
            raise InputError(f"{path}, line {number}: {len(cells)} value(s), no column {index}{where}")
        value = _number(cells[index])
        if value is None:
            raise InputError(f"{path}, line {number}: {_clean(cells[index])!r} is not a number{where}")
        values[k] = value
    described = _describe(path, column, names, index, width)
    if len(values) == 0 or np.isnan(values).all():
        raise InputError(f"{described}: the column is empty")
    return Series(values, described)


def read_npy(path: Path, column: Optional[str]) -> Series:
    """A 1-D array, a column of a 2-D array, or a field of a structured array."""
    try:
        array = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise InputError(f"{path} is not a readable .npy file ({error})") from None
    if array.dtype.names:
        names = list(array.dtype.names)
        index = _column_index(column, names, len(names), path)
        array = array[names[index]]
        described = _describe(path, column, names, index, len(names))
    elif array.ndim == 2:
        width = array.shape[1]
        index = _column_index(column, None, width, path)
        array = array[:, index]
        described = _describe(path, column, None, index, width)
    elif array.ndim == 1:
        if column not in (None, "0"):
            raise InputError(f"{path} holds a single series; there is no column {column!r}")
        described = str(path)
    else:
        raise InputError(f"{path} holds a {array.ndim}-dimensional array; a series is 1-D "
                         "(or a column of a 2-D array)")
    if array.dtype.kind not in "biuf":
        raise InputError(f"{described}: values of type {array.dtype} are not real numbers")
    values = np.asarray(array, dtype=np.float64)
    if len(values) == 0 or np.isnan(values).all():
        raise InputError(f"{described}: the column is empty")
    return Series(values, described)


def read_series(name: str, column: Optional[str]) -> Series:
    """The series in file `name`: ``.npy`` by extension, text otherwise."""
    path = Path(name)
    if not path.exists():
        raise InputError(f"{name}: no such file")
    if path.is_dir():
        raise InputError(f"{name} is a directory, not a file")
    try:
        if path.suffix.lower() == ".npy":
            return read_npy(path, column)
        return read_text(path, column)
    except PermissionError:
        raise InputError(f"{name}: permission denied") from None
    except OSError as error:
        raise InputError(f"{name}: cannot read it ({error.strerror or error})") from None


# ---------------------------------------------------------------------------
# Writing results.


def profile_columns(mp) -> Dict[str, np.ndarray]:
    """P and I, and a self-join's left and right ones: name -> column."""
    columns = {"P": mp.P, "I": mp.I}
    if mp.left is not None:
        columns.update(left_P=mp.left[0], left_I=mp.left[1],
                       right_P=mp.right[0], right_I=mp.right[1])
    return columns


def write_profile(path: str, columns: Dict[str, np.ndarray]) -> None:
    """The columns as a structured .npy array (one field each) or CSV."""
    if path.lower().endswith(".npy"):
        table = np.empty(len(columns["P"]), dtype=[(name, c.dtype) for name, c in columns.items()])
        for name, column in columns.items():
            table[name] = column
        with open(path, "wb") as out:
            np.save(out, table)
    else:
        with open(path, "w", encoding="utf-8", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(columns)
            writer.writerows(zip(*(map(repr, c.tolist()) for c in columns.values())))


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


class _Parser(argparse.ArgumentParser):
    """Reports a bad option in one line (argparse adds the usage)."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def parser() -> argparse.ArgumentParser:
    from . import __version__

    p = _Parser(
        prog=PROG,
        description="Compute the matrix profile of a time series and print its top motifs "
        "(the most similar pairs of windows) and discords (the windows least like any other).",
        epilog="Files: .npy (a 1-D array, a column of a 2-D array or a field of a structured "
        "array); anything else is read as text: CSV (',' ';' or tab) or whitespace-separated "
        "columns, a header row detected, '#' lines and blank lines skipped, empty cells and "
        "NaN/NA/null read as missing values (windows holding one get no match). "
        "Example: corvane data.csv --column temperature -m 96 --plot profile.png",
    )
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    p.add_argument("path", metavar="PATH", help="file holding the series")
    p.add_argument("-m", "--window", type=_positive, required=True, metavar="M",
                   help="window length (the motif length to look for)")
    p.add_argument("-c", "--column", metavar="COL",
                   help="column of a multi-column file: a header name, or a number from 0")
    p.add_argument("-B", "--ab", metavar="PATH_B",
                   help="AB-join: match every window of PATH against the windows of PATH_B")
    p.add_argument("--ab-column", metavar="COL",
                   help="column of PATH_B (default: --column's, if PATH_B has columns)")
    p.add_argument("--raw", action="store_true",
                   help="raw Euclidean distance instead of the z-normalized one")
    p.add_argument("-t", "--threads", type=_positive, metavar="N",
                   help="worker threads (default: every core)")
    p.add_argument("-k", "--top", type=_count, default=3, metavar="K",
                   help="how many motifs and discords to print (default 3)")
    p.add_argument("--exclusion-zone", type=_count, metavar="Z",
                   help="compare windows i and j only when |i-j| > Z (default ceil(m/4) "
                   "for a self-join, none for an AB-join)")
    p.add_argument("--regimes", type=_positive, metavar="N",
                   help="cut the series into N regimes (FLUSS) and print the boundaries "
                   "(self-joins)")
    p.add_argument("--plot", metavar="FILE",
                   help="draw the series and its profile into FILE (.png, .svg, .pdf; "
                   "needs matplotlib)")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write P and I (and a self-join's left_P, left_I, right_P, right_I) "
                   "to FILE: .npy (a structured array with those fields) or .csv")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


def _report(series: Series, other: Optional[Series], mp, k: int) -> str:
    kind = "self-join" if other is None else f"AB-join against {other.description} ({len(other.values)} values)"
    distance = "raw Euclidean" if not mp.normalize else "z-normalized"
    lines = [f"{series.description}: {len(series.values)} values, window length m = {mp.m}, "
             f"{distance} {kind}"]
    missing = int(np.count_nonzero(mp.I < 0))
    zone = mp.exclusion_zone
    if other is None and mp.n < mp.m + zone + 1:
        lines.append(f"no window has a match: the series is too short for a self-join "
                     f"(two windows of {mp.m} values more than the exclusion zone of {zone} "
                     f"apart need at least {mp.m + zone + 1} values)")
    elif missing:
        lines.append(f"{missing} of {len(mp.I)} windows have no match (a missing value, or "
                     "nothing to compare with)")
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


def run(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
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
    series = read_series(args.path, args.column)
    other = None
    if args.ab is not None:
        # PATH_B's column: --ab-column, else --column's when PATH_B has columns.
        try:
            other = read_series(args.ab, args.ab_column if args.ab_column is not None else args.column)
        except InputError:
            if args.ab_column is not None or args.column is None:
                raise
            other = read_series(args.ab, None)
    m = args.window
    for s in (series, other):
        if s is not None and m > len(s.values):
            raise InputError(f"window length m = {m} is larger than the series "
                             f"({s.description}: {len(s.values)} values)")
    if args.regimes is not None and other is not None:
        raise InputError("--regimes needs a self-join (no --ab)")
    if not args.raw:
        try:
            check_znormalized_window(m)
        except ValueError as error:
            raise InputError(str(error).replace("normalize=False", "--raw")) from None
    mp = corvane.matrix_profile(series.values, m, None if other is None else other.values,
                                normalize=not args.raw, exclusion_zone=args.exclusion_zone,
                                threads=args.threads,
                                progress=not args.quiet and sys.stderr.isatty())
    print(_report(series, other, mp, args.top))
    if args.regimes is not None:
        boundaries = mp.regimes(args.regimes).boundaries
        print(f"\nRegime boundaries (FLUSS, {args.regimes} regimes): "
              + (" ".join(map(str, sorted(boundaries.tolist()))) or "none found"))
    if args.out is not None:
        write_profile(args.out, profile_columns(mp))
        print(f"\nprofile written to {args.out}")
    if args.plot is not None:
        try:
            mp.plot(args.top, path=args.plot)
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
