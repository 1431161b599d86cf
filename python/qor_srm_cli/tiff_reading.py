"""TIFF files read whole or refused: tifffile reads what it can of a file cut short (its
first page, or its pages with the data missing), and says so only in its log.  Its log is
kept here, off standard error, for the file being read on each thread: what shows that the
file ends before its series does refuses it, the rest becomes the file's note."""

import contextlib
import logging
import os
import re
import struct
import threading

import numpy as np
import tifffile

from .calibration import read_calibration
from .jobs import Unreadable

_reading = threading.local()


class _KeptLog(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        kept = getattr(_reading, "log", None)
        if kept is not None:
            kept.append(" ".join(record.getMessage().split()))


_log = logging.getLogger("tifffile")
_log.addHandler(_KeptLog(logging.WARNING))
_log.setLevel(logging.WARNING)
# Not passed on to the root logger, whose last resort writes to standard error.
_log.propagate = False


@contextlib.contextmanager
def tifffile_log():
    """The lines tifffile logs on this thread within the block."""
    _reading.log = kept = []
    try:
        yield kept
    finally:
        _reading.log = None


def read_tiff(source, picture):
    """The pixels, axes, calibration and notes of a TIFF file, as picture(pixels, axes,
    calibration, notes) makes them; a file cut short is Unreadable."""
    with tifffile_log() as log:
        try:
            with tifffile.TiffFile(source) as tiff:
                if not tiff.series:
                    raise Unreadable("cannot read it as TIFF: no image in it; is it cut short?")
                series = tiff.series[0]
                _check_whole(tiff, series, os.path.getsize(source), log)
                pixels, axes = series.asarray(), series.axes
                calibration = read_calibration(tiff)
                photometric = series.keyframe.photometric
        except (tifffile.TiffFileError, IndexError, struct.error) as error:
            # What tifffile raises on the pages of a file that ends among them.
            raise Unreadable(f"cannot read it as TIFF ({error}): cut short or corrupt") from None
    notes = tuple(f"tifffile: {line}" for line in dict.fromkeys(log))
    if "S" not in axes:
        return picture(pixels, axes, calibration, notes)
    samples = axes.index("S")
    if photometric != tifffile.PHOTOMETRIC.RGB:
        raise Unreadable(
            f"{photometric.name} TIFF of {pixels.shape[samples]} samples per pixel: "
            "only grey TIFF of one sample and RGB or RGBA TIFF are read"
        )
    # Colour last, as Pillow gives it; alpha, or any other extra sample, is left out.
    return picture(np.moveaxis(pixels, samples, -1)[..., :3], axes.replace("S", "") + "S", calibration, notes)


def _check_whole(tiff, series, size: int, log: list) -> None:
    """Refuses a file whose pages or data end before its series does."""
    images = (tiff.imagej_metadata or {}).get("images") if tiff.is_imagej else None
    pages = len(series.pages)
    if isinstance(images, int) and images > pages:
        raise Unreadable(f"cut short: it holds {pages} of the {images} images its ImageJ header names")
    end = max((offset + count for page in series.pages if page is not None
               for offset, count in zip(page.dataoffsets, page.databytecounts)), default=0)
    if end > size:
        raise Unreadable(f"cut short: it ends at byte {size}, and the data of its series at byte {end}")
    for line in log:
        missing = re.search(r"OME series is missing (\d+) frames", line)
        if missing:
            raise Unreadable(f"cut short: it holds {pages - int(missing[1])} of the {pages} planes its OME header "
                             "names")
        found = re.search(r"invalid (page|value) offset (\d+)", line)
        if found:
            what = "a page" if found[1] == "page" else "a tag's value"
            raise Unreadable(f"cut short: {what} starts at byte {found[2]}, and the file ends at byte {size}")
        if "corrupted file" in line:
            raise Unreadable(f"cut short or corrupt: tifffile reads {pages} page{'s' * (pages != 1)} of it, "
                             "and finds its ImageJ header wrong for them")
