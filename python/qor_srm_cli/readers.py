"""Reading images and volumes, and the file named by --mask."""

import dataclasses
from pathlib import Path

import imageio.v3 as iio
import nibabel
import numpy as np

from .calibration import Calibration
from .formats import NOT_READ, file_format
from .jobs import Unreadable
from .tiff_reading import read_tiff

# tifffile's axis letters that are read: space, channels (C), colour samples (S) and time (T);
# Q and I are the letters tifffile gives axes a file does not name, such as the pages of a
# plain multi-page TIFF, which are depth unless --channel-axis names them.
READ_AXES = "ZYXCSTQI"
UNNAMED_AXES = "QI"


@dataclasses.dataclass(frozen=True)
class Picture:
    """What a file holds: its pixels; the letter of each of their axes, as tifffile names them
    (S, colour, always last), for the formats that say what their axes are, None for NumPy
    and NIfTI; and the NIfTI image they came from (None for other formats)."""

    pixels: np.ndarray
    axes: str | None = None
    calibration: Calibration | None = None  # the voxel size an ImageJ or OME file records
    notes: tuple[str, ...] = ()  # what the reader said about the file, for its report line
    nifti: object = None


class BadMask(Exception):
    """The file named by --mask cannot be a mask; the message says why."""


def pillow_picture(pixels: np.ndarray) -> Picture:
    """Pillow gives grey pixels as (height, width), grey with alpha as (..., 2), colour as
    (..., 3) and colour with alpha as (..., 4); alpha is left out."""
    if pixels.ndim == 2:
        return Picture(pixels, "YX")
    if pixels.shape[-1] <= 2:
        return Picture(pixels[..., 0], "YX")
    return Picture(pixels[..., :3], "YXS")


def read(source: Path) -> Picture:
    kind = file_format(source)
    try:
        if kind in ("PNG", "JPEG"):
            # Pinned to Pillow: left to guess, imageio tries every plugin on a corrupt file.
            return pillow_picture(iio.imread(source, plugin="pillow"))
        if kind == "TIFF":
            return read_tiff(source, Picture)
        if kind == "NIfTI":
            image = nibabel.load(source)
            return Picture(np.asanyarray(image.dataobj), nifti=image)
        if kind == "NumPy":
            return Picture(np.load(source, allow_pickle=False))
    except Unreadable:
        raise
    except Exception as error:
        # imageio's own error only says that no plugin could read the file; the cause says why.
        raise Unreadable(f"cannot read it as {kind}: {error.__cause__ or error}") from error
    raise Unreadable(NOT_READ)


def read_mask(path: Path):
    """The pixels of the file named by --mask that are not 0; for a zarr array, which is read
    chunk by chunk where a volume is segmented, its path, once it opens."""
    if file_format(path) == "Zarr":
        import dask.array as da

        try:
            da.from_zarr(str(path))
        except Exception as error:
            raise BadMask(f"cannot read it as a zarr array: {error}") from error
        return str(path.resolve())
    if not path.is_file():
        raise BadMask("no such file")
    try:
        picture = read(path)
    except Unreadable as error:
        raise BadMask(str(error)) from None
    held = picture.axes and next((letter for letter in picture.axes if letter in "CST"), None)
    if held:
        raise BadMask(f"a mask has neither channels nor time points, and its axes {picture.axes} hold {held}")
    return picture.pixels != 0
