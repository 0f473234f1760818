"""Small B-mode frames for the tests, made the quick way: complex Gaussian scatterers over an
echogenicity map with circular boundaries, convolved with a point spread function that is wider
laterally than axially, their envelope log-compressed onto 0..255 over a dynamic range. The echo's
mean intensity is then the echogenicity blurred by the point spread's intensity, so the truth lies
where it is half-way between the two sides' levels, as in an acoustic simulation (the benchmark's
frames, benchmarks/bmode.py, are made that way)."""
from __future__ import annotations

import numpy as np

SUPERSAMPLE = 2


def bmode_frame(seed=0, shape=(150, 150), center=(75.3, 74.6), outer=34.0, inner=27.0,
                wall=3.0, lumen=0.01, tissue=1.0, dynamic_range=50.0, psf=(1.0, 2.0), gain_db=-20.0):
    """uint8 frame, and the truth (center, outer radius, inner radius) in pixels. ``psf`` is the
    Gaussian sigma (rows, cols) of the echo's amplitude spread, pixels; ``gain_db`` places the
    tissue's mean level below full scale."""
    rng = np.random.default_rng(seed)
    fine = (shape[0] * SUPERSAMPLE, shape[1] * SUPERSAMPLE)
    # Fine sample (a, b) sits at frame position (a / S, b / S): every S-th is a pixel's centre.
    rows = np.arange(fine[0]) / SUPERSAMPLE
    cols = np.arange(fine[1]) / SUPERSAMPLE
    distance = np.hypot(rows[:, None] - center[0], cols[None, :] - center[1])
    echo = np.where(distance <= inner, lumen, np.where(distance <= outer, wall, tissue))
    scatter = (rng.standard_normal(fine) + 1j * rng.standard_normal(fine)) * np.sqrt(echo / 2.0)
    # The point spread in the frequency domain: Gaussian in amplitude, modulated axially.
    fr = np.fft.fftfreq(fine[0])[:, None]
    fc = np.fft.fftfreq(fine[1])[None, :]
    sr, sc = psf[0] * SUPERSAMPLE, psf[1] * SUPERSAMPLE
    transfer = np.exp(-2 * np.pi ** 2 * ((fr - 0.12) ** 2 * sr ** 2 + fc ** 2 * sc ** 2))
    field = np.fft.ifft2(np.fft.fft2(scatter) * transfer)
    envelope = np.abs(field)[::SUPERSAMPLE, ::SUPERSAMPLE]
    reference = np.sqrt(np.mean(envelope[distance[::SUPERSAMPLE, ::SUPERSAMPLE] > outer + 8] ** 2))
    level = 20 * np.log10(np.maximum(envelope / reference, 1e-12)) + gain_db
    grey = np.clip(np.round(255 * (level + dynamic_range) / dynamic_range), 0, 255).astype(np.uint8)
    return grey, (float(center[0]), float(center[1]), float(outer), float(inner))
