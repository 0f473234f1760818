"""Speed of qelto on this machine, against the limit of its divide and square-root unit.

Not a test. In one process it measures:
  1. the throughput of divisions and square roots on every vector path (tight
     loops of independent vector operations, in the test module);
  2. each iterative kernel's reference (scalar) path and every supported
     vector path on the same grids at small, medium and large sizes: ns per
     pixel-step, speed-up over the reference, and the ratio to the kernel's
     floor (its divisions and square roots per pixel-step times their
     measured cost on the widest path);
  3. the four public functions at a few sizes;
  4. level_set from 1, 2 and all cores' worth of Python threads on separate
     frames (throughput against one thread), beside the same thread counts
     running the square-root loop and a vector kernel alone;
  5. what a user might pick instead on the same images, with the settings
     stated (scikit-image, OpenCV, SimpleITK; skipped when not installed).
It prints the tables and writes benchmarks/results/speed.md and speed.png.

    pip install -e '.[bench]'    # or: pip install scikit-image opencv-python-headless SimpleITK matplotlib
    PYTHONPATH=build:python python benchmarks/bench_speed.py [--quick]

The test module must be built (cmake -DQELTO_TESTING=ON). Timings are the
minimum of repeated runs; on a shared machine compare ratios, not absolutes.
"""
import concurrent.futures
import os
import pathlib
import platform
import sys
import time

import numpy as np

import _qelto_testing as qt
import qelto
from bench_level_set import ring_image

QUICK = "--quick" in sys.argv
REPEATS = 2 if QUICK else 3
KERNEL_ROUNDS = 1 if QUICK else 3  # passes over the whole kernel table
TARGET_PIXEL_STEPS = 1e6 if QUICK else 3e6  # per timing of one kernel path
RESULTS = pathlib.Path(__file__).resolve().parent / "results"

# Divisions (double, float) and square roots per pixel-step that each kernel
# performs: (reference, fast with a general spacing, fast when the spacing is a
# power of two). The fast kernels share a term between neighbouring pixels only
# where it is the same operation on the same operands, and multiply by an exact
# reciprocal only where the spacing is a power of two.
COUNTS = {
    #                        reference      fast, general   fast, power of two
    "curvature_flow":         ((12, 0, 8), (6, 0, 4), (2, 0, 4)),
    "estimate_flow":          ((28, 0, 4), (16, 0, 2), (2, 0, 2)),
    "integer_curvature_flow": ((4, 8, 8), (2, 4, 4), (2, 0, 4)),
    "evolve_contour":         ((6, 0, 5), (6, 0, 5), (4, 0, 5)),
    "reinitialize_window":    ((4, 0, 1), (2, 0, 1), (0, 0, 1)),
}
# The public functions' windows and boxes are 2 (radius + 15) + 1 pixels
# wide, 31 and more for a radius of 0 or more; "tiny" is narrower still, to
# show the fast paths hold up on a handful of vectors.
SIZES = [("tiny", 16), ("small", 32), ("small", 33), ("medium", 100), ("medium", 128), ("large", 500),
         ("large", 512)]


def best_time(call, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def machine():
    name = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                name = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{name}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.machine()}, Python {platform.python_version()}"


def power_of_two(n):
    return n & (n - 1) == 0


# --- 1. divide and square-root throughput ------------------------------------------------

def unit_costs():
    costs = {}
    for path in qt.supported_vector_paths():
        costs[path] = {
            "div": min(qt.divide_ns(path) for _ in range(5)),
            "fdiv": min(qt.divide_float_ns(path) for _ in range(5)),
            "sqrt": min(qt.sqrt_ns(path) for _ in range(5)),
        }
    return costs


def floor_ns(counts, cost):
    div, fdiv, sqrt = counts
    return div * cost["div"] + fdiv * cost["fdiv"] + sqrt * cost["sqrt"]


# --- 2. kernels: reference against every vector path -------------------------------------

def smooth(rng, n, scale):
    """A blurred random image: realistic, well away from subnormals and overflow."""
    a = rng.standard_normal((n, n))
    for _ in range(3):
        a = (a + np.roll(a, 1, 0) + np.roll(a, -1, 0) + np.roll(a, 1, 1) + np.roll(a, -1, 1)) / 5.0
    return a / np.abs(a).max() * scale


def circle_phi(n):
    i, j = np.mgrid[:n, :n]
    return (np.hypot(i - n / 2, j - n / 2) - n / 3) / n


def kernel_case(name, n, rng):
    """(pixels per step, run(steps, kernel)) for a grid of side n."""
    h = 1.0 / n
    if name == "curvature_flow":
        image = smooth(rng, n, 100.0) + 100.0
        return (n - 2) ** 2, lambda steps, k: qt.curvature_flow(image, steps, k)
    if name == "estimate_flow":
        m, t = (smooth(rng, n, 0.35 * (96.0 / n) ** 2) for _ in range(2))
        u = np.full((n, n), 0.1 * h)
        v = np.full((n, n), -0.1 * h)
        size = n - 1
        return (size - 1) ** 2, lambda steps, k: qt.estimate_flow(u, v, m, t, 0, 0, size, h, steps, k)
    if name == "integer_curvature_flow":
        image = np.round(smooth(rng, n, 100.0) + 100.0)
        return (n - 2) ** 2, lambda steps, k: qt.integer_curvature_flow(image, steps, k)
    if name == "evolve_contour":
        phi = circle_phi(n)
        edge = 1.0 / (1.0 + np.abs(smooth(rng, n, 3.0)))
        span = n - 3
        return (span + 1) ** 2, lambda steps, k: qt.evolve_contour(phi, phi, edge, 1, 1, span, h, h, steps, k)
    if name == "reinitialize_window":
        phi = circle_phi(n) * 1.7
        span = n - 1
        return (span - 1) ** 2, lambda steps, k: qt.reinitialize_window(phi, 0, 0, span, h, h, steps, k)
    raise ValueError(name)


def kernel_rows(costs):
    """Every kernel, size and path, timed in several rounds over the whole table.

    A burst of other work on a shared machine then spoils one round of a
    cell, not the cell: each figure is the best of its rounds.
    """
    widest = qt.widest_vector_path()
    paths = qt.supported_vector_paths()
    rng = np.random.default_rng(5)
    cases = []
    for name, (ref_counts, general, pow2) in COUNTS.items():
        for label, n in SIZES:
            pixels, run = kernel_case(name, n, rng)
            counts = pow2 if power_of_two(n) else general
            cases.append(dict(kernel=name, size=label, n=n, pow2=power_of_two(n), counts=counts,
                              ref_counts=ref_counts, floor=floor_ns(counts, costs[widest]), widest=widest,
                              ns={k: float("inf") for k in ["reference"] + paths},
                              pixels=pixels, run=run))
    for _ in range(KERNEL_ROUNDS):
        for case in cases:
            pixels, run = case["pixels"], case["run"]
            steps = max(4, int(TARGET_PIXEL_STEPS / pixels))
            run(1, "auto")  # warm up
            # The cost of a step is the difference between runs of 1 + steps
            # and 1 step: the copies in and out and the setup cancel.
            for k in case["ns"]:
                once = best_time(lambda: run(1, k))
                many = best_time(lambda: run(1 + steps, k))
                case["ns"][k] = min(case["ns"][k], max(many - once, 1e-12) / (steps * pixels) * 1e9)
    for case in cases:
        del case["pixels"], case["run"]
        ns, floor = case["ns"], case["floor"]
        print(f"{case['kernel']:24} {case['size']:6} {case['n']:4}  ref {ns['reference']:7.2f}  " +
              "  ".join(f"{p} {ns[p]:6.2f}" for p in paths) +
              f"  floor {floor:5.2f}  x{ns['reference'] / ns[widest]:.1f}  /floor {ns[widest] / floor:.2f}",
              flush=True)
    return cases


# --- 3. public functions ------------------------------------------------------------------

def level_set_case(radius, rng):
    span = int(np.float32(radius + 15) + np.float32(radius + 15))
    size = max(span + 8, 64)
    return ring_image(size, radius, rng), (radius, radius * 0.6, size // 2, size // 2, 0.5, 0.5)


def optf_case(n, radius, rng):
    # A faint blurred picture: inside the solver's stable range at these sizes.
    moving = smooth(rng, n, 0.02 * (96.0 / n) ** 2) + 0.15
    target = np.roll(moving, 1, axis=1)
    return target, moving, np.round(moving * 255.0), (float(radius), n // 2, n // 2)


def no_divergence(call):
    """Runs call, turning a divergence warning into an error: a diverged run times NaN arithmetic."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        return call()


def public_rows():
    rng = np.random.default_rng(7)
    rows = []
    for n in (64, 256, 1024):
        image = smooth(rng, n, 100.0) + 100.0
        rows.append(("filtr", f"{n} x {n}", best_time(lambda: qelto.filtr(image))))
    for radius in (5.0, 10.0, 20.0, 40.0):
        image, args = level_set_case(radius, rng)
        rows.append(("level_set", f"radius {radius:g}, window {int(2 * np.float32(radius + 15)) + 1}^2, "
                     f"image {image.shape[0]}^2", best_time(lambda: qelto.level_set(image, *args), 2)))
    for n, radius in ((64, 10), (96, 30), (160, 60)):
        target, moving, original, args = optf_case(n, radius, rng)
        box = 2 * (radius + 15) + 1
        rows.append(("optf", f"{n} x {n}, radius {radius}, box {box}^2",
                     best_time(lambda: no_divergence(lambda: qelto.optf(target, moving, original, *args)), 2)))
    for n in (256, 1024):
        image = smooth(rng, n, 1.0)
        rows.append(("vizualizace_krivky_vrstevnice", f"{n} x {n}",
                     best_time(lambda: qelto.vizualizace_krivky_vrstevnice(image), 5)))
    for name, what, seconds in rows:
        print(f"{name:30} {what:40} {seconds * 1e3:10.2f} ms", flush=True)
    return rows


# --- 4. level_set from several threads ----------------------------------------------------

def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def in_threads(threads, calls):
    """Wall time of running calls (a list of callables) on a pool of `threads` Python threads."""
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        start = time.perf_counter()
        list(pool.map(lambda call: call(), calls))
        return time.perf_counter() - start


def thread_rows():
    """level_set on separate frames from 1, 2 and all cores' worth of threads.

    Beside it, the same thread counts run the square-root throughput loop (the
    divide unit alone) and the curvature-flow kernel on the widest path (all
    of the vector units, no Python work): the scaling this machine itself
    gives to independent work on those cores. On a shared machine all move
    with the load, so the one-thread and N-thread runs alternate and each
    rate is the best of its rounds.
    """
    rng = np.random.default_rng(11)
    frames_per_thread = 3
    rounds = 2 if QUICK else 3
    counts = sorted({1, 2, cores()})
    frames = [level_set_case(5.0, rng) for _ in range(max(counts) * frames_per_thread)]
    widest = qt.widest_vector_path()

    def frame_rate(threads):
        work = frames[:threads * frames_per_thread]
        return len(work) / in_threads(threads, [lambda f=f: qelto.level_set(f[0], *f[1]) for f in work])

    def sqrt_rate(threads):
        return threads / in_threads(threads, [lambda: qt.sqrt_ns(widest, 2000000)] * threads)

    grid = smooth(rng, 128, 100.0) + 100.0

    def kernel_rate(threads):
        calls = [lambda: qt.curvature_flow(grid, 1000, widest)] * (threads * frames_per_thread)
        return len(calls) / in_threads(threads, calls)

    rates = (frame_rate, sqrt_rate, kernel_rate)
    best = {t: [0.0] * len(rates) for t in counts}
    for _ in range(rounds):
        for t in counts:
            best[t] = [max(b, rate(t)) for b, rate in zip(best[t], rates)]
    one = best[1]
    out = []
    for t in counts:
        per_thread = [b / o / t for b, o in zip(best[t], one)]
        out.append((t, best[t][0], best[t][0] / one[0], *per_thread))
    for threads, rate, gain, efficiency, sqrt_efficiency, kernel_efficiency in out:
        print(f"level_set threads {threads:3}: {rate:6.2f} frames/s, x{gain:.2f} one thread, "
              f"{efficiency:.2f} per thread (square-root loop: {sqrt_efficiency:.2f}, "
              f"curvature-flow kernel: {kernel_efficiency:.2f} per thread)", flush=True)
    return out


# --- 5. peers -------------------------------------------------------------------------------

def peer_rows():
    rng = np.random.default_rng(7)
    rows = []
    image, args = level_set_case(20.0, rng)
    rows.append(("level_set", "qelto level_set, radius 20 (7200 evolution + 60000 reinitialisation steps)",
                 best_time(lambda: qelto.level_set(image, *args), 2)))
    try:
        from skimage.segmentation import inverse_gaussian_gradient, morphological_geodesic_active_contour

        c = image.shape[0] // 2
        i, j = np.mgrid[:image.shape[0], :image.shape[1]]
        init = (np.hypot(i - c, j - c) < 20.0).astype(np.int8)
        gimage = inverse_gaussian_gradient(image / 255.0)
        rows.append(("level_set", "scikit-image morphological_geodesic_active_contour, 200 iterations, "
                     "smoothing 1, balloon -1, on inverse_gaussian_gradient (incl.)",
                     best_time(lambda: morphological_geodesic_active_contour(
                         inverse_gaussian_gradient(image / 255.0), 200, init, smoothing=1, balloon=-1), 2)))
        del gimage
    except ImportError:
        pass
    target, moving, original, args = optf_case(96, 30, rng)
    rows.append(("optf", "qelto optf, 96 x 96, box 91^2, 6000 iterations",
                 best_time(lambda: no_divergence(lambda: qelto.optf(target, moving, original, *args)), 2)))
    try:
        from skimage.registration import optical_flow_tvl1

        rows.append(("optf", "scikit-image optical_flow_tvl1, 96 x 96, defaults (attachment 15, tightness 0.3, "
                     "5 warps, 10 iterations)", best_time(lambda: optical_flow_tvl1(target, moving), 3)))
    except ImportError:
        pass
    try:
        import cv2

        a = np.clip(moving * 255.0, 0, 255).astype(np.uint8)
        b = np.clip(target * 255.0, 0, 255).astype(np.uint8)
        rows.append(("optf", "OpenCV calcOpticalFlowFarneback, 96 x 96, pyr 0.5, 3 levels, window 15, "
                     "3 iterations, poly 5 / 1.2",
                     best_time(lambda: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 3, 15, 3, 5, 1.2, 0), 5)))
        dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
        rows.append(("optf", "OpenCV DISOpticalFlow, 96 x 96, preset medium",
                     best_time(lambda: dis.calc(a, b, None), 5)))
    except ImportError:
        pass
    smooth_image = smooth(rng, 256, 100.0) + 100.0
    rows.append(("filtr", "qelto filtr, 256 x 256, 60 steps", best_time(lambda: qelto.filtr(smooth_image))))
    try:
        import SimpleITK as sitk

        sitk.ProcessObject_SetGlobalDefaultNumberOfThreads(1)
        itk_image = sitk.GetImageFromArray(smooth_image)
        rows.append(("filtr", "SimpleITK CurvatureFlow, 256 x 256, 60 iterations, time step 0.125, one thread",
                     best_time(lambda: sitk.CurvatureFlow(itk_image, 0.125, 60))))
    except ImportError:
        pass
    for group, what, seconds in rows:
        print(f"{group:10} {what:100} {seconds * 1e3:10.2f} ms", flush=True)
    return rows


# --- output ---------------------------------------------------------------------------------

def markdown(costs, kernels, public, threads, peers):
    paths = qt.supported_vector_paths()
    widest = qt.widest_vector_path()
    out = [f"Machine: {machine()}. Vector paths: {', '.join(paths)} (widest: {widest}).", ""]
    out += ["| path | division ns | float division ns | square root ns |", "|---|---|---|---|"]
    for path, c in costs.items():
        out.append(f"| {path} | {c['div']:.3f} | {c['fdiv']:.3f} | {c['sqrt']:.3f} |")
    out += ["", "ns per pixel-step (from the difference of two step counts, so setup and copies cancel); counts are divisions / float divisions / square roots per pixel-step "
            "(reference -> fast); floor = fast counts x the widest path's costs.", ""]
    out.append("| kernel | size | side 2^k | counts | reference | " + " | ".join(paths) +
               " | floor | speed-up | / floor |")
    out.append("|---|---|---|---|---|" + "---|" * len(paths) + "---|---|---|")
    for r in kernels:
        ns = r["ns"]
        counts = f"{'/'.join(map(str, r['ref_counts']))} -> {'/'.join(map(str, r['counts']))}"
        out.append(f"| {r['kernel']} | {r['size']} {r['n']}^2 | {'yes' if r['pow2'] else 'no'} | {counts} | "
                   f"{ns['reference']:.2f} | " + " | ".join(f"{ns[p]:.2f}" for p in paths) +
                   f" | {r['floor']:.2f} | {ns['reference'] / ns[widest]:.1f}x | {ns[widest] / r['floor']:.2f} |")
    out += ["", "| function | case | ms |", "|---|---|---|"]
    out += [f"| {name} | {what} | {seconds * 1e3:.1f} |" for name, what, seconds in public]
    out += ["", "level_set on separate frames (radius 5, 64 x 64) from Python threads; beside it, the "
            "square-root throughput loop and the curvature-flow kernel (128 x 128, widest path, no "
            "Python work) from as many threads (what this machine gives to independent work on that "
            "many cores):", "",
            "| threads | frames/s | x one thread | per thread | square-root loop, per thread "
            "| curvature-flow kernel, per thread |",
            "|---|---|---|---|---|---|"]
    out += [f"| {t} | {rate:.2f} | {gain:.2f} | {eff:.2f} | {sqrt_eff:.2f} | {kernel_eff:.2f} |"
            for t, rate, gain, eff, sqrt_eff, kernel_eff in threads]
    out += ["", "Peers on the same images (one call each):", "", "| beside | what | ms |", "|---|---|---|"]
    out += [f"| {group} | {what} | {seconds * 1e3:.1f} |" for group, what, seconds in peers]
    return "\n".join(out) + "\n"


def plot(kernels, threads, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot")
        return
    paths = ["reference"] + qt.supported_vector_paths()
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5), gridspec_kw={"width_ratios": [3, 1]})
    labels = [f"{r['kernel'].replace('_', ' ')}\n{r['n']}" for r in kernels]
    x = np.arange(len(kernels))
    width = 0.8 / (len(paths) + 1)
    for k, p in enumerate(paths):
        left.bar(x + k * width, [r["ns"][p] for r in kernels], width, label=p)
    left.bar(x + len(paths) * width, [r["floor"] for r in kernels], width, label="floor", color="black")
    left.set_yscale("log")
    left.set_ylabel("ns per pixel-step")
    left.set_xticks(x + 0.4)
    left.set_xticklabels(labels, rotation=90, fontsize=6)
    left.legend(fontsize=8)
    left.set_title("kernels: reference, vector paths, floor")
    t = [row[0] for row in threads]
    right.plot(t, [row[2] for row in threads], "o-", label="measured")
    right.plot(t, [row[0] * row[4] for row in threads], "s:", label="square-root loop")
    right.plot(t, [row[0] * row[5] for row in threads], "^:", label="curvature-flow kernel")
    right.plot(t, t, "--", color="grey", label="ideal")
    right.set_xlabel("Python threads")
    right.set_ylabel("level_set throughput / one thread")
    right.legend(fontsize=8)
    right.set_title("level_set, separate frames")
    fig.suptitle(machine(), fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main():
    print(machine())
    costs = unit_costs()
    for path, c in costs.items():
        print(f"{path:9} division {c['div']:.3f} ns, float division {c['fdiv']:.3f} ns, "
              f"square root {c['sqrt']:.3f} ns", flush=True)
    kernels = kernel_rows(costs)
    public = public_rows()
    threads = thread_rows()
    peers = peer_rows()
    RESULTS.mkdir(exist_ok=True)
    text = markdown(costs, kernels, public, threads, peers)
    (RESULTS / "speed.md").write_text(text)
    plot(kernels, threads, RESULTS / "speed.png")
    print(f"wrote {RESULTS / 'speed.md'} and {RESULTS / 'speed.png'}")


if __name__ == "__main__":
    main()
