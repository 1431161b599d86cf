"""GeoTIFF scenes beyond the memory budget: read in windows into a dask array, segmented
chunk by chunk by qor_srm_dask.segment, the labels written window by window; the polygons
and statistics then made window by window from the labels written, the segments that
windows cut dissolved into one."""

import math
import os
import shutil
import tempfile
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
# What the process that writes the labels keeps aside for itself (its libraries, the windows
# in hand), what a worker's libraries take, and the least memory a worker is given.
CLIENT = 512 << 20
WORKER_LIBRARIES = 300 << 20
MIN_WORKER = 384 << 20


def layout(per_pixel: int, budget: int) -> tuple[int, int, int]:
    """The side of the square windows, a multiple of the label raster's tiles so that each
    window writes whole tiles; the number of workers (up to 4); and the memory each may
    keep before it spills.  A worker's window, with what comes in and goes out around it,
    takes a quarter of what its libraries leave it."""
    workers = max(1, min(os.process_cpu_count() or 1, 4))
    while True:
        limit = max(budget - CLIENT, 0) // workers
        side = math.isqrt(max(limit - WORKER_LIBRARIES, 0) // (4 * per_pixel)) // geotiff.TILE * geotiff.TILE
        if side >= MIN_SIDE or workers == 1:
            break
        workers -= 1
    return max(side, MIN_SIDE), workers, max(limit, MIN_WORKER)


def segment_windows(job: Job, scene: geotiff.Scene, stop, start: float, mask, kept: dict, budget: int) -> Outcome:
    import dask
    import dask.array as da

    import qor_srm_dask

    from .geo import bytes_per_pixel

    if "means" in job.outputs:
        raise Refused("a scene segmented in windows gives labels, polygons and a table, not means: run it with "
                      "--output labels, or give --memory enough for the scene whole")
    side, workers, limit = layout(bytes_per_pixel(job, scene), budget)
    windows = windows_of(scene.shape, side)
    read = dask.delayed(_read, pure=True)
    pixels = da.block([[da.from_delayed(read(job.source, scene.bands, window), (len(scene.bands), *window[2:]),
                                        scene.dtype) for window in row] for row in windows])
    # The mask is read by tasks of its own: the chunked method counts the pixels inside
    # before it segments any chunk, and a mask made from the pixels' tasks would keep every
    # window read until that count is made.
    inside = None
    if scene.nodata is not None or scene.dtype.kind == "f":
        read_inside = dask.delayed(_read_inside, pure=True)
        inside = da.block([[da.from_delayed(read_inside(job.source, scene.bands, scene.nodata, window), window[2:],
                                            bool) for window in row] for row in windows])
    if mask is not None:
        given = da.from_array(mask, chunks=pixels.chunks[1:])
        inside = given if inside is None else inside & given
    with warnings_kept(kept):
        try:
            labels = qor_srm_dask.segment(pixels, **job.settings, channel_axis=0, data_range=job.data_range,
                                          spacing=job.spacing, mask=inside)
        except (TypeError, ValueError) as error:
            raise Refused(f"{scene.dtype} scene of {len(scene.bands)} bands, {scene.shape}: {error}") from None
    path = Path(job.outputs["labels"])
    temporary = geotiff.temporary_name(path)
    segments = Polygons(job.outputs.get("polygons"), job.outputs.get("table"))
    try:
        with geotiff_writer(temporary, geotiff.label_profile(scene, labels.dtype)) as target:
            regions = store(labels, target, workers, limit, path.parent)
        if segments.path is not None or segments.table is not None:
            measure(scene, temporary, side, workers, segments)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True, interrupted=True)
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


def _read_inside(source: str, bands: list[int], nodata, window: tuple[int, int, int, int]) -> np.ndarray:
    return geotiff.inside(_read(source, bands, window), nodata)


def _read(source: str, bands: list[int], window: tuple[int, int, int, int]) -> np.ndarray:
    import rasterio
    from rasterio.windows import Window

    row, column, height, width = window
    with rasterio.open(source) as dataset:
        return dataset.read(bands, window=Window(column, row, width, height))


def store(labels, target, workers: int, memory_limit: int, near: Path) -> int:
    """Computes the labels on worker processes that spill to disk beyond memory_limit each,
    writes each window here as it comes, and returns the number of regions.  The chunked
    method uses every chunk twice, before its join and after it, and keeps each in memory
    in between: on threads that is the whole scene, while a worker's spilling bounds it.
    On a worker of a cluster (--scheduler), the chunks go to that cluster."""
    from dask.distributed import Client, LocalCluster, as_completed, get_worker, worker_client

    blocks = labels.to_delayed().ravel()
    starts = [np.cumsum((0, *sizes))[:-1] for sizes in labels.chunks]
    origins = [(row, column) for row in starts[0] for column in starts[1]]
    spill = None
    try:
        get_worker()
    except ValueError:
        # The spilled chunks go beside the outputs, in a hidden folder removed at the end.
        spill = Path(tempfile.mkdtemp(prefix=".qor-srm-spill-", dir=near))
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                               memory_limit=memory_limit, local_directory=str(spill))
        client = Client(cluster)
    else:
        cluster, client = None, worker_client()
    regions = 0
    try:
        with client:
            futures = client.compute(list(blocks))
            origin_of = {future.key: origin for future, origin in zip(futures, origins)}
            for future, block in as_completed(futures, with_results=True):
                row, column = origin_of[future.key]
                target[slice(row, row + block.shape[0]), slice(column, column + block.shape[1])] = block
                regions = max(regions, int(block.max(initial=0)))
                future.release()
    finally:
        if cluster is not None:
            cluster.close()
            shutil.rmtree(spill, ignore_errors=True)
    return regions


class geotiff_writer:
    """A label raster open for writing, filled window by window."""

    def __init__(self, path: Path, profile: dict):
        self.path, self.profile = path, profile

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
