"""
A crater on the moon
====================

``skimage.data.moon`` is a 512 x 512 picture of the lunar surface. A crater lit from one side has no
wall that stands out all round (one side of its bowl is bright, the other in shadow), but its rim is
an edge all round: the image's gradient magnitude shows it as a bright ring around a flat middle.
:func:`qelto_tools.measure_ring` measures that ring.
"""
import matplotlib.pyplot as plt
import numpy as np
from skimage import data, filters

from qelto_tools import measure_ring

moon = data.moon().astype(np.float64)
edges = filters.sobel(filters.gaussian(moon, 1.0, preserve_range=True))

# %%
# The big crater at the top left, clicked on its middle with about its radius. The figures are in
# the picture's pixels; the crater's rim lies between the two contours.
center, radius = (88, 120), 24
ring = measure_ring(edges, center=center, radius=radius)
print(ring.status, ring.reason)
rim = 0.5 * (ring.outer_radius + ring.inner_radius)
print(f"centre ({ring.center[0]:.1f}, {ring.center[1]:.1f}); rim band {ring.inner_radius:.1f} to "
      f"{ring.outer_radius:.1f} px from it, so the crater's radius is about {rim:.1f} px")

# %%
# The picture, its edge strength and the rim found.
window = (slice(38, 138), slice(70, 170))
extent = (window[1].start - 0.5, window[1].stop - 0.5, window[0].stop - 0.5, window[0].start - 0.5)
fig, axes = plt.subplots(1, 3, figsize=(12, 4.6))
axes[0].imshow(moon, cmap="gray")
axes[0].add_patch(plt.Rectangle((window[1].start, window[0].start), 100, 100, fill=False, color="yellow"))
axes[0].set_title("moon")
axes[1].imshow(edges[window], cmap="magma", extent=extent)
axes[1].add_patch(plt.Circle(center[::-1], radius, fill=False, color="yellow", ls="--"))
axes[1].set_title("edge strength and the circle placed")
axes[2].imshow(moon[window], cmap="gray", extent=extent)
for line in (ring.outer_contour, ring.inner_contour):
    axes[2].plot(line[:, 1], line[:, 0], color="red", lw=1.2)
axes[2].set_title("the rim found")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()
plt.show()

# %%
# On the picture itself
# ---------------------
# The same click on the picture's own grey values comes back ``suspect``, and rightly: lit from
# one side, the crater is a bright half-moon beside a dark one, not a wall that differs from the
# ground all round. ``ring.reason`` names the check that failed, and ``outer_support`` (the share of
# the outer contour on a clear edge) shows how little of it the picture holds up.
raw = measure_ring(moon, center=center, radius=radius)
print(raw.status, "-", raw.reason)
print(f"outer contour on a clear edge: {raw.outer_support:.0%} (on the edge strength: {ring.outer_support:.0%})")

# %%
# Smaller craters
# ---------------
# Two craters of about 6 px radius, on the edge strength. At this size the rim's band of edge
# strength is as wide as the crater's floor, both results are rough, and both come back
# ``suspect``. The one near (184, 182) has its inner contour on the band's inner slope with little
# edge under it, and the check on the inner contour's support (the share of it on a clear edge)
# says so. On the one at the top left the outer contour ran out onto the ground beyond the rim, to
# 1.34 times the circle's radius, and the size check says so. On craters this small, take only the
# centre.
small = {"top left": ((33, 48), 6), "middle": ((184, 182), 6)}
fig, axes = plt.subplots(1, 2, figsize=(8, 4))
for ax, (name, (at, size)) in zip(axes, small.items()):
    crater = measure_ring(edges, center=at, radius=size)
    print(f"{name}: {crater.status}{' - ' + crater.reason if crater.reason else ''}; centre "
          f"({crater.center[0]:.1f}, {crater.center[1]:.1f}), rim from {crater.inner_radius:.1f} to "
          f"{crater.outer_radius:.1f} px")
    view = (slice(at[0] - 16, at[0] + 17), slice(at[1] - 16, at[1] + 17))
    ax.imshow(moon[view], cmap="gray", extent=(view[1].start - 0.5, view[1].stop - 0.5,
                                               view[0].stop - 0.5, view[0].start - 0.5))
    for line in (crater.outer_contour, crater.inner_contour):
        ax.plot(line[:, 1], line[:, 0], color="lime" if crater.ok else "red", lw=1.2)
    ax.set_title(f"{name}: {crater.status}")
    ax.set_axis_off()
fig.tight_layout()
plt.show()
