"""Progress bars for long computations."""
from __future__ import annotations

import contextlib
from typing import Callable, Iterator, Optional

from tqdm.auto import tqdm


@contextlib.contextmanager
def progress_bar(total: int, show: bool) -> Iterator[Optional[Callable[[int], None]]]:
    """Yield a callback that moves a bar to a count of `total`, or None."""
    if not show:
        yield None
        return
    bar = tqdm(total=total, unit="pair", unit_scale=True, dynamic_ncols=True)

    def report(done: int) -> None:
        bar.update(done - bar.n)

    try:
        yield report
    finally:
        bar.close()
