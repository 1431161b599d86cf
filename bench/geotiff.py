"""The qor-srm command on Sentinel-2-like GeoTIFF scenes: memory, seams and times.

    python bench/geotiff.py memory [--size 20000] [--memory 4GiB]
    python bench/geotiff.py seams [--size 10000] [--memory 4GiB]
    python bench/geotiff.py times [--size 10000] [--rounds 3]
    python bench/geotiff.py all --quick

The scene: SIZE² pixels of 6 uint16 bands of reflectance 1..10000 (6 × 2 bytes a pixel: 4.8
GB at 20,000²), EPSG:32633 at 10 m, Voronoi parcels of about 60 × 60 pixels, each of one of
eight land covers with its own reflectance per band, under noise of sd 150, and nodata 0
beyond a slanted swath edge; written tiled and compressed window by window under
~/.cache/qor-srm-bench (or --cache), and kept there for the next run (--clean deletes it).

memory: `qor-srm SCENE -o OUT --polygons --memory MEMORY` in a process of its own, the peak
resident memory of that process and its workers together sampled every 50 ms (psutil), the
region count and the windows it used.
seams: the command with --memory MEMORY (in windows) against the command with the whole
scene in memory (--memory above its size, one machine): the seam ratio of the windowed
labels at the windows' edges (bench/dask_volumes.py's seam_ratio), both region counts and
both peaks.
times: in interleaved rounds, each in a fresh process: the command in windows, the command
whole, and scikit-image's felzenszwalb (scale 100, sigma 0.5, min_size 20) and slic (a
segment per 3600 pixels, compactness 10, channel_axis 0) on the same scene read with
rasterio, which need it whole in memory as float; the medians, and each against the
command in windows.  Times are only worth taking on a quiet machine.

The command runs with --data-range 0 10000 (the reflectance's levels) and --q Q (32).
--quick: a 1500² scene and a budget of 64 MiB, for checking the script.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
COMMAND = [sys.executable, "-m", "qor_srm_cli"]
BANDS = 6
# Reflectance of eight land covers in the six bands (blue, green, red, NIR, SWIR1, SWIR2).
COVERS = np.array([
    [400, 700, 500, 4000, 2200, 1100], [500, 800, 700, 3000, 2500, 1500], [900, 1200, 1500, 2500, 3200, 2600],
    [300, 500, 300, 5000, 2000, 900], [700, 900, 1100, 2000, 2800, 2200], [200, 300, 200, 150, 100, 80],
    [1400, 1500, 1600, 2000, 2400, 2300], [600, 900, 800, 3500, 2300, 1300],
])
WINDOW = 2048


def scene_path(cache: Path, size: int) -> Path:
    return cache / f"s2_{size}.tif"


def make_scene(path: Path, size: int) -> None:
    """The scene, window by window, so that it is never whole in memory."""
    import rasterio
    from rasterio.transform import from_origin
    from rasterio.windows import Window
    from scipy.spatial import cKDTree

    if path.exists():
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(45)
    parcels = max(4, size * size // 3600)
    seeds = rng.uniform(0, size, (parcels, 2))
    covers = rng.integers(0, len(COVERS), parcels)
    tree = cKDTree(seeds)
    profile = {"driver": "GTiff", "width": size, "height": size, "count": BANDS, "dtype": "uint16",
               "crs": "EPSG:32633", "transform": from_origin(399960, 5000040, 10, 10), "nodata": 0, "tiled": True,
               "blockxsize": 512, "blockysize": 512, "compress": "deflate", "predictor": 2, "bigtiff": "yes",
               "interleave": "pixel"}
    temporary = path.with_suffix(".part.tif")
    with rasterio.open(temporary, "w", **profile) as out:
        for row in range(0, size, WINDOW):
            for column in range(0, size, WINDOW):
                h, w = min(WINDOW, size - row), min(WINDOW, size - column)
                rows, columns = np.mgrid[row:row + h, column:column + w]
                _, nearest = tree.query(np.column_stack([rows.ravel(), columns.ravel()]), workers=1)
                means = COVERS[covers[nearest]].T.reshape(BANDS, h, w)
                noise = np.random.default_rng([row, column]).normal(0, 150, means.shape)
                block = np.clip(np.rint(means + noise), 1, 10000).astype(np.uint16)
                block[:, columns < rows * 0.3 + size * 0.05] = 0
                out.write(block, window=Window(column, row, w, h))
    os.replace(temporary, path)


class PeakMemory:
    """The largest resident set of a process and its children together (the workers the
    command starts for a scene in windows), sampled every 50 ms until it ends."""

    def __init__(self, pid: int):
        import psutil

        self.process, self.peak, self.done = psutil.Process(pid), 0, threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.done.wait(0.05):
            try:
                processes = [self.process, *self.process.children(recursive=True)]
            except Exception:
                return
            total = 0
            for process in processes:
                try:
                    total += process.memory_info().rss
                except Exception:
                    pass  # a worker that ended between the listing and the reading
            self.peak = max(self.peak, total)

    def stop(self) -> int:
        self.done.set()
        self.thread.join()
        return self.peak


def run_command(source: Path, out: Path, q: float, memory: str, polygons: bool) -> dict:
    """The command on one scene in a process of its own: its peak, its seconds, its report."""
    shutil.rmtree(out, ignore_errors=True)
    command = [*COMMAND, str(source), "-o", str(out), "--q", str(q), "--data-range", "0", "10000", "--memory", memory,
               "--workers", "1"]
    if polygons:
        command.append("--polygons")
    start = time.perf_counter()
    child = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    memory_peak = PeakMemory(child.pid)
    _, err = child.communicate()
    seconds = time.perf_counter() - start
    peak = memory_peak.stop()
    if child.returncode != 0:
        raise SystemExit(f"the command failed:\n{err}")
    return {"seconds": seconds, "peak_gib": peak / 2**30, "report": err.strip().splitlines()[-1]}


def labels_of(out: Path, source: Path) -> np.ndarray:
    import rasterio

    with rasterio.open(out / f"{source.stem}_labels.tif") as written:
        return written.read(1)


def memory(args) -> None:
    source = scene_path(args.cache, args.size)
    make_scene(source, args.size)
    done = run_command(source, args.cache / "out-memory", args.q, args.memory, polygons=True)
    import qor_srm_cli.windows as windows

    per_pixel = 6 * 2 + 8 * 6 + 20 + 32
    side, workers, limit = windows.layout(per_pixel, geo_memory(args.memory))
    print(f"| {args.size}² × 6 uint16 ({source.stat().st_size / 2**30:.2f} GiB compressed) | --memory {args.memory} "
          f"| windows {side}², {workers} workers of {limit / 2**30:.2f} GiB | peak {done['peak_gib']:.2f} GiB "
          f"| {done['seconds']:.0f} s | {done['report']} |")


def geo_memory(text: str) -> int:
    from qor_srm_cli.geo_options import memory

    return memory(text)


def seams(args) -> None:
    from dask_volumes import seam_ratio

    import qor_srm_cli.windows as windows

    source = scene_path(args.cache, args.size)
    make_scene(source, args.size)
    windowed = run_command(source, args.cache / "out-windows", args.q, args.memory, polygons=False)
    whole = run_command(source, args.cache / "out-whole", args.q, "1TiB", polygons=False)
    chunked, one = labels_of(args.cache / "out-windows", source), labels_of(args.cache / "out-whole", source)
    per_pixel = 6 * 2 + 8 * 6 + 20
    side, _, _ = windows.layout(per_pixel, geo_memory(args.memory))
    chunks = tuple(tuple(min(side, n - k) for k in range(0, n, side)) for n in one.shape)
    print(f"| {args.size}² | windows of {side}² | seam ratio {seam_ratio(chunked, one, chunks):.3f} "
          f"| regions {chunked.max()} in windows, {one.max()} whole | peaks {windowed['peak_gib']:.2f} and "
          f"{whole['peak_gib']:.2f} GiB |")


def run_peer(name: str, source: str) -> None:
    """One peer on the scene, in this process: prints its seconds and region count."""
    import rasterio
    from skimage import segmentation

    with rasterio.open(source) as dataset:
        scene = dataset.read().astype(np.float32) / 10000
    start = time.perf_counter()
    if name == "felzenszwalb":
        labels = segmentation.felzenszwalb(np.moveaxis(scene, 0, -1), scale=100, sigma=0.5, min_size=20)
    else:
        labels = segmentation.slic(scene, n_segments=scene[0].size // 3600, compactness=10, channel_axis=0,
                                   start_label=1)
    print(json.dumps({"seconds": time.perf_counter() - start, "regions": int(labels.max()) + 1}))


def times(args) -> None:
    source = scene_path(args.cache, args.size)
    make_scene(source, args.size)
    cases = {
        "command, windows": lambda: run_command(source, args.cache / "out-t", args.q, args.memory, polygons=False),
        "command, whole": lambda: run_command(source, args.cache / "out-t", args.q, "1TiB", polygons=False),
    }
    for peer in ("felzenszwalb", "slic"):
        cases[peer] = lambda peer=peer: json.loads(subprocess.run(
            [sys.executable, __file__, "peer", "--name", peer, "--source", str(source)],
            capture_output=True, text=True, check=True).stdout)
    seconds = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, case in cases.items():
            seconds[name].append(case()["seconds"])
    base = statistics.median(seconds["command, windows"])
    print(f"{args.size}² × 6 uint16, median of {args.rounds} interleaved rounds (the command's time includes reading "
          "and writing; the peers' only their call)")
    for name, taken in seconds.items():
        median = statistics.median(taken)
        print(f"| {name} | {median:.1f} s | {median / base:.2f} × the command in windows |")


def main() -> None:
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("what", choices=("memory", "seams", "times", "all", "peer"))
    parse.add_argument("--size", type=int, help="the scene's side: 20000 for memory, 10000 otherwise")
    parse.add_argument("--memory", default="4GiB", help="the command's --memory for the windowed runs")
    parse.add_argument("--q", type=float, default=32.0)
    parse.add_argument("--rounds", type=int, default=3)
    parse.add_argument("--quick", action="store_true", help="a 1500² scene and 64MiB, for checking the script")
    parse.add_argument("--cache", type=Path, default=Path.home() / ".cache" / "qor-srm-bench")
    parse.add_argument("--clean", action="store_true", help="delete the scenes and outputs afterwards")
    parse.add_argument("--name")
    parse.add_argument("--source")
    args = parse.parse_args()
    if args.what == "peer":
        run_peer(args.name, args.source)
        return
    if args.quick:
        args.size, args.memory, args.rounds = 1500, "64MiB", 1
        args.cache = Path(tempfile.mkdtemp(prefix="qor-srm-geotiff-"))
    given = args.size
    try:
        for what in ("memory", "seams", "times") if args.what == "all" else (args.what,):
            if not args.quick:
                args.size = given or (20000 if what == "memory" else 10000)
            {"memory": memory, "seams": seams, "times": times}[what](args)
    finally:
        if args.quick or args.clean:
            shutil.rmtree(args.cache, ignore_errors=True)


if __name__ == "__main__":
    main()
