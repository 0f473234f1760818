"""Threads, interruption and memory: no crash, no hang, no leak."""
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

import _qelto_testing as stages
import qelto
from callcases import MAKERS, available, call, results_of
from conftest import assert_bit_equal

PUBLIC = list(MAKERS)
posix_only = pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals and /proc")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def needs(name):
    return pytest.mark.skipif(not hasattr(qelto, name), reason=f"{name} is not built yet")


def public_params():
    return [pytest.param(name, marks=needs(name)) for name in PUBLIC]


# --- threads -----------------------------------------------------------------------------------

def level_set_in_few_steps(*args):
    # the whole level_set computation with small step counts; its result grid only
    return stages.level_set_steps(*args, 3, 20, 10, 50)[0]


def mixed_calls(rng, count):
    """A shuffled list of (callable, args): mostly cheap calls of every function that exists, the
    level-set computation mostly with few steps (a full call takes most of a second)."""
    weights = {"vizualizace_krivky_vrstevnice": 40, "filtr": 30, "optf": 3, "level_set": 8}
    names = available(weights)
    calls = []
    for name in names:  # each public function in full at least twice
        calls += [(getattr(qelto, name), MAKERS[name](rng)[1]) for _ in range(2)]
    while len(calls) < count:
        name = rng.choice(names, p=np.array([weights[n] for n in names]) / sum(weights[n] for n in names))
        _, args = MAKERS[name](rng)
        calls.append((level_set_in_few_steps if name == "level_set" else getattr(qelto, name), args))
        # the stand-in kernel and the conversions, so that every kind of frame is in the mix
        calls.append((stages.mean_steps, (rng.normal(size=(20, 20)), int(rng.integers(0, 50)), True)))
        calls.append((stages.int_grid_round_trip, (rng.uniform(-3, 3, (5, 7)).T,)))
    rng.shuffle(calls)
    return calls


def test_eight_threads_of_mixed_calls_match_serial_results():
    calls = mixed_calls(np.random.default_rng(6), 1200)
    serial = [results_of(f(*args)) for f, args in calls]

    threaded = [None] * len(calls)
    failures = []
    start = threading.Barrier(8)

    def worker(k):
        try:
            start.wait()
            for index in range(k, len(calls), 8):
                f, args = calls[index]
                threaded[index] = results_of(f(*args))
        except BaseException as e:  # reported below; a thread must not die silently
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    for expected, got in zip(serial, threaded):
        assert len(expected) == len(got)
        for e, g in zip(expected, got):
            assert_bit_equal(g, e)


# --- interruption ------------------------------------------------------------------------------

# Calls of a fixed amount of work, each about half a second here; the test compares how far into
# a call the signal stops it with how long the whole call takes, so the machine's speed cancels.
LONG_CALLS = {
    "mean_steps": "stages.mean_steps(rng.random((300, 300)), 20000, True)",
    "filtr": "qelto.filtr(rng.random((2000, 2000)))",
    "optf": "qelto.optf(*[rng.random((300, 300))] * 3, 100.0, 150, 150)",
    "level_set": "qelto.level_set(rng.random((160, 160)) * 200, 35.0, 30.0, 80, 80, 0.5, 0.5)",
}


def long_call_params():
    return [pytest.param(name, marks=[] if name == "mean_steps" else needs(name)) for name in LONG_CALLS]


def child(body):
    """A Python child process with this process's import path, running body; it prints 'ready' first."""
    prologue = "import sys, threading, time\nimport numpy as np\nimport qelto, _qelto_testing as stages\n" \
               "rng = np.random.default_rng(0)\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", prologue + textwrap.dedent(body)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def interrupt_when_ready(process, delay=0.3):
    """Waits for 'ready', lets the call get going, sends SIGINT; returns (stdout, stderr)."""
    assert process.stdout.readline().strip() == "ready", process.stderr.read()
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    try:
        return process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the process did not stop: {out} {err}")


@posix_only
@pytest.mark.parametrize("name", long_call_params())
def test_sigint_ends_a_long_call_with_keyboard_interrupt(name):
    # The child times one whole call, then has SIGINT sent a tenth of the way into the next one. A
    # call that stops on the signal ends far before its whole length; one that does not, after it.
    process = child(f"""
        import os, signal
        work = lambda: {LONG_CALLS[name]}
        start = time.monotonic()
        work()
        whole = time.monotonic() - start
        threading.Timer(whole / 10, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            work()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", (time.monotonic() - start) / whole)
    """)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    word, share = out.split()
    assert word == "interrupted"
    assert float(share) < 0.5


@posix_only
def test_sigint_leaves_a_call_on_another_thread_undisturbed():
    # Only the main thread sees the signal; the worker's call goes on and gives its usual result.
    process = child("""
        image = rng.random((300, 300))
        out = {}
        done = threading.Event()  # not join(): an interrupted join can lose track of the thread
        def work():
            out["result"] = stages.mean_steps(image, 10000, True)
            done.set()
        threading.Thread(target=work).start()
        print("ready", flush=True)
        try:
            done.wait()
        except KeyboardInterrupt:
            print("main interrupted", flush=True)
        done.wait()
        same = (out["result"] == stages.mean_steps(image, 10000, False)).all()
        print("worker result", "equal" if same else "differs")
    """)
    out, err = interrupt_when_ready(process, delay=0.05)
    assert process.returncode == 0, err
    assert out.split("\n")[:2] == ["main interrupted", "worker result equal"]


@posix_only
def test_exit_on_sigint_while_daemon_threads_are_calling():
    # The interpreter shuts down while daemon threads compute and come back for the lock; the
    # process must end by the signal, not by an abort.
    process = child("""
        image = rng.random((100, 100))
        def work():
            while True:
                stages.mean_steps(image, 20, True)
                qelto.vizualizace_krivky_vrstevnice(image)
        for _ in range(4):
            threading.Thread(target=work, daemon=True).start()
        print("ready", flush=True)
        threading.Event().wait()
    """)
    out, err = interrupt_when_ready(process, delay=0.1)
    assert process.returncode == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt")


class Alarm(Exception):
    pass


@posix_only
def test_an_exception_from_a_signal_handler_ends_the_call_and_frees_its_memory():
    def raise_alarm(signum, frame):
        raise Alarm("time is up")

    image = np.random.default_rng(1).random((1000, 1000))
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    try:
        def interrupted_call():
            # 10**8 steps would take hours: the call ends only because the alarm stops it.
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            with pytest.raises(Alarm, match="time is up"):
                stages.mean_steps(image, 10**8, True)

        interrupted_call()
        gc.collect()
        before = resident_bytes()
        tracemalloc.start()
        try:
            traced_before = tracemalloc.get_traced_memory()[0]
            for _ in range(20):
                interrupted_call()
            traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        finally:
            tracemalloc.stop()
        gc.collect()
        growth = resident_bytes() - before
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Each call holds two 8 MB grids; twenty kept calls would hold 320 MB.
    assert growth < 16 << 20 and traced_growth < 1 << 20


@posix_only
@pytest.mark.parametrize("name", public_params())
def test_polling_and_signal_handlers_never_change_a_result(name):
    # On the main thread, a handler that runs a thousand times a second is called from inside the
    # computation; on another thread the stop check does nothing. The results must be identical.
    rng = np.random.default_rng(11)
    cases = [MAKERS[name](rng, side) for side in (48, 64)]
    ticks = 0

    def tick(signum, frame):
        nonlocal ticks
        ticks += 1

    elsewhere = []
    worker = threading.Thread(target=lambda: elsewhere.extend(results_of(call(*c)) for c in cases))
    worker.start()
    worker.join()

    previous = signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        here = [results_of(call(*c)) for c in cases]
        here += [results_of(stages.mean_steps(np.eye(200), 20000, True))]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ticks > 0
    for e, g in zip(elsewhere, here):
        for a, b in zip(e, g):
            assert_bit_equal(b, a)


# --- memory ------------------------------------------------------------------------------------

# (calls, image side) per function: enough calls that kept grids or buffers would show in the
# resident size, as few as that allows for the slow ones.
REPEATS = {"vizualizace_krivky_vrstevnice": (3000, 64), "filtr": (1000, 48), "optf": (15, 100),
           "level_set": (4, 120)}


@posix_only
@pytest.mark.parametrize("name", public_params())
def test_repeated_calls_leave_resident_memory_flat(name):
    count, side = REPEATS[name]
    name, args = MAKERS[name](np.random.default_rng(2), side)
    f = getattr(qelto, name)
    for _ in range(3):
        f(*args)
    gc.collect()
    before = resident_bytes()
    for _ in range(count):
        f(*args)
    gc.collect()
    assert resident_bytes() - before < 4 << 20


@pytest.mark.parametrize("name", public_params())
def test_result_buffers_are_freed_when_the_arrays_die(name):
    name, args = MAKERS[name](np.random.default_rng(3), 40)
    tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]
        results = results_of(call(name, args))
        nbytes = sum(r.nbytes for r in results)
        held = tracemalloc.get_traced_memory()[0] - baseline
        views = [r[1:, ::2] for r in results]
        del results
        with_views = tracemalloc.get_traced_memory()[0] - baseline
        del views
        after = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    assert held >= nbytes  # the buffers are the interpreter's, visible here
    assert with_views >= nbytes  # a view keeps its buffer alive
    assert after < nbytes // 4


def impossible_call(name):
    # A read-only broadcast view of 4e10 elements (320 GB as float64) whose parameters are valid.
    big = np.broadcast_to(np.float64(7.0), (200000, 200000))
    args = {
        "filtr": (big,),
        "level_set": (big, 10.0, 10.0, 100, 100, 0.5, 0.5),
        "optf": (big, big, big, 10.0, 100, 100),
        "vizualizace_krivky_vrstevnice": (big,),
    }[name]
    return lambda: call(name, args)


@pytest.mark.parametrize("name", public_params())
def test_grids_too_large_to_hold_are_a_memory_error(name):
    with pytest.raises(MemoryError, match="200000 x 200000"):
        impossible_call(name)()
    # nothing is left half done: the next call works
    small_name, args = MAKERS[name](np.random.default_rng(4), 40)
    for r in results_of(call(small_name, args)):
        assert r.shape == (40, 40)


# Grids the operation needs, counted in float64 images of the input's size, with the result arrays
# and the input; an int grid counts half. A copy per step or a grid per stage would exceed it.
WORKING_SET = {"vizualizace_krivky_vrstevnice": 4, "filtr": 4, "optf": 14, "level_set": 10}
PEAK_CALLS = {
    "vizualizace_krivky_vrstevnice": "qelto.vizualizace_krivky_vrstevnice(image)",
    "filtr": "qelto.filtr(image)",
    "optf": "qelto.optf(image, image + 1.0, image, 0.0, 500, 500)",
    "level_set": "qelto.level_set(image, 0.0, 0.0, 500, 500, 0.5, 0.5)",
}


@posix_only
@pytest.mark.parametrize("name", public_params())
def test_peak_memory_is_the_grids_the_operation_needs(name):
    process = child(f"""
        import resource
        image = rng.random((1000, 1000)) * 200
        print("ready", flush=True)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = {PEAK_CALLS[name]}
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    image_kib = 1000 * 1000 * 8 // 1024
    assert int(out.split()[1]) <= WORKING_SET[name] * image_kib
