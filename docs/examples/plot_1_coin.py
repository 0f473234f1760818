"""
A coin's edge
=============

scikit-image ships a picture of 24 old coins (``skimage.data.coins``). A coin is a bright disc on a
dark ground: its edge is a clear outer boundary. Inside it there is relief (a head, a figure) and on
some coins a raised rim, but rarely a second edge that runs all round. :func:`qelto_tools.measure_ring`
finds the outer edge on every coin; what it reports about the inner one says whether the coin
shows a ring at all.
"""
import matplotlib.pyplot as plt
from skimage import data

from qelto_tools import measure_ring

coins = data.coins()          # uint8, 303 x 384
print(coins.dtype, coins.shape)

# %%
# Place the circle on the coin at the bottom left: its centre on the coin's middle, its radius
# about the coin's. ``measure_ring`` takes any storage kind; uint8 comes in as it is. The outer
# radius is the coin's (its edge is sharp all round); the inner contour holds on to the edge of the
# relief, which is why the "rim" comes out so thick.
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

# %%
# Every coin
# ----------
# scikit-image's Hough transform on the picture's edges places one circle on each coin (its centre
# and radius are the click a user would make), and ``measure_ring`` measures from each.
import numpy as np  # noqa: E402
from skimage import feature, transform  # noqa: E402

radii = np.arange(15, 40)
votes = transform.hough_circle(feature.canny(coins, sigma=3, low_threshold=10, high_threshold=50), radii)
_, cols, rows, found = transform.hough_circle_peaks(votes, radii, min_xdistance=30, min_ydistance=30,
                                                    total_num_peaks=24)
rings = [measure_ring(coins, center=(r, c), radius=float(k)) for r, c, k in zip(rows, cols, found)]
for status in ("ok", "suspect"):
    print(f"{status}: {sum(ring.status == status for ring in rings)} coins")
for ring in rings:
    if not ring.ok:
        print(f"  ({ring.center[0]:.0f}, {ring.center[1]:.0f}): {ring.reason}")

# %%
# Green: ``ok``, red: ``suspect``. The outer contour lies on the coin's edge. A coin is a disc, not
# a ring: inside its edge there is relief, but rarely a lumen that differs from the rim. On most of
# the ``suspect`` coins the check that compares the lumen's grey values with the wall's says so
# (``ring.reason``: "lumen contrast: the lumen differs from the wall by ... of the wall's own
# contrast"); on the others the inner contour disagrees with the inner edge found along rays, or
# the wall's area is too uncertain to use (the precision check). That is right: their ``inner_radius`` and ``thickness`` mean
# nothing. Take the outer radius and centre from them, which do not depend on the inner contour.
# The ``ok`` coins are not rings either; their relief happens to stand out from the rim and to be
# round enough for the checks, so on coins ``ok`` vouches for the outer edge only.
fig, ax = plt.subplots(figsize=(9, 7))
ax.imshow(coins, cmap="gray")
for ring in rings:
    for line in (ring.outer_contour, ring.inner_contour):
        ax.plot(line[:, 1], line[:, 0], color="lime" if ring.ok else "red", lw=1)
ax.set_title("24 coins: ok (green) and suspect (red)")
ax.set_axis_off()
fig.tight_layout()
plt.show()
