"""The waveform of a tracked loop: the outer and lumen diameters against time, and their summary.

Diameters are twice the equal-area radii, in mm when every ring's pixel size is known (else in
pixels), against seconds when every ring's time is known (else the frame number). The figures and the
summary use the "ok" frames; "suspect" frames are marked, and frames without a ring are left out.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from qelto_tools.ring import RingResult
from qelto_tools.units import length_scale

#: The band drawn about each diameter: 1.96 standard errors each side, 95 % for normal errors.
BAND_SE = 1.96


@dataclass
class Waveform:
    """Diameters per frame of a sequence (only frames with a ring, ok or suspect).

    Attributes
    ----------
    frame : numpy.ndarray
        The frames' numbers in the sequence.
    x : numpy.ndarray
        Their times in seconds, or their numbers (``time_unit`` says which).
    outer, lumen : numpy.ndarray
        The outer and lumen diameters; NaN where the ring is suspect.
    outer_se, lumen_se : numpy.ndarray
        Their standard errors (twice the radii's); NaN where unknown.
    suspect : numpy.ndarray of bool
        The frames whose ring is suspect.
    time_unit : str
        "s" or "frame".
    length_unit : str
        "mm" or "px".
    note : str
        Pixels that are not square, and the length the diameters take for one pixel; "" otherwise.

    Examples
    --------
    >>> from qelto_tools import RingResult, Waveform
    >>> rings = [RingResult(status="ok", center=(9.0, 9.0), outer_radius=5.0 + k, inner_radius=3.0 + k,
    ...                     pixel_size=(0.1, 0.1), time_s=k / 40) for k in range(3)]
    >>> wave = Waveform.from_rings(rings)
    >>> wave.x.tolist(), wave.lumen.round(6).tolist(), wave.length_unit
    ([0.0, 0.025, 0.05], [0.6, 0.8, 1.0], 'mm')
    >>> round(wave.summary()["distension"], 6)
    0.666667
    """

    frame: np.ndarray
    x: np.ndarray
    outer: np.ndarray
    lumen: np.ndarray
    outer_se: np.ndarray
    lumen_se: np.ndarray
    suspect: np.ndarray
    time_unit: str
    length_unit: str
    note: str = ""

    @classmethod
    def from_rings(cls, rings: Sequence[Optional[RingResult]]) -> "Waveform":
        """From a sequence's results in frame order (None, or rings without figures, for frames
        that could not be measured), such as :func:`track_ring` returns them.
        """
        kept = [(k, ring) for k, ring in enumerate(rings)
                if ring is not None and ring.status in ("ok", "suspect") and ring.outer_radius is not None]
        in_mm = bool(kept) and all(ring.pixel_size is not None for _, ring in kept)
        in_s = bool(kept) and all(ring.time_s is not None for _, ring in kept)

        def values(name: str) -> np.ndarray:
            out = []
            for _, ring in kept:
                value = getattr(ring, name)
                scale = length_scale(ring.pixel_size) if in_mm else 1.0
                out.append(np.nan if value is None or not ring.ok else 2.0 * value * scale)
            return np.array(out, float)

        frame = np.array([k for k, _ in kept], int)
        sizes = {ring.pixel_size for _, ring in kept if in_mm and ring.pixel_size is not None}
        oblong = sorted(size for size in sizes if size[0] != size[1])
        note = "; ".join(f"pixels of {row:g} x {col:g} mm are not square: diameters take their geometric mean, "
                         f"{length_scale((row, col)):.4g} mm" for row, col in oblong)
        return cls(frame=frame,
                   x=np.array([ring.time_s for _, ring in kept], float) if in_s else frame.astype(float),
                   outer=values("outer_radius"), lumen=values("inner_radius"),
                   outer_se=values("outer_radius_se"), lumen_se=values("inner_radius_se"),
                   suspect=np.array([ring.status == "suspect" for _, ring in kept], bool),
                   time_unit="s" if in_s else "frame", length_unit="mm" if in_mm else "px", note=note)

    def summary(self) -> Optional[Dict[str, Any]]:
        """Each diameter's (min, mean, max) over the ok frames, and the lumen's distension,
        (max - min) / min; None without an ok frame."""
        if not np.isfinite(self.outer).any():
            return None
        figures: Dict[str, Any] = {}
        for name, values in (("outer", self.outer), ("lumen", self.lumen)):
            known = values[np.isfinite(values)]
            figures[name] = ((float(known.min()), float(known.mean()), float(known.max()))
                             if known.size else None)
        lumen = figures["lumen"]
        figures["distension"] = (lumen[2] - lumen[0]) / lumen[0] if lumen and lumen[0] > 0 else None
        return figures

    def summary_lines(self) -> List[str]:
        """The summary as the command prints it."""
        figures = self.summary()
        if figures is None:
            return ["waveform: no ok frame"]
        unit = self.length_unit
        lines = [self.note] if self.note else []
        for name, label in (("outer", "outer diameter"), ("lumen", "lumen diameter")):
            if figures[name] is not None:
                low, mean, high = figures[name]
                lines.append(f"{label}: min {low:.3f} {unit}, mean {mean:.3f} {unit}, max {high:.3f} {unit}")
        if figures["distension"] is not None:
            lines.append(f"lumen distension (max - min) / min: {figures['distension']:.4f} "
                         f"({100 * figures['distension']:.1f} %)")
        return lines

    def plot(self, axes: Any) -> None:
        """Draws the diameters with their ±1.96 se bands and the suspect frames on matplotlib ``axes``."""
        for values, se, label, colour in ((self.outer, self.outer_se, "outer diameter", "tab:red"),
                                          (self.lumen, self.lumen_se, "lumen diameter", "tab:blue")):
            axes.plot(self.x, values, color=colour, label=label, marker=".", markersize=3)
            band = np.where(np.isfinite(se), se, 0.0) * BAND_SE
            axes.fill_between(self.x, values - band, values + band, color=colour, alpha=0.25, linewidth=0)
        for k, x in enumerate(self.x[self.suspect]):
            axes.axvline(x, color="orange", alpha=0.6, linewidth=1.5, label="suspect frame" if k == 0 else None)
        axes.set_xlabel("time (s)" if self.time_unit == "s" else "frame")
        axes.set_ylabel(f"diameter ({self.length_unit})")
        axes.set_title(f"diameters, ±{BAND_SE} standard errors")
        axes.grid(alpha=0.3)
        axes.legend(loc="best", fontsize="small")

    def figure(self, size: Tuple[float, float] = (8.0, 4.5)) -> Any:
        """A matplotlib figure of :meth:`plot`, made without pyplot (so from any thread)."""
        from matplotlib.figure import Figure

        figure = Figure(figsize=size, layout="constrained")
        self.plot(figure.add_subplot())
        return figure
