"""
A 16-bit ring phantom
=====================

A ring made in code with known truth and stored as 16-bit integers, as a microscope or a scanner
would store it. :func:`qelto_tools.measure_ring` maps every crop linearly from its 1st and 99th
percentiles onto the grey range :func:`qelto.level_set` works in (``grey="auto"``), so the storage
kind does not change the ring found.
"""
import matplotlib.pyplot as plt
import numpy as np

from qelto_tools import measure_ring

rng = np.random.default_rng(3)
size, center, outer, inner = 160, (78.4, 83.7), 26.0, 15.0
i, j = np.indices((size, size))
r = np.hypot(i - center[0], j - center[1])
wall = 0.5 * (np.tanh(outer - r) + 1) * 0.5 * (np.tanh(r - inner) + 1)
background = 9000 + 1500 * np.sin(j / 9.0) * np.cos(i / 13.0)
frame = background + 30000 * wall + rng.normal(0, 1500, (size, size))
frame16 = np.clip(frame, 0, 65535).astype(np.uint16)
print(frame16.dtype, int(frame16.min()), int(frame16.max()))

# %%
# Measure it from a circle placed 4 px off the true centre, with a radius 10 % too large; then the
# same frame scaled to float 0..1, which gives the same ring.
ring = measure_ring(frame16, center=(82, 80), radius=29)
as_float = measure_ring(frame16 / 65535.0, center=(82, 80), radius=29)
print(ring.status, ring.grey)
print(f"centre ({ring.center[0]:.2f}, {ring.center[1]:.2f}), true {center}")
print(f"outer radius {ring.outer_radius:.2f} px (true {outer}), inner {ring.inner_radius:.2f} px (true {inner})")
print(f"float 0..1 frame: centre ({as_float.center[0]:.2f}, {as_float.center[1]:.2f}), "
      f"outer {as_float.outer_radius:.2f}, inner {as_float.inner_radius:.2f}")

# %%
# The frame with the contours, and the labels: 1 on the wall, 2 in the lumen.
fig, axes = plt.subplots(1, 2, figsize=(9, 4.4))
axes[0].imshow(frame16, cmap="gray")
for line in (ring.outer_contour, ring.inner_contour):
    axes[0].plot(line[:, 1], line[:, 0], color="red", lw=1.2)
axes[0].set_title("uint16 frame and contours")
axes[1].imshow(ring.labels, cmap="viridis", interpolation="nearest")
axes[1].set_title("labels: 0 background, 1 wall, 2 lumen")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()
plt.show()
