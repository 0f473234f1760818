"""The Ring widget's waveform panel: after a Track, each circle's outer and lumen diameters against
time (drawn by :class:`qelto_tools.Waveform`), its summary and the paths that measured its frames."""
from __future__ import annotations

import dataclasses
from collections import Counter
from typing import Any, Dict, List, Optional, Sequence, Tuple

from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
from matplotlib.figure import Figure
from qtpy.QtCore import Qt
from qtpy.QtWidgets import QLabel, QVBoxLayout, QWidget

from qelto_napari.work import Step
from qelto_tools import RingResult, Waveform

#: The canvas's height for each circle's plot, in pixels.
PLOT_HEIGHT = 260


def physical_scale(image: Any) -> Tuple[Optional[Tuple[float, float]], Optional[float]]:
    """The image's pixel size (row, col) in mm and its frame time in s, from its scale where the
    layer's units are lengths and, for a stack, a time; None for what they are not (a layer's
    units are pixels unless set, and layers before napari 0.6 have none)."""
    units = getattr(image, "units", None)
    if units is None:
        return None, None
    import pint

    def converted(axis: int, target: str) -> Optional[float]:
        try:
            return float((float(image.scale[axis]) * units[axis]).to(target).magnitude)
        except pint.DimensionalityError:
            return None

    row, col = converted(-2, "mm"), converted(-1, "mm")
    pixel_size = (row, col) if row is not None and col is not None else None
    return pixel_size, converted(0, "s") if image.ndim == 3 else None


def track_waveforms(steps: Sequence[Step], pixel_size: Optional[Tuple[float, float]] = None,
                    frame_time: Optional[float] = None) -> Dict[int, Waveform]:
    """Each shape's waveform from a track's steps, numbered by the stack's frames (a track that
    starts on a later frame starts there)."""
    by_shape: Dict[int, Dict[int, RingResult]] = {}
    for step in steps:
        by_shape.setdefault(step.shape, {})[step.frame] = dataclasses.replace(
            step.result, pixel_size=pixel_size, time_s=None if frame_time is None else step.frame * frame_time)
    waves = {}
    for shape, rings in by_shape.items():
        in_order: List[Optional[RingResult]] = [rings.get(frame) for frame in range(max(rings) + 1)]
        waves[shape] = Waveform.from_rings(in_order)
    return waves


def summary_text(waves: Dict[int, Waveform], steps: Sequence[Step]) -> str:
    """Each shape's summary as the command prints it, after the paths that measured its frames."""
    blocks = []
    for shape, wave in sorted(waves.items()):
        paths = Counter(step.result.contours or "none" for step in steps if step.shape == shape)
        counted = ", ".join(f"{n} {path}" for path, n in sorted(paths.items()))
        blocks.append("\n".join([f"shape {shape} ({counted}):"] + [f"  {line}" for line in wave.summary_lines()]))
    return "\n".join(blocks)


class WaveformPanel(QWidget):
    """The last track's waveforms, one plot per circle above their summary; hidden until a track."""

    def __init__(self) -> None:
        super().__init__()
        self.waves: Dict[int, Waveform] = {}    #: the waveforms shown, by shape
        # Made without pyplot, so that no figure outlives the panel in pyplot's registry.
        self.figure = Figure(layout="constrained")
        self.canvas = FigureCanvasQTAgg(self.figure)
        self.summary = QLabel()
        self.summary.setTextInteractionFlags(Qt.TextInteractionFlag.TextSelectableByMouse)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.canvas)
        layout.addWidget(self.summary)
        self.setVisible(False)

    def show_track(self, steps: Sequence[Step], pixel_size: Optional[Tuple[float, float]] = None,
                   frame_time: Optional[float] = None) -> None:
        """Replaces what is shown by the waveforms of ``steps``, a track's."""
        self.waves = track_waveforms(steps, pixel_size, frame_time)
        self.figure.clear()
        for k, (shape, wave) in enumerate(sorted(self.waves.items())):
            axes = self.figure.add_subplot(len(self.waves), 1, k + 1)
            wave.plot(axes)
            axes.set_title(f"shape {shape}: {axes.get_title()}", fontsize="medium")
        self.canvas.setMinimumHeight(PLOT_HEIGHT * len(self.waves))
        self.canvas.draw_idle()
        self.summary.setText(summary_text(self.waves, steps))
        self.setVisible(True)

    def clear(self) -> None:
        self.waves = {}
        self.figure.clear()
        self.summary.setText("")
        self.setVisible(False)
