"""Files per second of the qor-srm command, with one and two workers: threads (what the
command uses), processes (the alternative it measured), and Dask, all in the same run.

    python bench/command.py [--files N] [--size PIXELS] [--rounds N] [--quick]

The input is N copies of scikit-image's camera picture enlarged to SIZE² (default 16 of
2048²) with Gaussian noise of σ = 2 grey levels, as uncompressed uint8 TIFF; every run
writes the labels, zlib-compressed TIFF, over those of the run before.

- pool: the command's own per-file function (read, segment, write) in a thread pool and in a
  process pool of 1 and 2 workers, in this process: the pure cost of one choice or the other.
- command: the installed qor-srm end to end, with --workers 1 and 2, with --scheduler local
  (which starts its LocalCluster each time) and with --scheduler pointing at a LocalCluster
  of 1 and 2 worker processes that is already running.

A case's files per second is the median over its rounds; each round runs every case once,
so that a spell of load from elsewhere falls on one round of every case.
"""

import argparse
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import numpy as np
import tifffile
from distributed import LocalCluster
from skimage import data, transform

from qor_srm_cli.jobs import Job
from qor_srm_cli.segmenting import segment_file
from run import cpu_name

COMMAND = Path(sys.executable).with_name("qor-srm")


def make_inputs(folder: Path, files: int, size: int) -> None:
    camera = transform.resize(data.camera().astype(np.float64), (size, size), order=3)
    noisy = camera + np.random.default_rng(2026).normal(0, 2, camera.shape)
    image = np.clip(np.rint(noisy), 0, 255).astype(np.uint8)
    for k in range(files):
        tifffile.imwrite(folder / f"camera{k:03}.tif", image, photometric="minisblack")


def jobs(folder: Path, outdir: Path) -> list:
    return [
        Job(path.name, str(path), {"labels": str(outdir / f"{path.stem}_labels.tif")}, {"Q": 32.0})
        for path in sorted(folder.glob("*.tif"))
    ]


def pool_case(executor_class, workers: int, folder: Path, outdir: Path):
    def run() -> None:
        with executor_class(max_workers=workers) as pool:
            outcomes = list(pool.map(segment_file, jobs(folder, outdir)))
        assert all(outcome.error is None for outcome in outcomes), outcomes

    return run


def command_case(folder: Path, outdir: Path, *options: str):
    def run() -> None:
        subprocess.run([COMMAND, folder, "-o", outdir, "--overwrite", *options], check=True, stderr=subprocess.DEVNULL)

    return run


def main() -> None:
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("--files", type=int, default=16)
    parse.add_argument("--size", type=int, default=2048)
    parse.add_argument("--rounds", type=int, default=3)
    parse.add_argument("--quick", action="store_true", help="8 files of 512², one round: checks the script")
    args = parse.parse_args()
    # The clusters' scheduler runs in this process, and would log each worker it closes.
    logging.getLogger("distributed").setLevel(logging.WARNING)
    if args.quick:
        args.files, args.size, args.rounds = 8, 512, 1

    with tempfile.TemporaryDirectory() as scratch:
        folder, outdir = Path(scratch) / "in", Path(scratch) / "out"
        folder.mkdir()
        outdir.mkdir()
        make_inputs(folder, args.files, args.size)
        clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0") for n in (1, 2)}
        try:
            cases = {
                ("pool", "threads", 1): pool_case(ThreadPoolExecutor, 1, folder, outdir),
                ("pool", "threads", 2): pool_case(ThreadPoolExecutor, 2, folder, outdir),
                ("pool", "processes", 1): pool_case(ProcessPoolExecutor, 1, folder, outdir),
                ("pool", "processes", 2): pool_case(ProcessPoolExecutor, 2, folder, outdir),
                ("command", "--workers", 1): command_case(folder, outdir, "--workers", "1"),
                ("command", "--workers", 2): command_case(folder, outdir, "--workers", "2"),
                ("command", "--scheduler local", 1): command_case(folder, outdir, "--scheduler", "local", "--workers", "1"),
                ("command", "--scheduler local", 2): command_case(folder, outdir, "--scheduler", "local", "--workers", "2"),
                ("command", "running LocalCluster", 1): command_case(folder, outdir, "--scheduler", clusters[1].scheduler_address),
                ("command", "running LocalCluster", 2): command_case(folder, outdir, "--scheduler", clusters[2].scheduler_address),
            }
            seconds = {case: [] for case in cases}
            for r in range(args.rounds):
                for case, run in cases.items():
                    start = time.perf_counter()
                    run()
                    seconds[case].append(time.perf_counter() - start)
                    print(f"  round {r + 1}/{args.rounds} {' '.join(map(str, case)):36} {seconds[case][-1]:6.2f} s", file=sys.stderr)
        finally:
            for cluster in clusters.values():
                cluster.close()

    rate = {case: args.files / statistics.median(times) for case, times in seconds.items()}
    print(f"{cpu_name()}, {os.process_cpu_count()} logical CPUs; "
          f"{args.files} files of {args.size}² uint8, Q = 32, labels as zlib TIFF; median of {args.rounds} rounds\n")
    print("| how | files/s, 1 worker | files/s, 2 workers | 2 ÷ 1 | ÷ threads, same workers |")
    print("|---|---:|---:|---:|---:|")
    for kind, how, _ in list(rate)[::2]:
        one, two = rate[(kind, how, 1)], rate[(kind, how, 2)]
        base = ("pool", "threads") if kind == "pool" else ("command", "--workers")
        versus = f"{one / rate[(*base, 1)]:.2f} / {two / rate[(*base, 2)]:.2f}"
        print(f"| {kind}: {how} | {one:.2f} | {two:.2f} | {two / one:.2f} | {versus} |")


if __name__ == "__main__":
    main()
