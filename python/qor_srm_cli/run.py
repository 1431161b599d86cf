"""Running the jobs: on threads of this process, or on a Dask cluster."""

import contextlib
import dataclasses
import os
import signal
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from .jobs import Job
from .report import Report
from .scheduler import NoScheduler
from .segmenting import segment_file


def run_threads(jobs: list[Job], workers: int, report: Report, mask: np.ndarray | None = None) -> None:
    # qor_srm.segment lets go of the interpreter lock, and so do the codecs of tifffile,
    # Pillow and zlib for most of their work: threads keep the cores busy without copying
    # any image between processes.
    stop = threading.Event()
    # A lone file takes every thread of the pool for its one segmentation; several files
    # take one each, so that the pool's threads and the segmentations' never multiply.
    if len(jobs) == 1:
        jobs = [dataclasses.replace(jobs[0], threads=workers)]
    # Ctrl-C (or SIGTERM) only asks the loop below to wind down.  Raised wherever the loop
    # happens to be, KeyboardInterrupt could leave a lock of the pool's futures held, and the
    # pool would then wait for ever on the worker that needs it.
    with _signals_set(stop), ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {pool.submit(segment_file, job, stop, mask): job.shown for job in jobs}
        while pending and not stop.is_set():
            finished, _ = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            for future in finished:
                report.collect(pending.pop(future), future.result, "unexpected error: ")
        if stop.is_set():
            # Running segmentations end at their next poll; files being written are finished,
            # renamed and reported; the others are not started.
            pool.shutdown(wait=True, cancel_futures=True)
            for future, shown in pending.items():
                if not future.cancelled():
                    report.collect(shown, future.result, "unexpected error: ")
            raise KeyboardInterrupt


@contextlib.contextmanager
def _signals_set(event: threading.Event):
    """Within the block, SIGINT and SIGTERM set event instead of raising; only the main thread
    can handle signals, so elsewhere nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.signal(number, lambda *_: event.set()) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def local_cluster(workers: int):
    from dask.distributed import LocalCluster

    # Worker processes that ignore Ctrl-C finish the file in hand while this process winds
    # the run down; Python keeps SIGINT ignored in a child that starts so.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # A free port: the usual 8787 may belong to another run, and taking it then warns.
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    finally:
        signal.signal(signal.SIGINT, previous)


def run_dask(jobs: list[Job], address: str, workers: int, report: Report, mask: np.ndarray | None = None) -> None:
    if not jobs:
        return
    from dask.distributed import Client, Event, as_completed
    from dask.distributed import wait as wait_all

    cluster = local_cluster(workers) if address == "local" else None
    try:
        try:
            client = Client(cluster if cluster is not None else address)
        except (OSError, ValueError) as error:
            raise NoScheduler(f"cannot connect to the Dask scheduler at {address}: {error}") from None
        interrupted = threading.Event()
        with client, _signals_set(interrupted):
            stop = Event(f"qor-srm-stop-{os.getpid()}-{time.time_ns()}", client=client)
            # The mask goes to the cluster once, not with every file.
            mask = None if mask is None else client.scatter(mask, broadcast=True)
            pending = {client.submit(segment_file, job, stop, mask, pure=False): job.shown for job in jobs}
            finished = as_completed(pending)
            # As in run_threads, Ctrl-C only sets `interrupted`, which this loop looks at.
            while not finished.is_empty() and not interrupted.wait(0.1):
                for future in finished.next_batch(block=False):
                    report.collect(pending.pop(future), future.result, "the task failed on the cluster: ")
            if interrupted.is_set():
                # Those not started see the event and return at once, running segmentations
                # end at their next poll, and those writing finish their files, which are
                # reported.
                stop.set()
                wait_all(list(pending))
                for future, shown in pending.items():
                    report.collect(shown, future.result, "the task failed on the cluster: ")
                raise KeyboardInterrupt
    finally:
        if cluster is not None:
            cluster.close()
