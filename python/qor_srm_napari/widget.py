"""The qor-srm widget: segments an image layer with qor_srm.segment on a worker thread and
shows the regions as the Labels layer "<image name> regions"."""

import dataclasses
import math
from functools import partial

import numpy as np
from magicgui.widgets import FunctionGui
from napari.layers import Image, Labels, Layer
from napari.qt.threading import create_worker
from napari.utils import progress
from napari.utils.notifications import show_error, show_info, show_warning
from napari.viewer import Viewer
from qtpy.QtCore import QTimer

import qor_srm

from .hierarchy_mode import HierarchyMode, Trees, hierarchy_job
from .log_slider import LogSlider
from .plan import CONTRAST_LIMITS, DATA_RANGES, OWN_RANGE, Job, Settings, each_part, plan

# In live mode the changes within this time of a first one make one run, with the settings
# as they are when it starts: a slider drag costs a run every few frames, not one per step.
LIVE_DELAY_MS = 100

SETTINGS = [field.name for field in dataclasses.fields(Settings)]


def parameters(viewer: Viewer, axis_choices) -> dict:
    """The options of the widget's controls; axis_choices gives those of the channel and time
    axes, which depend on the image chosen."""
    return {
        "Q": {"widget_type": LogSlider},
        "min_size": {"min": 0, "max": 2**31 - 1},
        "sigma": {"min": 0.0, "max": 100.0, "step": 0.5},
        "max_bound_size": {"min": 0, "max": 2**31 - 1, "label": "max bound size (0: none)"},
        "data_range": {"choices": DATA_RANGES},
        "low": {"min": -1e15, "max": 1e15, "step": 1.0, "visible": False},
        "high": {"min": -1e15, "max": 1e15, "step": 1.0, "visible": False},
        "mask": {"choices": lambda _: [layer for layer in viewer.layers if isinstance(layer, (Image, Labels))]},
        "spacing_from_scale": {"label": "spacing from scale"},
        "channel_axis": {"widget_type": "ComboBox", "choices": axis_choices, "nullable": False},
        "time_axis": {"widget_type": "ComboBox", "choices": axis_choices, "nullable": False},
        "live": {"label": "live (2D)"},
    }


def axis_choices(layer: Image | None) -> list:
    """"none", then each axis of the layer by its number and length (of an RGB layer, the
    axes but colour, which is its channel axis already)."""
    axes = [] if layer is None else [(f"{k} (length {n})", k) for k, n in enumerate(layer.data.shape[: layer.ndim])]
    return [("none", None), *axes]


@dataclasses.dataclass(frozen=True)
class Result:
    labels: np.ndarray | None = None
    error: str | None = None  # a one-line message for the user
    warnings: tuple[str, ...] = ()


def segment_job(job: Job):
    """Runs on the worker thread, yielding after each time point; returns a Result."""
    done, said, error = yield from each_part(
        job, lambda image, mask: qor_srm.segment(image, mask=mask, **job.settings).reshape(job.frame_shape))
    if error is not None:
        return Result(error=error)
    labels = done[0] if job.time_axis is None else np.concatenate(done, axis=job.time_axis)
    return Result(labels=labels, warnings=said)


class SegmentWidget(FunctionGui):
    """Segments the chosen image layer into the Labels layer "<name> regions" on a worker
    thread, and segments it again into that layer on every further press."""

    def __init__(self, viewer: Viewer):
        super().__init__(self._run, call_button="Segment",
                         param_options=parameters(viewer, lambda _: axis_choices(self._chosen_image())))
        self._viewer = viewer
        self._job: Job | None = None  # the run going on
        self._worker = None
        self._bar: progress | None = None
        self._again = False  # a run was asked for while one went on
        self._closed = False
        self._live_timer = QTimer(interval=LIVE_DELAY_MS, singleShot=True)
        self._live_timer.timeout.connect(self._live_run)
        for name in SETTINGS:
            self[name].changed.connect(self._setting_changed)
        self.image.changed.connect(self._image_changed)
        self.data_range.changed.connect(self._data_range_changed)
        self.live.changed.connect(self._live_toggled)
        self.native.destroyed.connect(self._close)
        # Below the settings, outside the function's parameters: its slider cuts a computed
        # hierarchy into the same Labels layer at once.
        self.hierarchy_mode = HierarchyMode(lambda job, labels: self._show(job, Result(labels=labels)))
        self.native.layout().addWidget(self.hierarchy_mode.native)

    @property
    def busy(self) -> bool:
        """Whether a run goes on or waits to start."""
        return self._job is not None

    def settings(self) -> Settings:
        """The settings the controls show."""
        return Settings(**{name: self[name].value for name in SETTINGS})

    def _run(self, image: Image, Q: float = 32.0, min_size: int = 0, sigma: float = 0.0, max_bound_size: int = 0,
             data_range: str = CONTRAST_LIMITS, low: float = 0.0, high: float = 255.0, mask: Layer | None = None,
             spacing_from_scale: bool = True, channel_axis: int | None = None, time_axis: int | None = None,
             live: bool = False) -> None:
        """Segment an image layer by Statistical Region Merging.

        Parameters
        ----------
        image : napari.layers.Image
            The layer to segment: a 2D image or 3D volume, RGB or RGBA in colour; of a layer
            with more dimensions, the part that the viewer shows.
        Q : float
            The complexity: a higher Q keeps more, smaller regions (4-16 coarse, 32 a good
            start, 128-512 fine detail).
        min_size : int
            Regions of fewer pixels are merged into a neighbour.
        sigma : float
            Gaussian smoothing before segmenting, in pixels, or in the layer's units with
            spacing from scale (0: none).
        max_bound_size : int
            Regions of more pixels merge with the bound of a region of this many, so that
            an unevenly lit volume does not split along its shading (0: none).
        data_range : str
            The values segmented as the lowest and highest level: the contrast limits the
            layer is seen with, the full range (of the dtype for integers, of the data for
            floating point), or low .. high.
        low : float
            The lowest level, with data range low .. high.
        high : float
            The highest level, with data range low .. high.
        mask : napari.layers.Labels or napari.layers.Image
            Only the pixels where this layer is not 0 are segmented; of the image's shape
            (but channels), or of the part segmented.
        spacing_from_scale : bool
            The layer's scale is the pixel size, which sigma is divided by per axis.
        channel_axis : int
            The axis of the layer's data that holds channels, segmented together.
        time_axis : int
            The axis of time points, segmented one at a time.
        live : bool
            Segment a 2D image now, and again while the settings change.
        """
        if self.busy:
            self._again = True
            return
        if image is None:
            show_error("qor-srm: there is no image layer to segment")
            return
        try:
            job = plan(image, self._viewer.dims, self.settings())
        except ValueError as error:
            show_error(f"qor-srm: {error}")
            return
        self._job = job
        self.call_button.text = "Segmenting…"
        self.call_button.enabled = False
        # The bar shows in napari's activity dock; a delay that never ends keeps tqdm, under
        # it, from also writing a line to the terminal for every run of a slider drag.
        self._bar = progress(total=len(job.parts) if len(job.parts) > 1 else 0,
                             desc=f"qor-srm: segmenting {image.name!r}", delay=math.inf)
        if not self.hierarchy_mode.on:
            self.hierarchy_mode.forget()
        self._worker = create_worker(
            hierarchy_job if self.hierarchy_mode.on else segment_job, job,
            _connect={"yielded": self._stepped, "returned": partial(self._show, job), "finished": self._finished},
        )

    def _chosen_image(self) -> Image | None:
        try:
            return self.image.value
        except (AttributeError, KeyError):  # the image control is not made yet
            return None

    def _stepped(self, done: int) -> None:
        if self._bar is not None and self._bar.total:
            self._bar.update(done - self._bar.n)

    def _show(self, job: Job, result: Result | Trees) -> None:
        if self._closed:
            return
        if isinstance(result, Trees):
            labels = None if result.error is not None else self.hierarchy_mode.computed(job, result)
            result = Result(labels=labels, error=result.error, warnings=result.warnings)
        if result.error is not None:
            show_error(result.error)
            return
        for text in result.warnings:
            show_warning(text)
        existing = [layer for layer in self._viewer.layers if layer.name == job.target and isinstance(layer, Labels)]
        if existing:
            existing[0].data = result.labels
            # Setting a placement redraws the layer even when nothing changes, which would
            # slow every live run down: only what changed is set.
            for name, value in job.placement.items():
                current = getattr(existing[0], name)
                if not np.array_equal(getattr(current, "affine_matrix", current), value):
                    setattr(existing[0], name, value)
        else:
            self._viewer.add_labels(result.labels, name=job.target, **job.placement)

    def _finished(self) -> None:
        self._bar.close()
        self._job = self._worker = self._bar = None
        if self._closed:
            return
        self.call_button.text = "Segment"
        self.call_button.enabled = True
        if self._again:
            self._again = False
            self()

    def _image_changed(self) -> None:
        self.channel_axis.reset_choices()
        self.time_axis.reset_choices()

    def _data_range_changed(self, choice: str) -> None:
        self.low.visible = self.high.visible = choice == OWN_RANGE

    def _setting_changed(self) -> None:
        # Started by the first change only: restarted by each, it would wait for the end of
        # a drag.
        if self.live.value and not self._live_timer.isActive():
            self._live_timer.start()

    def _live_run(self) -> None:
        image = self.image.value
        if self._closed or not self.live.value or image is None or not self._segments_2d(image):
            return
        if self.busy:
            self._again = True
        else:
            self()

    def _live_toggled(self, live: bool) -> None:
        image = self.image.value
        if not live or image is None:
            return
        if not self._segments_2d(image):
            show_info(f"qor-srm: live mode segments 2D images; press Segment for {image.name!r}")
        elif not self._live_timer.isActive():
            # What the widget shows is segmented at once, not only after the next change.
            self._live_timer.start()

    def _segments_2d(self, image: Image) -> bool:
        try:
            job = plan(image, self._viewer.dims, self.settings())
        except ValueError:
            return False
        return job.ndim == 2 and len(job.parts) == 1

    def _close(self) -> None:
        """The widget goes with its viewer: a run still going on ends unseen."""
        self._closed = True
        self._live_timer.stop()
        if self._worker is not None:
            self._worker.quit()
