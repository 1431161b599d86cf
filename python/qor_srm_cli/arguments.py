"""The command's arguments: their types, and the parser."""

import argparse
import math
import os
import sys
from pathlib import Path

from . import geo_options
from .scheduler import scheduler_address


def number(text: str, accept, expected: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not accept(value):
        raise argparse.ArgumentTypeError(f"expected {expected}, not {text!r}")
    return value


def positive(text: str) -> float:
    return number(text, lambda v: 0 < v < math.inf, "a finite number above 0")


def nonnegative(text: str) -> float:
    return number(text, lambda v: 0 <= v < math.inf, "a finite number, 0 or more")


def finite(text: str) -> float:
    return number(text, math.isfinite, "a finite number")


def level(text: str) -> int | float:
    """A finite number, an int where it is whole: integer images take integer levels."""
    value = finite(text)
    return int(value) if value.is_integer() else value


def axis(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number, 0 or more, not {text!r}")
    return value


def size(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number, 1 or more, not {text!r}")
    return value


class Parser(argparse.ArgumentParser):
    """Reports a wrong argument in one line, as the command's other errors; --help shows
    the usage."""

    def parse_args(self, args=None, namespace=None):
        self._given = sys.argv[1:] if args is None else [str(arg) for arg in args]
        return super().parse_args(args, namespace)

    def error(self, message: str):
        # --data-range=LO HI hands argparse one value for the two it takes.
        joined = next((arg for arg in getattr(self, "_given", []) if arg.startswith("--data-range=")), None)
        if joined is not None and message.startswith("argument --data-range: expected 2 arguments"):
            low = joined.partition("=")[2]
            message = (f"argument --data-range: takes LO and HI after a space, as in --data-range {low} HI "
                       f"(after '=' only one value follows it)")
        self.exit(2, f"{self.prog}: error: {message}\n")


def parser() -> argparse.ArgumentParser:
    parse = Parser(
        prog="qor-srm",
        description="Segment PNG, JPEG and TIFF images, grey or colour, multi-page or 3D TIFF stacks, "
        "ImageJ hyperstacks and OME-TIFF by the axes they name, NIfTI volumes (.nii, .nii.gz), .npy arrays and zarr arrays (.zarr folders) by Statistical Region "
        "Merging.  Each output is written to OUTDIR under the input's name: NAME_labels and NAME_means, as "
        "TIFF for images and stacks, NIfTI (with the input's affine and header) for NIfTI, .npy for .npy; "
        "zarr arrays are segmented chunk by chunk on Dask and give NAME_labels.zarr in the same chunks.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parse.add_argument("inputs", nargs="+", type=Path, metavar="INPUT", help="files, and folders searched for them")
    parse.add_argument("-o", "--outdir", type=Path, required=True, metavar="OUTDIR", help="folder for the outputs")
    parse.add_argument("--q", type=positive, default=32.0, help="complexity: larger keeps more, smaller regions")
    parse.add_argument("--min-size", type=count, default=0, metavar="N",
                       help="after the merging, join each region of fewer than N pixels to a neighbour")
    parse.add_argument("--sigma", type=nonnegative, nargs="+", default=[0.0], metavar="S",
                       help="before segmenting, smooth each channel by a Gaussian: one S in the units of the "
                       "spacing (pixels without one), divided by it along each axis, or one S per spatial axis "
                       "in pixels (Z Y X)")
    parse.add_argument("--spacing", type=positive, nargs="+", metavar="D",
                       help="the size of a voxel along each spatial axis (Z Y X, or Y X), which one --sigma is "
                       "divided by.  None: the voxel size an ImageJ hyperstack or OME-TIFF records (written into "
                       "its outputs too), else 1 along every axis")
    parse.add_argument("--max-bound-size", type=size, metavar="N",
                       help="regions of more than N pixels merge with the bound of a region of N pixels, so that "
                       "the background of an unevenly lit volume does not split along the shading.  None: the "
                       "bound shrinks at every size, as Statistical Region Merging defines it")
    parse.add_argument("--grey", action="store_true",
                       help="segment colour pictures by their luminance (0.2125 R + 0.7154 G + 0.0721 B, "
                       "as scikit-image's rgb2gray) instead of their colour; a channel axis of 3 channels is "
                       "taken for R, G, B, one of any other count fails its file")
    parse.add_argument("--data-range", type=level, nargs=2, metavar=("LO", "HI"),
                       help="floating-point pixels: map LO..HI onto the 256 levels of 8-bit pictures; integer "
                       "pixels: clip to the whole numbers LO..HI and segment with HI-LO+1 levels (0 4095 for "
                       "12-bit data in uint16).  None: floating point over each file's minimum and maximum, "
                       "integers with all the levels of their type")
    parse.add_argument("--channel-axis", type=axis, metavar="N",
                       help="the axis of the channels of .npy, NIfTI and TIFF files that do not name their axes "
                       "(negative counts from the end).  TIFF files that do (ImageJ hyperstacks, OME-TIFF) are "
                       "read by their axes: C channels, S colour, Z, Y, X space, T time points segmented one by "
                       "one; there N must name their C or S axis.  None: channels only where a file names them")
    parse.add_argument("--mask", type=Path, metavar="FILE",
                       help="an image or volume of the spatial shape of every input, in any format read here: "
                       "only the pixels where it is not 0 are segmented, the others get label 0 and mean 0; "
                       "a file of another spatial shape fails.  For zarr arrays also a zarr array (a .zarr "
                       "folder), read chunk by chunk; a zarr mask is for zarr arrays only")
    parse.add_argument("--regions", type=size, metavar="K",
                       help="label each file by a cut of its hierarchy of regions (qor_srm.hierarchy, whose finest "
                       "regions are those of --q, --min-size, --sigma; a --q of 128 or more gives it room) with K "
                       "regions, or all of its finest regions where there are fewer; with --output labels only")
    parse.add_argument("--contours", action="store_true",
                       help="also write NAME_contours, the hierarchy's contour map (float64: each pixel holds the "
                       "level at which it joins its right or lower neighbour in another finest region, 0 "
                       "elsewhere); with --output labels only.  Not for zarr arrays")
    parse.add_argument("--output", choices=("labels", "means", "both"), default="labels",
                       help="region labels 1..R, each pixel's region mean (in the input's type, float64 "
                       "for floating point), or both")
    parse.add_argument("--workers", type=int, default=os.process_cpu_count() or 1, metavar="N",
                       help="files segmented at once on this machine (worker processes with --scheduler local); a "
                       "lone file's segmentation takes that many threads")
    parse.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS",
                       help="a Dask distributed scheduler (tcp://host:port) to run the files on, or 'local' "
                       "for a LocalCluster of --workers processes; the workers must see the same paths")
    parse.add_argument("--overwrite", action="store_true", help="replace existing outputs instead of skipping their files")
    geo_options.add_arguments(parse)
    return parse
