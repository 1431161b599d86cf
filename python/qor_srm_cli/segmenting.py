"""One file read, segmented and written: the task that threads and Dask workers run."""

import contextlib
import threading
import time
import warnings
from pathlib import Path

import numpy as np

import qor_srm
from qor_srm_function import _few_levels_reported

from . import geo, writers
from .channels import channels_and_time, grey
from .few_levels import file_warning, span
from .formats import file_format
from .jobs import Job, Outcome, Refused, Unreadable
from .kept_warnings import warnings_kept
from .readers import Picture, read
from .zarr_volumes import segment_zarr

# How often a segmentation's watcher looks at `stop`: well within the second an interrupted
# run takes to end.
WATCH_SECONDS = 0.1


def segment_file(job: Job, stop=None, mask: np.ndarray | None = None) -> Outcome:
    """Reads, segments and writes one file; any failure is returned as the file's outcome, so
    that one bad file does not end the run.  A set `stop` (anything with is_set() and
    wait(timeout)) makes it return without starting, end its segmentation at the next
    poll, or return before it starts writing.  mask: of the spatial shape of every file,
    True inside."""
    if stop is not None and stop.is_set():
        return Outcome(stopped=True)
    start = time.perf_counter()
    kept = {}
    try:
        source = Path(job.source)
        if file_format(source) == "Zarr":
            return segment_zarr(job, stop, start, mask)
        if file_format(source) == "TIFF" and geo.routed(job):
            if job.hierarchy:
                raise Refused("a GeoTIFF read with rasterio has no hierarchy: run it without --regions and --contours")
            return geo.segment_geotiff(job, stop, start, mask, kept)
        with warnings_kept(kept):
            picture = read(source)
            kept.update((note, note) for note in picture.notes)
            with cancelled_on(stop):
                results, regions = segmented(picture, job, mask, stop)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True, interrupted=True)
        for kind, path in job.outputs.items():
            writers.write(Path(path), *results[kind], picture.nifti, picture.calibration)
    except (Unreadable, Refused) as error:
        return Outcome(error=str(error), warnings=tuple(kept.values()))
    except MemoryError:
        return Outcome(error="not enough memory to segment it")
    except OSError as error:
        return Outcome(error=f"cannot write the result: {error}")
    except KeyboardInterrupt:
        if stop is None or not stop.is_set():
            raise
        return Outcome(stopped=True, interrupted=True)
    return Outcome(regions=regions, seconds=time.perf_counter() - start, warnings=tuple(kept.values()))


@contextlib.contextmanager
def cancelled_on(stop):
    """Within the block, the segmentations of this thread end with KeyboardInterrupt at their
    next poll once `stop` is set: a thread that is not the main one never sees Ctrl-C, and a
    Dask worker process ignores it."""
    if stop is None:
        yield
        return
    cancellation, over = qor_srm._Cancellation(), threading.Event()

    def watch():
        while not over.is_set():
            try:
                stopped = stop.wait(WATCH_SECONDS)
            except Exception:  # a Dask event may time out on a loaded scheduler: asked again
                stopped = False
                over.wait(WATCH_SECONDS)
            if stopped:
                cancellation.cancel()
                return

    with cancellation:
        threading.Thread(target=watch, daemon=True, name="qor-srm stop watcher").start()
        try:
            yield
        finally:
            over.set()


def segmented(picture: Picture, job: Job, mask: np.ndarray | None, stop=None) -> tuple[dict, int]:
    """The labels and means (or, for the hierarchy, contour map) of a picture, each with the
    axes to record for it, and the number of regions.  A T axis is segmented one time point at a time and kept in both outputs.
    The spacing is --spacing's, else the one an ImageJ or OME file records."""
    pixels, axes = picture.pixels, picture.axes
    if not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    channel, time_axis = channels_and_time(picture, job.channel_axis)
    if job.grey and channel is not None:
        pixels = grey(pixels, channel, axes)
        axes = None if axes is None else axes[:channel] + axes[channel + 1:]
        time_axis = axes.find("T") if axes is not None and "T" in axes else None
        channel = None
    spatial = tuple(n for k, n in enumerate(pixels.shape) if k not in (channel, time_axis))
    if mask is not None and mask.shape != spatial:
        raise Refused(f"the mask's shape {mask.shape} is not its spatial shape {spatial}")
    if time_axis is None:
        points = [pixels]
    else:
        points = [np.take(pixels, t, axis=time_axis) for t in range(pixels.shape[time_axis])]
    # Given always, so that a volume whose last axis has 3 or 4 voxels is not taken for colour.
    channel_axis = None if channel is None else channel - (time_axis is not None and time_axis < channel)
    spacing = job.spacing
    if spacing is None and picture.calibration is not None:
        letters = "".join(letter for k, letter in enumerate(axes) if k not in (channel, time_axis))
        spacing = picture.calibration.spacing(letters) if set(letters) <= set("ZYX") else None
    done = []
    for point in points:
        if stop is not None and stop.is_set():
            raise KeyboardInterrupt
        try:
            if job.hierarchy:
                with _few_levels_reported():
                    done.append(hierarchy_cut(point, job, channel_axis, spacing, mask))
            else:
                with _few_levels_reported():
                    done.append(qor_srm.segment(point, **job.settings, channel_axis=channel_axis,
                                                data_range=job.data_range, spacing=spacing, mask=mask,
                                                workers=job.threads, return_means=True))
        except (TypeError, ValueError) as error:
            raise Refused(f"{pixels.dtype} array of shape {pixels.shape}: {error}") from None
    found = None if job.data_range is not None else span(points, channel_axis, mask)
    message = None if found is None else file_warning(pixels.dtype, *found)
    if message is not None:
        warnings.warn(message, UserWarning, stacklevel=1)
    regions = sum(int(labels.max(initial=0)) for labels, _ in done)
    # With the hierarchy, the second of each pair is the contour map, of the labels' shape.
    if time_axis is None:
        labels, second = done[0]
    else:
        labels_time = time_axis - (channel is not None and channel < time_axis)
        labels = np.stack([labels for labels, _ in done], axis=labels_time)
        second = np.stack([s for _, s in done], axis=labels_time if job.hierarchy else time_axis)
    label_axes = axes if axes is None or channel is None else axes[:channel] + axes[channel + 1:]
    if job.hierarchy:
        return {"labels": (labels, label_axes), "contours": (second, label_axes)}, regions
    return {"labels": (labels, label_axes), "means": (second, axes)}, regions


def hierarchy_cut(point: np.ndarray, job: Job, channel_axis: int | None, spacing, mask: np.ndarray | None):
    """The labels of a cut of the point's hierarchy with job.regions regions (as near as the
    tree has: no fewer than the pieces that never touch, no more than the finest regions),
    or its finest labels; then its contour map."""
    tree = qor_srm.hierarchy(point, **job.settings, channel_axis=channel_axis, data_range=job.data_range,
                             spacing=spacing, mask=mask, workers=job.threads)
    labels = tree.labels
    if job.regions is not None:
        labels = tree.cut(n_regions=min(max(job.regions, tree.n_components), tree.n_regions))
    return labels, tree.contours()
