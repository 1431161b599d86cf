"""Segments a folder of grey-level images of one size as a Dask array: one chunk per image,
each chunk segmented by qor_srm.segment, the labels stored as one multi-page TIFF whose page
k holds the labels of the k-th image in name order.

    python examples/dask_folder.py 'FOLDER/*.png' LABELS.tif [--q Q]

Dask's threads segment the chunks side by side, since qor_srm.segment lets go of the
interpreter lock, and each chunk is written as soon as it is done: the stack is never whole
in memory.
"""

import argparse

import dask.array as da
import imageio.v3 as iio
import numpy as np
import tifffile
from dask.array.image import imread

import qor_srm


def segment_stack(pattern: str, q: float) -> da.Array:
    images = imread(pattern, imread=iio.imread)
    if images.ndim != 3:
        raise SystemExit(f"{pattern}: expected grey-level images, found a stack of shape {images.shape}")
    # segment returns int32 labels up to 2**31 - 1 pixels and int64 beyond.
    dtype = np.int32 if images.shape[1] * images.shape[2] < 2**31 else np.int64
    return images.map_blocks(lambda block: qor_srm.segment(block[0], q)[np.newaxis], dtype=dtype)


def main() -> None:
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("pattern", help="glob pattern of the images, e.g. 'scans/*.png'")
    parse.add_argument("output", help="TIFF file for the labels")
    parse.add_argument("--q", type=float, default=32.0, help="complexity (default: %(default)s)")
    args = parse.parse_args()

    labels = segment_stack(args.pattern, args.q)
    # An uncompressed TIFF is one plain array on disk, which each chunk is stored into.
    pages = tifffile.memmap(args.output, shape=labels.shape, dtype=labels.dtype, photometric="minisblack")
    da.store(labels, pages, lock=False)
    pages.flush()
    print(f"{len(pages)} images, {int(pages.max(axis=(1, 2)).sum())} regions -> {args.output}")


if __name__ == "__main__":
    main()
