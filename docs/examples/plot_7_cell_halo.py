"""
The dark halo around a cell
===========================

``skimage.data.cell`` is a 660 x 550 phase-contrast picture of one cell. The cell is a bright disc
and phase contrast puts a dark halo around it: a dark ring whose inner edge is the cell's boundary,
sharp all round, and whose outer side fades back into the ground over tens of pixels.
:func:`qelto_tools.measure_ring` measures that ring from a circle placed in the halo.
"""
import matplotlib.pyplot as plt
import numpy as np
from scipy import ndimage
from skimage import data

from qelto_tools import measure_ring

cell = data.cell()            # uint8, 660 x 550
print(cell.dtype, cell.shape)

# %%
# The circle: centred on the cell, its radius in the dark halo (about 85 px).
center, radius = (376, 428), 85
ring = measure_ring(cell, center=center, radius=radius)
print(ring.status, "-", ring.reason)
print(f"centre ({ring.center[0]:.1f}, {ring.center[1]:.1f}); inner radius {ring.inner_radius:.1f} px "
      f"({ring.inner_support:.0%} of the inner contour on a clear edge), outer radius "
      f"{ring.outer_radius:.1f} px ({ring.outer_support:.0%})")

# %%
# The inner contour lies on the cell's boundary all round: ``inner_radius`` is the cell's
# equal-area radius. The halo's outer side is another matter. The mean grey value at each distance
# from the centre (right) falls steeply at the cell's edge, reaches its darkest about 15 px
# further out, and then climbs back towards the ground's level over more than 50 px: a ramp, not
# an edge. The outer contour stops on the lower part of that ramp, about 20 px beyond its darkest
# point, on a ragged line. The edge search along rays from the centre finds the outer edge near
# enough to it for the checks, so the ring comes back ``ok``. Read its outer radius, and with it
# the thickness, as where the ramp's first rise is, not where the halo ends: on a soft edge that
# is where both methods agree. The cell's own figures, from the inner contour, are sound.
rows, cols = np.indices(cell.shape)
distance = np.hypot(rows - ring.center[0], cols - ring.center[1])
steps = np.arange(0, 160)
profile = ndimage.mean(cell, labels=np.minimum(distance.astype(int), steps[-1] + 1), index=steps)

fig, axes = plt.subplots(1, 2, figsize=(11, 4.6))
view = (slice(240, 520), slice(290, 550))
axes[0].imshow(cell[view], cmap="gray", extent=(view[1].start - 0.5, view[1].stop - 0.5,
                                                view[0].stop - 0.5, view[0].start - 0.5))
axes[0].add_patch(plt.Circle(center[::-1], radius, fill=False, color="yellow", ls="--"))
for line, colour in ((ring.outer_contour, "red"), (ring.inner_contour, "orange")):
    axes[0].plot(line[:, 1], line[:, 0], color=colour, lw=1.2)
axes[0].set_title("circle placed (yellow), outer (red) and inner (orange) contour")
axes[0].set_axis_off()
axes[1].plot(steps, profile, color="black")
axes[1].axvline(ring.inner_radius, color="orange", label="inner radius")
axes[1].axvline(ring.outer_radius, color="red", label="outer radius")
axes[1].set_xlabel("distance from the centre, px")
axes[1].set_ylabel("mean grey value")
axes[1].legend()
fig.tight_layout()
plt.show()
