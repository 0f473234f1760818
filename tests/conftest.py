import threading
import time

import numpy as np
import pytest


def bits(a):
    """The raw bit patterns of a float64 array, for exact comparisons (NaN and -0.0 included)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def assert_bit_equal(actual, expected, any_nan=False):
    """Same shape and bit patterns: 0.0 and -0.0 differ, and so do two NaNs of different payloads.

    any_nan=True lets any NaN match any NaN, for results of arithmetic. When both operands of an
    addition or product are NaN, the hardware passes on one of them, and which one depends on the
    operand order the compiler picks for a commutative operation (it may differ between two
    compilations of one expression). Which NaN comes out is thus not a property of the formulas;
    every other bit is.
    """
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    if any_nan:
        nan = np.isnan(expected)
        np.testing.assert_array_equal(np.isnan(actual), nan)
        actual, expected = actual[~nan], expected[~nan]
    np.testing.assert_array_equal(bits(actual), bits(expected))


def assert_result_array(result, shape):
    """The properties every result array has: a new C-contiguous writable float64 array over a capsule."""
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.shape == shape
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert type(result.base).__name__ == "PyCapsule"


def runs_concurrently(call):
    """True when another Python thread makes progress while call() runs."""
    ticks = 0
    done = threading.Event()

    def counter():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0)

    worker = threading.Thread(target=counter)
    worker.start()
    try:
        time.sleep(0.01)
        before = ticks
        call()
        during = ticks - before
    finally:
        done.set()
        worker.join()
    return during > 0


#: How long one call must last for progress_during to tell a free lock from a held one.
LONG_ENOUGH = 0.3


def progress_during(make_call, size):
    """How many times another Python thread ran during the middle of one call (the lock is free there).

    ``make_call(size)`` returns a call whose work grows with ``size``. The size grows until one call
    lasts long enough to tell, so the verdict does not depend on how fast the machine is.
    """
    while True:
        call = make_call(size)
        stamps, start, end = _ticks_around(call)
        if end - start >= LONG_ENOUGH:
            return sum(start + 0.05 < t < end - 0.05 for t in stamps)
        # Work grows with the square of the size; aim past the bound in one or two more tries.
        size = int(size * max(1.25, 1.2 * ((LONG_ENOUGH / max(end - start, 1e-3)) ** 0.5))) + 1


def _ticks_around(call):
    """The times at which a ticking thread ran, and when call() started and ended."""
    stamps = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.02)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    return stamps, start, end


@pytest.fixture
def rng():
    return np.random.default_rng(20261223)
