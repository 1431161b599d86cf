"""Writing the outputs, each whole or not at all."""

import os
import threading
from pathlib import Path

import nibabel
import numpy as np
import tifffile

from .formats import file_format, output_suffix
from .readers import UNNAMED_AXES


def write(path: Path, array: np.ndarray, axes: str | None, nifti) -> None:
    """Writes under a hidden temporary name in the same folder, then renames, so that the
    output path holds either nothing or a whole file.  A TIFF records axes (a last S: colour)
    where the input named them all."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part{output_suffix(path)}")
    try:
        kind = file_format(path)
        if kind == "TIFF":
            named = axes is not None and not set(axes) & set(UNNAMED_AXES)
            # Without minisblack, tifffile takes a stack of 3 or 4 slices for colour planes.
            tifffile.imwrite(temporary, array, photometric="rgb" if named and axes.endswith("S") else "minisblack",
                             compression="zlib", metadata={"axes": axes} if named else {})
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
