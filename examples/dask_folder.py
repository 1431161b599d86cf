"""Segments a folder of grey-level images with Dask, each image one chunk segmented by
qor_srm.segment, and stores the labels as one multi-page TIFF whose page k holds the labels
of the k-th image in name order, in that image's size.

    python examples/dask_folder.py 'FOLDER/*.png' LABELS.tif [--q Q]

Dask's threads segment the images side by side, since qor_srm.segment lets go of the
interpreter lock, and each page is written as soon as it and the pages before it are done:
only pages that finish ahead of an earlier one wait in memory.  The TIFF is written under a
temporary name and renamed when whole, so a failure or Ctrl-C leaves no partial file, and
images that cannot be segmented (colour, unreadable) are refused before anything is written.
Pages of one size read back as one stack: tifffile.imread(LABELS.tif); pages of several
sizes one at a time: tifffile.TiffFile(LABELS.tif).pages[k].asarray().
"""

import argparse
import glob
import os
import threading
from pathlib import Path

import dask
import dask.array as da
import imageio.v3 as iio
import numpy as np
import tifffile

import qor_srm


def lazy_image(path: str) -> da.Array:
    """The image as a Dask array of one chunk, read when it is computed; its shape and dtype
    come from the file's header, so that a folder of several sizes needs no reading ahead."""
    try:
        properties = iio.improps(path)
    except Exception as error:
        raise ValueError(f"{path}: cannot read it: {error}") from None
    if len(properties.shape) != 2:
        raise ValueError(f"{path}: expected a grey-level image, found one of shape {properties.shape}")
    return da.from_delayed(dask.delayed(read)(path), properties.shape, properties.dtype)


def read(path: str) -> np.ndarray:
    try:
        return iio.imread(path)
    except Exception as error:
        raise ValueError(f"{path}: cannot read it: {error}") from None


def segmented(image: da.Array, q: float) -> da.Array:
    # segment returns int32 labels up to 2**31 - 1 pixels and int64 beyond.
    dtype = np.int32 if image.size < 2**31 else np.int64
    return image.map_blocks(qor_srm.segment, q, dtype=dtype)


class Pages:
    """Writes page k of the TIFF once pages 0 ... k-1 are written; Dask hands over the pages
    in whatever order its threads finish them."""

    def __init__(self, tiff: tifffile.TiffWriter):
        self.tiff, self.next, self.waiting, self.regions = tiff, 0, {}, 0
        self.lock = threading.Lock()

    def put(self, k: int, labels: np.ndarray) -> None:
        with self.lock:
            self.waiting[k] = labels
            while self.next in self.waiting:
                page = self.waiting.pop(self.next)
                self.tiff.write(page, photometric="minisblack", metadata=None)
                self.regions += int(page.max(initial=0))
                self.next += 1


class Page:
    """The target of one image in dask.array.store, which sets it whole as one chunk."""

    def __init__(self, pages: Pages, k: int):
        self.pages, self.k = pages, k

    def __setitem__(self, region, labels: np.ndarray) -> None:
        self.pages.put(self.k, labels)


def main() -> None:
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("pattern", help="glob pattern of the images, e.g. 'scans/*.png'")
    parse.add_argument("output", type=Path, help="TIFF file for the labels")
    parse.add_argument("--q", type=float, default=32.0, help="complexity (default: %(default)s)")
    args = parse.parse_args()

    paths = sorted(glob.glob(args.pattern))
    if not paths:
        raise SystemExit(f"{args.pattern}: no such files")
    try:
        labels = [segmented(lazy_image(path), args.q) for path in paths]
    except ValueError as error:
        raise SystemExit(f"{error}; nothing written")
    # Classic TIFF addresses 4 GiB; beyond, BigTIFF.
    bigtiff = sum(page.nbytes for page in labels) > 2**32 - 2**26
    temporary = args.output.with_name(f".{args.output.name}.{os.getpid()}.part")
    try:
        with tifffile.TiffWriter(temporary, bigtiff=bigtiff) as tiff:
            pages = Pages(tiff)
            da.store(labels, [Page(pages, k) for k in range(len(labels))], lock=False)
        os.replace(temporary, args.output)
    except ValueError as error:
        raise SystemExit(f"{error}; {args.output} not written")
    finally:
        temporary.unlink(missing_ok=True)
    print(f"{len(paths)} images, {pages.regions} regions -> {args.output}")


if __name__ == "__main__":
    main()
