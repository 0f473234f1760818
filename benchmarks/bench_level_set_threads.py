"""One level_set call on several threads: its time under each thread cap, against a cap of 1.

Not a test. The images are bench_level_set's rings; each figure is the best of a few calls, and
all caps of one radius are timed in turn, several rounds over, so that a busy moment of a shared
machine hits them alike. Beside them, scikit-image's geodesic active contour on the radius-20
image. Run by hand (taskset restricts the CPUs):

    PYTHONPATH=python python benchmarks/bench_level_set_threads.py [radius ...]
    taskset -c 0,1 python benchmarks/bench_level_set_threads.py 20 50
"""
import os
import sys
import time

import numpy as np

import qelto
from bench_level_set import ring_image

CAPS = [1, 2, 4, 8, 15]
ROUNDS = 3


def case(radius, rng):
    span = int(np.float32(radius + 15) + np.float32(radius + 15))
    size = max(span + 8, 64)
    return ring_image(size, radius, rng), (radius, radius * 0.6, size // 2, size // 2, 0.5, 0.5)


def best_of(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main(radii):
    cpus = len(os.sched_getaffinity(0))
    caps = [c for c in CAPS if c <= cpus] or [1]
    rng = np.random.default_rng(1)
    print(f"{cpus} CPUs; seconds per call (best of {ROUNDS} rounds) and the gain over a cap of 1")
    for radius in radii:
        image, args = case(radius, rng)
        best = {cap: float("inf") for cap in caps}
        for _ in range(ROUNDS):
            for cap in caps:
                qelto.set_num_threads(cap)
                best[cap] = min(best[cap], best_of(lambda: qelto.level_set(image, *args), 2))
        print(f"radius {radius:g}: " + ", ".join(
            f"{cap} threads {best[cap]:.4f} s x{best[1] / best[cap]:.2f}" for cap in caps), flush=True)
    try:
        from skimage.segmentation import inverse_gaussian_gradient, morphological_geodesic_active_contour
    except ImportError:
        return
    image, _ = case(20.0, rng)
    c = image.shape[0] // 2
    i, j = np.mgrid[:image.shape[0], :image.shape[1]]
    init = (np.hypot(i - c, j - c) < 20.0).astype(np.int8)
    peer = best_of(lambda: morphological_geodesic_active_contour(
        inverse_gaussian_gradient(image / 255.0), 200, init, smoothing=1, balloon=-1), 3)
    print(f"scikit-image morphological_geodesic_active_contour, radius 20, 200 iterations: {peer:.4f} s")


if __name__ == "__main__":
    main([float(a) for a in sys.argv[1:]] or [5.0, 20.0, 50.0])
