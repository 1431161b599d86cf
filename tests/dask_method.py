"""The plain reference of qor_srm_dask's method for a call's arguments: tests/reference.py's
chunked() with blocks segmented by the engine (or by the plain reference) as the chunks are,
and the face test of the whole volume."""

import numpy as np

import qor_srm
import qor_srm_dask
import reference

# The levels an integer data_range's count term counts, as qor_srm.segment counts them.
COUNTED = 256


def engine_blocks(Q, pixels, cap=None, levels=0):
    """Blocks segmented by the engine with the merge bound of `pixels` pixels, as the chunks are."""
    return lambda block, mask: qor_srm._segment_regions(block, Q, channel_axis=-1, bound_pixels=pixels,
                                                        max_bound_size=cap, levels=levels, mask=mask)[0]


def reference_blocks(Q, pixels, cap=None, levels=0):
    """Blocks segmented by the plain reference, for a case with nothing compiled in the way."""
    return lambda block, mask: reference.partition(block, Q, channels=True, bound_pixels=pixels, mask=mask,
                                                   max_bound_size=cap, levels=levels or None,
                                                   counted_levels=COUNTED if levels else None)[1]


def method(image, chunks, kwargs, blocks=engine_blocks):
    """The labels qor_srm_dask.segment(dask array of image in chunks, **kwargs) gives, from the
    plain reference.  kwargs: Q, and optionally channel_axis=-1, min_size, max_bound_size, an
    integer data_range and a mask."""
    channels = "channel_axis" in kwargs
    mask = kwargs.get("mask")
    pixels = np.asarray(image)
    levels = 2 ** (8 * pixels.dtype.itemsize)
    shifted = 0
    if kwargs.get("data_range") is not None:
        low, high = kwargs["data_range"]
        unsigned = np.dtype(f"u{pixels.dtype.itemsize}")
        pixels = (np.clip(pixels.astype(np.int64), low, high) - low).astype(unsigned)
        levels = shifted = high - low + 1
    spatial = chunks[:-1] if channels else chunks
    bound = int(np.count_nonzero(mask)) if mask is not None else int(np.prod(pixels.shape[:len(spatial)]))
    Q, cap = kwargs["Q"], kwargs.get("max_bound_size")
    test = (Q, levels, COUNTED if shifted else 0, max(bound, 1), cap)
    return reference.chunked(pixels, spatial, blocks(Q, max(bound, 1), cap, shifted), channels=channels,
                             min_size=kwargs.get("min_size", 0), margin=qor_srm_dask.MARGIN, test=test, mask=mask)
