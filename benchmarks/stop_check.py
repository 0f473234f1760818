"""What the stop check costs: run by hand, `PYTHONPATH=build:python python benchmarks/stop_check.py`.

1. Per step: the stand-in kernel `mean_steps` with many tiny steps, polled and unpolled, on the
   main thread. The difference over the step count is the price of one stop() call.
2. Per call: each public function that is built, on the main thread (the stop check polls for
   signals) against the same call on another thread (it does nothing there).
3. Under contention: the same with another thread running Python code all the time, where taking
   the interpreter lock waits for that thread.
Times are the best of several interleaved runs. The allocator is fixed to mapping large blocks:
otherwise the main thread's heap and a thread's heap reuse freed grids differently, which changes
a call's time by more than the stop check ever could.
"""
import argparse
import warnings
import os
import sys
import threading
import time

import numpy as np

import _qelto_testing as stages
import qelto


def best_of(repeats, *timers):
    best = [float("inf")] * len(timers)
    for _ in range(repeats):
        for k, timer in enumerate(timers):
            best[k] = min(best[k], timer())
    return best


def timed(f, *args):
    def run():
        start = time.perf_counter()
        f(*args)
        return time.perf_counter() - start
    return run


def on_thread(timer):
    def run():
        out = []
        t = threading.Thread(target=lambda: out.append(timer()))
        t.start()
        t.join()
        return out[0]
    return run


class Busy:
    """Another thread that runs Python code for as long as the block lasts."""

    def __enter__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.spin)
        self.thread.start()
        return self

    def spin(self):
        n = 0
        while not self.stop.is_set():
            n += 1

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def public_calls(rng):
    calls = {}
    image = rng.uniform(0, 200, (128, 128))
    if hasattr(qelto, "filtr"):
        calls["filtr 512x512"] = (qelto.filtr, rng.uniform(0, 255, (512, 512)))
    if hasattr(qelto, "optf"):
        calls["optf box 61"] = (qelto.optf, image, np.roll(image, 1, 0), image, 15.0, 64, 64)
    if hasattr(qelto, "level_set"):
        calls["level_set window 61"] = (qelto.level_set, image, 15.0, 12.0, 64, 64, 0.5, 0.5)
    calls["contour 2000x2000"] = (qelto.vizualizace_krivky_vrstevnice, rng.normal(size=(2000, 2000)))
    calls["mean_steps 200x200 x 2000"] = (stages.mean_steps, rng.normal(size=(200, 200)), 2000, True)
    calls["mean_steps 200x200 x 40000"] = (stages.mean_steps, rng.normal(size=(200, 200)), 40000, True)
    return calls


def main():
    if "MALLOC_MMAP_THRESHOLD_" not in os.environ:
        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    repeats = parser.parse_args().repeats
    warnings.simplefilter("ignore", RuntimeWarning)  # bright benchmark images may diverge; timing only
    rng = np.random.default_rng(0)

    tiny = rng.normal(size=(4, 4))
    steps = 2_000_000
    polled, unpolled = best_of(repeats, timed(stages.mean_steps, tiny, steps, True),
                               timed(stages.mean_steps, tiny, steps, False))
    print(f"one stop() call on the main thread: {(polled - unpolled) / steps * 1e9:.1f} ns "
          f"(a step of a 4x4 kernel: {unpolled / steps * 1e9:.1f} ns)")

    calls = public_calls(rng)
    for contended in (False, True):
        print("\nwith another thread running Python" if contended else "\nthe interpreter otherwise idle")
        print(f"{'call':28} {'main thread':>12} {'other thread':>13} {'difference':>11}")
        for label, (f, *args) in calls.items():
            if contended:
                with Busy():
                    main_t, other_t = best_of(repeats, timed(f, *args), on_thread(timed(f, *args)))
            else:
                main_t, other_t = best_of(repeats, timed(f, *args), on_thread(timed(f, *args)))
            print(f"{label:28} {main_t * 1e3:10.1f}ms {other_t * 1e3:11.1f}ms "
                  f"{(main_t - other_t) / other_t * 100:+10.1f}%")


if __name__ == "__main__":
    main()
