"""How qelto's calls share a machine with other processes, each configuration beside a cap of 1.

Not a test. It runs, in one go, the ways users run the code:
  1. P processes at once, each running level_set radius 20 (78^2 frame, window 71^2) on its
     own frames, for P = 1, 4 and the CPUs: frames per second of them all together;
  2. 4 processes of measure_ring with its defaults (the built-in sample, 200^2);
  3. 1 and 2 processes of filtr 1024^2;
  4. a machine busy with as many CPU-bound processes of another program (a Python loop) as it
     has CPUs, and one level_set radius 20 process beside them;
  5. a process killed with SIGKILL in the middle of a call, and another process's next calls
     right after it, against that process's calls alone;
  6. one process of small and large calls (level_set radius 5, 20 and 50, filtr 1024^2) on a quiet
     machine, beside a third and two thirds of the CPUs kept busy by another program, pinned to the
     CPUs beside busy ones, inside a control group's quota of 2 CPUs (as root, where a cgroup can
     be made; otherwise the table says so), and filtr 10 s after a burst of work on every CPU that
     the process called through.
Each configuration runs at the default cap and at QELTO_NUM_THREADS=1, alternating, round after
round; a figure is the best of the rounds. The processes make one warm call each, then wait at a
common start line, so that start-up and the first call's pool are left out. Compare the ratios,
not the absolute figures: the machine is shared.

It prints the table and writes benchmarks/results/sharing.md:

    pip install '.[tools]'
    python benchmarks/bench_sharing.py [--quick]
"""
import argparse
import datetime
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"


def cpus():
    return len(os.sched_getaffinity(0))


# --- the worker: one process of a configuration -----------------------------------------------

def workload(name):
    """The call a worker repeats, ready to run (its inputs made once)."""
    import numpy as np
    import qelto

    rng = np.random.default_rng(os.getpid())
    if name.startswith("level_set"):
        # level_set r5 is a 48^2 frame, r20 78^2, r50 138^2; plain level_set is r20.
        radius = float(name.split(" r")[1]) if " r" in name else 20.0
        size = int(2 * radius) + 38
        i, j = np.mgrid[:size, :size]
        d = np.hypot(i - size // 2, j - size // 2)
        image = np.where((d < radius - 2) & (d > 0.6 * radius), 180.0, 40.0) + rng.normal(0.0, 4.0, (size, size))
        return lambda: qelto.level_set(image, radius, radius * 0.6, size // 2, size // 2, 0.5, 0.5)
    if name == "filtr":
        image = rng.normal(100.0, 20.0, (1024, 1024))
        return lambda: qelto.filtr(image)
    if name == "measure_ring":
        from qelto_tools import measure_ring
        from qelto_tools.demo import CENTER, RING, sample_frame

        frame = sample_frame()
        return lambda: measure_ring(frame, center=CENTER, radius=RING[0])
    raise ValueError(name)


def worker(name, calls):
    call = workload(name)
    call()
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    start = time.monotonic()
    for _ in range(calls):
        call()
    end = time.monotonic()
    print(json.dumps({"start": start, "end": end, "calls": calls}), flush=True)


def worker_through_burst(name, calls):
    """Calls `name` without a break through BURST_S seconds of other work on every CPU (which the
    parent starts at "go"), then rests AFTER_S seconds and times `calls` calls."""
    call = workload(name)
    call()
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    end_of_burst = time.monotonic() + BURST_S
    while time.monotonic() < end_of_burst:
        call()
    time.sleep(AFTER_S)
    start = time.monotonic()
    for _ in range(calls):
        call()
    end = time.monotonic()
    print(json.dumps({"start": start, "end": end, "calls": calls}), flush=True)


def worker_forever(name):
    call = workload(name)
    call()
    print("ready", flush=True)
    sys.stdin.readline()
    while True:
        call()


# --- the parent -------------------------------------------------------------------------------

def environment(cap):
    env = dict(os.environ)
    env.pop("QELTO_NUM_THREADS", None)
    env.pop("OMP_NUM_THREADS", None)
    if cap is not None:
        env["QELTO_NUM_THREADS"] = str(cap)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH", "")) if p)
    return env


def placed(cpus=None, cgroup=None):
    """What a child runs before it starts: pinned to `cpus`, moved into `cgroup`."""
    def place():
        if cgroup is not None:
            (cgroup / "cgroup.procs").write_text(str(os.getpid()))
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    return place if cpus is not None or cgroup is not None else None


def start(args, cap, cpus=None, cgroup=None):
    return subprocess.Popen([sys.executable, __file__, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=environment(cap), preexec_fn=placed(cpus, cgroup))


def wait_ready(processes):
    for p in processes:
        line = p.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"a worker failed to start (said {line!r})")


def together(name, processes, calls, cap, timeout, cpus=None, cgroup=None):
    """Frames per second of `processes` workers of `name` started at one line, or None when they
    did not end within `timeout` seconds (then they are killed)."""
    workers = [start(["--worker", name, str(calls)], cap, cpus, cgroup) for _ in range(processes)]
    try:
        wait_ready(workers)
        for p in workers:
            p.stdin.write("go\n")
            p.stdin.flush()
        deadline = time.monotonic() + timeout
        reports = []
        for p in workers:
            left = deadline - time.monotonic()
            p.wait(timeout=max(0.1, left))
            reports.append(json.loads(p.stdout.readline()))
        first = min(r["start"] for r in reports)
        last = max(r["end"] for r in reports)
        return sum(r["calls"] for r in reports) / (last - first)
    except subprocess.TimeoutExpired:
        return None
    finally:
        for p in workers:
            if p.poll() is None:
                p.kill()
            p.wait()


class Hogs:
    """`count` CPU-bound processes of another program (a Python loop) while the block runs, each
    pinned to one of `cpus` when given."""

    def __init__(self, count, cpus=None):
        self.count = count
        self.cpus = cpus

    def __enter__(self):
        self.processes = [
            subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             preexec_fn=placed(None if self.cpus is None else [self.cpus[k % len(self.cpus)]]))
            for k in range(self.count)]
        time.sleep(0.5)  # let them take the CPUs
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
            p.wait()


class Quota:
    """A control group of `cpus` CPUs' quota while the block runs (v2 cpu.max, else the v1 CFS
    quota); `path` is None where none can be made (not root, or no writable cpu controller)."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.path = None

    def __enter__(self):
        root = pathlib.Path("/sys/fs/cgroup")
        name = f"qelto-bench-{os.getpid()}"
        period = 100000
        tries = [(root, lambda g: (g / "cpu.max").write_text(f"{self.cpus * period} {period}"))]
        for v1 in ("cpu", "cpu,cpuacct"):
            tries.append((root / v1, lambda g: ((g / "cpu.cfs_period_us").write_text(str(period)),
                                                (g / "cpu.cfs_quota_us").write_text(str(self.cpus * period)))))
        for parent, limit in tries:
            group = parent / name
            try:
                if parent == root:
                    if "cpu" not in (root / "cgroup.controllers").read_text().split():
                        continue
                    (root / "cgroup.subtree_control").write_text("+cpu")
                group.mkdir()
                limit(group)
            except OSError:
                if group.is_dir():
                    group.rmdir()
                continue
            self.path = group
            break
        return self

    def __exit__(self, *exc):
        if self.path is not None:
            self.path.rmdir()


BURST_S, AFTER_S = 3.0, 10.0


def after_a_burst(name, calls, cap):
    """Frames per second of one process of `name` AFTER_S seconds after the BURST_S seconds for
    which another program kept every CPU busy, the process calling all along."""
    worker = start(["--through-burst", name, str(calls)], cap)
    try:
        wait_ready([worker])
        with Hogs(cpus()):
            worker.stdin.write("go\n")
            worker.stdin.flush()
            time.sleep(BURST_S)
        report = json.loads(worker.stdout.readline())
        return report["calls"] / (report["end"] - report["start"])
    except ValueError:
        return None
    finally:
        if worker.poll() is None:
            worker.kill()
        worker.wait()


def after_a_kill(name, calls, timeout):
    """Frames per second of one worker right after another, mid-call, was killed with SIGKILL."""
    victim = start(["--forever", name], None)
    try:
        wait_ready([victim])
        victim.stdin.write("go\n")
        victim.stdin.flush()
        time.sleep(0.3)
        victim.send_signal(signal.SIGKILL)
        victim.wait()
    finally:
        if victim.poll() is None:
            victim.kill()
            victim.wait()
    return together(name, 1, calls, None, timeout)


def configurations(quick):
    n = cpus()
    scale = 1 if quick else 2
    rows = [
        ("level_set r20", "1 process", lambda cap: together("level_set", 1, 3 * scale, cap, 120)),
        ("level_set r20", "4 processes", lambda cap: together("level_set", 4, 3 * scale, cap, 120)),
        ("level_set r20", f"{n} processes (the CPUs)", lambda cap: together("level_set", n, 3 * scale, cap, 180)),
        ("measure_ring", "4 processes", lambda cap: together("measure_ring", 4, 2 * scale, cap, 180)),
        ("filtr 1024^2", "1 process", lambda cap: together("filtr", 1, 5 * scale, cap, 120)),
        ("filtr 1024^2", "2 processes", lambda cap: together("filtr", 2, 5 * scale, cap, 120)),
    ]
    busy = ("level_set r20", f"1 process beside {n} CPU-bound processes of another program")

    def beside_hogs(cap):
        with Hogs(n):
            return together("level_set", 1, 3 * scale, cap, 180)

    rows.append((*busy, beside_hogs))

    # One process of small and large calls where the machine is shared in other ways.
    mask = sorted(os.sched_getaffinity(0))
    third, two_thirds = n // 3, 2 * n // 3
    calls = {"level_set r5": 5, "level_set r20": 3, "level_set r50": 2, "filtr": 10}
    label = {"filtr": "filtr 1024^2"}

    def quiet(name):
        return lambda cap: together(name, 1, calls[name] * scale, cap, 300)

    def beside(name, count):
        def run(cap):
            with Hogs(count):
                return together(name, 1, calls[name] * scale, cap, 300)
        return run

    def pinned(name):
        # The other program on the first two thirds of the CPUs, the call on the rest.
        def run(cap):
            with Hogs(two_thirds, mask[:two_thirds]):
                return together(name, 1, calls[name] * scale, cap, 300, cpus=mask[two_thirds:])
        return run

    def quota(name):
        def run(cap):
            with Quota(2) as group:
                if group.path is None:
                    return None
                return together(name, 1, calls[name] * scale, cap, 300, cgroup=group.path)
        return run

    for name in calls:
        what = label.get(name, name)
        rows += [
            (what, "1 process, quiet machine", quiet(name)),
            (what, f"1 process beside {third} busy CPUs (a third)", beside(name, third)),
            (what, f"1 process beside {two_thirds} busy CPUs (two thirds)", beside(name, two_thirds)),
            (what, f"1 process on the {n - two_thirds} CPUs beside {two_thirds} busy ones", pinned(name)),
            (what, "1 process in a cgroup quota of 2 CPUs", quota(name)),
        ]
    rows.append(("filtr 1024^2", "1 process calling through 3 s of work on every CPU, 10 s after it",
                 lambda cap: after_a_burst("filtr", 10 * scale, cap)))
    return rows


def rate(value):
    return "did not end or not possible here" if value is None else f"{value:.2f}"


def ratio(default, capped):
    if default is None or capped is None:
        return "—"
    return f"{default / capped:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="one round, fewer calls")
    parser.add_argument("--only", metavar="TEXT", help="only the configurations whose call and processes name "
                        "TEXT (as 'filtr 1024^2, 1 process'), printed and not written")
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "CALLS"), help=argparse.SUPPRESS)
    parser.add_argument("--forever", metavar="NAME", help=argparse.SUPPRESS)
    parser.add_argument("--through-burst", nargs=2, metavar=("NAME", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker[0], int(args.worker[1]))
    if args.forever:
        return worker_forever(args.forever)
    if args.through_burst:
        return worker_through_burst(args.through_burst[0], int(args.through_burst[1]))

    rounds = 1 if args.quick else 3
    rows = [row for row in configurations(args.quick) if args.only is None or args.only in f"{row[0]}, {row[1]}"]
    best = {}
    for r in range(rounds):
        for what, how, run in rows:
            for cap in (None, 1):
                value = run(cap)
                key = (what, how, cap)
                if value is not None and (best.get(key) is None or value > best[key]):
                    best[key] = value
                elif key not in best:
                    best[key] = None
                time.sleep(0.5)
        if args.only is not None:
            continue
        # A call alone, and the same right after another process was killed in the middle of one.
        alone = together("level_set", 1, 3, None, 120)
        killed = after_a_kill("level_set", 3, 120)
        for key, value in ((("kill", "alone", None), alone), (("kill", "after", None), killed)):
            if value is not None and (best.get(key) is None or value > best[key]):
                best[key] = value
            elif key not in best:
                best[key] = None
        print(f"round {r + 1} of {rounds} done", file=sys.stderr)

    lines = [
        f"# Sharing the machine ({datetime.date.today()}, {cpus()} CPUs in the affinity mask, "
        f"{os.cpu_count()} on the host)",
        "",
        "Frames per second of all the processes together, best of "
        f"{rounds} round{'s' if rounds > 1 else ''} (`python benchmarks/bench_sharing.py"
        f"{' --quick' if args.quick else ''}`):",
        "",
        "| call | processes at once | cap 1 (`QELTO_NUM_THREADS=1`) | default cap | default / cap 1 |",
        "|---|---|---|---|---|",
    ]
    for what, how, _ in rows:
        d, c = best[(what, how, None)], best[(what, how, 1)]
        lines.append(f"| {what} | {how} | {rate(c)} | {rate(d)} | {ratio(d, c)} |")
    if args.only is not None:
        print("\n".join(lines))
        return
    alone, killed = best[("kill", "alone", None)], best[("kill", "after", None)]
    lines += [
        "",
        "A process killed with SIGKILL in the middle of a `level_set` r20 call, and another process's "
        "next three calls right after it, at the default cap:",
        "",
        "| alone, frames/s | right after the kill, frames/s | alone / after |",
        "|---|---|---|",
        f"| {rate(alone)} | {rate(killed)} | {ratio(alone, killed)} |",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "sharing.md").write_text(text)


if __name__ == "__main__":
    main()
