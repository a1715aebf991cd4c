"""Arguments of the property tests, shared by the test process and the worker.

An array argument travels as an ``ArraySpec``: its values (a contiguous NumPy
array of the final dtype, byte order included) and how to lay them out. Both
processes build the same object from it, so the worker can hand the module
strided, reversed, broadcast, unaligned or read-only memory that pickling
would not preserve. ``accepted_series`` states which of these the module
takes and as what float64 values.

The integer-like classes here are pickled into the worker by reference.
"""

import array
import sys
from dataclasses import dataclass

import numpy as np

LAYOUTS = (
    "contiguous",  # a fresh C-contiguous array
    "strided",  # every step-th element of a larger array, garbage between
    "reversed",  # negative stride
    "broadcast",  # stride 0: every element is values[0]
    "unaligned",  # contiguous, one byte past an aligned address
    "field",  # a field of a packed record array (byte stride not a multiple)
    "row",  # shape (1, n)
    "column",  # shape (n, 1)
    "zero_d",  # shape (): values[0]
)

CONTAINERS = ("ndarray", "memoryview", "array.array", "list", "bytes")
# Layouts and containers for dtypes that are not plain numbers (objects,
# strings, times, complex), which NumPy cannot view at every offset or
# export through every buffer.
EXOTIC_LAYOUTS = ("contiguous", "reversed", "row", "zero_d")
EXOTIC_CONTAINERS = ("ndarray", "list")

# array.array typecodes of native NumPy dtypes.
_TYPECODES = {"f8": "d", "f4": "f", "i1": "b", "u1": "B", "i2": "h", "u2": "H",
              "i4": "i", "u4": "I", "i8": "q", "u8": "Q"}


@dataclass(frozen=True)
class ArraySpec:
    values: np.ndarray  # 1-D, C-contiguous, of the dtype the argument has
    layout: str = "contiguous"
    container: str = "ndarray"
    step: int = 2  # for "strided"
    writeable: bool = True

    def __repr__(self):
        flags = "" if self.writeable else ", read-only"
        return (f"ArraySpec({self.values.dtype.str} {self.values.tolist()!r}, "
                f"{self.layout}, {self.container}{flags})")


def _native(dtype):
    return dtype.byteorder in "=|" or (
        dtype.byteorder == ("<" if sys.byteorder == "little" else ">"))


def _laid_out(spec):
    """The NumPy array of the spec's layout (before the container)."""
    v = spec.values
    n, dt = len(v), v.dtype
    if spec.layout == "contiguous":
        a = v.copy()
    elif spec.layout == "strided":
        big = np.zeros(n * spec.step, dtype=dt)
        # garbage between the elements: a wrong stride reads these
        big.view(np.uint8)[:] = 0xA5
        big[:: spec.step] = v
        a = big[:: spec.step]
    elif spec.layout == "reversed":
        a = v[::-1].copy()[::-1]
    elif spec.layout == "broadcast":
        a = np.broadcast_to(v[:1], (n,)) if n else v.copy()
    elif spec.layout == "unaligned":
        raw = np.zeros(n * dt.itemsize + 1, dtype=np.uint8)
        a = raw[1:].view(dt)
        a[:] = v
    elif spec.layout == "field":
        record = np.zeros(n, dtype=np.dtype([("pad", "u1"), ("x", dt)]))
        record["x"] = v
        a = record["x"]
    elif spec.layout == "row":
        a = v.reshape(1, n).copy()
    elif spec.layout == "column":
        a = v.reshape(n, 1).copy()
    elif spec.layout == "zero_d":
        a = np.array(v[0], dtype=dt) if n else np.zeros((), dtype=dt)
    else:
        raise ValueError(spec.layout)
    if not spec.writeable and a.flags.writeable:
        a.flags.writeable = False
    return a


def build(spec):
    """The argument object the spec describes."""
    a = _laid_out(spec)
    if spec.container == "ndarray":
        return a
    if spec.container == "memoryview":
        return memoryview(a)
    if spec.container == "array.array":
        # the dtype's own typecode where array.array has one, else float64
        code = _TYPECODES.get(a.dtype.str[1:]) if _native(a.dtype) else None
        if code is None:
            return array.array("d", np.asarray(a, dtype=float).ravel().tolist())
        return array.array(code, a.ravel().tolist())
    if spec.container == "list":
        return a.tolist()
    if spec.container == "bytes":
        return a.tobytes()
    raise ValueError(spec.container)


def _is_strided_ok_in_place(a):
    return a.ndim == 1 and (a.flags.c_contiguous or a.size <= 1)


def accepted_series(spec):
    """The float64 values the module works on, or None for a TypeError.

    One-dimensional NumPy arrays of a real type in native byte order (bool,
    integers, float16/32/64) are taken, converted to a C-contiguous float64
    copy unless they already are one. Other buffers (memoryview, array.array)
    are taken only as native C-contiguous float64. Everything else is refused:
    other dimensions, complex, object, string and time types, long double,
    non-native byte order, and views whose byte stride is not a multiple of
    the item size (a field of a packed record array): none of these can be
    imported as float64 data.
    """
    if spec.container in ("list", "bytes"):
        return None
    if spec.container == "array.array":
        arr = build(spec)
        return np.array(arr, dtype=float) if arr.typecode == "d" else None
    a = _laid_out(spec)
    if a.ndim != 1:
        return None
    dt = a.dtype
    if not _native(dt):
        return None
    if a.size > 1 and any(s % dt.itemsize for s in a.strides):
        return None
    is_float64 = dt == np.float64
    if spec.container == "memoryview":
        return a.astype(np.float64) if is_float64 and _is_strided_ok_in_place(a) else None
    if is_float64 or (dt.kind in "biuf" and dt.itemsize <= 8):
        return a.astype(np.float64)
    return None


def snapshot(obj):
    """Everything about an argument that a call must leave as it was."""
    if isinstance(obj, np.ndarray):
        return (obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable,
                np.array(obj, copy=True).tobytes())
    if isinstance(obj, memoryview):
        return (obj.format, obj.shape, obj.strides, obj.readonly, obj.tobytes())
    if isinstance(obj, array.array):
        return (obj.typecode, obj.tobytes())
    return repr(obj)


# ---------------------------------------------------------------------------
# Objects for the integer and boolean arguments.

class WithIndex:
    """An integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"WithIndex({self.value})"


class WithInt:
    """An integer through __int__ only."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"WithInt({self.value})"


class IntRaises:
    """int() of it raises the given exception type."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    def __int__(self):
        raise self.exc_type("no int here")

    def __repr__(self):
        return f"IntRaises({self.exc_type.__name__})"


class IntReturnsText:
    """__int__ returns a str: int() raises TypeError."""

    def __int__(self):
        return "7"

    def __repr__(self):
        return "IntReturnsText()"


class Truthy:
    """Has a truth value but is not a bool."""

    def __bool__(self):
        return True

    def __repr__(self):
        return "Truthy()"
