"""Where the frames are computed: inline, on local threads, or on a Dask distributed cluster.

The operations release the interpreter lock, so threads run them in parallel. Work is submitted a
bounded number of frames ahead and taken back in frame order, so the outputs, written by the calling
process alone, are the same byte for byte however the work was spread.
"""
from __future__ import annotations

import collections
import concurrent.futures as cf
import contextlib
import logging
import os
import re
import signal
import sys
import threading
import warnings
from typing import Any, Callable, Deque, Iterator, Optional, Tuple

from qelto_tools.errors import UsageError, missing_extra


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


#: Whether the Dask libraries' own log lines (connection attempts, worker starts and stops) are shown.
SHOW_DASK_LOGS = False

LOCAL = re.compile(r"local:(.*)")
ADDRESS = re.compile(r"(tcp|tls|ucx|inproc|ws|wss)://\S+|[\w.\-]+:\d+|\[[0-9a-fA-F:]+\]:\d+")


def check_scheduler(text: str) -> str:
    """``text`` when it is ``local:N`` with N >= 1 or a scheduler address; ``ValueError`` otherwise."""
    local = LOCAL.fullmatch(text)
    if local:
        if not (local.group(1).isdigit() and int(local.group(1)) >= 1):
            raise ValueError(f"local:N needs a whole number N >= 1 of worker processes, got {text!r}")
    elif not ADDRESS.fullmatch(text):
        raise ValueError(f"{text!r} is not a scheduler address; give tcp://HOST:PORT, HOST:PORT or local:N")
    return text


@contextlib.contextmanager
def _workers_ignore_interrupts() -> Iterator[None]:
    """Ctrl+C goes to the whole process group: worker processes started in here ignore it and
    leave stopping to this process, which shuts them down (instead of each printing its traceback)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _environment_kept() -> Iterator[None]:
    """A local cluster sets its workers' variables (OMP_NUM_THREADS=1 and the like) in this
    process's environment, where they would cap every later call here: they are put back."""
    saved = dict(os.environ)
    try:
        yield
    finally:
        for key in set(os.environ) - set(saved):
            del os.environ[key]
        for key, value in saved.items():
            if os.environ.get(key) != value:
                os.environ[key] = value


@contextlib.contextmanager
def executor(jobs: Optional[int] = None, scheduler: Optional[str] = None,
             connect_timeout: float = 10.0) -> Iterator[Tuple[cf.Executor, int]]:
    """An executor and how many calls it runs at once.

    ``scheduler`` is the address of a Dask distributed scheduler (reached within
    ``connect_timeout`` seconds), or ``local:N`` for a local cluster of N single-threaded worker
    processes on the loopback interface; otherwise ``jobs`` threads (all cores when None, inline
    when 1). ``UsageError`` for a malformed or unreachable scheduler, or when Dask is missing.
    """
    if scheduler:
        try:
            check_scheduler(scheduler)
        except ValueError as error:
            raise UsageError(f"--scheduler: {error}") from None
        try:
            from distributed import Client, LocalCluster
        except ModuleNotFoundError as error:
            raise missing_extra(error.name or "distributed") from None
        quiet = logging.INFO if SHOW_DASK_LOGS else logging.CRITICAL
        for name in ("distributed", "tornado", "asyncio"):
            logging.getLogger(name).setLevel(quiet)
        local = LOCAL.fullmatch(scheduler)
        if local:
            workers = int(local.group(1))
            with _workers_ignore_interrupts(), warnings.catch_warnings(), _environment_kept():
                # With another cluster on the machine, its web server takes another port and warns
                # so: nothing for the command's user to act on.
                warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
                cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       silence_logs=quiet)
            with _environment_kept(), cluster, Client(cluster) as client:
                yield client.get_executor(pure=False), workers
        else:
            try:
                client = Client(scheduler, timeout=connect_timeout)
            except (OSError, TimeoutError) as error:
                raise UsageError(f"--scheduler: cannot reach the Dask scheduler at {scheduler} within "
                                 f"{connect_timeout:g} s ({error}); check that it runs there, or give it "
                                 f"longer with --connect-timeout") from None
            with client:
                slots = sum(client.nthreads().values()) or 1
                yield client.get_executor(pure=False), slots
        return
    jobs = default_jobs() if jobs is None else jobs
    if jobs <= 1:
        yield _Inline(), 1
    else:
        pool = cf.ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="qelto")
        try:
            yield pool, jobs
        finally:
            # On an error or Ctrl+C, frames not yet started are dropped; running calls end by themselves.
            pool.shutdown(wait=sys.exc_info()[0] is None, cancel_futures=True)


class Ordered:
    """Futures kept in submission order, at most ``ahead`` of them pending."""

    def __init__(self, pool: cf.Executor, ahead: int):
        self.pool = pool
        self.ahead = max(1, ahead)
        self.pending: Deque[Tuple[Any, cf.Future]] = collections.deque()

    def add(self, key: Any, future: cf.Future) -> None:
        self.pending.append((key, future))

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
