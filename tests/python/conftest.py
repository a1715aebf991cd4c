"""Shared fixtures for the _corvane tests.

The module's initialized state is process-wide. Tests in this process run
with the module initialized (the ``cv`` fixture); tests that need another
state, or that end the interpreter, run in a subprocess (``run_python``).
"""

import subprocess
import sys
import textwrap

import pytest
from hypothesis import settings

import _corvane

# The same examples on every run (no example database, no fresh seed): a
# test run must not pass or fail by chance. Searching wider is the fuzzer's
# job (tests/fuzz).
settings.register_profile("deterministic", derandomize=True, database=None)
settings.load_profile("deterministic")

def _is_initialized():
    try:
        _corvane.get_device_count()
    except RuntimeError:
        return False
    return True


@pytest.fixture
def cv():
    """The module, initialized."""
    if not _is_initialized():
        _corvane.initialize()
    return _corvane


@pytest.fixture
def cv_uninitialized():
    """The module, finalized for the test and initialized again after it."""
    if _is_initialized():
        _corvane.finalize()
    yield _corvane
    if not _is_initialized():
        _corvane.initialize()


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter; returns the finished process."""

    def run(code, timeout=120):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        assert proc.returncode == 0, proc.stderr
        return proc

    return run
