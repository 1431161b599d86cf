"""GeoTIFF and Cloud-Optimized GeoTIFF read and written with rasterio (the [geo] extra): bands
as channels, nodata outside the mask, labels with the source's CRS and transform."""

import dataclasses
import importlib.util
import os
import threading
from pathlib import Path

import numpy as np
import tifffile

from .jobs import Refused, Unreadable

HINT = "install the [geo] extra (pip install 'qor-srm[geo]') to read it with rasterio"
# The tags of GeoTIFF's georeferencing: pixel scale, tie points, transformation, GeoKeys.
GEO_TAGS = (33550, 33922, 34264, 34735)
# Label rasters are written in tiles of this side, as GDAL's COG driver does.
TILE = 512


def rasterio_present() -> bool:
    return importlib.util.find_spec("rasterio") is not None


def needs_rasterio(path: Path) -> str | None:
    """Why a TIFF is read with rasterio rather than tifffile, None where tifffile reads it as
    it always has: georeferencing, bands that are not colour, or a compression or predictor
    that tifffile cannot decode here.  ImageJ and OME files name their axes and stay with
    tifffile; a file tifffile cannot open at all is left to it to report."""
    try:
        with tifffile.TiffFile(path) as tiff:
            if not tiff.pages or tiff.is_imagej or tiff.is_ome:
                return None
            page = tiff.pages.first
            if page.samplesperpixel > 1 and page.photometric != tifffile.PHOTOMETRIC.RGB:
                return f"a TIFF of {page.samplesperpixel} bands, which tifffile reads only as grey, RGB or RGBA"
            if page.compression not in tifffile.TIFF.DECOMPRESSORS or page.predictor not in tifffile.TIFF.UNPREDICTORS:
                return (f"its {page.compression.name} compression with {page.predictor.name} prediction needs "
                        "imagecodecs, which tifffile does not find")
            if any(tag in page.tags for tag in GEO_TAGS):
                return "georeferenced"
    except Exception:
        return None
    return None


@dataclasses.dataclass
class Scene:
    """An open GeoTIFF and what the command takes of it: the bands (1-based, as GDAL counts
    them) and the value outside the mask (the file's nodata unless --nodata gives one)."""

    dataset: object
    bands: list[int]
    nodata: float | None

    @property
    def shape(self) -> tuple[int, int]:
        return self.dataset.height, self.dataset.width

    @property
    def dtype(self) -> np.dtype:
        return np.dtype(self.dataset.dtypes[self.bands[0] - 1])

    @property
    def names(self) -> list[str | None]:
        return [self.dataset.descriptions[band - 1] for band in self.bands]

    def read(self, window=None) -> tuple[np.ndarray, np.ndarray | None]:
        """The bands of a window (all of the scene by default), (bands, rows, columns), and
        its mask, True inside, None where every pixel is."""
        pixels = self.dataset.read(self.bands, window=window)
        if self.nodata is None and pixels.dtype.kind != "f":
            return pixels, None
        within = inside(pixels, self.nodata)
        return pixels, None if within.all() else within


def inside(pixels: np.ndarray, nodata: float | None) -> np.ndarray:
    """True where a pixel of (bands, rows, columns) is inside: outside where every band holds
    nodata, as GDAL's dataset mask has it (a reflectance of 0 in one band alone is a value),
    or where any band is NaN."""
    outside = np.zeros(pixels.shape[1:], bool)
    if nodata is not None and not np.isnan(nodata):
        outside |= np.all(pixels == pixels.dtype.type(nodata), axis=0)
    if pixels.dtype.kind == "f":
        outside |= np.any(np.isnan(pixels), axis=0)
    return ~outside


def open_scene(path: Path, bands: list[int] | None, nodata: float | None) -> Scene:
    import rasterio

    try:
        dataset = rasterio.open(path)
    except rasterio.errors.RasterioError as error:
        raise Unreadable(f"cannot read it as GeoTIFF: {error}") from None
    if bands is None:
        bands = list(range(1, dataset.count + 1))
    elif any(band > dataset.count for band in bands):
        dataset.close()
        raise Refused(f"--bands {','.join(map(str, bands))}: it has {dataset.count} band{'s' * (dataset.count != 1)}")
    if len({dataset.dtypes[band - 1] for band in bands}) > 1:
        dataset.close()
        raise Refused(f"its bands {','.join(map(str, bands))} are of different types; pick bands of one with --bands")
    if nodata is None:
        nodata = dataset.nodatavals[bands[0] - 1]
    scene = Scene(dataset, bands, nodata)
    if nodata is not None and not np.isnan(nodata) and scene.dtype.kind in "iu":
        info = np.iinfo(scene.dtype)
        if not (float(nodata).is_integer() and info.min <= nodata <= info.max):
            dataset.close()
            raise Refused(f"its nodata {nodata:g} is not a value of its {scene.dtype} bands")
    return scene


def label_profile(scene: Scene, dtype: np.dtype, count: int = 1, nodata: float | None = 0) -> dict:
    """A tiled, compressed GeoTIFF of the scene's size, CRS and transform; BigTIFF where the
    raster may pass 4 GB, as GDAL's IF_SAFER guesses it."""
    height, width = scene.shape
    profile = {
        "driver": "GTiff", "width": width, "height": height, "count": count, "dtype": np.dtype(dtype).name,
        "nodata": nodata, "tiled": True, "blockxsize": TILE, "blockysize": TILE,
        "compress": "deflate", "predictor": 3 if np.dtype(dtype).kind == "f" else 2, "bigtiff": "IF_SAFER",
    }
    # A TIFF with no georeferencing gives none: GDAL's identity transform, written, would warn.
    if scene.dataset.crs is not None or not scene.dataset.transform.is_identity:
        profile.update(crs=scene.dataset.crs, transform=scene.dataset.transform)
    return profile


def temporary_name(path: Path) -> Path:
    return path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part{path.suffix}")


def write_raster(path: Path, profile: dict, array: np.ndarray, descriptions=None) -> None:
    """The raster under a hidden temporary name, renamed when whole; array (rows, columns) or
    (bands, rows, columns)."""
    import rasterio

    temporary = temporary_name(path)
    try:
        with rasterio.open(temporary, "w", **profile) as out:
            out.write(array if array.ndim == 3 else array[np.newaxis])
            if descriptions is not None and any(descriptions):
                out.descriptions = tuple(name or "" for name in descriptions)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
