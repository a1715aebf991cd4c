"""Ctrl-C during a long computation, raised where stopping is safe.

Python runs a signal's handler between any two bytecodes of the main thread,
also inside a finalizer (``__del__``) that a dropped reference or the
garbage collector happens to start there; an exception raised in a
finalizer is printed and dropped. A KeyboardInterrupt that lands while the
Dask driver lets go of a future is lost that way, and the join runs to its
end.

While a computation runs, SIGINT therefore goes to a handler that only
records it. The computation calls :meth:`Interrupts.check` at points of its
own choosing, which hands a recorded interrupt to the handler it replaced
(Python's default raises KeyboardInterrupt); leaving the block does the same
for an interrupt that came too late for a check. A second Ctrl-C while the
first is pending or being handled (say, while cancelled tasks are cleaned
up) goes to that handler at once: a user can always break out.
"""
from __future__ import annotations

import signal
import threading
from types import FrameType, TracebackType
from typing import Any, Callable, Optional, Type


class Interrupts:
    """SIGINT recorded now, delivered at a call of :meth:`check`."""

    def __init__(self, previous: Optional[Callable[[int, Optional[FrameType]], Any]]) -> None:
        self._previous = previous
        self._pending = False  # recorded, not yet delivered
        self._taken = False    # pending, or delivered and being handled

    def _record(self, signum: int, frame: Optional[FrameType]) -> None:
        if self._taken and self._previous is not None:
            self._previous(signum, frame)
            return
        self._taken = self._pending = True

    def check(self) -> None:
        """Deliver a recorded interrupt: raises KeyboardInterrupt under
        Python's default handler; does nothing when none is pending."""
        if self._pending and self._previous is not None:
            self._pending = False
            self._previous(signal.SIGINT, None)
            # The previous handler did not raise: the next Ctrl-C is a
            # first one again.
            self._taken = False


def deferred_interrupts() -> "_Deferral":
    """Context manager: SIGINT is recorded inside it and delivered by
    ``check()`` or on leaving it.

    Outside the main thread (where Python delivers no signal), and where
    SIGINT is ignored, kills the process or is handled outside Python,
    nothing changes and ``check()`` does nothing. Nested blocks share the
    outer block's record.
    """
    return _Deferral()


class _Deferral:
    def __init__(self) -> None:
        self._installed = False
        self._interrupts = Interrupts(None)

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is not threading.main_thread():
            return self._interrupts
        previous = signal.getsignal(signal.SIGINT)
        owner = getattr(previous, "__self__", None)
        if isinstance(owner, Interrupts):
            return owner  # inside another deferral: it delivers
        if not callable(previous):  # SIG_IGN, SIG_DFL or a C handler (None)
            return self._interrupts
        self._interrupts = Interrupts(previous)
        signal.signal(signal.SIGINT, self._interrupts._record)
        self._installed = True
        return self._interrupts

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if not self._installed:
            return
        signal.signal(signal.SIGINT, self._interrupts._previous)
        if kind is None:
            self._interrupts.check()
