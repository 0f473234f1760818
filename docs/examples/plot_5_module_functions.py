"""
The four module functions on their own
======================================

The native module :mod:`qelto` has four operations on 2-D float64 images. The tools call them inside
their stable ranges and pick their parameters; here they are called directly, the way the
:doc:`reference </api>` describes them. Lengths passed in are pixels; level-set values and
displacements come back in units of the grid spacing ``h = 1 / max(rows, cols)``.
"""
import matplotlib.pyplot as plt
import numpy as np

import qelto
from qelto_tools.demo import sample_frame

frame = sample_frame()     # 128 x 128, grey values 0..200, a ring of radii 20 and 12 around (63, 65)
h = 1.0 / max(frame.shape)

# %%
# ``filtr``: 60 curvature-flow steps. The noise goes, the ring's edges stay.
smooth = qelto.filtr(frame)
print(f"grey range {frame.min():.1f}..{frame.max():.1f} -> {smooth.min():.1f}..{smooth.max():.1f}")

# %%
# ``level_set``: a ring around a circle placed by hand (radius 24, centre row 65, column 63;
# integers for the centre). The inner contour starts ``radius - inner_radius`` = 3 px inside the
# evolved outer one, in the wall, and shrinks onto the lumen's edge. The edge weights decide where
# the contours stop; on 0..200 images of this size about 1e-7 and more hold them on the edges
# (``measure_ring`` sets them per crop, and refines the lines onto the edges).
phi = qelto.level_set(frame, 24.0, 21.0, 65, 63, 1e-7, 1e-7)
print(f"level set in units of h: {phi.min():.4f}..{phi.max():.4f}, "
      f"in pixels {phi.min() / h:.1f}..{phi.max() / h:.1f}")

# %%
# ``vizualizace_krivky_vrstevnice``: the zero-level contour of that level set, 255 on the contour.
mask = qelto.vizualizace_krivky_vrstevnice(phi)
print(f"{int(mask.sum() / 255)} contour pixels")

# %%
# ``optf``: the optical flow between two frames, inside the box of half side radius + 15 around a
# centre. It is stable only for small grey values, so the images are smooth patterns in 0..1; the
# second is the first moved one pixel to the right, and the flow carries it back.
i, j = np.mgrid[:96, :96]
target = 0.5 + 0.5 * np.sin(j / 9.0) * np.cos(i / 12.0)
moving = np.roll(target, 1, axis=1)
warped, U, V = qelto.optf(target, moving, 100 * moving, 20.0, 48, 48)
box = (slice(20, 77), slice(20, 77))
print(f"median displacement in the box: {np.median(U[box]) * 96:+.2f} px along the columns, "
      f"{np.median(V[box]) * 96:+.2f} px along the rows")

# %%
# All four results.
fig, axes = plt.subplots(1, 4, figsize=(14, 3.8))
axes[0].imshow(smooth, cmap="gray")
axes[0].set_title("filtr")
shown = axes[1].imshow(np.where(phi == 0, np.nan, phi / h), cmap="coolwarm", vmin=-10, vmax=10)
fig.colorbar(shown, ax=axes[1], fraction=0.046, label="pixels")
axes[1].set_title("level_set (0 outside the window)")
axes[2].imshow(frame, cmap="gray")
axes[2].imshow(np.ma.masked_equal(mask, 0), cmap="autumn")
axes[2].set_title("vizualizace_krivky_vrstevnice")
axes[3].imshow(target, cmap="gray")
step = (slice(22, 76, 6), slice(22, 76, 6))
axes[3].quiver(j[step], i[step], U[step] / h, -V[step] / h, color="red", angles="xy", scale_units="xy", scale=0.2)
axes[3].set_title("optf: U, V (arrows x5)")
for ax in axes:
    ax.set_axis_off()
fig.tight_layout()
plt.show()
