"""Time of one level_set call at a few window sizes, with pixel-steps per second.

Not a test. Each call runs 6000 + 1200 evolution steps and 2 x 30000
reinitialisation steps over the (win_span + 1)^2 window pixels; the figure
counts those 67,200 window passes. Run by hand:

    PYTHONPATH=build:python python benchmarks/bench_level_set.py [radius ...]
"""
import sys
import time

import numpy as np

import qelto

WINDOW_PASSES = 6000 + 1200 + 2 * 30000


def ring_image(size, radius, rng):
    c = size // 2
    i, j = np.mgrid[:size, :size]
    d = np.hypot(i - c, j - c)
    ring = (d < radius - 2) & (d > 0.6 * radius)
    return np.where(ring, 180.0, 40.0) + rng.normal(0.0, 4.0, (size, size))


def main(radii):
    rng = np.random.default_rng(1)
    print(f"{'radius':>6} {'window':>9} {'image':>7} {'seconds':>8} {'Mpixel-steps/s':>15}")
    for radius in radii:
        span = int(np.float32(radius + 15) + np.float32(radius + 15))
        size = max(span + 8, 64)  # small enough to stay stable (longer side <= 200)
        image = ring_image(size, radius, rng)
        best = float("inf")
        for _ in range(2):
            start = time.perf_counter()
            qelto.level_set(image, radius, radius * 0.6, size // 2, size // 2, 0.5, 0.5)
            best = min(best, time.perf_counter() - start)
        pixel_steps = (span + 1) ** 2 * WINDOW_PASSES
        print(f"{radius:>6g} {f'{span + 1}^2':>9} {size:>7} {best:>8.3f} {pixel_steps / best / 1e6:>15.1f}",
              flush=True)


if __name__ == "__main__":
    main([float(a) for a in sys.argv[1:]] or [5.0, 10.0, 20.0, 40.0, 80.0])
