"""GeoTIFF scenes through the command: segmented whole where they fit the memory budget,
in windows beyond it."""

import math
import os
import time
from pathlib import Path

import numpy as np

import qor_srm

from . import geotiff
from .channels import grey
from .jobs import Job, Outcome, Refused, Unreadable
from .kept_warnings import warnings_kept
from .segments import Polygons


def routed(job: Job) -> bool:
    """Whether a TIFF is read with rasterio: where rasterio is there, a GeoTIFF, one that
    tifffile cannot read, or any TIFF with an option for GeoTIFF; where it is not, such a
    file fails with the hint, and a GeoTIFF that tifffile reads is read as it always was."""
    why = geotiff.needs_rasterio(Path(job.source))
    wanted = job.geo.rasterio_only
    if geotiff.rasterio_present():
        return why is not None or wanted is not None
    if why is not None and why != "georeferenced":
        raise Unreadable(f"{why}: {geotiff.HINT}")
    if wanted is not None:
        raise Refused(f"{wanted} needs rasterio: {geotiff.HINT}")
    return False


def budget(job: Job) -> int:
    """--memory, else half of the memory available now."""
    if job.geo.memory is not None:
        return job.geo.memory
    try:
        with open("/proc/meminfo") as info:
            available = next(int(line.split()[1]) * 1024 for line in info if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return available // 2


def bytes_per_pixel(job: Job, scene: geotiff.Scene) -> int:
    """What segmenting a scene whole takes per pixel at most: its bands, the engine's 14 bytes
    and the 8 per band of the means it keeps while the regions are made, the mask, the labels
    written, the means if they are, and the polygons and their statistics if they are."""
    bands = len(scene.bands)
    size = bands * scene.dtype.itemsize + 8 * bands + 16 + 4
    if "means" in job.outputs:
        size += 8 * bands
    if "polygons" in job.outputs or "table" in job.outputs:
        size += 32
    return size


def segment_geotiff(job: Job, stop, start: float, mask: np.ndarray | None, kept: dict) -> Outcome:
    with warnings_kept(kept):
        scene = geotiff.open_scene(Path(job.source), job.geo.bands and list(job.geo.bands), job.geo.nodata)
    with scene.dataset:
        if mask is not None and mask.shape != scene.shape:
            raise Refused(f"the mask's shape {mask.shape} is not its spatial shape {scene.shape}")
        if math.prod(scene.shape) * bytes_per_pixel(job, scene) > budget(job):
            from .windows import segment_windows

            return segment_windows(job, scene, stop, start, mask, kept, budget(job))
        try:
            pixels, inside = scene.read()
        except Exception as error:
            raise Unreadable(f"cannot read it as GeoTIFF: {error}") from None
        if mask is not None:
            inside = mask if inside is None else inside & mask
        image, channel_axis = (grey(pixels, 0, None), None) if job.grey else (pixels, 0)
        from .segmenting import cancelled_on

        with warnings_kept(kept), cancelled_on(stop):
            try:
                done = qor_srm.segment(image, **job.settings, channel_axis=channel_axis, data_range=job.data_range,
                                       spacing=job.spacing, mask=inside, workers=job.threads,
                                       return_means="means" in job.outputs)
            except (TypeError, ValueError) as error:
                raise Refused(f"{pixels.dtype} scene of {len(scene.bands)} bands, {scene.shape}: {error}") from None
        labels, means = done if "means" in job.outputs else (done, None)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True, interrupted=True)
        with warnings_kept(kept):
            write_outputs(job, scene, pixels, inside, labels, means)
    # Reading and writing a TIFF with no georeferencing warn alike: one line says it.
    return Outcome(regions=int(labels.max(initial=0)), seconds=time.perf_counter() - start,
                   warnings=tuple(dict.fromkeys(kept.values())))


def write_outputs(job: Job, scene: geotiff.Scene, pixels, inside, labels, means) -> None:
    if "labels" in job.outputs:
        geotiff.write_raster(Path(job.outputs["labels"]), geotiff.label_profile(scene, labels.dtype), labels)
    if means is not None:
        fill = scene.nodata if scene.nodata is not None else (math.nan if means.dtype.kind == "f" else None)
        if inside is not None and fill is not None:
            means[:, ~inside] = fill
        profile = geotiff.label_profile(scene, means.dtype, count=len(scene.bands), nodata=fill)
        geotiff.write_raster(Path(job.outputs["means"]), profile, means, scene.names)
    if "polygons" in job.outputs or "table" in job.outputs:
        import qor_srm_geo

        frame = qor_srm_geo.polygons(labels, scene.dataset.transform, scene.dataset.crs, image=pixels,
                                     band_names=scene.names)
        segments = Polygons(job.outputs.get("polygons"), job.outputs.get("table"))
        try:
            segments.add(frame)
            segments.done(frame.iloc[:0])
        finally:
            segments.discard()
