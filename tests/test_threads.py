"""One call on several threads: the same bits for any number of bands, the cap and where it comes
from, many calls at once, forks, interruption, and the CPU budget that processes share."""
import concurrent.futures
import fcntl
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _qelto_testing as stages
import qelto
from callcases import MAKERS, available, results_of
from conftest import assert_bit_equal
from test_fast_paths import PATHS, SPACINGS, awkward_grey, awkward_reals

BANDS = [2, 3, 5, 8]
posix_only = pytest.mark.skipif(os.name != "posix", reason="needs fork, affinity masks and /proc")


@pytest.fixture
def exact_bands():
    """Sets how many bands the stages this thread runs use, whatever the cap and the work."""
    yield stages.set_exact_bands
    stages.set_exact_bands(0)


def in_bands(exact_bands, bands, call):
    exact_bands(bands)
    try:
        return call()
    finally:
        exact_bands(0)


def assert_same_in_every_band_count(exact_bands, call):
    alone = results_of(in_bands(exact_bands, 1, call))
    for bands in BANDS:
        for got, want in zip(results_of(in_bands(exact_bands, bands, call)), alone):
            assert_bit_equal(got, want, any_nan=True)


# --- the same bits -------------------------------------------------------------------------------

# Interiors narrower than the bands, a band of one row, and sizes that are no multiple of any band
# count; step counts that cross the chunk ends at which the bands are re-decided.
SIDES = [1, 2, 5, 9, 17, 38]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", ["plain", "specials"])
def test_curvature_flow(exact_bands, path, kind):
    rng = np.random.default_rng(len(kind))
    for side in SIDES:
        image = awkward_reals(rng, (side + 2, side + 5), kind)
        for steps in (1, 4, 103):
            assert_same_in_every_band_count(exact_bands, lambda: stages.curvature_flow(image, steps, path))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", ["plain", "specials"])
def test_integer_curvature_flow(exact_bands, path, kind):
    rng = np.random.default_rng(3 + len(kind))
    for side in SIDES:
        image = awkward_grey(rng, (side + 2, side + 18), kind)
        for steps in (1, 4, 30):
            assert_same_in_every_band_count(exact_bands,
                                            lambda: stages.integer_curvature_flow(image, steps, path))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", ["plain", "specials"])
def test_evolve_contour(exact_bands, path, kind):
    rng = np.random.default_rng(5 + len(kind))
    for span in SIDES:
        shape = (span + 6, span + 7)
        phi = awkward_reals(rng, shape, kind) * 0.05
        nxt = awkward_reals(rng, shape, kind)
        edge = rng.random(shape)
        for h1, h2 in SPACINGS[:2] + SPACINGS[3:4]:
            # Counts that are no multiple of how many steps a band runs between two exchanges
            # with its neighbours (1 to 7 here), and one that crosses a chunk of such blocks.
            for steps in (1, 5, 8, 120, 313):
                assert_same_in_every_band_count(exact_bands, lambda: stages.evolve_contour(
                    phi, nxt, edge, 2, 3, span, h1, h2, steps, path))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", ["plain", "specials"])
def test_reinitialize_window(exact_bands, path, kind):
    rng = np.random.default_rng(7 + len(kind))
    for span in SIDES:
        phi = awkward_reals(rng, (span + 4, span + 3), kind) * 0.05
        for h1, h2 in SPACINGS[:2] + SPACINGS[3:4]:
            # Odd counts, counts that are no multiple of how many steps a band runs between two
            # exchanges with its neighbours, and one past a chunk.
            for steps in (1, 2, 7, 13, 211):
                assert_same_in_every_band_count(exact_bands, lambda: stages.reinitialize_window(
                    phi, 1, 2, span, h1, h2, steps, path))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kind", ["plain", "specials"])
def test_estimate_flow(exact_bands, path, kind):
    rng = np.random.default_rng(9 + len(kind))
    for side in SIDES:
        size = side + 1
        rows = size + 5
        u, v, m, t = (awkward_reals(rng, (rows, rows + 1), kind) * 1e-3 for _ in range(4))
        for h in (1.0 / (rows + 1), 1.0 / 64.0):
            for iterations in (1, 4, 101):
                assert_same_in_every_band_count(exact_bands, lambda: stages.estimate_flow(
                    u, v, m, t, 2, 3, size, h, iterations, path))


@pytest.mark.parametrize("name", available(list(MAKERS)))
def test_public_functions(exact_bands, name, rng):
    # Through the test module's copy of the entries: the band count it forces is its own.
    for _ in range(3):
        _, args = MAKERS[name](rng)
        public = zip(results_of(getattr(stages.public, name)(*args)), results_of(getattr(qelto, name)(*args)))
        for got, want in public:
            assert_bit_equal(got, want, any_nan=True)
        assert_same_in_every_band_count(exact_bands, lambda: getattr(stages.public, name)(*args))


def test_many_calls_at_once_give_each_its_own_bits(rng):
    # Calls on several threads at once share the CPUs among them; none may see another's rows.
    work = [(name, MAKERS[name](rng)[1]) for name in available(list(MAKERS)) for _ in range(3)]
    alone = [results_of(getattr(qelto, name)(*args)) for name, args in work]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            together = pool.map(lambda case: results_of(getattr(qelto, case[0])(*case[1])), work)
            for got, want in zip(together, alone):
                for a, b in zip(got, want):
                    assert_bit_equal(a, b, any_nan=True)


# --- the cap ---------------------------------------------------------------------------------------

def python(code, env=None, cpus=None, argv=()):
    """Runs code in a fresh interpreter (the cap is process-wide, and read from the environment
    there) with `argv` and returns what it prints; `cpus` restricts its affinity mask first."""
    if cpus is not None:
        code = f"import os; os.sched_setaffinity(0, {sorted(cpus)!r})\n" + textwrap.dedent(code)
    environment = {k: v for k, v in os.environ.items() if k not in ("QELTO_NUM_THREADS", "OMP_NUM_THREADS")}
    environment.update(env or {})
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *argv], env=environment,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def cpus():
    return sorted(os.sched_getaffinity(0))


@posix_only
@pytest.mark.parametrize("env, expected", [
    ({}, "all"),
    ({"QELTO_NUM_THREADS": "2"}, "2"),
    ({"QELTO_NUM_THREADS": " 3 "}, "3"),
    ({"OMP_NUM_THREADS": "2"}, "2"),
    ({"OMP_NUM_THREADS": "2,1"}, "2"),               # one count per nesting level: the first is ours
    ({"OMP_NUM_THREADS": "many"}, "all"),            # meant for other libraries too: ignored
    ({"QELTO_NUM_THREADS": "2", "OMP_NUM_THREADS": "3"}, "2"),
    ({"QELTO_NUM_THREADS": "100000"}, "all"),        # no more than the CPUs it may run on
], ids=["default", "own", "spaces", "omp", "omp nested", "omp unreadable", "own first", "above cpus"])
def test_the_cap_comes_from_the_environment(env, expected):
    if len(cpus()) < 3:
        pytest.skip("needs 3 CPUs")
    got = python("import qelto; print(qelto.get_num_threads())", env)
    assert got == [str(len(cpus())) if expected == "all" else expected]


@posix_only
def test_the_environment_is_read_at_each_call_and_the_setting_wins():
    if len(cpus()) < 3:
        pytest.skip("needs 3 CPUs")
    got = python("""
        import os, qelto
        print(qelto.get_num_threads())
        os.environ["QELTO_NUM_THREADS"] = "2"
        print(qelto.get_num_threads())
        qelto.set_num_threads(3)
        print(qelto.get_num_threads())
    """)
    assert got == [str(len(cpus())), "2", "3"]


@posix_only
def test_the_default_is_the_affinity_mask():
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    assert python("import qelto; print(qelto.get_num_threads())", cpus=cpus()[:2]) == ["2"]


@posix_only
def test_an_unreadable_own_variable_is_a_clear_error():
    # Each call reads the variable, before it starts any thread.
    for value in ["0", "-2", "two", "1.5", "3x"]:
        got = python("""
            import numpy as np, qelto
            try:
                qelto.filtr(np.zeros((4, 4)))
            except ValueError as error:
                print(error)
        """, {"QELTO_NUM_THREADS": value})
        assert " ".join(got) == f"QELTO_NUM_THREADS must be a whole number of at least 1, got '{value}'"


@pytest.mark.parametrize("n, error", [(0, ValueError), (-1, ValueError), (2.0, TypeError), ("2", TypeError)])
def test_set_num_threads_refuses_what_is_no_cap(n, error):
    with pytest.raises(error, match="set_num_threads"):
        qelto.set_num_threads(n)


def test_threadpoolctl_limits_the_cap_of_every_thread():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    import qelto_tools  # noqa: F401  (registers the controller)
    before = qelto.get_num_threads()
    assert {"user_api": "qelto", "num_threads": before}.items() <= next(
        info for info in threadpoolctl.threadpool_info() if info["internal_api"] == "qelto").items()
    with threadpoolctl.threadpool_limits(limits=1):
        seen = []
        other = threading.Thread(target=lambda: seen.append(qelto.get_num_threads()))
        other.start()
        other.join()
        assert qelto.get_num_threads() == 1 and seen == [1]
    with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
        assert qelto.get_num_threads() == before
    assert qelto.get_num_threads() == before


# --- the pool --------------------------------------------------------------------------------------

THREADS = "len(os.listdir('/proc/self/task'))"

# Calls through the test module's band runner, whose budget folders and other programs' load are
# the test's: no verdict rests on the host's load or on other qelto processes.
STAGED_CALLS = f"""
    import os, sys, warnings, numpy as np
    import _qelto_testing as stages
    warnings.simplefilter("always")
    image = np.random.default_rng(5).random((600, 600))
    stages.pretend_others_busy(0)
    def threads_after(call=lambda: stages.public.filtr(image)):
        before = {THREADS}
        result = call()
        return {THREADS} - before, result
"""


def staged(code, places=None):
    """Code after STAGED_CALLS, with the budget in `places` (folders tried in turn) when given."""
    prelude = textwrap.dedent(STAGED_CALLS)
    if places is not None:
        prelude += f"stages.use_budget_places({[str(p) for p in places]!r})\n"
    return prelude + textwrap.dedent(code)


@posix_only
def test_a_cap_of_one_starts_no_thread_and_the_pool_starts_at_first_use(tmp_path):
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    got = python(staged("""
        stages.public.set_num_threads(1)
        print(threads_after()[0])
        stages.public.set_num_threads(2)
        print(threads_after()[0])
        stages.pretend_others_busy(len(os.sched_getaffinity(0)))  # other programs hold every CPU
        stages.public.set_num_threads(4)
        print(threads_after()[0])
    """, [tmp_path / "cpus"]))
    assert got == ["0", "1", "0"]


def _filtr_in_child(image, queue):
    queue.put(qelto.filtr(image))


@posix_only
def test_a_forked_child_gets_a_pool_of_its_own():
    image = np.random.default_rng(2).random((400, 300))
    expected = qelto.filtr(image)  # the parent's pool is running now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_filtr_in_child, args=(image, queue))
    child.start()
    got = queue.get(timeout=300)
    child.join(timeout=60)
    assert child.exitcode == 0
    assert_bit_equal(got, expected)


@posix_only
def test_ctrl_c_stops_every_band():
    # After the interrupt no thread of the process computes: each sleeps (the pool) or waits.
    got = python(f"""
        import os, signal, threading, time, numpy as np, qelto
        image = np.random.default_rng(3).random((3000, 3000))
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            while True:
                qelto.filtr(image)
        except KeyboardInterrupt:
            pass
        def running():
            states = []
            for task in os.listdir('/proc/self/task'):
                with open(f'/proc/self/task/{{task}}/stat') as f:
                    states.append(f.read().rsplit(')', 1)[1].split()[0])
            return states.count('R')
        for _ in range(500):  # a worker spins a few microseconds before it sleeps
            if running() <= 1:
                break
            time.sleep(0.01)
        print(running())
    """)
    assert got == ["1"]



# --- the CPUs that processes share -------------------------------------------------------------------

def hold_every_cpu(folder):
    """A process of another qelto user of the machine that holds every CPU of the budget, as a
    call on every core does, until it is killed."""
    folder.mkdir(mode=0o700, exist_ok=True)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys, time
        held = []
        for cpu in sorted(os.sched_getaffinity(0)):
            f = open({str(folder)!r} + f"/cpu-{{cpu}}", "a")
            fcntl.flock(f, fcntl.LOCK_EX)
            held.append(f)
        print("held", flush=True)
        time.sleep(600)
    """)], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


def free_slots(folder):
    """How many of the budget's CPUs another process could take now."""
    free = 0
    for path in folder.iterdir():
        with open(path) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            free += 1
            fcntl.flock(f, fcntl.LOCK_UN)
    return free


@posix_only
def test_a_process_holding_every_cpu_leaves_a_call_one_band_until_it_is_killed(tmp_path):
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    folder = tmp_path / "cpus"
    holder = hold_every_cpu(folder)
    try:
        probe = subprocess.Popen([sys.executable, "-c", staged("""
            stages.public.set_num_threads(4)
            alone = stages.public.filtr(image)
            started, first = threads_after()
            print(started, np.array_equal(first, alone), flush=True)
            sys.stdin.readline()  # the holder is killed meanwhile
            started, second = threads_after()
            print(started > 0, np.array_equal(second, alone), flush=True)
        """, [folder])], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert probe.stdout.readline().split() == ["0", "True"]
        holder.kill()
        holder.wait()
        probe.stdin.write("go\n")
        probe.stdin.flush()
        # SIGKILL leaves no CPU held: the kernel drops a dead process's locks.
        assert probe.stdout.readline().split() == ["True", "True"]
        assert probe.wait(timeout=300) == 0
        assert free_slots(folder) == len(cpus())  # and a call gives back what it took
    finally:
        holder.kill()
        holder.wait()


def spoil(folder, how):
    """Makes `folder` unusable for a budget in one way; returns what the warning says of it."""
    if how == "missing parent":
        return "cannot create"
    if how == "open to others":
        folder.mkdir()
        folder.chmod(0o777)
        return "is open to other users (mode 0777)"
    if how == "symbolic link":
        (folder.parent / "elsewhere").mkdir(mode=0o700)
        folder.symlink_to(folder.parent / "elsewhere")
        return "is a symbolic link"
    if how == "a file":
        folder.write_text("")
        return "is not a folder"
    if how == "another user's":
        folder.mkdir(mode=0o700)
        os.chown(folder, 54321, 54321)
        return "belongs to user 54321"
    raise ValueError(how)


SPOILS = ["missing parent", "open to others", "symbolic link", "a file", "another user's"]


@posix_only
@pytest.mark.parametrize("how", SPOILS)
def test_an_unusable_place_gives_way_to_the_next_silently_and_the_last_to_a_budget_of_its_own(tmp_path, how):
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    if how == "another user's" and os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    spoilt = tmp_path / "missing" / "cpus" if how == "missing parent" else tmp_path / "cpus"
    cause = spoil(spoilt, how)
    fine = tmp_path / "next"
    check = textwrap.dedent("""
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            started, result = threads_after()
        print(started > 0, len(seen))
        print("|".join(str(w.message) for w in seen).replace(" ", "_") or "-")
    """)
    got = python(staged(check, [spoilt, fine]))
    assert got == ["True", "0", "-"]
    assert sorted(p.name for p in fine.iterdir()) and free_slots(fine) == len(list(fine.iterdir()))
    # With no place left, the process's calls still share the CPUs among themselves, and the
    # first says once why the budget is not shared.
    got = python(staged(check + "threads_after()\n", [spoilt]))
    assert got[:2] == ["True", "1"]
    assert str(spoilt) in got[2] and cause.replace(" ", "_") in got[2]
    if how == "symbolic link":
        assert not any((tmp_path / "elsewhere").iterdir())  # nothing written through the link


@posix_only
def test_a_strict_umask_leaves_the_folder_usable_for_the_next_process(tmp_path):
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    folder = tmp_path / "cpus"
    run = staged("""
        if sys.argv[1:] == ["strict"]:
            os.umask(0o277)
        print(threads_after()[0] > 0)
    """, [folder])
    for umask in ("strict", "usual"):
        assert python(run, argv=[umask]) == ["True"]
        assert folder.stat().st_mode & 0o7777 == 0o700
        assert {p.stat().st_mode & 0o7777 for p in folder.iterdir()} == {0o600}


@posix_only
@pytest.mark.parametrize("change", ["deleted", "replaced"])
def test_a_deleted_or_replaced_folder_is_opened_again(tmp_path, change):
    if len(cpus()) < 2:
        pytest.skip("needs 2 CPUs")
    folder = tmp_path / "cpus"
    probe = subprocess.Popen([sys.executable, "-c", staged("""
        print(threads_after()[0] > 0, flush=True)
        sys.stdin.readline()
        threads_after()
        print("done", flush=True)
        sys.stdin.readline()
    """, [folder])], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert probe.stdout.readline().split() == ["True"]
        shutil.rmtree(folder)
        if change == "replaced":
            folder.mkdir(mode=0o700)
        probe.stdin.write("go\n")
        probe.stdin.flush()
        assert probe.stdout.readline().split() == ["done"]
        # The call took its CPUs from the folder that is there now, where another process sees them.
        assert folder.is_dir() and any(folder.iterdir())
    finally:
        probe.kill()
        probe.wait()


@posix_only
def test_a_widened_mask_is_used_and_only_the_mask_has_lock_files(tmp_path):
    if len(cpus()) < 3:
        pytest.skip("needs 3 CPUs")
    folder = tmp_path / "cpus"
    first_two = cpus()[:2]
    got = python(staged(f"""
        os.sched_setaffinity(0, {first_two!r})
        print(threads_after()[0])
        print(sorted(os.listdir({str(folder)!r})) == {sorted(f"cpu-{c}" for c in first_two)!r})
        os.sched_setaffinity(0, {cpus()!r})
        print(threads_after()[0])
        print(sorted(os.listdir({str(folder)!r})) == {sorted(f"cpu-{c}" for c in cpus())!r})
    """, [folder]))
    assert got[:2] == ["1", "True"] and int(got[2]) >= 1 and got[3] == "True"


def cpu_quota_group(tmp_name, cpus):
    """A control group of `cpus` CPUs' quota (v2 cpu.max, else the v1 CFS quota), or None where
    none can be made here."""
    root = "/sys/fs/cgroup"
    period = 100000
    candidates = [(root, {"cpu.max": f"{cpus * period} {period}"})]
    candidates += [(f"{root}/{v1}", {"cpu.cfs_period_us": str(period), "cpu.cfs_quota_us": str(cpus * period)})
                   for v1 in ("cpu", "cpu,cpuacct")]
    for parent, limits in candidates:
        group = os.path.join(parent, tmp_name)
        if not os.path.exists(os.path.join(parent, next(iter(limits)) if parent != root else "cgroup.controllers")):
            continue  # not a cpu controller's hierarchy
        try:
            if parent == root:
                with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                    f.write("+cpu")
            os.mkdir(group)
        except OSError:
            continue
        try:
            for name, value in limits.items():
                with open(os.path.join(group, name), "w") as f:
                    f.write(value)
            return group
        except OSError:
            os.rmdir(group)
    return None


@posix_only
def test_a_cgroup_quota_is_a_ceiling(tmp_path):
    if len(cpus()) < 4:
        pytest.skip("needs 4 CPUs")
    group = cpu_quota_group(f"qelto-test-{os.getpid()}", 2)
    if group is None:
        pytest.skip("no control group with a CPU quota can be made here (needs root and a writable cpu controller)")
    try:
        got = python(staged(f"""
            with open({os.path.join(group, "cgroup.procs")!r}, "w") as f:
                f.write(str(os.getpid()))
            stages.public.set_num_threads(8)
            print(threads_after()[0])
        """, [tmp_path / "cpus"]))
        assert got == ["1"]  # two bands: the caller's and one worker's
    finally:
        os.rmdir(group)
