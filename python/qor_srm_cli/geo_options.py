"""The arguments for GeoTIFF scenes: bands, nodata, the memory budget and the segments'
polygons and table."""

import argparse
import dataclasses
import math
import re
from pathlib import Path

from .formats import stem

UNITS = {"": 1, "b": 1, "k": 1000, "m": 1000**2, "g": 1000**3, "t": 1000**4,
         "kib": 1024, "mib": 1024**2, "gib": 1024**3, "tib": 1024**4}
UNITS |= {f"{unit}b": factor for unit, factor in UNITS.items() if len(unit) == 1 and unit != "b"}
TABLES = {"csv": ".csv", "parquet": ".parquet"}


@dataclasses.dataclass(frozen=True)
class GeoOptions:
    """What the command takes of a GeoTIFF: bands (1-based, None: all), the value outside the
    mask (None: the file's nodata), the memory one file may take (None: half of what is
    available when it starts), and whether the segments' polygons and table are written."""

    bands: tuple[int, ...] | None = None
    nodata: float | None = None
    memory: int | None = None
    polygons: bool = False
    table: str | None = None

    @property
    def rasterio_only(self) -> str | None:
        """The first option given that only a GeoTIFF read with rasterio takes."""
        given = [("--bands", self.bands), ("--nodata", self.nodata), ("--polygons", self.polygons or None),
                 ("--table", self.table)]
        return next((flag for flag, value in given if value is not None), None)


def bands(text: str) -> tuple[int, ...]:
    picked = []
    for part in text.split(","):
        if not part.strip().isdigit() or int(part) < 1:
            raise argparse.ArgumentTypeError(f"expected band numbers from 1, separated by commas, not {text!r}")
        if int(part) in picked:
            raise argparse.ArgumentTypeError(f"band {int(part)} is picked twice in {text!r}")
        picked.append(int(part))
    return tuple(picked)


def nodata(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.inf
    if math.isinf(value):
        raise argparse.ArgumentTypeError(f"expected a number or nan, not {text!r}")
    return value


def memory(text: str) -> int:
    found = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-zA-Z]*)\s*", text)
    unit = found and found[2].lower()
    if not found or unit not in UNITS or float(found[1]) * UNITS[unit] < 1 << 20:
        raise argparse.ArgumentTypeError(f"expected a size of 1 MiB or more such as 4GiB or 500MB, not {text!r}")
    return int(float(found[1]) * UNITS[unit])


def add_arguments(parse: argparse.ArgumentParser) -> None:
    geo = parse.add_argument_group(
        "GeoTIFF", "GeoTIFF and Cloud-Optimized GeoTIFF, and TIFF of bands that are not colour, are read with rasterio "
        "(the [geo] extra): bands as channels, the file's nodata and NaN outside the mask, NAME_labels.tif with "
        "the source's CRS and transform, tiled, compressed, nodata 0.  A scene beyond --memory is read, segmented "
        "chunk by chunk and written window by window.")
    geo.add_argument("--bands", type=bands, metavar="B,B,...",
                     help="the bands to segment, 1-based (1,2,3,4); None: all")
    geo.add_argument("--nodata", type=nodata, metavar="V",
                     help="the value of the pixels outside the mask, where every band holds it, in place of the "
                     "file's own; NaN is always outside")
    geo.add_argument("--memory", type=memory, metavar="SIZE",
                     help="the memory one scene may take (4GiB, 500MB): a larger one is segmented in windows.  "
                     "None: half of the memory available when it starts")
    geo.add_argument("--polygons", action="store_true",
                     help="also write NAME_segments.gpkg in the raster's CRS: one polygon per segment with label, "
                     "pixels, area, perimeter and mean_BAND, std_BAND per band (BAND its description, else its number)")
    geo.add_argument("--table", choices=tuple(TABLES),
                     help="also write those attributes without the polygons, as NAME_segments.csv or .parquet")


def options(args) -> GeoOptions:
    return GeoOptions(args.bands, args.nodata, args.memory, args.polygons, args.table)


def outputs(source: Path, folder: Path, geo: GeoOptions) -> dict:
    """The outputs of the segments beside the labels."""
    found = {}
    if geo.polygons:
        found["polygons"] = folder / f"{stem(source)}_segments.gpkg"
    if geo.table is not None:
        found["table"] = folder / f"{stem(source)}_segments{TABLES[geo.table]}"
    return found
