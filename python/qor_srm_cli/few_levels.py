"""The few-levels warning of a file, once for the whole file and in the command's own terms."""

import numpy as np

from qor_srm_function import _few_levels_message


def file_warning(dtype, low, high) -> str | None:
    """The warning for a file of integer pixels of `dtype` from low to high (inside the mask)
    segmented without --data-range, or None."""
    return _few_levels_message(dtype, int(low), int(high), remedy="--data-range {low} {high}")


def span(points: list, channel_axis: int | None, mask: np.ndarray | None) -> tuple[int, int] | None:
    """The lowest and highest integer value of the time points (inside mask), or None for
    floating-point pixels or none inside."""
    if points[0].dtype.kind not in "ui":
        return None
    lows, highs = [], []
    for point in points:
        values = point if channel_axis is None else np.moveaxis(point, channel_axis, -1)
        if mask is not None:
            values = values[mask]
        if values.size:
            lows.append(int(values.min()))
            highs.append(int(values.max()))
    return (min(lows), max(highs)) if lows else None
