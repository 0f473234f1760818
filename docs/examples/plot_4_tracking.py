"""
Tracking a moving ring
======================

:func:`qelto_tools.track_ring` follows a ring through a stack: the first frame is measured in full,
and each later one is followed from the one before (its contours carried by the frames' move and
fitted again to the new edges, without ``level_set``), measured in full again only where that fails
its checks. Here the tools' own sample (made in code, ``qelto_tools.demo.sample_sequence``) moves
its ring by a known step per frame.
"""
import matplotlib.pyplot as plt
import numpy as np

from qelto_tools import track_ring
from qelto_tools.demo import sample_sequence

frames, truth = sample_sequence(10, (1.5, -1.0))   # 10 frames, 1.5 px down and 1 px left each
stack = np.stack(frames)
print(stack.shape)

# %%
# One circle on the first frame is enough.
rings = track_ring(stack, center=(65, 63), radius=24)
for number, (ring, true) in enumerate(zip(rings, truth)):
    move = "" if ring.move is None else f"moved ({ring.move[0]:+.2f}, {ring.move[1]:+.2f})"
    print(f"frame {number}: {ring.status:7s} {ring.contours:8s} centre ({ring.center[0]:6.2f}, "
          f"{ring.center[1]:6.2f}) true ({true[0]:6.2f}, {true[1]:6.2f}) {move}")

# %%
# The first and the last frame with the rings found, the centre's path against the true one, and the
# distance between them per frame.
found = np.array([ring.center for ring in rings])
true = np.array(truth)
fig, axes = plt.subplots(1, 3, figsize=(13, 4.2))
axes[0].imshow(0.5 * (stack[0] + stack[-1]), cmap="gray")
for ring in (rings[0], rings[-1]):
    axes[0].plot(ring.outer_contour[:, 1], ring.outer_contour[:, 0], color="red", lw=1)
    axes[0].plot(ring.inner_contour[:, 1], ring.inner_contour[:, 0], color="orange", lw=1)
axes[0].plot(found[:, 1], found[:, 0], "r.-")
axes[0].set_title("first and last frame")
axes[0].set_axis_off()
axes[1].plot(true[:, 1], true[:, 0], "o", color="green", mfc="none", ms=10, label="true centre")
axes[1].plot(found[:, 1], found[:, 0], "r.-", label="centre found")
axes[1].invert_yaxis()
axes[1].set_aspect("equal")
axes[1].set_xlabel("column (px)")
axes[1].set_ylabel("row (px)")
axes[1].legend()
axes[1].set_title("the centre's path")
axes[2].plot(np.hypot(*(found - true).T), "o-")
axes[2].set_xlabel("frame")
axes[2].set_ylabel("centre error (px)")
axes[2].set_ylim(bottom=0)
axes[2].set_title("distance from the true centre")
fig.tight_layout()
plt.show()
