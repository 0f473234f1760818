"""How qelto's calls scale with the threads they may use, beside the peers, in one process.

Not a test. It measures:
  1. the speed-up over one thread of filtr (256^2, 1024^2, 4096^2), level_set
     (radius 5, 20, 50) and optf (boxes 51, 91, 151) at a cap of 2, 4, 8 and
     all threads (qelto.set_num_threads; counts above the CPUs are skipped);
  2. batch throughput: level_set radius 20 on separate frames from 1, 2 and all
     Python threads, at the starting cap against a cap of 1;
  3. what a user might pick instead, on the same images in the same rounds
     (scikit-image, OpenCV and SimpleITK with their own threads; each skipped
     with a note when not installed).
The images are bench_speed's: blurred random images for filtr, ring images
for level_set (centred, edge weights 0.5), a faint blurred picture and its
one-pixel shift for optf.
"All threads" is qelto.get_num_threads() at the start (the CPUs of the
affinity mask unless the environment caps it); the setting is restored at
the end. Every figure is the minimum over rounds, and each round runs every
configuration in turn, so a burst of other work on a shared machine hits them
all alike; compare ratios, not absolutes. Every configuration of the 4096^2
image is timed once, in the first round.

It prints the tables and writes benchmarks/results/threads.md and threads.png
(threads-SUFFIX.md and .png with --out-suffix SUFFIX):

    pip install '.[bench]' -Ccmake.define.QELTO_TESTING=ON
    python benchmarks/bench_threads.py [--quick]        # --quick: fewer rounds, no 4096^2
    taskset -c 0,1 python benchmarks/bench_threads.py --quick --out-suffix 2cpu
"""
import argparse
import dataclasses
import datetime
import importlib
import time

import numpy as np

import _qelto_testing as qt
import qelto
from bench_speed import RESULTS, best_time, cores, in_threads, level_set_case, machine, no_divergence, optf_case, \
    smooth

THREAD_COUNTS = (1, 2, 4, 8)  # and all threads


def optional(module):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


skimage_segmentation = optional("skimage.segmentation")
skimage_registration = optional("skimage.registration")
cv2 = optional("cv2")
sitk = optional("SimpleITK")

# Each peer's call, as timed (the tables name the peer only).
PEER_SETTINGS = {
    "SimpleITK CurvatureFlow": "60 iterations, time step 0.125, default threads",
    "scikit-image GAC": "morphological_geodesic_active_contour, 200 iterations, smoothing 1, balloon -1, "
                        "from a disk of the radius, on inverse_gaussian_gradient(image / 255) computed inside "
                        "the timing",
    "scikit-image TV-L1": "optical_flow_tvl1 on the whole image (not the box), defaults",
    "OpenCV DIS": "DISOpticalFlow, preset medium, on the whole image as uint8 (x 255), its own threads",
    "OpenCV Farneback": "calcOpticalFlowFarneback, pyramid 0.5, 3 levels, window 15, 3 iterations, "
                        "poly 5 / 1.2, on the whole image as uint8 (x 255), its own threads",
}


@dataclasses.dataclass
class Case:
    function: str
    what: str
    call: object  # the qelto call, run at each thread count
    peers: dict  # peer name (PEER_SETTINGS) -> call
    versus: str = ""  # the peer of the headline comparison, if any
    slow: bool = False  # every configuration of it is timed in the first round only
    seconds: dict = dataclasses.field(default_factory=dict)  # best time by thread count or peer


# --- the cases and their peers --------------------------------------------------------------

def filtr_cases(sizes, rng):
    cases = []
    for n in sizes:
        image = smooth(rng, n, 100.0) + 100.0
        peers = {}
        if sitk:
            itk_image = sitk.GetImageFromArray(image)
            peers["SimpleITK CurvatureFlow"] = \
                lambda im=itk_image: sitk.CurvatureFlow(im, 0.125, 60)
        cases.append(Case("filtr", f"{n}^2", lambda im=image: qelto.filtr(im), peers, slow=n >= 4096))
    return cases


def level_set_cases(rng):
    cases = []
    for radius in (5.0, 20.0, 50.0):
        image, args = level_set_case(radius, rng)
        peers = {}
        if skimage_segmentation:
            # bench_speed's settings: a disk of the radius, the edge map computed inside the timing.
            i, j = np.indices(image.shape)
            init = (np.hypot(i - args[2], j - args[3]) < radius).astype(np.int8)
            peers["scikit-image GAC"] = \
                lambda im=image, init=init: skimage_segmentation.morphological_geodesic_active_contour(
                    skimage_segmentation.inverse_gaussian_gradient(im / 255.0), 200, init, smoothing=1,
                    balloon=-1)
        window = 2 * (int(radius) + 15) + 1
        cases.append(Case("level_set", f"radius {radius:g}, window {window}^2, image {image.shape[0]}^2",
                          lambda im=image, a=args: qelto.level_set(im, *a), peers,
                          versus="scikit-image GAC" if radius == 20.0 else ""))
    return cases


def optf_cases(rng):
    cases = []
    for n, radius in ((64, 10), (96, 30), (160, 60)):
        target, moving, original, args = optf_case(n, radius, rng)
        peers = {}
        if skimage_registration:
            peers["scikit-image TV-L1"] = \
                lambda t=target, m=moving: skimage_registration.optical_flow_tvl1(t, m)
        if cv2:
            a = np.clip(moving * 255.0, 0, 255).astype(np.uint8)
            b = np.clip(target * 255.0, 0, 255).astype(np.uint8)
            dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
            peers["OpenCV DIS"] = \
                lambda a=a, b=b, dis=dis: dis.calc(a, b, None)
            peers["OpenCV Farneback"] = \
                lambda a=a, b=b: cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 3, 15, 3, 5, 1.2, 0)
        box = 2 * (radius + 15) + 1
        cases.append(Case("optf", f"{n}^2, radius {radius}, box {box}^2",
                          lambda t=target, m=moving, o=original, a=args: no_divergence(
                              lambda: qelto.optf(t, m, o, *a)), peers,
                          versus="scikit-image TV-L1" if n == 96 else ""))
    return cases


# --- 1 and 3. speed-up and peers, in the same rounds -----------------------------------------

def time_cases(cases, counts, rounds):
    for r in range(rounds):
        for case in cases:
            configurations = [(n, case.call) for n in counts] + list(case.peers.items())
            for key, call in configurations:
                if r and case.slow:
                    continue
                if key in counts:
                    qelto.set_num_threads(key)
                case.seconds[key] = min(case.seconds.get(key, float("inf")), best_time(call, 1))
                # Thread pools (qelto's, OpenMP's, ITK's) keep spinning a little after a call; let
                # them settle, so that they do not slow the next configuration down.
                time.sleep(0.05)
        print(f"round {r + 1} of {rounds} done", flush=True)


# --- 2. batch throughput -------------------------------------------------------------------

def batch_rates(all_threads, rounds, frames_per_thread):
    """Frames per second of level_set radius 20 from Python threads, at the starting cap and at 1."""
    rng = np.random.default_rng(11)
    python_threads = sorted({1, 2, all_threads})
    frames = [level_set_case(20.0, rng) for _ in range(max(python_threads) * frames_per_thread)]
    rates = {}
    for _ in range(rounds):
        for t in python_threads:
            for cap in (all_threads, 1):
                qelto.set_num_threads(cap)
                work = frames[:t * frames_per_thread]
                rate = len(work) / in_threads(t, [lambda f=f: qelto.level_set(f[0], *f[1]) for f in work])
                rates[t, cap] = max(rates.get((t, cap), 0.0), rate)
    return python_threads, rates


# --- output ---------------------------------------------------------------------------------

def markdown(cases, counts, python_threads, rates, all_threads):
    cv2_note = f"OpenCV {cv2.__version__}, cv2.getNumThreads() = {cv2.getNumThreads()}" if cv2 else \
        "OpenCV not installed: skipped"
    sitk_note = (f"SimpleITK {sitk.Version.VersionString()}, GetGlobalDefaultNumberOfThreads() = "
                 f"{sitk.ProcessObject.GetGlobalDefaultNumberOfThreads()}") if sitk else \
        "SimpleITK not installed: skipped"
    skimage = optional("skimage")
    skimage_note = f"scikit-image {skimage.__version__} (one thread)" if skimage else \
        "scikit-image not installed: skipped"
    out = [f"Machine: {machine()}; {cores()} CPUs in the affinity mask, all threads = {all_threads}; "
           f"vector path {qt.widest_vector_path()}; {datetime.date.today().isoformat()}.", "",
           f"Peers: {skimage_note}; {cv2_note}; {sitk_note}.", "",
           "qelto, ms at one thread and speed-up over it at each cap (set_num_threads), best of the rounds:", "",
           "| function | case | 1 thread, ms | " + " | ".join(f"x at {n}" for n in counts[1:]) + " |",
           "|---|---|---|" + "---|" * (len(counts) - 1)]
    for c in cases:
        one = c.seconds[1]
        out.append(f"| {c.function} | {c.what} | {one * 1e3:.1f} | " +
                   " | ".join(f"{one / c.seconds[n]:.2f}" for n in counts[1:]) + " |")
    slow = [f"{c.function} {c.what}" for c in cases if c.slow]
    if slow:
        out += ["", f"{', '.join(slow)}: every configuration is a single run, in the first round."]
    out += ["", f"Batch: level_set radius 20 on separate frames from Python threads, frames/s at the starting "
            f"cap ({all_threads}) and at a cap of 1:", "",
            "| Python threads | frames/s, cap 1 | frames/s, cap " + str(all_threads) + " | cap " +
            str(all_threads) + " / cap 1 |", "|---|---|---|---|"]
    for t in python_threads:
        out.append(f"| {t} | {rates[t, 1]:.2f} | {rates[t, all_threads]:.2f} | "
                   f"{rates[t, all_threads] / rates[t, 1]:.2f} |")
    top = max(python_threads)
    out += ["", f"What the machine itself gives: {top} separate calls on {top} Python threads at a cap of 1 run "
            f"{rates[top, 1] / rates[1, 1]:.2f} times the frames per second of one, with no waiting between them; "
            f"one call's {top} threads, which step together, can do no better."]
    out += ["", f"Peers on the same images in the same rounds (qelto at 1 and at {all_threads} threads):", "",
            f"| function | case | peer | peer ms | qelto 1 thread ms | qelto {all_threads} threads ms "
            f"| peer / qelto {all_threads} threads |", "|---|---|---|---|---|---|---|"]
    for c in cases:
        for peer in c.peers:
            out.append(f"| {c.function} | {c.what} | {peer} | {c.seconds[peer] * 1e3:.1f} | "
                       f"{c.seconds[1] * 1e3:.1f} | {c.seconds[all_threads] * 1e3:.1f} | "
                       f"{c.seconds[peer] / c.seconds[all_threads]:.2f} |")
    out += [""] + [f"- {name}: {settings}" for name, settings in PEER_SETTINGS.items()]
    out += ["", f"Against scikit-image, qelto at {all_threads} threads (peer / qelto > 1 when qelto is faster):", "",
            f"| function | case | qelto {all_threads} threads ms | peer | peer ms | peer / qelto |",
            "|---|---|---|---|---|---|"]
    for c in cases:
        if c.versus in c.peers:
            out.append(f"| {c.function} | {c.what} | {c.seconds[all_threads] * 1e3:.1f} | {c.versus} | "
                       f"{c.seconds[c.versus] * 1e3:.1f} | {c.seconds[c.versus] / c.seconds[all_threads]:.2f} |")
        elif c.versus:
            out.append(f"| {c.function} | {c.what} | {c.seconds[all_threads] * 1e3:.1f} | {c.versus}: "
                       f"not installed | | |")
    return "\n".join(out) + "\n"


def plot(cases, counts, python_threads, rates, all_threads, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot")
        return
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [3, 1]})
    for c in cases:
        left.plot(counts, [c.seconds[1] / c.seconds[n] for n in counts], "o-", label=f"{c.function} {c.what}")
    left.plot(counts, counts, "--", color="grey", label="ideal")
    left.set_xlabel("threads (set_num_threads)")
    left.set_ylabel("speed-up over one thread")
    left.set_xticks(counts)
    left.legend(fontsize=7)
    left.set_title("one call")
    x = np.arange(len(python_threads))
    right.bar(x - 0.2, [rates[t, 1] for t in python_threads], 0.4, label="cap 1")
    right.bar(x + 0.2, [rates[t, all_threads] for t in python_threads], 0.4, label=f"cap {all_threads}")
    right.set_xticks(x)
    right.set_xticklabels(python_threads)
    right.set_xlabel("Python threads")
    right.set_ylabel("frames/s")
    right.legend(fontsize=8)
    right.set_title("batch: level_set radius 20")
    fig.suptitle(f"{machine()}; {cores()} CPUs in the affinity mask", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, no 4096^2 image")
    parser.add_argument("--out-suffix", default="", help="write threads-SUFFIX.md and threads-SUFFIX.png")
    options = parser.parse_args()
    rounds = 2 if options.quick else 5
    stem = f"threads-{options.out_suffix}" if options.out_suffix else "threads"

    print(machine(), flush=True)
    for name, module in (("scikit-image", skimage_segmentation), ("OpenCV", cv2), ("SimpleITK", sitk)):
        if module is None:
            print(f"{name} not installed: its peers are skipped")
    start_cap = qelto.get_num_threads()
    counts = [n for n in THREAD_COUNTS if n < start_cap] + [start_cap]
    rng = np.random.default_rng(7)
    cases = (filtr_cases((256, 1024) if options.quick else (256, 1024, 4096), rng) + level_set_cases(rng) +
             optf_cases(rng))
    try:
        time_cases(cases, counts, rounds)
        python_threads, rates = batch_rates(start_cap, rounds, 2 if options.quick else 3)
    finally:
        qelto.set_num_threads(start_cap)
    text = markdown(cases, counts, python_threads, rates, start_cap)
    print(text)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{stem}.md").write_text(text)
    plot(cases, counts, python_threads, rates, start_cap, RESULTS / f"{stem}.png")
    print(f"wrote {RESULTS / (stem + '.md')} and {RESULTS / (stem + '.png')}")


if __name__ == "__main__":
    main()
