"""qor_srm_dask.segment against qor_srm.segment and a known truth on shaded volumes, and on
a volume larger than a worker's memory.

    python bench/dask_volumes.py seams [--quick] [--caps none,1000,3000,10000]
    python bench/dask_volumes.py nuclei [--quick] [--n 128] [--q 8]
    python bench/dask_volumes.py large [--n 1024] [--chunks 128] [--memory-limit 4GiB]

seams: the cells volume (192³) at drifts of 0, 20 and 60 levels from the first slice to
the last, and the scan volume, at Q 8 and 32, with each max_bound_size of --caps, segmented
on one machine and in chunks of 32³, 64³ and 128³ on dask's threads.  For each: the adapted
Rand error (skimage.metrics.adapted_rand_error) against the truth of the cells, for one
machine and chunked; one machine against itself with the slices reversed, which changes
only the order of equal pairs; chunked against one machine; the seam ratio (seam_ratio
below); the share of neighbour pairs whose labels differ, chunked over one machine (below 1
where the chunked labels are coarser); and the times, rough on a busy machine.  --quick
runs 64³ volumes in chunks of 16³ and 32³, for checking the script.
nuclei: the nuclei volume (N³, soft-edged nuclei on a shaded ground, 12-bit in uint16, with
their truth), segmented with data_range=(0, 4095) at Q on one machine and in chunks of 32³,
64³ and 128³ (those smaller than the volume), sigma 0 and 1, max_bound_size none and 10,000:
the nuclei found one-to-one (one region with an intersection over union above 0.5) by each.
--quick runs 64³ in chunks of 32³.
large: the benchmark's volume at N³ as a zarr array in chunks of CHUNKS³, segmented into
zarr on a LocalCluster of two worker processes (one thread each, MEMORY_LIMIT each), and by
qor_srm.segment in one process: the times, the peak resident memory of every worker and of
the client (sampled every 50 ms), and both region counts.  Each side runs in a fresh process.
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


def cells(n, drift=20, blob_fraction=0.06):
    """Blobs of many grey levels on a dark ground, lit `drift` levels more brightly from the
    first slice to the last, with noise of sd 10: like stained cells in a light-sheet stack.
    Returns the volume and its truth: each blob a region, the ground one region."""
    from skimage import data, measure

    pieces = measure.label(data.binary_blobs(n, blob_size_fraction=blob_fraction, n_dim=3, volume_fraction=0.25,
                                             rng=3))
    rng = np.random.default_rng(3)
    levels = rng.integers(90, 220, pieces.max() + 1)
    levels[0] = 40
    shading = np.linspace(0, drift, n)[:, np.newaxis, np.newaxis]
    volume = (levels[pieces] + shading + rng.normal(0, 10, pieces.shape)).clip(0, 255).astype(np.uint8)
    return volume, pieces + 1


def nuclei(n, seed=1, radius=(7, 12)):
    """Ellipsoids of 800 to 2000 levels, blurred by the optics (a Gaussian of sd 1.5), on a
    ground lit unevenly (150 to 750 levels, falling off across the volume), noise of sd 30,
    12-bit values in uint16: like stained nuclei in a light-sheet stack.  No two nuclei come
    within 3 voxels.  Returns the volume and its truth: the ground 1, each nucleus 2, 3, ..."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    truth = np.zeros((n,) * 3, np.int32)
    placed = []
    wanted = int(0.6 * (n / (2 * radius[1] + 2)) ** 3)
    for _ in range(20 * wanted):
        if len(placed) == wanted:
            break
        axes, centre = rng.uniform(*radius, 3), rng.uniform(0, n, 3)
        if any(np.linalg.norm(centre - c) < axes.max() + r + 3 for c, r in placed):
            continue
        low = np.maximum((centre - axes - 1).astype(int), 0)
        high = np.minimum((centre + axes + 2).astype(int), n)
        box = tuple(slice(a, b) for a, b in zip(low, high))
        grid = np.ogrid[box]
        inside = sum(((g - c) / a) ** 2 for g, c, a in zip(grid, centre, axes)) <= 1
        if inside.any():
            placed.append((centre, axes.max()))
            truth[box][inside] = len(placed)
    levels = rng.integers(800, 2000, len(placed) + 1).astype(float)
    levels[0] = 0
    soft = ndimage.gaussian_filter(levels[truth], 1.5)
    z, y, x = (axis / np.float64(n - 1) for axis in np.ogrid[:n, :n, :n])
    ground = 150 + 600 * np.exp(-((y - 0.3) ** 2 + (x - 0.6) ** 2) / 0.5) * (1 - 0.5 * z)
    volume = ground + soft + rng.normal(0, 30, truth.shape)
    return volume.clip(0, 4095).astype(np.uint16), truth + 1


def found(truth, labels):
    """How many regions of the truth other than the ground (1) one label matches one-to-one:
    an intersection over union above 0.5, which no other label can reach as well."""
    t, l = truth.ravel().astype(np.int64), labels.ravel().astype(np.int64)
    width = l.max() + 1
    pairs, overlap = np.unique(t * width + l, return_counts=True)
    which, label = pairs // width, pairs % width
    union = np.bincount(t)[which] + np.bincount(l)[label] - overlap
    return len(np.unique(which[(overlap / union > 0.5) & (which > 1)]))


def scan(n):
    """The benchmark's volume: two photographs blended slice by slice, with noise."""
    from worker import volume

    return volume(n, "u8")


def face_ratio(labels, chunks):
    """How much more often labels change across the planes where chunks meet than across the
    others.  Along each axis, plane k lies between the voxels at k - 1 and k; it is a face
    plane where a chunk starts at k (chunks per axis as dask gives them).  The rate of a set
    of planes is the number of neighbour pairs across them whose labels differ, over the
    number of those pairs; the ratio is the face planes' rate over the other planes'."""
    changed, pairs = np.zeros(2), np.zeros(2)
    for axis, sizes in enumerate(chunks):
        moved = np.moveaxis(labels, axis, 0)
        per_plane = (moved[1:] != moved[:-1]).reshape(len(moved) - 1, -1).sum(axis=1)
        face = np.zeros(len(moved) - 1, bool)
        face[np.cumsum(sizes)[:-1] - 1] = True
        area = moved[0].size
        changed += per_plane[face].sum(), per_plane[~face].sum()
        pairs += face.sum() * area, (~face).sum() * area
    rates = changed / np.maximum(pairs, 1)
    return rates[0] / rates[1]


def boundary_rate(labels):
    """The share of neighbour pairs whose labels differ: how finely labels are cut."""
    changed = pairs = 0
    for axis in range(labels.ndim):
        moved = np.moveaxis(labels, axis, 0)
        changed += np.count_nonzero(moved[1:] != moved[:-1])
        pairs += moved[1:].size
    return changed / pairs


def seam_ratio(chunked, one, chunks):
    """The seam ratio: face_ratio of the chunked labels over face_ratio of one machine's
    labels of the same volume at the same planes.  1 where the chunk grid does not show
    beyond what one machine's labels do there by chance; 2 where labels change twice as
    often across the faces as one machine's make them."""
    return face_ratio(chunked, chunks) / face_ratio(one, chunks)


def truth_error(truth, labels):
    """Adapted Rand error of labels against the truth, every region of the truth counted (the
    ground is region 1, not label 0, which skimage would leave out)."""
    from skimage import metrics

    return metrics.adapted_rand_error(truth, labels, ignore_labels=())[0]


def seams(quick, caps):
    import dask
    import dask.array as da
    import qor_srm
    import qor_srm_dask

    n = 64 if quick else 192
    sizes = (16, 32) if quick else (32, 64, 128)
    volumes = [(f"cells, drift {drift}", lambda drift=drift: cells(n, drift)) for drift in (0, 20, 60)]
    volumes.append(("scan", lambda: (scan(n), None)))
    print(f"{n}³ uint8 volumes; chunked on dask's threads (3)")
    print("| volume | Q | cap | error, one machine | one machine, slices reversed | chunks | error, chunked "
          "| chunked against one machine | seam ratio | boundaries, chunked / one machine | s, one machine "
          "| s, chunked |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, make in volumes:
        volume, truth = make()
        for q in (8, 32):
            for cap in caps:
                kwargs = {} if cap is None else {"max_bound_size": cap}
                start = time.perf_counter()
                one = qor_srm.segment(volume, q, **kwargs)
                one_seconds = time.perf_counter() - start
                flipped = qor_srm.segment(volume[::-1], q, **kwargs)[::-1]
                self_difference = truth_error(one, flipped)
                one_error = "–" if truth is None else f"{truth_error(truth, one):.3f}"
                for size in sizes:
                    array = da.from_array(volume, chunks=size)
                    start = time.perf_counter()
                    with dask.config.set(scheduler="threads", num_workers=3):
                        chunked = qor_srm_dask.segment(array, q, **kwargs).compute()
                    seconds = time.perf_counter() - start
                    error = "–" if truth is None else f"{truth_error(truth, chunked):.3f}"
                    print(f"| {name} | {q} | {cap or '–'} | {one_error} | {self_difference:.3f} | {size}³ | {error} "
                          f"| {truth_error(one, chunked):.3f} | {seam_ratio(chunked, one, array.chunks):.2f} "
                          f"| {boundary_rate(chunked) / boundary_rate(one):.2f} | {one_seconds:.1f} | {seconds:.1f} |",
                          flush=True)


def count_nuclei(quick, n, q):
    import dask
    import dask.array as da
    import qor_srm
    import qor_srm_dask

    n = 64 if quick else n
    sizes = [c for c in ((32,) if quick else (32, 64, 128)) if c < n]
    volume, truth = nuclei(n)
    print(f"{n}³ nuclei volume, {truth.max() - 1} nuclei, uint16 of 12 bits, data_range=(0, 4095), Q {q}; "
          "nuclei found one-to-one")
    print("| sigma | cap | one machine | " + " | ".join(f"chunks of {c}³" for c in sizes) + " |")
    print("|---:|---:|---:|" + "---:|" * len(sizes))
    for sigma in (0.0, 1.0):
        for cap in (None, 10000):
            kwargs = {"data_range": (0, 4095), "sigma": sigma, "max_bound_size": cap}
            one = found(truth, qor_srm.segment(volume, q, **kwargs))
            chunked = []
            for size in sizes:
                with dask.config.set(scheduler="threads", num_workers=3):
                    labels = qor_srm_dask.segment(da.from_array(volume, chunks=size), q, **kwargs).compute()
                chunked.append(found(truth, labels))
            print(f"| {sigma:g} | {cap or '–'} | {one} | " + " | ".join(map(str, chunked)) + " |", flush=True)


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


def _caps(text):
    return [None if value == "none" else int(value) for value in text.split(",")]


def main():
    if sys.argv[1:2] == ["_dask"]:
        return run_dask(*sys.argv[2:])
    if sys.argv[1:2] == ["_one"]:
        return run_one(sys.argv[2])
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("what", choices=("seams", "nuclei", "large"))
    parse.add_argument("--quick", action="store_true", help="seams and nuclei on 64³ volumes only")
    parse.add_argument("--q", type=float, default=8.0, help="Q of nuclei")
    parse.add_argument("--caps", default="none", type=_caps,
                       help="max_bound_size values for seams, comma-separated, none for no cap")
    parse.add_argument("--n", type=int, default=None, help="edge of the volume: nuclei 128, large 1024")
    parse.add_argument("--chunks", type=int, default=128, help="edge of the large volume's chunks")
    parse.add_argument("--memory-limit", default="4GiB", help="of each worker")
    args = parse.parse_args()
    if args.what == "seams":
        seams(args.quick, args.caps)
    elif args.what == "nuclei":
        count_nuclei(args.quick, args.n or 128, args.q)
    else:
        large(args.n or 1024, args.chunks, args.memory_limit)


if __name__ == "__main__":
    main()
