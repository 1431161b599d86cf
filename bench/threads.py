"""Throughput of a batch of images segmented through a thread pool of 1 and of 2 threads, for
qor_srm.segment and for scikit-image's felzenszwalb and slic, in the same run; and, for
qor_srm.segment, through a pool of 2 processes.

    python bench/threads.py [--images N] [--size N] [--rounds N] [--quick]

prints a table: images per second with each pool, and the ratio of 2 threads to 1.  On a
shared virtual machine one batch can run a third faster or slower than the next, so each
method's pools are timed in turn for several rounds and the medians reported: qor_srm's
batch takes seconds, so it gets --rounds rounds; the peers' take minutes, so one.
"""
import argparse
import os
import platform
import statistics
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import qor_srm
import skimage
from skimage.segmentation import felzenszwalb, slic

from worker import noisy_image

def srm(image):
    return qor_srm.segment(image, 32.0)


METHODS = {
    "qor_srm.segment": srm,
    "skimage felzenszwalb": felzenszwalb,
    "skimage slic": lambda a: slic(a, channel_axis=None),
}


def throughput(call, images, workers, pool_kind=ThreadPoolExecutor):
    """Images per second when the pool works through the whole batch."""
    with pool_kind(max_workers=workers) as pool:
        # Lazy imports, set-up and (for processes) starting the workers, outside the timing.
        list(pool.map(call, [images[0][:16, :16]] * workers))
        start = time.perf_counter()
        for _ in pool.map(call, images):
            pass
        return len(images) / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=16, help="images in the batch (default 16)")
    parser.add_argument("--size", type=int, default=2048, help="side of each square image (default 2048)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds for qor_srm (default 5)")
    parser.add_argument("--quick", action="store_true", help="4 images of 512²: checks the script in seconds")
    args = parser.parse_args()
    count, size = (4, 512) if args.quick else (args.images, args.size)
    # One picture, repeated: every call does the same work, so the pool's balance is even.
    image = noisy_image(size, "u8")
    images = [image.copy() for _ in range(count)]

    print(f"{count} images of {size}² (the camera image with noise of σ = 2), uint8; "
          f"{os.cpu_count()} logical CPUs; Python {platform.python_version()}, NumPy {np.__version__}, "
          f"scikit-image {skimage.__version__}\n")
    print("| method | 1 thread, images/s | 2 threads, images/s | 2 threads ÷ 1, median of rounds (range) "
          "| 2 processes, images/s | 2 processes ÷ 1 thread |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, call in METHODS.items():
        rounds = args.rounds if name == "qor_srm.segment" else 1
        ones, twos, ratios, processes = [], [], [], []
        for _ in range(rounds):
            ones.append(throughput(call, images, 1))
            twos.append(throughput(call, images, 2))
            ratios.append(twos[-1] / ones[-1])
            if call is srm:
                processes.append(throughput(call, images, 2, ProcessPoolExecutor))
        median = statistics.median
        by_processes = (f"{median(processes):.2f} | {median(processes) / median(ones):.2f}" if processes
                        else "– | –")
        print(f"| {name} | {median(ones):.2f} | {median(twos):.2f} | {median(ratios):.2f} "
              f"({min(ratios):.2f}–{max(ratios):.2f} over {rounds} round{'s' * (rounds > 1)}) | {by_processes} |",
              flush=True)


if __name__ == "__main__":
    main()
