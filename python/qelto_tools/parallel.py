"""Where the frames are computed: inline, on local threads, or on a Dask distributed cluster.

The operations release the interpreter lock, so threads run them in parallel. Work is submitted a
bounded number of frames ahead and taken back in frame order, so the outputs, written by the calling
process alone, are the same byte for byte however the work was spread.
"""
from __future__ import annotations

import collections
import concurrent.futures as cf
import contextlib
import os
from typing import Any, Callable, Deque, Iterator, Optional, Tuple


def default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


class _Inline(cf.Executor):
    """Runs each call at once in the calling thread."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future:
        future: cf.Future = cf.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as error:  # handed to whoever takes the result
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            future.set_exception(error)
        return future


@contextlib.contextmanager
def executor(jobs: Optional[int] = None, scheduler: Optional[str] = None) -> Iterator[Tuple[cf.Executor, int]]:
    """An executor and how many calls it runs at once.

    ``scheduler`` is the address of a Dask distributed scheduler, or ``local:N`` for a local cluster
    of N single-threaded worker processes on the loopback interface; otherwise ``jobs`` threads
    (all cores when None, inline when 1).
    """
    if scheduler:
        from distributed import Client, LocalCluster

        if scheduler.startswith("local:"):
            workers = int(scheduler.split(":", 1)[1])
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None) as cluster, Client(cluster) as client:
                yield client.get_executor(pure=False), workers
        else:
            with Client(scheduler) as client:
                slots = sum(client.nthreads().values()) or 1
                yield client.get_executor(pure=False), slots
        return
    jobs = default_jobs() if jobs is None else jobs
    if jobs <= 1:
        yield _Inline(), 1
    else:
        with cf.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="qelto") as pool:
            yield pool, jobs


class Ordered:
    """Futures kept in submission order, at most ``ahead`` of them pending."""

    def __init__(self, pool: cf.Executor, ahead: int):
        self.pool = pool
        self.ahead = max(1, ahead)
        self.pending: Deque[Tuple[Any, cf.Future]] = collections.deque()

    def submit(self, key: Any, fn: Callable[..., Any], *args: Any) -> None:
        self.pending.append((key, self.pool.submit(fn, *args)))

    def failed(self, key: Any, error: BaseException) -> None:
        """Queue an outcome that is already known to be an error (a frame that did not load)."""
        future: cf.Future = cf.Future()
        future.set_exception(error)
        self.pending.append((key, future))

    @property
    def full(self) -> bool:
        return len(self.pending) >= self.ahead

    def take(self) -> Tuple[Any, cf.Future]:
        """The oldest entry, once its future is done."""
        key, future = self.pending.popleft()
        cf.wait([future])
        return key, future

    def cancel(self) -> None:
        for _, future in self.pending:
            future.cancel()
        self.pending.clear()
