"""qor_srm_dask.segment against qor_srm.segment on the same volumes.

    python bench/dask_volumes.py agreement [--quick]
    python bench/dask_volumes.py large [--n 1024] [--chunks 128] [--memory-limit 4GiB]

agreement: adapted Rand error and variation of information (skimage.metrics) between the
chunked and the one-machine labels, on three kinds of volume at 256³ and 512³ in chunks of
64³ to 256³, on dask's threads; and, for scale, between the one-machine labels and those of
the same volume with its slices reversed, which changes only the order of equal pairs.
large: the benchmark's volume at N³ as a zarr array in chunks of CHUNKS³, segmented into
zarr on a LocalCluster of two worker processes (one thread each, MEMORY_LIMIT each), and by
qor_srm.segment in one process: the times, the peak resident memory of every worker and of
the client (sampled every 50 ms), and both region counts.  Each side runs in a fresh process.
--quick runs agreement on 128³ volumes only, for checking the script.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def blobs(n):
    """Two grey levels in blobs, with noise: the volume of the guide's first examples."""
    from skimage import data

    grains = data.binary_blobs(n, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
    noise = np.random.default_rng(0).normal(0, 15, grains.shape)
    return (60 + 120 * grains + noise).clip(0, 255).astype(np.uint8)


def cells(n):
    """Blobs of many grey levels on a dark ground, lit more brightly towards the back, with
    noise: like stained cells in a light-sheet stack."""
    from skimage import data, measure

    pieces = measure.label(data.binary_blobs(n, blob_size_fraction=0.06, n_dim=3, volume_fraction=0.25, rng=3))
    rng = np.random.default_rng(3)
    levels = rng.integers(90, 220, pieces.max() + 1)
    levels[0] = 40
    shading = np.linspace(0, 20, n)[:, np.newaxis, np.newaxis]
    return (levels[pieces] + shading + rng.normal(0, 10, pieces.shape)).clip(0, 255).astype(np.uint8)


def scan(n):
    """The benchmark's volume: two photographs blended slice by slice, with noise."""
    from worker import volume

    return volume(n, "u8")


def agreement(quick):
    import dask
    import dask.array as da
    import qor_srm
    import qor_srm_dask
    from skimage import metrics

    def compare(one, other):
        error, _, _ = metrics.adapted_rand_error(one, other)
        split, merge = metrics.variation_of_information(one, other)
        return f"{error:.4f} | {split:.3f} | {merge:.3f}"

    sizes = [128] if quick else [256, 512]
    chunks = {128: (32, 64), 256: (64, 128), 512: (64, 128, 256)}
    print("| volume | Q | chunks | regions, one machine | regions, chunked | adapted Rand error | VI split | VI merge "
          "| s, one machine | s, chunked |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        for name, make, q in (("blobs", blobs, 8), ("cells", cells, 16), ("scan", scan, 32)):
            image = make(n)
            start = time.perf_counter()
            one = qor_srm.segment(image, q)
            one_seconds = time.perf_counter() - start
            # The same volume upside down, on one machine: how far the order of the pairs
            # alone moves the result.
            flipped = qor_srm.segment(image[::-1], q)[::-1]
            print(f"| {name} {n}³ | {q} | one machine, slices reversed | {one.max()} | {flipped.max()} | "
                  f"{compare(one, flipped)} | {one_seconds:.1f} | |", flush=True)
            del flipped
            for chunk in chunks[n]:
                start = time.perf_counter()
                with dask.config.set(scheduler="threads", num_workers=2):
                    chunked = qor_srm_dask.segment(da.from_array(image, chunks=chunk), q).compute()
                seconds = time.perf_counter() - start
                print(f"| {name} {n}³ | {q} | {chunk}³ | {one.max()} | {chunked.max()} | {compare(one, chunked)} "
                      f"| {one_seconds:.1f} | {seconds:.1f} |", flush=True)
                del chunked


class PeakMemory:
    """The largest resident set of each process, sampled every 50 ms while the block runs."""

    def __init__(self, pids):
        import psutil

        self.processes = {pid: psutil.Process(pid) for pid in pids}
        self.peak = dict.fromkeys(pids, 0)
        self.done = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def sample(self):
        while not self.done.wait(0.05):
            for pid, process in self.processes.items():
                try:
                    self.peak[pid] = max(self.peak[pid], process.memory_info().rss)
                except Exception:
                    pass  # a worker that died and was restarted: its successor is not sampled


def run_dask(source, target, memory_limit):
    """The cluster side of `large`, in a process of its own: prints one JSON object."""
    import dask.array as da
    import distributed
    import qor_srm_dask

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, memory_limit=memory_limit,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        workers = client.run(os.getpid)
        with PeakMemory([os.getpid(), *workers.values()]) as memory:
            start = time.perf_counter()
            labels, regions = qor_srm_dask._segment_graph(da.from_zarr(source), 32)
            _, count = client.compute([labels.to_zarr(target, compute=False), regions], sync=True)
            seconds = time.perf_counter() - start
        restarted = sorted(set(client.run(os.getpid).values()) - set(workers.values()))
    peaks = [memory.peak[pid] / 2**30 for pid in workers.values()]
    print(json.dumps({"seconds": seconds, "regions": count, "worker_peak_gib": peaks,
                      "client_peak_gib": memory.peak[os.getpid()] / 2**30, "restarted_workers": len(restarted)}))


def run_one(source):
    """The one-machine side of `large`: the volume read into memory, then segmented."""
    import qor_srm
    import zarr

    image = zarr.open_array(source, mode="r")[:]
    start = time.perf_counter()
    labels = qor_srm.segment(image, 32)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "regions": int(labels.max()),
                      "peak_gib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20}))


def large(n, chunk, memory_limit):
    import dask.array as da

    folder = Path(tempfile.mkdtemp(prefix="qor-srm-dask-", dir=os.environ.get("TMPDIR")))
    try:
        source, target = str(folder / "volume.zarr"), str(folder / "labels.zarr")
        da.from_array(scan(n), chunks=chunk).to_zarr(source)
        me = [sys.executable, __file__]
        cluster = json.loads(subprocess.run(me + ["_dask", source, target, memory_limit], check=True,
                                            stdout=subprocess.PIPE, text=True).stdout)
        one = json.loads(subprocess.run(me + ["_one", source], check=True, stdout=subprocess.PIPE,
                                        text=True).stdout)
    finally:
        shutil.rmtree(folder)
    print(f"{n}³ uint8 volume, zarr chunks {chunk}³, LocalCluster of 2 workers × 1 thread, {memory_limit} each")
    print(f"qor_srm_dask.segment -> to_zarr: {cluster['seconds']:.1f} s, {cluster['regions']} regions; peak resident "
          f"memory per worker {', '.join(f'{p:.2f}' for p in cluster['worker_peak_gib'])} GiB, client "
          f"{cluster['client_peak_gib']:.2f} GiB; workers restarted: {cluster['restarted_workers']}")
    print(f"qor_srm.segment in one process: {one['seconds']:.1f} s, {one['regions']} regions; peak resident memory "
          f"{one['peak_gib']:.2f} GiB (volume included)")


def main():
    if sys.argv[1:2] == ["_dask"]:
        return run_dask(*sys.argv[2:])
    if sys.argv[1:2] == ["_one"]:
        return run_one(sys.argv[2])
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("what", choices=("agreement", "large"))
    parse.add_argument("--quick", action="store_true", help="agreement on 128³ volumes only")
    parse.add_argument("--n", type=int, default=1024, help="edge of the large volume")
    parse.add_argument("--chunks", type=int, default=128, help="edge of the large volume's chunks")
    parse.add_argument("--memory-limit", default="4GiB", help="of each worker")
    args = parse.parse_args()
    if args.what == "agreement":
        agreement(args.quick)
    else:
        large(args.n, args.chunks, args.memory_limit)


if __name__ == "__main__":
    main()
