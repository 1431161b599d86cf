"""Which axes hold channels and time points, and the luminance --grey segments."""

import numpy as np
import tifffile

from .jobs import Refused
from .readers import READ_AXES, UNNAMED_AXES, Picture

# scikit-image's rgb2gray, whose luminance --grey segments.
LUMINANCE = (0.2125, 0.7154, 0.0721)


def channels_and_time(picture: Picture, flag: int | None) -> tuple[int | None, int | None]:
    """The axis of a picture's channels and that of its time points, None where it has none.
    Where the file names its axes, they decide, and --channel-axis must agree with them but
    for an axis it leaves unnamed; elsewhere --channel-axis decides."""
    axes, ndim = picture.axes, picture.pixels.ndim
    given = None
    if flag is not None:
        if not -ndim <= flag < ndim:
            raise Refused(f"--channel-axis {flag} is not an axis of its {ndim}D array{f' ({axes})' if axes else ''}")
        given = flag % ndim
    if axes is None:
        return given, None
    other = next((letter for letter in axes if letter not in READ_AXES), None)
    if other is not None:
        name = tifffile.TIFF.AXES_NAMES.get(other, "unknown")
        raise Refused(f"its axes {axes} hold an axis {other} ({name}): only Z, Y, X, C (channels), "
                      "S (colour) and T (time) are read")
    named = [k for k, letter in enumerate(axes) if letter in "CS"]
    if len(named) > 1:
        raise Refused(f"its axes {axes} hold channels twice, in C and S")
    if given is None:
        channel = named[0] if named else None
    elif named and given != named[0]:
        raise Refused(f"--channel-axis {flag} is its {axes[given]} axis, but its axes {axes} hold the channels "
                      f"in axis {named[0]} ({axes[named[0]]})")
    elif not named and axes[given] not in UNNAMED_AXES:
        raise Refused(f"--channel-axis {flag} is its {axes[given]} axis (axes {axes}), which holds no channels")
    else:
        channel = given
    return channel, axes.find("T") if "T" in axes else None


def grey(pixels: np.ndarray, channel: int, axes: str | None) -> np.ndarray:
    """The luminance of colour, or of three channels taken for red, green and blue."""
    if axes is None or axes[channel] != "S":
        if pixels.shape[channel] != 3:
            raise Refused(f"--grey takes the luminance of red, green and blue, and its channel axis holds "
                          f"{pixels.shape[channel]} channels")
        pixels = np.moveaxis(pixels, channel, -1)
    return luminance(pixels)


def luminance(rgb: np.ndarray) -> np.ndarray:
    """The luminance of colour pixels (colour last) in their own dtype, as scikit-image makes
    it: rgb2gray, which scales integers to [0, 1] ([-1, 1] if signed) as img_as_float does,
    then, for integers, the scaling back and rounding of img_as_ubyte and its kin.  Floating
    point stays floating point, as rgb2gray leaves it."""
    if rgb.dtype.kind == "f":
        work = np.float64 if rgb.dtype.itemsize > 4 else np.float32
        return rgb.astype(work) @ np.array(LUMINANCE, work)
    info = np.iinfo(rgb.dtype)
    unit = np.multiply(rgb, 1.0 / info.max, dtype=np.float64)
    np.maximum(unit, -1.0, out=unit)
    grey = unit @ np.array(LUMINANCE)
    grey = grey * info.max if info.min == 0 else grey * ((info.max - info.min) / 2) - 0.5
    return np.clip(np.rint(grey), info.min, info.max).astype(rgb.dtype)
