"""Time per pixel of one qor_srm.segment call against the number of threads it may use
(workers=), for four pictures: the camera image resized to 2048², a 4096² colour photo, a
2048² uint16 picture of distinct values and a 512³ uint8 volume.

    python bench/threads_one_image.py [--rounds N] [--threads 1,2,4,8,...] [--quick]

prints the machine's core count and load average, then a table: nanoseconds per pixel with
each number of threads (the median of the rounds) and the speed-up over one thread.  The
thread counts are timed in turn within each round (interleaved rounds), so that a change
in the machine's load falls on all of them alike; the table is only meaningful where that
many cores are free.  --quick runs small pictures once, to check the script in seconds.
"""
import argparse
import os
import platform
import statistics
import time

import numpy as np
import qor_srm
from skimage import data, transform


def camera(side):
    return (transform.resize(data.camera(), (side, side), order=1) * 255).astype(np.uint8)


def colour_photo(side):
    return (transform.resize(data.astronaut(), (side, side), order=1) * 255).astype(np.uint8)


def distinct_uint16(side):
    """Every value once, as far as 2**16 goes, on a smooth ramp so that regions still form:
    the camera image spread over the uint16 range, each pixel given a distinct low part."""
    base = camera(side).astype(np.uint64) << 8
    order = np.random.default_rng(0).permutation(side * side).reshape(side, side).astype(np.uint64)
    return (base + order % 256).astype(np.uint16)


def volume(side):
    """A stack of camera slices, drifting, with noise: the kind of volume CT and microscopy give."""
    rng = np.random.default_rng(1)
    plane = camera(side).astype(np.float32)
    slices = [np.roll(plane, z, axis=1) + rng.normal(0, 2, plane.shape) for z in range(side)]
    return np.clip(np.stack(slices), 0, 255).astype(np.uint8)


PICTURES = {
    "camera 2048² uint8": (lambda q: camera(256 if q else 2048), {}),
    "colour 4096² uint8": (lambda q: colour_photo(256 if q else 4096), {"channel_axis": -1}),
    "distinct 2048² uint16": (lambda q: distinct_uint16(256 if q else 2048), {}),
    "volume 512³ uint8": (lambda q: volume(32 if q else 512), {}),
}


def seconds(image, kwargs, workers):
    start = time.perf_counter()
    qor_srm.segment(image, 32.0, workers=workers, **kwargs)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    cores = os.process_cpu_count() or 1
    default_threads = sorted({1, 2, 4, 8, cores})
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--threads", default=",".join(map(str, default_threads)),
                        help=f"thread counts, comma-separated (default {','.join(map(str, default_threads))})")
    parser.add_argument("--quick", action="store_true", help="small pictures, one round: checks the script")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    rounds = 1 if args.quick else args.rounds
    print(f"{platform.processor() or platform.machine()}, {cores} cores; load average before: "
          + ", ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(f"{rounds} interleaved rounds; ns per pixel (median), speed-up over 1 thread in brackets")
    print(f"{'picture':24}" + "".join(f"{f'{t} threads':>18}" for t in threads))
    for name, (make, kwargs) in PICTURES.items():
        image = make(args.quick)
        pixels = image.size // (image.shape[-1] if "channel_axis" in kwargs else 1)
        expected = qor_srm.segment(image, 32.0, workers=1, **kwargs)
        for t in threads:  # every count once outside the timing, and checked to agree
            if not np.array_equal(qor_srm.segment(image, 32.0, workers=t, **kwargs), expected):
                raise SystemExit(f"{name}: {t} threads gave other labels than 1")
        times = {t: [] for t in threads}
        for _ in range(rounds):
            for t in threads:
                times[t].append(seconds(image, kwargs, t))
        one = statistics.median(times[threads[0]])
        cells = []
        for t in threads:
            median = statistics.median(times[t])
            cells.append(f"{median / pixels * 1e9:9.1f} ({one / median:4.2f}x)")
        shown = name if not args.quick else f"{name.split()[0]} {'×'.join(map(str, image.shape))}"
        print(f"{shown:24}" + "".join(f"{c:>18}" for c in cells))
    print("load average after: " + ", ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
