"""STUMPY, the peer library a few tests compare with.

Its functions are compiled by numba on first use, tens of seconds each, in
every process. With numba's cache switched on they are compiled once per
installation and loaded from disk by every later process (numba's default
place: ``__pycache__`` beside STUMPY's sources in the venv, or
``NUMBA_CACHE_DIR``).
"""
import functools
import sys

import pytest


def stumpy():
    """The ``stumpy`` module with its compiled functions cached on disk;
    skips the calling test (or module) where it is not installed."""
    module = pytest.importorskip("stumpy")
    _cache_compiled_functions()
    return module


@functools.lru_cache(maxsize=None)
def _cache_compiled_functions():
    from numba.core.dispatcher import Dispatcher

    for name, submodule in list(sys.modules.items()):
        if name == "stumpy" or name.startswith("stumpy."):
            for value in vars(submodule).values():
                if isinstance(value, Dispatcher):
                    value.enable_caching()
