"""Standard errors of the figures, from the refinement's own evidence: how far the image's edge
points scatter about each contour, how many of them there are, and how far along the contour
their scatter stays correlated.

A figure f of a contour (its area, hence its equal-area radius, and its centroid) moves by
sum_k g_k d_k when the contour moves by d_k along its normal at point k (g_k: f's sensitivity).
With the edge offsets' variance s^2 and their integrated autocorrelation tau (points per
independent offset), var f = s^2 tau sum_k g_k^2, raised by N / n_good where only n_good of the N
points see an edge (the rest follow their neighbours). The mean offset, a bias of the contour
against the edges, adds its square. What the edges cannot show (the edge measure's own bias under
blur, the contour's smoothing across lobes) is held by a floor, measured on the benchmark's
phantoms.
"""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from qelto_tools.ring.geometry import Point, area_centroid
from qelto_tools.ring.refinement import EdgeEvidence

#: Longest lag (points, 0.7 px apart) over which the offsets' autocorrelation is summed.
MAX_LAG = 24
#: Multiplier of the evidence's standard error, and floors (pixels) below which no se falls,
#: calibrated on the benchmark's phantoms of a tuning seed (11; 110 ok frames, round and shaped).
#: The multiplier is large because the refined line follows the slow part of the edge noise, which
#: is what moves the figures, so the offsets about the line show mostly the fast part.
SCALE = 6.0
RADIUS_FLOOR = 0.12
CENTER_FLOOR = 0.06


def _correlation_points(values: np.ndarray) -> float:
    """Integrated autocorrelation of a circular series, in points: 1 + 2 * the sum of its
    autocorrelations up to the first lag where they turn negative."""
    centred = values - values.mean()
    power = float(centred @ centred)
    if not power > 0:
        return 1.0
    spectrum = np.fft.rfft(centred)
    correlation = np.fft.irfft(spectrum * np.conj(spectrum), len(centred))[: MAX_LAG + 1] / power
    negative = np.nonzero(correlation[1:] <= 0)[0]
    stop = int(negative[0]) + 1 if len(negative) else len(correlation)
    return max(1.0, 1.0 + 2.0 * float(correlation[1:stop].sum()))


def _offset_statistics(evidence: EdgeEvidence) -> Tuple[float, float, float]:
    """Mean offset, variance per point, and the factor tau * N / n_good of the variance of a sum."""
    good = evidence.good
    n_good = int(np.count_nonzero(good))
    if n_good < 8:
        return 0.0, np.nan, np.nan
    offsets = evidence.offsets[good]
    # The correlation is measured on the whole line, the unsupported points taking the mean.
    series = np.where(good, evidence.offsets, offsets.mean())
    return float(offsets.mean()), float(offsets.var()), _correlation_points(series) * len(good) / n_good


def contour_errors(evidence: EdgeEvidence) -> Tuple[float, Point]:
    """Standard errors of the contour's equal-area radius and of its centroid (row, col)."""
    points = evidence.points
    polygon = np.vstack([points, points[:1]])
    area, centroid = area_centroid(polygon)
    # Arc length belonging to each point, half of each neighbouring segment.
    step = np.hypot(*np.diff(polygon, axis=0).T)
    length = 0.5 * (step + np.roll(step, 1))
    mean, variance, factor = _offset_statistics(evidence)
    if not (area > 0 and np.isfinite(variance)):
        return np.nan, (np.nan, np.nan)
    radius = np.sqrt(area / np.pi)
    g_radius = length / (2 * np.pi * radius)
    g_center = (points - np.asarray(centroid)) * (length / area)[:, None]
    var_radius = variance * factor * float(g_radius @ g_radius) + mean ** 2
    var_center = variance * factor * (g_center ** 2).sum(axis=0)
    se_radius = float(np.hypot(SCALE * np.sqrt(var_radius), RADIUS_FLOOR))
    se_center = np.hypot(SCALE * np.sqrt(var_center), CENTER_FLOOR)
    return se_radius, (float(se_center[0]), float(se_center[1]))


def ring_errors(outer: EdgeEvidence, inner: Optional[EdgeEvidence]) -> Tuple[Point, float, float, float]:
    """``center_se``, ``outer_radius_se``, ``inner_radius_se``, ``thickness_se``; the two contours'
    edges are searched apart, so their errors add in quadrature in the thickness."""
    outer_se, center_se = contour_errors(outer)
    inner_se = contour_errors(inner)[0] if inner is not None else np.nan
    return center_se, outer_se, inner_se, float(np.hypot(outer_se, inner_se))
