"""Writing the outputs, each whole or not at all."""

import os
import threading
from pathlib import Path

import nibabel
import numpy as np
import tifffile

from .calibration import Calibration
from .formats import file_format, is_ome, output_suffix
from .readers import UNNAMED_AXES


def write(path: Path, array: np.ndarray, axes: str | None, nifti, calibration: Calibration | None = None) -> None:
    """Writes under a hidden temporary name in the same folder, then renames, so that the
    output path holds either nothing or a whole file.  A TIFF records axes (a last S: colour)
    where the input named them all, and an ImageJ or OME input's calibration in its form."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part{output_suffix(path)}")
    try:
        kind = file_format(path)
        if kind == "TIFF":
            named = axes is not None and not set(axes) & set(UNNAMED_AXES)
            options = {"metadata": {"axes": axes} if named else {}}
            if named and calibration is not None:
                options = calibration.tiff_options(array.shape, axes)
            elif is_ome(path):
                options["ome"] = True
            # Without minisblack, tifffile takes a stack of 3 or 4 slices for colour planes.
            tifffile.imwrite(temporary, array, photometric="rgb" if named and axes.endswith("S") else "minisblack",
                             compression="zlib", **options)
        elif kind == "NIfTI":
            image = type(nifti)(array, nifti.affine, nifti.header)
            image.set_data_dtype(array.dtype)
            nibabel.save(image, temporary)
        else:
            with open(temporary, "wb") as file:
                np.save(file, array, allow_pickle=False)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
