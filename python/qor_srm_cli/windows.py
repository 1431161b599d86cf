"""GeoTIFF scenes beyond the memory budget: read in windows into a dask array, segmented
chunk by chunk by qor_srm_dask.segment, the labels written window by window; the polygons
and statistics then made window by window from the labels written, the segments that
windows cut dissolved into one."""

import math
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from . import geotiff
from .jobs import Job, Outcome, Refused
from .kept_warnings import warnings_kept
from .segments import Polygons

# The smallest side of a window: one tile of the label raster.
MIN_SIDE = geotiff.TILE


def layout(shape: tuple[int, int], per_pixel: int, budget: int) -> tuple[int, int]:
    """The side of the square windows, a multiple of the label raster's tiles so that each
    window writes whole tiles, and the number segmented at once: half the budget goes to the
    windows in hand, the rest to the join and to the reads and writes in flight."""
    threads = max(1, min(os.process_cpu_count() or 1, 4))
    while True:
        side = math.isqrt(budget // 2 // (threads * per_pixel)) // geotiff.TILE * geotiff.TILE
        if side >= MIN_SIDE or threads == 1:
            break
        threads -= 1
    return max(side, MIN_SIDE), threads


def segment_windows(job: Job, scene: geotiff.Scene, stop, start: float, mask, kept: dict, budget: int) -> Outcome:
    import dask
    import dask.array as da

    import qor_srm_dask

    from .geo import bytes_per_pixel

    if "means" in job.outputs:
        raise Refused("a scene segmented in windows gives labels, polygons and a table, not means: run it with "
                      "--output labels, or give --memory enough for the scene whole")
    # The mask, a byte a pixel, is made whole first, in a pass of its own: the chunked method
    # counts the pixels inside before it segments any chunk, and a mask of the same tasks
    # as the pixels would keep every window read until that count is made.
    outside_possible = scene.nodata is not None or scene.dtype.kind == "f"
    kept_mask = math.prod(scene.shape) if outside_possible or mask is not None else 0
    side, threads = layout(scene.shape, bytes_per_pixel(job, scene), max(budget - kept_mask, 0))
    inside = mask
    if outside_possible:
        inside = inside_of(scene, side, threads) if mask is None else inside_of(scene, side, threads) & mask
    if inside is not None and inside.all():
        inside = None
    read = dask.delayed(_read, pure=True)
    pixels = da.block([[da.from_delayed(read(job.source, scene.bands, window), (len(scene.bands), *window[2:]),
                                        scene.dtype) for window in row] for row in windows_of(scene.shape, side)])
    with warnings_kept(kept):
        try:
            labels = qor_srm_dask.segment(pixels, **job.settings, channel_axis=0, data_range=job.data_range,
                                          mask=inside)
        except (TypeError, ValueError) as error:
            raise Refused(f"{scene.dtype} scene of {len(scene.bands)} bands, {scene.shape}: {error}") from None
    path = Path(job.outputs["labels"])
    temporary = geotiff.temporary_name(path)
    segments = Polygons(job.outputs.get("polygons"), job.outputs.get("table"))
    try:
        with dask.config.set(scheduler="threads", num_workers=threads):
            with geotiff_writer(temporary, geotiff.label_profile(scene, labels.dtype)) as target:
                _, regions = dask.compute(da.store(labels, target, lock=target.lock, compute=False), labels.max())
        if segments.path is not None or segments.table is not None:
            measure(scene, temporary, side, threads, segments)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True)
        os.replace(temporary, path)
        segments.done(_empty_frame(scene))
    finally:
        temporary.unlink(missing_ok=True)
        segments.discard()
    return Outcome(regions=int(regions), seconds=time.perf_counter() - start, warnings=tuple(kept.values()))


def windows_of(shape: tuple[int, int], side: int) -> list[list[tuple[int, int, int, int]]]:
    """The windows (row, column, height, width) of a scene, row by row."""
    height, width = shape
    return [[(r, c, min(side, height - r), min(side, width - c)) for c in range(0, width, side)]
            for r in range(0, height, side)]


def inside_of(scene: geotiff.Scene, side: int, threads: int) -> np.ndarray:
    """The scene's mask (True inside), read window by window."""
    inside = np.empty(scene.shape, bool)

    def fill(window):
        row, column, height, width = window
        inside[row : row + height, column : column + width] = geotiff.inside(
            _read(scene.dataset.name, scene.bands, window), scene.nodata)

    with ThreadPoolExecutor(max_workers=threads) as pool:
        list(pool.map(fill, [window for row in windows_of(scene.shape, side) for window in row]))
    return inside


def _read(source: str, bands: list[int], window: tuple[int, int, int, int]) -> np.ndarray:
    import rasterio
    from rasterio.windows import Window

    row, column, height, width = window
    with rasterio.open(source) as dataset:
        return dataset.read(bands, window=Window(column, row, width, height))


class geotiff_writer:
    """A label raster open for writing, which da.store fills window by window under its lock:
    GDAL's datasets take one thread at a time."""

    def __init__(self, path: Path, profile: dict):
        self.path, self.profile, self.lock = path, profile, threading.Lock()

    def __enter__(self):
        import rasterio

        self.dataset = rasterio.open(self.path, "w", **self.profile)
        return self

    def __exit__(self, *exc):
        self.dataset.close()

    def __setitem__(self, where, block):
        from rasterio.windows import Window

        rows, columns = where
        window = Window(columns.start, rows.start, columns.stop - columns.start, rows.stop - rows.start)
        self.dataset.write(block, 1, window=window)


def measure(scene: geotiff.Scene, labels_path: Path, side: int, threads: int, segments: Polygons) -> None:
    """The polygons and statistics of the segments, window by window: a segment within one
    window is finished there and written at once; the pieces of the segments that windows
    cut, with their sums, wait to be dissolved and added up at the end."""
    import qor_srm_geo

    windows = [window for row in windows_of(scene.shape, side) for window in row]
    cut = []
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for whole, pieces in pool.map(lambda window: _window(scene, labels_path, window), windows):
            if whole is not None:
                segments.add(_finished(scene, *whole))
            cut.append(pieces)
    found = np.concatenate([pieces[0] for pieces in cut])
    parts = np.concatenate([pieces[1] for pieces in cut])
    present, index = np.unique(np.concatenate([pieces[2] for pieces in cut]), return_inverse=True)
    moments = [np.concatenate([pieces[3][k] for pieces in cut]) for k in range(3)]
    totals = [np.zeros((len(present), *m.shape[1:]), m.dtype) for m in moments]
    for total, m in zip(totals, moments):
        np.add.at(total, index, m)
    labels, geometries = qor_srm_geo._dissolved(found, parts)
    if len(labels):
        segments.add(_finished(scene, labels, geometries, present, *totals))


def _window(scene: geotiff.Scene, labels_path: Path, window):
    """The polygons and moments of one window: (labels, geometries, present, pixels, sums,
    squares) of the segments wholly inside, None if there are none, and of the pieces of the
    others (labels and geometries of the pieces, then the labels present and their moments)."""
    import rasterio
    from rasterio.windows import Window

    import qor_srm_geo

    row, column, h, w = window
    frame = Window(column, row, w, h)
    with rasterio.open(labels_path) as written:
        labels = written.read(1, window=frame)
    with rasterio.open(scene.dataset.name) as source:
        pixels = source.read(scene.bands, window=frame)
    present, compact = np.unique(labels, return_inverse=True)
    compact = compact.reshape(labels.shape) + (present[0] != 0)
    if present[0] != 0:
        present = np.concatenate([[0], present])
    moments = qor_srm_geo._moments(compact, pixels, len(present) - 1)
    found, parts = qor_srm_geo._window_polygons(labels, row, column)
    height, width = scene.shape
    edges = [labels[0] if row else (), labels[-1] if row + h < height else (),
             labels[:, 0] if column else (), labels[:, -1] if column + w < width else ()]
    crossing = np.unique(np.concatenate([np.asarray(edge, labels.dtype) for edge in edges]))
    crossing = crossing[crossing != 0]
    rows = np.searchsorted(present, crossing)
    pieces_cut = np.isin(found, crossing)
    cut = (found[pieces_cut], parts[pieces_cut], crossing,
           (moments.pixels[rows], moments.sums[rows], moments.squares[rows]))
    whole_labels, geometries = qor_srm_geo._dissolved(found[~pieces_cut], parts[~pieces_cut])
    if not len(whole_labels):
        return None, cut
    rows = np.searchsorted(present, whole_labels)
    return (whole_labels, geometries, whole_labels, moments.pixels[rows], moments.sums[rows],
            moments.squares[rows]), cut


def _finished(scene, labels, geometries, present, pixels, sums, squares):
    """The GeoDataFrame of segments whose pieces are all gathered: labels and geometries as
    _dissolved gives them, present (the same labels, increasing) with their moments."""
    import qor_srm_geo

    if not np.array_equal(labels, present):
        raise ValueError("the polygons and the moments of the windows are not of the same segments")
    zero = np.zeros((1, *sums.shape[1:]), sums.dtype)
    moments = qor_srm_geo._Moments(np.concatenate([[0], pixels]), np.concatenate([zero, sums]),
                                   np.concatenate([zero, squares]))
    frame = qor_srm_geo._frame(moments, np.arange(1, len(labels) + 1), geometries, scene.dataset.transform,
                               scene.dataset.crs, qor_srm_geo._band_names(scene.names, len(scene.bands)))
    frame["label"] = labels
    return frame


def _empty_frame(scene):
    import qor_srm_geo

    return qor_srm_geo.polygons(np.zeros((1, 1), np.int32), scene.dataset.transform, scene.dataset.crs,
                                image=np.zeros((len(scene.bands), 1, 1), scene.dtype), band_names=scene.names)
