"""The qor-srm widget: segments an image layer with qor_srm.segment on a worker thread and
shows the regions as the Labels layer "<image name> regions"."""

import dataclasses
import math
from functools import partial

import numpy as np
from magicgui.widgets import FunctionGui
from napari.layers import Image, Labels
from napari.qt.threading import create_worker
from napari.utils import progress
from napari.utils.notifications import show_error, show_info
from napari.viewer import Viewer
from qtpy.QtCore import QTimer

import qor_srm

from .log_slider import LogSlider

# In live mode the changes within this time of a first one make one run, with the settings
# as they are when it starts: a slider drag costs a run every few frames, not one per step.
LIVE_DELAY_MS = 100

PARAMETERS = {
    "Q": {"widget_type": LogSlider},
    "min_size": {"min": 0, "max": 2**31 - 1},
    "sigma": {"min": 0.0, "max": 100.0, "step": 0.5},
    "max_bound_size": {"min": 0, "max": 2**31 - 1, "label": "max bound size (0: none)"},
    "live": {"label": "live (2D)"},
}


@dataclasses.dataclass(frozen=True)
class Job:
    """A run, planned on the main thread from the layer as it is when the run is asked for,
    so that the worker touches no layer."""

    source: object  # the layer's array: NumPy, Dask, zarr, ...
    index: tuple  # the part of it to segment, without the alpha channel
    shape: tuple  # the labels' shape: the layer's, with length 1 on the axes not segmented
    ndim: int  # the number of axes segmented: 2 or 3
    settings: dict  # keyword arguments of qor_srm.segment
    target: str  # the name of the Labels layer
    placement: dict  # scale, translate, rotate, shear, affine of the Labels layer


def plan(layer: Image, dims, Q: float, min_size: int, sigma: float, max_bound_size: int = 0) -> Job:
    """What segmenting `layer` with these settings takes: the whole layer when it is a 2D image
    or 3D volume (in colour when it is RGB or RGBA), else the part that the viewer shows.
    A max_bound_size of 0 is none."""
    if layer.multiscale:
        raise ValueError(f"{layer.name!r} is multiscale: open one of its levels as a layer to segment it")
    spatial = layer.ndim  # napari does not count the colour axis of an RGB layer
    index = [slice(None)] * spatial
    if spatial > 3:
        # The layer's axes are the last of the viewer's; the point is where its sliders stand.
        offset = dims.ndim - spatial
        shown = {axis - offset for axis in dims.displayed}
        point = np.round(layer.world_to_data(dims.point))
        for axis in set(range(spatial)) - shown:
            index[axis] = int(np.clip(point[axis], 0, layer.data.shape[axis] - 1))
    corner = [0 if isinstance(step, slice) else step for step in index]
    settings = {"Q": Q, "min_size": min_size, "sigma": sigma, "max_bound_size": max_bound_size or None,
                "channel_axis": -1 if layer.rgb else None}
    if np.issubdtype(layer.data.dtype, np.floating):
        settings["data_range"] = tuple(float(limit) for limit in layer.contrast_limits)
    return Job(
        source=layer.data,
        index=tuple(index) + ((slice(0, 3),) if layer.rgb else ()),
        shape=tuple(1 if isinstance(step, int) else length for step, length in zip(index, layer.data.shape)),
        ndim=sum(isinstance(step, slice) for step in index),
        settings=settings,
        target=f"{layer.name} regions",
        placement={
            "scale": layer.scale,
            # Where the part's first pixel sits before the layer's affine, which comes after.
            "translate": layer.affine.inverse(layer.data_to_world(corner)),
            "rotate": layer.rotate,
            "shear": layer.shear,
            "affine": layer.affine.affine_matrix,
        },
    )


def segment_job(job: Job) -> np.ndarray | str:
    """Runs on the worker thread; returns the labels, or a one-line message for the user."""
    try:
        labels = qor_srm.segment(np.asarray(job.source[job.index]), **job.settings)
    except Exception as error:  # whatever went wrong, the user gets one line, not a traceback
        message = str(error).splitlines()[0] if str(error) else type(error).__name__
        return f"qor-srm: {job.target.removesuffix(' regions')!r}: {message}"
    return labels.reshape(job.shape)


class SegmentWidget(FunctionGui):
    """Segments the chosen image layer into the Labels layer "<name> regions" on a worker
    thread, and segments it again into that layer on every further press."""

    def __init__(self, viewer: Viewer):
        super().__init__(self._run, call_button="Segment", param_options=PARAMETERS)
        self._viewer = viewer
        self._job: Job | None = None  # the run going on
        self._worker = None
        self._bar: progress | None = None
        self._again = False  # a run was asked for while one went on
        self._closed = False
        self._live_timer = QTimer(interval=LIVE_DELAY_MS, singleShot=True)
        self._live_timer.timeout.connect(self._live_run)
        for name in ("Q", "min_size", "sigma", "max_bound_size"):
            self[name].changed.connect(self._setting_changed)
        self.live.changed.connect(self._live_toggled)
        self.native.destroyed.connect(self._close)

    @property
    def busy(self) -> bool:
        """Whether a run goes on or waits to start."""
        return self._job is not None

    def _run(self, image: Image, Q: float = 32.0, min_size: int = 0, sigma: float = 0.0, max_bound_size: int = 0,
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
            Gaussian smoothing before segmenting, in pixels (0: none).
        max_bound_size : int
            Regions of more pixels merge with the bound of a region of this many, so that
            an unevenly lit volume does not split along its shading (0: none).
        live : bool
            Segment a 2D image again while Q, min_size, sigma or max_bound_size change.
        """
        if self.busy:
            self._again = True
            return
        if image is None:
            show_error("qor-srm: there is no image layer to segment")
            return
        try:
            job = plan(image, self._viewer.dims, Q, min_size, sigma, max_bound_size)
        except ValueError as error:
            show_error(f"qor-srm: {error}")
            return
        self._job = job
        self.call_button.text = "Segmenting…"
        self.call_button.enabled = False
        # The bar shows in napari's activity dock; a delay that never ends keeps tqdm, under
        # it, from also writing a line to the terminal for every run of a slider drag.
        self._bar = progress(total=0, desc=f"qor-srm: segmenting {image.name!r}", delay=math.inf)
        self._worker = create_worker(
            segment_job, job, _connect={"returned": partial(self._show, job), "finished": self._finished}
        )

    def _show(self, job: Job, result: np.ndarray | str) -> None:
        if self._closed:
            return
        if isinstance(result, str):
            show_error(result)
            return
        existing = [layer for layer in self._viewer.layers if layer.name == job.target and isinstance(layer, Labels)]
        if existing:
            existing[0].data = result
            # Setting a placement redraws the layer even when nothing changes, which would
            # slow every live run down: only what changed is set.
            for name, value in job.placement.items():
                current = getattr(existing[0], name)
                if not np.array_equal(getattr(current, "affine_matrix", current), value):
                    setattr(existing[0], name, value)
        else:
            self._viewer.add_labels(result, name=job.target, **job.placement)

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

    def _setting_changed(self) -> None:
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
        if live and image is not None and not self._segments_2d(image):
            show_info(f"qor-srm: live mode segments 2D images; press Segment for the volume {image.name!r}")

    def _segments_2d(self, image: Image) -> bool:
        try:
            return plan(image, self._viewer.dims, 1.0, 0, 0.0).ndim == 2
        except ValueError:
            return False

    def _close(self) -> None:
        """The widget goes with its viewer: a run still going on ends unseen."""
        self._closed = True
        self._live_timer.stop()
        if self._worker is not None:
            self._worker.quit()
