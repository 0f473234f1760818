"""The "Ring" dock widget: measure or track rings from the circles drawn on a Shapes layer."""
from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, List, Optional

import napari
import numpy as np
from magicgui.widgets import (CheckBox, ComboBox, Container, FloatSpinBox, Label, LineEdit, ProgressBar,
                              PushButton, SpinBox, Table)
from napari.qt.threading import thread_worker

from qelto_napari import circles, results, work
from qelto_napari.circles import InputError
from qelto_napari.waveform import WaveformPanel, physical_scale
from qelto_tools import as_grey
from qelto_tools.ring.parameters import DYNAMIC_RANGE_LIMITS


def _shown(value: Any) -> Any:
    """A table cell: figures to two decimals (the CSV keeps them all), nothing for a missing one."""
    if value is None:
        return ""
    return round(value, 2) if isinstance(value, float) else value


class RingWidget(Container):
    """The "Ring" dock widget: measures or tracks the rings under the circles of a Shapes layer.

    Pick an image and the shapes on it; ``Measure`` measures the current frame, ``Track`` tracks
    from it to the end of the stack (``Cancel`` keeps the frames done). The results come as layers
    aligned with the image (labels: wall 1, lumen 2; contours, centres and the track) and as a
    table, which ``Save CSV...`` writes. After a track, the widget also draws each circle's waveform
    (:class:`qelto_tools.Waveform`): the outer and lumen diameters against time with their ±1.96 se
    band and the suspect frames marked, and below it their minimum, mean and maximum, the lumen's
    distension and how many frames each path measured. Lengths are in mm and time in s when the
    image layer's units say its scale holds them, in pixels and frames otherwise. A Measure clears
    the waveform. The options are :func:`qelto_tools.measure_ring`'s, with its defaults.

    Parameters
    ----------
    napari_viewer : napari.viewer.Viewer
        The viewer the widget docks into; napari passes it.

    Attributes
    ----------
    image : magicgui.widgets.ComboBox
        The image layer: a 2-D image, or a stack whose first axis is time.
    shapes : magicgui.widgets.ComboBox
        A Shapes layer with an ellipse or circle on each ring (on the current frame, or 2-D for
        every frame); each shape's centre and mean radius start :func:`~qelto_tools.measure_ring`.
    grey : magicgui.widgets.LineEdit
        ``grey``: "auto", "none" or "LO:HI".
    refine : magicgui.widgets.CheckBox
        ``refine``: move the contours onto the image's edges.
    rounds : magicgui.widgets.SpinBox
        ``rounds``: the most ``level_set`` calls per ring.
    inner_radius : magicgui.widgets.FloatSpinBox
        ``inner_radius``, the lumen's radius in pixels; 0 finds it.
    weights : magicgui.widgets.LineEdit
        ``weights``: "auto" (set per crop), or "OUTER, INNER".
    modality : magicgui.widgets.ComboBox
        ``modality``: "plain" grey levels, or "bmode" for ultrasound B-mode frames.
    dynamic_range : magicgui.widgets.FloatSpinBox
        ``dynamic_range``, B-mode only: the dB the grey scale spans; 0 estimates it from the speckle.
    waveform : qelto_napari.waveform.WaveformPanel
        The last track's waveforms (``waveform.waves``, by shape); hidden after a Measure.

    Examples
    --------
    What the options' fields become (``qelto_napari.work.ring_options``, the call the widget makes):

    >>> from qelto_napari.work import DEFAULTS, ring_options
    >>> DEFAULTS["grey"], DEFAULTS["refine"], DEFAULTS["rounds"]
    ('auto', True, 3)
    >>> ring_options("auto", True, 3, "1e-6, 2e-6")
    {'grey': 'auto', 'refine': True, 'rounds': 3, 'modality': 'plain', 'dynamic_range': None,
     'weights': (1e-06, 2e-06)}
    >>> ring_options("auto", True, 3, "auto", "bmode", 0.0)["dynamic_range"] is None  # 0: estimated
    True
    """

    def __init__(self, napari_viewer: napari.viewer.Viewer):
        super().__init__()
        self.viewer = napari_viewer
        self.image = ComboBox(label="image", choices=self._layers(napari.layers.Image))
        self.shapes = ComboBox(label="circles", choices=self._layers(napari.layers.Shapes),
                               tooltip="a Shapes layer with an ellipse or circle on each ring")
        defaults = work.DEFAULTS
        self.grey = LineEdit(label="grey", value=defaults["grey"], tooltip="auto, none, or LO:HI")
        self.refine = CheckBox(text="refine contours", value=defaults["refine"])
        self.rounds = SpinBox(label="rounds", value=defaults["rounds"], min=1, max=20)
        self.inner_radius = FloatSpinBox(label="lumen radius", value=defaults["inner_radius"] or 0.0, min=0.0,
                                         max=1e5, step=0.5, tooltip="pixels; 0 finds it")
        self.weights = LineEdit(label="edge weights", value="auto" if defaults["weights"] is None else "",
                                tooltip="auto, or OUTER, INNER")
        self.modality = ComboBox(label="modality", choices=[("plain", "plain"), ("B-mode", "bmode")],
                                 value=defaults["modality"], tooltip="B-mode: ultrasound frames, grey level in dB")
        self.dynamic_range = FloatSpinBox(label="dynamic range", value=defaults["dynamic_range"] or 0.0, min=0.0,
                                          max=DYNAMIC_RANGE_LIMITS[1], step=1.0,
                                          tooltip="B-mode only: dB the grey scale spans; 0 estimates it")
        self.measure_button = PushButton(text="Measure")
        self.track_button = PushButton(text="Track")
        self.cancel_button = PushButton(text="Cancel", enabled=False)
        self.progress = ProgressBar(value=0, min=0, max=1, visible=False)
        self.message = Label(value="")
        self.message.native.setWordWrap(True)
        self.table = Table(value={"data": [], "index": [], "columns": results.COLUMNS})
        self.save_button = PushButton(text="Save CSV...")
        self.waveform = WaveformPanel()
        buttons = Container(widgets=[self.measure_button, self.track_button, self.cancel_button],
                            layout="horizontal", labels=False)
        self.extend([self.image, self.shapes, self.grey, self.refine, self.rounds, self.inner_radius, self.weights,
                     self.modality, self.dynamic_range, buttons, self.progress, self.message, self.table,
                     self.save_button])
        self.native.layout().addWidget(self.waveform)
        self.rows: List[Dict[str, Any]] = []    #: the table's rows, as results.table_rows gives them
        self.worker: Any = None                 #: the running worker, None when idle
        self._job: Dict[str, Any] = {}
        self._steps: List[work.Step] = []
        self.measure_button.clicked.connect(lambda: self.run(track=False))
        self.track_button.clicked.connect(lambda: self.run(track=True))
        self.cancel_button.clicked.connect(self.cancel)
        self.save_button.clicked.connect(self._ask_and_save)
        for event in (self.viewer.layers.events.inserted, self.viewer.layers.events.removed,
                      self.viewer.layers.events.reordered):
            event.connect(self.reset_choices)

    def _layers(self, kind: Any) -> Any:
        """The choices of a layer menu: the viewer's layers of ``kind``, by name."""
        return lambda _widget: [(layer.name, layer) for layer in self.viewer.layers if isinstance(layer, kind)]

    @property
    def busy(self) -> bool:
        return self.worker is not None

    def say(self, text: str) -> None:
        self.message.value = text

    # --- running ------------------------------------------------------------------------------

    def run(self, track: bool) -> None:
        """Starts ``Measure`` or ``Track`` in a background worker; bad input only gets a message."""
        if self.busy:
            return
        try:
            job = self._checked_job(track)
        except InputError as error:
            self.say(str(error))
            return
        self.say(job["note"])
        self.progress.max, self.progress.value, self.progress.visible = job["total"], 0, True
        self._steps, self._job = [], job
        run = work.track_frames if track else work.measure_frame
        self.worker = thread_worker(run, start_thread=False)(job["frames"], job["first"], job["circles"],
                                                            job["inner_radius"], job["options"])
        self.worker.yielded.connect(self._on_step)
        self.worker.errored.connect(self._on_error)
        self.worker.finished.connect(self._on_finished)
        self._set_running(True)
        self.worker.start()

    def _checked_job(self, track: bool) -> Dict[str, Any]:
        """What a run needs, checked here in the viewer's thread; ``InputError`` for bad input."""
        image, shapes = self.image.value, self.shapes.value
        if image is None:
            raise InputError("no image: open one (File > Open Sample > qelto has a moving ring)")
        if shapes is None:
            raise InputError("no Shapes layer: add one and draw an ellipse or a circle on each ring")
        frames, count = circles.image_frames(image)
        if track and image.ndim != 3:
            raise InputError(f"'{image.name}' is a single 2-D image: Track needs a stack whose first axis is "
                             f"time; Measure measures it")
        point = self.viewer.dims.point
        first = circles.current_frame(image, point)
        starts = circles.start_circles(image, shapes, first, point)
        inner_radius: Optional[float] = self.inner_radius.value or None
        if inner_radius is not None:
            for circle in starts:
                if inner_radius >= circle.radius:
                    raise InputError(f"lumen radius {inner_radius:g} is not smaller than shape {circle.shape}'s "
                                     f"radius ({circle.radius:.1f} pixels)")
        options = work.ring_options(self.grey.value, self.refine.value, self.rounds.value, self.weights.value,
                                    self.modality.value, self.dynamic_range.value)
        note = ""
        if image.rgb:
            try:
                note = as_grey(frames[first])[1]
            except ValueError as error:
                raise InputError(f"'{image.name}': {error}") from None
        last = count - 1 if track else first
        return {"image": image, "frames": frames, "count": count, "first": first, "last": last,
                "circles": starts, "inner_radius": inner_radius, "options": options, "track": track,
                "note": note, "total": (last - first + 1) * len(starts)}

    def cancel(self) -> None:
        """Stops the worker after the ring it is on; the frames finished so far are kept."""
        if self.worker is not None:
            self.worker.quit()
            self.say("cancelling after the ring being measured...")

    def _set_running(self, running: bool) -> None:
        self.measure_button.enabled = self.track_button.enabled = not running
        self.cancel_button.enabled = running

    def _on_step(self, step: work.Step) -> None:
        self._steps.append(step)
        self.progress.value = len(self._steps)

    def _on_error(self, error: BaseException) -> None:
        self._steps = []
        self.say(f"failed: {type(error).__name__}: {error}")

    def _on_finished(self) -> None:
        job, cancelled = self._job, self.worker.abort_requested
        self.worker = None
        self._set_running(False)
        self.progress.visible = False
        steps = results.complete_frames(self._steps, len(job["circles"]))
        if not steps:
            if cancelled:
                self.say("cancelled before a frame was finished")
            return
        self._show(job, steps, cancelled)

    def _show(self, job: Dict[str, Any], steps: List[work.Step], cancelled: bool) -> None:
        image = job["image"]
        self.rows = results.table_rows(steps)
        self.table.value = {"data": [[_shown(row[c]) for c in results.COLUMNS] for row in self.rows],
                            "index": list(range(len(self.rows))), "columns": results.COLUMNS}
        frame_shape = tuple(np.shape(job["frames"])[1:3])
        placement = {"scale": image.scale, "translate": image.translate, "metadata": {"qelto_ring": image.name}}
        layers = results.result_layers(steps, frame_shape, job["count"], image.ndim == 3, job["track"],
                                       image.name, placement)
        if layers:
            # A new result replaces the image's last one, a track from before included, and the
            # last track's waveform.
            for old in [layer for layer in self.viewer.layers if layer.metadata.get("qelto_ring") == image.name]:
                self.viewer.layers.remove(old)
            if job["track"]:
                self.waveform.show_track(steps, *physical_scale(image))
            else:
                self.waveform.clear()
        for data, kwargs, kind in layers:
            getattr(self.viewer, f"add_{kind}")(data, **kwargs)
        self.say(self._summary(job, steps, cancelled, bool(layers)))

    @staticmethod
    def _summary(job: Dict[str, Any], steps: List[work.Step], cancelled: bool, drawn: bool) -> str:
        frames = sorted({step.frame for step in steps})
        where = f"frame {frames[0]}" if len(frames) == 1 else f"frames {frames[0]}-{frames[-1]}"
        counts: Dict[str, int] = {}
        for step in steps:
            counts[step.result.status] = counts.get(step.result.status, 0) + 1
        text = f"{len(steps)} ring(s) on {where}: " + ", ".join(f"{n} {status}" for status, n in counts.items())
        if any(step.result.status != "ok" for step in steps):
            text += " (the table's reason column says why)"
        if cancelled:
            text = f"cancelled; kept the {len(frames)} finished frame(s). " + text
        if not drawn:
            first = next(step.result.reason for step in steps)
            text = f"no ring found, no layer added: {first}. " + text
        return "; ".join(part for part in (job["note"], text) if part)

    # --- the table as CSV ---------------------------------------------------------------------

    def save_table(self, path: Any) -> Optional[Path]:
        """Writes the table to ``path`` as CSV; says what went wrong instead of raising."""
        if not self.rows:
            self.say("nothing to save yet: Measure or Track first")
            return None
        try:
            saved = results.save_csv(self.rows, path)
        except OSError as error:
            self.say(f"could not save the table: {error.strerror or error}")  # names the file
            return None
        self.say(f"saved {len(self.rows)} row(s) to {saved}")
        return saved

    def _ask_and_save(self) -> None:
        from qtpy.QtWidgets import QFileDialog

        path, _ = QFileDialog.getSaveFileName(self.native, "Save the ring table", "rings.csv", "CSV (*.csv)")
        if path:
            self.save_table(path)
