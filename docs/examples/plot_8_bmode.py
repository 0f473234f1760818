"""
A vessel on an ultrasound B-mode frame
======================================

An ultrasound scanner shows the echo's level in decibels: the envelope of the echoes is log
compressed over a dynamic range (here 40 to 70 dB) into grey levels 0..255. The frame below was
simulated acoustically (point scatterers, plane waves, delay-and-sum beamforming; the repository's
``benchmarks/bmode.py``) from a vessel cross-section whose outlines are known: a bright wall with a
lumen off its centre, in speckle.

:func:`qelto_tools.measure_ring` reads it two ways. ``modality="plain"`` places each edge on the
steepest grey slope. ``modality="bmode"`` turns the grey levels back into echo intensity, averages
it over the speckle and places each edge where the intensity is half-way between the two sides'
levels, which is where the tissue changes. On the log scale the lumen's dark side takes up most of
the grey range, so its steepest slope lies inside the lumen, not on its boundary.
"""
import sys
from pathlib import Path

import matplotlib.pyplot as plt

from qelto_tools import measure_ring

# The stored frames live in the repository, beside the simulation that made them. The gallery
# runs each example in its own folder, so the repository is found from there.
root = next(p for p in (Path.cwd(), *Path.cwd().parents) if (p / "benchmarks" / "bmode.py").exists())
sys.path.insert(0, str(root / "benchmarks"))
import bmode  # noqa: E402

case = next(c for c in bmode.cases(root / "benchmarks" / "data" / "bmode-seed0.npz")
            if c.tags["family"] == "eccentric" and c.tags["index"] == 2)
truth = case.truth
print(case.image.dtype, case.image.shape, f"{case.tags['frequency_mhz']} MHz, "
      f"{case.tags['plane_waves']} plane waves, dynamic range {case.tags['dynamic_range_db']} dB")

# %%
# Both readings start from the same click: a little off the lumen's centre, its radius about the
# wall's outer one. Without ``dynamic_range`` the B-mode reading estimates it from the speckle:
# the log of a speckle's envelope spreads by about 5.6 dB whatever the tissue's level, so the grey
# levels' spread in even tissue tells how many dB a grey level is.
plain = measure_ring(case.image, case.click_center, case.click_radius, modality="plain")
echo = measure_ring(case.image, case.click_center, case.click_radius, modality="bmode")

print(f"{'':8} {'outer radius':>12} {'inner radius':>12} {'thickness':>9}  status")
print(f"{'truth':8} {truth.outer_radius:12.2f} {truth.inner_radius:12.2f} {truth.thickness:9.2f}")
for name, ring in (("plain", plain), ("bmode", echo)):
    print(f"{name:8} {ring.outer_radius:12.2f} {ring.inner_radius:12.2f} {ring.thickness:9.2f}  {ring.status}"
          + (f" ({ring.reason})" if ring.reason else ""))
print(f"dynamic range: estimated {echo.dynamic_range:.1f} +- {echo.dynamic_range_se:.1f} dB, "
      f"true {case.tags['dynamic_range_db']:.1f} dB")

# %%
# The truth in green, each reading's contours in its colour. The plain reading's lumen contour
# lies inside the true one, by about a pixel, for the reason above; the B-mode reading's lies on
# it, and so its thickness is the wall's.
fig, axes = plt.subplots(1, 2, figsize=(10, 5))
r, c = truth.center
half = 1.5 * truth.outer_radius
for ax, (name, ring, colour) in zip(axes, (("plain", plain, "orange"), ("bmode", echo, "red"))):
    ax.imshow(case.image, cmap="gray", vmin=0, vmax=255)
    for outline in (truth.outer, truth.inner):
        line = outline.polygon(400)
        ax.plot(line[:, 1], line[:, 0], color="lime", lw=1)
    for line in (ring.outer_contour, ring.inner_contour):
        ax.plot(line[:, 1], line[:, 0], color=colour, lw=1)
    ax.set_xlim(c - half, c + half)
    ax.set_ylim(r + half, r - half)
    ax.set_title(f'modality="{name}": thickness {ring.thickness:.2f} px (truth {truth.thickness:.2f})')
    ax.set_axis_off()
fig.tight_layout()
plt.show()
