"""
The napari widget
=================

``pip install ".[napari]"`` adds the napari plugin: the dock widget ``Plugins > Ring (qelto)`` and
the sample ``File > Open Sample > qelto > Moving ring``.

1. Open an image or a stack (first axis time), or the sample, and dock the widget.
2. Draw an ellipse or circle on each ring in a Shapes layer (on the current frame, or 2-D for every
   frame) and pick both layers in the widget. Its options are :func:`qelto_tools.measure_ring`'s:
   ``grey``, ``refine contours``, ``rounds``, ``lumen radius`` (0 finds it) and ``edge weights``
   ("auto", or OUTER, INNER); see :class:`qelto_napari.widget.RingWidget`.
3. ``Measure`` measures the current frame, ``Track`` follows the rings to the end of the stack
   (``Cancel`` keeps the frames done). The labels (wall 1, lumen 2), contours, centres and track
   come as layers aligned with the image; the table (figures in the image's pixels, with status and
   reason) saves as CSV.

The picture below is made by the plugin's own test, which docks the widget in a real viewer, measures
the sample's ring and saves the window (the docs build starts no viewer)::

    QELTO_NAPARI_SCREENSHOT=docs/napari-ring.png xvfb-run -a python -m pytest tests/test_napari.py -k screenshot
"""
from pathlib import Path

import matplotlib.pyplot as plt

# The gallery runs each example in its own folder, docs/examples.
picture = Path("..") / "napari-ring.png"
image = plt.imread(picture)
fig, ax = plt.subplots(figsize=(image.shape[1] / 100, image.shape[0] / 100), dpi=100)
ax.imshow(image)
ax.set_axis_off()
fig.subplots_adjust(0, 0, 1, 1)
plt.show()
