"""A child process that makes _corvane calls (and corvane.matrix_profile
calls) for the property tests.

A call that crashes the interpreter (a fault in the extension, a sanitizer
abort) then fails the one test that made it, with the child's exit status and
the end of its error output, instead of ending the test run; the next call
starts a new child.

Requests and replies are pickled, each preceded by its length. A request
names the function, its arguments (``argspace.ArraySpec`` for arrays, which
the child builds) and the initialized state the module must be in first. The
reply holds the result or the exception's type name and message, and the
positions of the array arguments that the call changed.
"""

import os
import pickle
import signal
import struct
import subprocess
import sys
import tempfile

_HEADER = struct.Struct("<Q")


def _send(stream, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(_HEADER.pack(len(data)))
    stream.write(data)
    stream.flush()


def _receive(stream):
    header = stream.read(_HEADER.size)
    if len(header) < _HEADER.size:
        raise EOFError
    (size,) = _HEADER.unpack(header)
    data = stream.read(size)
    if len(data) < size:
        raise EOFError
    return pickle.loads(data)


class WorkerDied(AssertionError):
    pass


class Worker:
    """The test side: sends calls to a child, restarting it after a crash."""

    def __init__(self):
        self._proc = None
        self._stderr = None

    def _start(self):
        self._stderr = tempfile.TemporaryFile()
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            cwd=os.path.dirname(os.path.abspath(__file__)))

    def call(self, fn, *args, state=True, **kwargs):
        """Runs _corvane.fn(*args, **kwargs) in the child, with the module
        initialized (state=True) or finalized (state=False) first, or in
        whatever state earlier calls left it (state=None)."""
        if self._proc is None or self._proc.poll() is not None:
            self._start()
        request = {"fn": fn, "args": args, "kwargs": kwargs, "state": state}
        try:
            _send(self._proc.stdin, request)
            return _receive(self._proc.stdout)
        except (EOFError, BrokenPipeError, ConnectionResetError):
            self._died(fn, args, kwargs)

    def _died(self, fn, args, kwargs):
        proc, self._proc = self._proc, None
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        self._stderr.seek(0)
        tail = self._stderr.read()[-6000:].decode(errors="replace")
        how = (f"signal {signal.Signals(-code).name}" if code < 0
               else f"exit status {code}")
        raise WorkerDied(f"the process died ({how}) in {fn}(*{args!r}, **{kwargs!r})"
                         f"\n--- its error output ---\n{tail}")

    def close(self):
        """Ends the child; fails if it did not exit cleanly (under the
        sanitizers: a leak report at exit)."""
        if self._proc is None:
            return
        proc, self._proc = self._proc, None
        proc.stdin.close()
        code = proc.wait(timeout=120)
        if code != 0:
            self._stderr.seek(0)
            tail = self._stderr.read()[-6000:].decode(errors="replace")
            raise WorkerDied(f"the process ended with status {code}\n{tail}")


# ---------------------------------------------------------------------------
# The child.

def _layout(x):
    import numpy as np

    if not isinstance(x, np.ndarray):
        return type(x).__name__
    return {"type": type(x).__name__, "dtype": x.dtype.str, "shape": x.shape,
            "c_contiguous": x.flags.c_contiguous, "writeable": x.flags.writeable,
            "owndata": x.flags.owndata, "base": x.base is None}


def _function(cv, name):
    """_corvane's function `name`, or the package's for "corvane.<name>"."""
    if name.startswith("corvane."):
        import corvane

        return getattr(corvane, name.split(".", 1)[1])
    return getattr(cv, name)


def _serve(cv, argspace, request):
    if request["state"] is not None:
        initialized = True
        try:
            cv.get_device_count()
        except RuntimeError:
            initialized = False
        if request["state"] and not initialized:
            cv.initialize()
        elif not request["state"] and initialized:
            cv.finalize()

    def materialize(value):
        return argspace.build(value) if isinstance(value, argspace.ArraySpec) else value

    args = [materialize(a) for a in request["args"]]
    kwargs = {k: materialize(v) for k, v in request["kwargs"].items()}
    arrays = [(i, a) for i, a in enumerate(args)
              if isinstance(request["args"][i], argspace.ArraySpec)]
    arrays += [(k, v) for k, v in kwargs.items()
               if isinstance(request["kwargs"][k], argspace.ArraySpec)]
    before = [(key, argspace.snapshot(obj)) for key, obj in arrays]

    reply = {}
    try:
        value = _function(cv, request["fn"])(*args, **kwargs)
        if request["fn"] == "corvane.matrix_profile":
            value = tuple(value)  # P, I
        reply["value"] = value
        # what pickling does not carry: the result arrays' own flags
        parts = value if isinstance(value, tuple) else (value,)
        reply["layout"] = [_layout(x) for x in parts]
    except Exception as e:  # the reply carries any exception
        reply["raised"] = type(e).__name__
        reply["message"] = str(e)
    objects = dict(arrays)
    reply["changed"] = [key for key, snap in before
                        if argspace.snapshot(objects[key]) != snap]
    return reply


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _corvane as cv

    import argspace

    requests, replies = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr  # nothing else may write to the reply stream
    while True:
        try:
            request = _receive(requests)
        except EOFError:
            return
        _send(replies, _serve(cv, argspace, request))


if __name__ == "__main__":
    main()
