"""
A coin's edge
=============

scikit-image ships a picture of 24 old coins (``skimage.data.coins``). A coin is a bright disc on a
dark ground, and many have a raised rim, brighter than the relief inside it: a ring, which
:func:`qelto_tools.measure_ring` finds from a circle placed roughly on it.
"""
import matplotlib.pyplot as plt
from skimage import data

from qelto_tools import measure_ring

coins = data.coins()          # uint8, 303 x 384
print(coins.dtype, coins.shape)

# %%
# Place the circle on the coin at the bottom left: its centre on the coin's middle, its radius
# about the coin's. ``measure_ring`` takes any storage kind; uint8 comes in as it is.
center, radius = (262, 45), 28
ring = measure_ring(coins, center=center, radius=radius)
print(ring.status, ring.reason)
print(f"centre ({ring.center[0]:.1f}, {ring.center[1]:.1f}), outer radius {ring.outer_radius:.1f} px, "
      f"inner radius {ring.inner_radius:.1f} px, rim {ring.thickness:.1f} px thick")

# %%
# The two contours over the picture, and the circle the measurement started from.
fig, axes = plt.subplots(1, 2, figsize=(10, 4.2))
axes[0].imshow(coins, cmap="gray")
axes[0].add_patch(plt.Circle(center[::-1], radius, fill=False, color="yellow", ls="--"))
axes[0].set_title("the picture and the circle placed")
crop = (slice(center[0] - 45, center[0] + 41), slice(center[1] - 43, center[1] + 45))
axes[1].imshow(coins[crop], cmap="gray", extent=(crop[1].start - 0.5, crop[1].stop - 0.5,
                                                 crop[0].stop - 0.5, crop[0].start - 0.5))
for line, colour in ((ring.outer_contour, "red"), (ring.inner_contour, "orange")):
    axes[1].plot(line[:, 1], line[:, 0], color=colour, lw=1.5)
axes[1].plot(ring.center[1], ring.center[0], "r+", ms=12)
axes[1].set_title("outer (red) and inner (orange) contour")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()
plt.show()
