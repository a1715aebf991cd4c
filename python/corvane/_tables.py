"""Reading a series (and its timestamps, if any) from a file: one column,
or several recorded together.

Text files (CSV, ``;`` or tab separated, or whitespace-separated columns;
plain or compressed) and Parquet files are parsed by pandas; this module
only works out what pandas is to be told: the delimiter, whether the first
row is a header, which column holds the times and which the values. A
``.npy`` file is read by numpy. Anything wrong with the input is an
:class:`InputError` that says so in one line.
"""
from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import re
import sys
import warnings
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Callable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_datetime64_any_dtype, is_numeric_dtype

# Cells read as a missing value (NaN), besides an empty cell; pandas matches
# its NA values case by case, so each is given in the usual spellings.
_MISSING = ("nan", "na", "n/a", "null", "none", "-")
_NA_VALUES = sorted({spelling for token in _MISSING
                     for spelling in (token, token.upper(), token.title())})
# The delimiter and the header are judged on this many lines of the file.
_SAMPLE_LINES = 20
# In order of preference: a ';' or tab separated file often has commas in
# its numbers (decimal commas), a comma separated one rarely has ';' or tabs.
_DELIMITERS = ("\t", ";", ",")
# dateutil, which pandas falls back on, reads "1,5", "2" or "may" as dates:
# a cell is only tried as a timestamp when it looks like one (a date or time
# separator between digits, or digits and letters, as in "5 May 2024").
_DATE_LIKE = re.compile(r"\d\s*[-/:]\s*\d|\d\.\d+\.\d|[A-Za-z].*\d|\d.*[A-Za-z]")
# Dates written with dots (31.01.2024) put the day first wherever they are
# used; pandas, like dateutil, would put the month first.
_DOTTED_DATE = re.compile(r"\s*\d{1,2}\.\d{1,2}\.\d{2,4}\b")
# A time of day, as in a file with the date and the time in two columns.
_TIME_OF_DAY = re.compile(r"\s*\d{1,2}:\d{2}(:\d{2}(\.\d*)?)?\s*")
# Thousands groups of three digits: "1,200" could be 1200 as well as 1.2.
_THOUSANDS_GROUPED = re.compile(r"[-+]?\d{1,3}(,\d{3})+(\.\d*)?")
# pandas before 3 reads a number to within a unit in the last place unless
# asked for round trips; pandas 3 reads it exactly and deprecates the option.
_EXACT = {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}
# pandas infers the compression from these extensions; the peek at the
# first lines (for the delimiter and header) opens them likewise.
_DECOMPRESSED: dict = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}

# A file, or the bytes of standard input.
Source = Union[Path, bytes]


class InputError(Exception):
    """A problem with the user's input, reported as one line."""


@dataclass
class Series:
    """A series read from a file.

    Attributes
    ----------
    values : numpy.ndarray
        The values, float64, NaN where one is missing: shape (n,) for one
        column, (d, n) for d columns (one row each, in the order chosen).
    description : str
        Where they came from, e.g. ``"data.csv, column 'value'"``.
    timestamps : pandas.DatetimeIndex, optional
        The time of each value, when the file had a date/time column.
    time_name : str, optional
        That column's name (``"time"`` when the file had no header row).
    names : tuple of str, optional
        The name of each row of a two-dimensional `values`: its column's
        header name, else ``"column K"``.
    """

    values: np.ndarray
    description: str
    timestamps: Optional[pd.DatetimeIndex] = None
    time_name: Optional[str] = None
    names: Optional[Tuple[str, ...]] = None


@dataclass(frozen=True)
class _Choice:
    """The columns asked for: `column` as given to :func:`read_series`, and
    whether no `column` means every column of numbers."""

    column: Optional[str]
    every: bool


def read_series(name: str, column: Optional[str] = None, *, every: bool = False,
                decimal: str = ".", thousands: Optional[str] = None) -> Series:
    """The series in file `name` (``-`` for standard input).

    Parameters
    ----------
    name : str
        A ``.npy`` file, a ``.parquet`` file, or a text file (CSV, ``;`` or
        tab separated, or whitespace-separated columns), the latter
        possibly compressed (``.gz``, ``.bz2``, ``.xz``, ``.zip``); ``-``
        reads text from standard input.
    column : str, optional
        The value column, by header name or by number from 0, or several
        separated by commas (``"a,b"``; a header name holding a comma is
        taken whole). Needed only when the file has more than one column
        besides a date/time column, unless `every` is set.
    every : bool, default False
        Without `column`, read every column of numbers besides the date/time
        column(s).
    decimal : str, default "."
        The decimal mark of numbers in a text file.
    thousands : str, optional
        The thousands separator of numbers in a text file.

    Returns
    -------
    Series
        The values (one-dimensional for one column, a row per column for
        several), their description, and their timestamps when a column of
        the file holds dates or times.

    Raises
    ------
    InputError
        If the file is missing or unreadable, or holds no numbers where the
        series should be; the message is one line.
    """
    choice = _Choice(column, every)
    if name == "-":
        return _read_text(sys.stdin.buffer.read(), "standard input", choice, decimal, thousands)
    path = Path(name)
    if not path.exists():
        raise InputError(f"{name}: no such file")
    if path.is_dir():
        raise InputError(f"{name} is a directory, not a file")
    suffix = path.suffix.lower()
    try:
        if suffix == ".npy":
            return _read_npy(path, choice)
        if suffix == ".parquet":
            return _read_parquet(path, choice)
        return _read_text(path, name, choice, decimal, thousands)
    except PermissionError:
        raise InputError(f"{name}: permission denied") from None
    except (OSError, EOFError, zipfile.BadZipFile, lzma.LZMAError) as error:
        reason = getattr(error, "strerror", None) or error
        raise InputError(f"{name}: cannot read it ({reason})") from None


# ---------------------------------------------------------------------------
# Choosing columns (every kind of file).


def _column_index(column: Optional[str], names: Optional[List[str]], width: int,
                  label: str) -> int:
    """The 0-based column chosen by name or number; without a choice, the
    only column."""
    if column is None:
        if width == 1:
            return 0
        listing = ", ".join(names) if names else f"numbers 0 to {width - 1}"
        raise InputError(
            f"{label} has {width} columns ({listing}); choose one with --column NAME or NUMBER")
    if names and column in names:
        return names.index(column)
    try:
        index = int(column)
    except ValueError:
        known = f"; its columns are {', '.join(names)}" if names else " (it has no header row)"
        raise InputError(f"{label} has no column named {column!r}{known}") from None
    if not 0 <= index < width:
        raise InputError(f"{label} has {width} column(s), numbered from 0; there is no column {index}")
    return index


def _named_columns(column: str, names: Optional[List[str]], width: int, label: str) -> List[int]:
    """The 0-based columns `column` names: one, or several separated by
    commas."""
    if names and column in names:
        return [names.index(column)]
    indices = [_column_index(part.strip(), names, width, label) for part in column.split(",")]
    for k, index in enumerate(indices):
        if index in indices[:k]:
            raise InputError(f"{label}: column {_column_name(names, index, width)} "
                             "is chosen twice")
    return indices


def _only_numbers(indices: List[int], label: str) -> List[int]:
    """The columns of numbers, when every one is asked for: an error if
    there are none."""
    if not indices:
        raise InputError(f"{label} has no column of numbers")
    return indices


def _column_name(names: Optional[List[str]], index: int, width: int) -> Optional[str]:
    """How messages name the column: by its header name, else its number;
    None for a file of one column."""
    if width == 1:
        return None
    return repr(names[index]) if names else str(index)


def _describe(label: str, names: Optional[List[str]], index: int, width: int) -> str:
    name = _column_name(names, index, width)
    return label if name is None else f"{label}, column {name}"


def _checked(values: np.ndarray, described: str) -> np.ndarray:
    if len(values) == 0 or np.isnan(values).all():
        raise InputError(f"{described}: the column is empty")
    return values


def _series(label: str, names: Optional[List[str]], width: int, indices: List[int],
            read: Callable[[int], np.ndarray], timestamps: Optional[pd.DatetimeIndex] = None,
            time_name: Optional[str] = None) -> Series:
    """The Series of the chosen columns, each read by `read` (from its
    index) and checked: one-dimensional for one column."""
    if len(indices) == 1:
        described = _describe(label, names, indices[0], width)
        return Series(_checked(read(indices[0]), described), described, timestamps, time_name)
    rows = [_checked(read(k), _describe(label, names, k, width)) for k in indices]
    listed = ", ".join(_column_name(names, k, width) for k in indices)
    dimensions = tuple(names[k] if names else f"column {k}" for k in indices)
    return Series(np.vstack(rows), f"{label}, columns {listed}", timestamps, time_name,
                  dimensions)


# ---------------------------------------------------------------------------
# .npy files.


def _read_npy(path: Path, choice: _Choice) -> Series:
    """A 1-D array, columns of a 2-D array, or fields of a structured array."""
    try:
        array = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise InputError(f"{path} is not a readable .npy file ({error})") from None
    label = str(path)
    names: Optional[List[str]] = None
    if array.dtype.names:
        names = list(array.dtype.names)
        columns = [array[name] for name in names]
    elif array.ndim == 2:
        columns = list(array.T)
    elif array.ndim == 1:
        if choice.column not in (None, "0"):
            raise InputError(f"{path} holds a single series; there is no column "
                             f"{choice.column!r}")
        columns = [array]
    else:
        raise InputError(f"{path} holds a {array.ndim}-dimensional array; a series is 1-D "
                         "(or a column of a 2-D array)")
    width = len(columns)
    if choice.column is not None:
        indices = _named_columns(choice.column, names, width, label)
    elif choice.every:
        indices = _only_numbers([k for k, c in enumerate(columns) if c.dtype.kind in "biuf"],
                                label)
    else:
        indices = [_column_index(None, names, width, label)]

    def read(index: int) -> np.ndarray:
        values = columns[index]
        if values.dtype.kind not in "biuf":
            raise InputError(f"{_describe(label, names, index, width)}: values of type "
                             f"{values.dtype} are not real numbers")
        return np.asarray(values, dtype=np.float64)

    return _series(label, names, width, indices, read)


# ---------------------------------------------------------------------------
# Tables: text and Parquet files, read into a DataFrame by pandas.


def _read_parquet(path: Path, choice: _Choice) -> Series:
    try:
        frame = pd.read_parquet(path)
    except ImportError:
        raise InputError(f"{path}: reading Parquet files needs pyarrow: "
                         "pip install pyarrow") from None
    except ValueError as error:  # pyarrow's ArrowInvalid among them
        raise InputError(f"{path} is not a readable Parquet file ({error})") from None
    if not isinstance(frame.index, pd.RangeIndex):
        # A DataFrame's index saved with it, often the timestamps.
        frame = frame.reset_index()
    return _from_frame(frame, str(path), choice, [str(c) for c in frame.columns],
                       lambda row: f"{path}, row {row + 1}")


def _read_text(source: Source, label: str, choice: _Choice, decimal: str,
               thousands: Optional[str]) -> Series:
    try:
        sample = [line for _, line in _content_lines(source, _SAMPLE_LINES)]
        if not sample:
            raise InputError(f"{label} holds no values")
        reserved = {decimal, thousands} - {None}
        options = dict(sep=_delimiter(sample, reserved) or r"\s+", skipinitialspace=True,
                       decimal=decimal, thousands=thousands, comment="#", index_col=False)
        header = _is_header(_first_row(sample[0], options), decimal, thousands)
        frame = pd.read_csv(io.BytesIO(source) if isinstance(source, bytes) else source,
                            header=0 if header else None, na_values=_NA_VALUES,
                            encoding="utf-8-sig", low_memory=False, **_EXACT, **options)
    except UnicodeDecodeError:
        raise InputError(f"{label} is not a text file (UTF-8), "
                         "nor a .npy or .parquet file") from None
    except pd.errors.ParserError as error:
        reason = str(error).strip().splitlines()[-1]
        raise InputError(f"{label}: cannot read it as a table ({reason})") from None
    except ValueError as error:  # e.g. a zip archive of several files
        raise InputError(f"{label}: {error}") from None
    names = [str(c) for c in frame.columns] if header else None
    return _from_frame(frame, label, choice, names,
                       lambda row: f"{label}, line {_line_number(source, row + int(header))}",
                       decimal, thousands)


def _open_text(source: Source) -> IO[str]:
    """The text of the file, decompressed as pandas will."""
    if isinstance(source, bytes):
        return io.TextIOWrapper(io.BytesIO(source), encoding="utf-8-sig")
    suffix = source.suffix.lower()
    if suffix == ".zip":
        archive = zipfile.ZipFile(source)
        # pandas reads a one-file archive only, and says so otherwise.
        return io.TextIOWrapper(archive.open(archive.namelist()[0]), encoding="utf-8-sig")
    return _DECOMPRESSED.get(suffix, open)(source, "rt", encoding="utf-8-sig")


def _content_lines(source: Source, limit: Optional[int] = None) -> Iterator[Tuple[int, str]]:
    """(line number, line) of the lines pandas reads as rows: not blank, no
    comment line."""
    with _open_text(source) as stream:
        count = 0
        for number, line in enumerate(stream, start=1):
            if line.strip() and not line.startswith("#"):
                yield number, line.rstrip("\r\n")
                count += 1
                if count == limit:
                    return


def _line_number(source: Source, row: int) -> int:
    """The file's line number of row `row` of the table (0: the first row,
    a header included)."""
    return next(number for k, (number, _) in enumerate(_content_lines(source)) if k == row)


def _delimiter(sample: Sequence[str], reserved: set) -> Optional[str]:
    """The delimiter: the first candidate that splits every sampled line in
    more than one cell, with no quote left inside a cell (which would mean
    it cut a quoted cell); None for runs of whitespace. The decimal mark or
    thousands separator is a delimiter only in a file that quotes cells."""
    quoted = any('"' in line for line in sample)
    for candidate in _DELIMITERS:
        if candidate in reserved and not quoted:
            continue
        rows = list(csv.reader(sample, delimiter=candidate))
        if all(len(row) > 1 and not any('"' in cell for cell in row) for row in rows):
            return candidate
    return None


def _first_row(line: str, options: dict) -> pd.Series:
    """The cells of a line, split as pandas splits the file."""
    split = dict(options, decimal=".", thousands=None)  # the cells as text
    return pd.read_csv(io.StringIO(line), header=None, dtype=str, keep_default_na=False,
                       **split).iloc[0]


def _is_header(cells: pd.Series, decimal: str, thousands: Optional[str]) -> bool:
    """A first row is a header unless each cell is a number, a missing value
    or a timestamp (so a headerless file starting with a time keeps its
    first row)."""
    _, wrong = _numbers(cells, decimal, thousands)
    # One by one: a date and a time of day are of two formats.
    return any(_timestamps(cells[[k]]) is None for k in np.flatnonzero(wrong))


def _numbers(cells: pd.Series, decimal: str, thousands: Optional[str]
             ) -> Tuple[np.ndarray, np.ndarray]:
    """The cells (text) as floats, NaN for a missing one, and the mask of
    the cells that are no number. pandas reads a column of numbers itself;
    this reads one it left as text, as the first row or a column with cells
    padded by blanks."""
    text = cells.astype(str).str.strip()
    missing = cells.isna().to_numpy() | text.str.lower().isin(_MISSING + ("",)).to_numpy()
    if thousands:
        text = text.str.replace(thousands, "", regex=False)
    if decimal != ".":
        text = text.str.replace(decimal, ".", regex=False)
    read = pd.to_numeric(text.where(~missing), errors="coerce").to_numpy(dtype=np.float64)
    wrong = np.isnan(read) & ~missing
    values = np.full(len(text), np.nan)
    numbers = ~(missing | wrong)
    # Python's float is exact, as pandas' to_numeric is only from pandas 3 on.
    values[numbers] = text[numbers].astype(float)
    return values, wrong


def _timestamps(cells: pd.Series) -> Optional[pd.DatetimeIndex]:
    """The cells as timestamps (NaT where missing), or None unless every
    cell present is one."""
    if is_datetime64_any_dtype(cells):
        return pd.DatetimeIndex(cells)
    # The first cells tell the kind of column; pandas checks every cell.
    first = cells.dropna().head(_SAMPLE_LINES).astype(str)
    if first.empty or not first.str.contains(_DATE_LIKE).all():
        return None
    dayfirst = bool(first.str.match(_DOTTED_DATE).all())
    with warnings.catch_warnings():
        # pandas' notes on how it guessed the format are no news to the user.
        warnings.simplefilter("ignore")
        # The format pandas guesses from the first cell, else ISO 8601 of
        # any precision (as where midnight is written as a bare date).
        for guess in (dict(dayfirst=dayfirst), dict(format="ISO8601")):
            times = _parsed_times(cells, guess)
            if times is not None and times.isna().sum() == cells.isna().sum():
                return times
    return None


def _parsed_times(cells: pd.Series, guess: dict) -> Optional[pd.DatetimeIndex]:
    # Offsets that change (at a daylight saving switch) fit no single zone:
    # then UTC, which keeps the instants.
    for utc in (False, True):
        try:
            return pd.DatetimeIndex(pd.to_datetime(cells, errors="coerce", utc=utc, **guess))
        except (ValueError, TypeError):
            continue
    return None


def _from_frame(frame: pd.DataFrame, label: str, choice: _Choice,
                names: Optional[List[str]], where: Callable[[int], str],
                decimal: str = ".", thousands: Optional[str] = None) -> Series:
    """The series in a table: its value column(s), and its date/time column
    as the timestamps. `where` names row k of the table in messages (e.g.
    "data.csv, line 4")."""
    width = frame.shape[1]
    time_columns, timestamps = _time_columns(frame)
    if choice.column is not None:
        indices = _named_columns(choice.column, names, width, label)
    elif choice.every:
        indices = _only_numbers(_columns_of_numbers(frame, time_columns), label)
    elif time_columns:
        indices = [_value_beside_times(frame, time_columns, names, label)]
    else:
        indices = [_column_index(None, names, width, label)]
    for index in indices:
        if index in time_columns:
            raise InputError(f"{_describe(label, names, index, width)} holds timestamps, "
                             "not the values of the series")

    def read(index: int) -> np.ndarray:
        name = _column_name(names, index, width)
        within = "" if name is None else f" (column {name})"
        return _values(frame.iloc[:, index], where, within, decimal, thousands)

    time_name = None
    if timestamps is not None:
        time_name = " ".join(names[k] for k in time_columns) if names else "time"
    return _series(label, names, width, indices, read, timestamps, time_name)


def _time_columns(frame: pd.DataFrame) -> Tuple[List[int], Optional[pd.DatetimeIndex]]:
    """The first column of dates or times, or a column of dates and the
    column of times of day after it (as "2024-01-01 10:00" splits in a
    whitespace-separated file), and their timestamps; none if there is no
    such column."""
    width = frame.shape[1]
    for index in range(width):
        cells = frame.iloc[:, index]
        if _is_numeric(cells):
            continue
        times = _timestamps(cells)
        if times is None:
            continue
        if index + 1 < width and _is_time_of_day(frame.iloc[:, index + 1]):
            clock = frame.iloc[:, index + 1]
            joined = _timestamps(cells.astype(str) + " " + clock.astype(str))
            if joined is not None:
                return [index, index + 1], joined
        return [index], times
    return [], None


def _is_time_of_day(cells: pd.Series) -> bool:
    first = cells.dropna().head(_SAMPLE_LINES)
    return (not _is_numeric(cells) and not first.empty
            and bool(first.astype(str).str.fullmatch(_TIME_OF_DAY).all()))


def _value_beside_times(frame: pd.DataFrame, time_columns: List[int],
                        names: Optional[List[str]], label: str) -> int:
    """The value column of a file with a date/time column: the one column
    left, or the one numeric column left when the others are text (and not
    numbers pandas could not read, such as decimal commas)."""
    rest = [k for k in range(frame.shape[1]) if k not in time_columns]
    if len(rest) == 1:
        return rest[0]
    numeric = [k for k in rest if _is_numeric(frame.iloc[:, k])]
    text = [frame.iloc[:, k] for k in rest if k not in numeric]
    if len(numeric) == 1 and not any(_unread_numbers(cells) for cells in text):
        return numeric[0]
    return _column_index(None, names, frame.shape[1], label)


def _columns_of_numbers(frame: pd.DataFrame, time_columns: List[int]) -> List[int]:
    """Every column besides the times that holds numbers, those pandas was
    not told how to read among them: reading one says what to add."""
    return [k for k in range(frame.shape[1]) if k not in time_columns
            and (_is_numeric(frame.iloc[:, k]) or _unread_numbers(frame.iloc[:, k]))]


def _unread_numbers(cells: pd.Series) -> bool:
    """Whether a text column is numbers pandas was not told how to read
    (decimal commas, thousands separators)."""
    return not _numbers(cells, ",", ".")[1].any()


def _is_numeric(cells: pd.Series) -> bool:
    return is_numeric_dtype(cells) and not is_bool_dtype(cells)


def _values(cells: pd.Series, where: Callable[[int], str], within: str, decimal: str,
            thousands: Optional[str]) -> np.ndarray:
    """The column as float64, or an InputError naming its first cell that
    is no number: where it is (`where` of its row), what it is, and in
    which column (`within`)."""
    if _is_numeric(cells):
        return cells.to_numpy(dtype=np.float64, na_value=np.nan)
    values, wrong = _numbers(cells, decimal, thousands)
    if wrong.any():
        row = int(np.flatnonzero(wrong)[0])
        cell = str(cells.iloc[row]).strip()
        raise InputError(f"{where(row)}: {cell!r} is not a number{within}"
                         f"{_hint(cells[wrong], decimal)}")
    return values


def _hint(wrong: pd.Series, decimal: str) -> str:
    """What to try when the cells that are no number have commas in them."""
    text = wrong.astype(str).str.strip()
    if decimal == "," or not text.str.contains(",", regex=False).all():
        return ""
    if text.str.fullmatch(_THOUSANDS_GROUPED).all():
        return (" (read it with --thousands , if the commas separate thousands, "
                "or --decimal , if they are decimal commas)")
    if not _numbers(wrong, ",", None)[1].any():
        return " (decimal commas? read it with --decimal ,)"
    if not _numbers(wrong, ",", ".")[1].any():
        return " (read it with --decimal , --thousands .)"
    return ""
