"""The built-in sample and the demo run on it."""
from __future__ import annotations

import time
from pathlib import Path

import numpy as np

import qelto


def sample_level_set(size: int = 128) -> np.ndarray:
    """A level-set function that is negative on a ring (outer radius 40, inner 24) around the centre."""
    i, j = np.mgrid[:size, :size]
    r = np.hypot(i - size / 2 + 0.3, j - size / 2 - 0.2)
    return np.maximum(r - 40.0, 24.0 - r) / size


def run(out_dir: Path) -> dict:
    from PIL import Image

    out_dir.mkdir(parents=True, exist_ok=True)
    phi = sample_level_set()
    start = time.perf_counter()
    mask = qelto.vizualizace_krivky_vrstevnice(phi)
    seconds = time.perf_counter() - start

    picture = out_dir / "contour.png"
    grey = np.clip((phi - phi.min()) / (np.ptp(phi) or 1.0) * 255.0, 0, 255).astype(np.uint8)
    rgb = np.stack([grey] * 3, axis=-1)
    rgb[mask == 255.0] = (255, 40, 40)
    Image.fromarray(rgb).save(picture)
    return {"picture": picture, "contour_pixels": int(np.count_nonzero(mask)), "seconds": seconds,
            "shape": phi.shape}


def print_summary(summary: dict) -> None:
    print(f"sample level set {summary['shape'][0]} x {summary['shape'][1]}: "
          f"{summary['contour_pixels']} contour pixels in {summary['seconds'] * 1e3:.2f} ms")
    print(f"picture: {summary['picture']}")
