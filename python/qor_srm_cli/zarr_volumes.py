"""Zarr volumes, segmented chunk by chunk with qor_srm_dask."""

import os
import shutil
import threading
import time
from pathlib import Path

from qor_srm_function import _few_levels_reported

from .few_levels import file_warning
from .jobs import Job, Outcome, Unreadable


def segment_zarr(job: Job, stop, start: float, mask=None) -> Outcome:
    """A zarr array segmented chunk by chunk, its labels written as zarr in the same chunks
    under a hidden temporary name and renamed when whole; mask: None, True inside, of the
    spatial shape: an array, or the path of a zarr array whose voxels not 0 are inside.  The
    chunks go to the cluster of the worker this runs on, or else to dask's threads: the
    volume and its labels never pass through here whole."""
    import dask.array as da
    import qor_srm_dask

    try:
        volume = da.from_zarr(job.source)
        if isinstance(mask, str):
            mask = da.from_zarr(mask) != 0
    except Exception as error:
        raise Unreadable(f"cannot read it as a zarr array: {error}") from error
    try:
        with _few_levels_reported():  # said once below, in the command's terms
            labels, regions = qor_srm_dask._segment_graph(
                volume, **job.settings, channel_axis=job.channel_axis, data_range=job.data_range, mask=mask
            )
    except (TypeError, ValueError) as error:
        return Outcome(error=f"{volume.dtype} array of shape {volume.shape}: {error}")
    path = Path(job.outputs["labels"])
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part.zarr")
    # The span is found in the same pass over the chunks as the labels.
    extent = (volume.min(), volume.max()) if job.data_range is None and volume.dtype.kind in "ui" and volume.size else ()
    try:
        _, count, *found = _compute(labels.to_zarr(str(temporary), compute=False), regions, *extent)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True)
        shutil.rmtree(path, ignore_errors=True)
        os.replace(temporary, path)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)
    message = file_warning(volume.dtype, *found) if found else None
    return Outcome(regions=int(count), seconds=time.perf_counter() - start, warnings=(message,) if message else ())


def _compute(*graphs):
    """On a Dask worker, on the worker's own cluster, the task stepping out of the worker's
    threads meanwhile; elsewhere on dask's threads."""
    import dask

    try:
        from distributed import get_worker, worker_client

        get_worker()
    except (ImportError, ValueError):
        return dask.compute(*graphs)
    with worker_client() as client:
        return client.compute(list(graphs), sync=True)
