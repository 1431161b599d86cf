"""The front end of qor_srm.segment(): checks and converts what the caller hands over, runs
the compiled core, and puts the results back into the caller's terms.

The module qor_srm exposes these functions as its own; import them from there.
"""

import inspect
import math
import numbers
import operator
import warnings

import numpy as np
from numpy.lib.array_utils import normalize_axis_index

_ACCEPTED = (
    "qor_srm.segment takes arrays of uint8, uint16, uint32, bool, int8, int16, int32, floating point, "
    "or int64 and uint64 whose values fit 32 bits"
)
# Marks a channel_axis left out, as opposed to given as None.
_UNSET = object()


def segment(image, Q=32.0, *, channel_axis=_UNSET, min_size=0, sigma=0.0, data_range=None, return_means=False):
    """Segment an image or volume into regions by Statistical Region Merging.

    Neighbouring pixels are merged into regions in the order of their difference, smallest
    first, whenever the means of the two regions they belong to are closer than a bound that
    shrinks as the regions grow.

    Parameters
    ----------
    image : (M, N) or (P, M, N) array_like, with one more axis if channel_axis is given
        A grey-level image or volume, or a colour or multichannel one.  Pixels of uint8,
        uint16, uint32, bool (as 0 and 1), int8, int16 and int32 are segmented as they are
        (signed ones shifted by half their range); int64 and uint64 where every value fits
        uint32 or int32; floating-point pixels are mapped onto 256 levels, see `data_range`.
    Q : float, optional
        The complexity: the larger, the more and the smaller the regions.  It must be
        finite and greater than 0.
    channel_axis : int or None, optional
        The axis that holds the channels (colour or multichannel data); negative counts from
        the end.  None means there is none: a 3D array is then a volume.
    min_size : int, optional
        After the merging, regions of fewer pixels are joined to a neighbour, in the same
        order of differences, until none is left.  0 and 1 change nothing.
    sigma : float, optional
        Standard deviation, in pixels, of a Gaussian that smooths every channel along the
        spatial axes before segmenting; 0 does not smooth.
    data_range : (float, float), optional
        For floating-point images: the values mapped onto levels 0 and 255; values beyond
        are clipped.  By default the smallest and largest value of the image.
    return_means : bool, optional
        Also return every pixel's region mean.

    Returns
    -------
    labels : ndarray of int32 (int64 beyond 2**31 - 1 pixels)
        Array of the spatial shape in which each region has one label, 1, 2, ... in the C
        order of each region's first pixel; 0 is never used.
    means : ndarray
        Only with `return_means`: every pixel's region mean per channel, in the shape of
        `image`; truncated toward zero in the dtype of `image`, or float64 (the mean of the
        original values) for floating-point images.

    Raises
    ------
    TypeError
        If an argument is of the wrong kind, or the pixels of an unsupported dtype.
    ValueError
        If an argument's value is out of range, `image` has not 2 or 3 spatial axes, or a
        floating-point image holds NaN or infinite values.

    Notes
    -----
    The bound that decides a merge is measured in the levels of the pixel type and shrinks
    with `Q`: Q = 32 suits 8-bit photos, and a picture that spans its type's range gives
    similar regions at the same Q in any type; one that uses a small part of it (8-bit
    values in uint16, a tenth of the int16 range) needs a far larger Q.  Pass such data as
    floats, with `data_range`, or convert them to uint8.  Floating-point images are mapped
    onto 8-bit levels so that Q keeps its 8-bit meaning.  In a colour image a pair's
    difference is the largest of its channels' differences, and two regions merge only
    when every channel passes the test.

    The interpreter lock is released while the regions are computed, so calls on several
    threads run in parallel; Ctrl-C interrupts a long call with KeyboardInterrupt.

    Examples
    --------
    >>> import qor_srm
    >>> from skimage import data
    >>> labels = qor_srm.segment(data.camera(), Q=32)
    >>> labels.shape, labels.dtype.name, int(labels.max())
    ((512, 512), 'int32', 1074)

    A colour photo, smoothed a little, without specks:

    >>> labels = qor_srm.segment(data.astronaut(), Q=32, channel_axis=-1, sigma=0.8, min_size=100)
    >>> labels.shape, int(labels.max())
    ((512, 512), 193)
    """
    explicit_axis = channel_axis is not _UNSET
    channel_axis = None if channel_axis is _UNSET else channel_axis
    Q, min_size, sigma = _checked(Q, min_size, sigma)
    image, pixels, axis = _prepared(image, channel_axis, explicit_axis, data_range)
    floating = image.dtype.kind == "f"
    labels, means, _ = _core()._segment_core(pixels, Q, min_size, sigma, 0, bool(return_means) and not floating, False)
    if not return_means:
        return labels
    if floating:
        means = _region_means_of(image if axis is not None else image[..., np.newaxis], axis, labels)
    elif image.dtype != pixels.dtype:
        means = means.astype(image.dtype.newbyteorder("="))
    return labels, _channels_back(means, axis)


def _segment_regions(image, Q, *, channel_axis=None, min_size=0, bound_pixels=0):
    """For segmenting one block of a larger array: the labels, then the number of pixels and
    the engine's own means (float64, one row a region, in the space the engine segments:
    signed values shifted by half their range) of each region.  bound_pixels: the pixel
    count the merge bound is computed for, 0 for the block's own."""
    Q, min_size, _ = _checked(Q, min_size, 0.0)
    image, pixels, _ = _prepared(image, channel_axis, True, None)
    if image.dtype.kind == "f":
        raise TypeError("_segment_regions takes integer pixels")
    labels, _, means = _core()._segment_core(pixels, Q, min_size, 0.0, operator.index(bound_pixels), False, True)
    sizes = np.bincount(labels.ravel(), minlength=len(means) + 1)[1:]
    return labels, sizes, means


def _smooth(image, sigma, *, channel_axis=None):
    """The pixels as segment() smooths them for sigma, in the shape and dtype of image
    (integer pixels)."""
    _, _, sigma = _checked(1.0, 0, sigma)
    image, pixels, axis = _prepared(image, channel_axis, True, None)
    if image.dtype.kind == "f":
        raise TypeError("_smooth takes integer pixels")
    smoothed = _core()._smooth_core(pixels, sigma)
    if smoothed.dtype != image.dtype:
        smoothed = smoothed.astype(image.dtype)
    return _channels_back(smoothed, axis)


def _core():
    # The compiled module imports this one while it is being made, so it is looked up late.
    import qor_srm

    return qor_srm


def _checked(Q, min_size, sigma):
    Q = _real("Q", Q)
    if not (math.isfinite(Q) and Q > 0):
        raise ValueError(f"Q must be finite and greater than 0, not {Q!r}")
    if isinstance(min_size, bool) or not isinstance(min_size, numbers.Integral):
        raise TypeError(f"min_size must be an integer, not {type(min_size).__name__}")
    min_size = operator.index(min_size)
    if min_size < 0:
        raise ValueError(f"min_size must be 0 or more, not {min_size}")
    sigma = _real("sigma", sigma)
    if not (math.isfinite(sigma) and sigma >= 0):
        raise ValueError(f"sigma must be finite and 0 or more, not {sigma!r}")
    return Q, min_size, sigma


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _prepared(image, channel_axis, explicit_axis, data_range):
    """The image as an array, the integer pixels the core segments (channels on the last
    axis), and the channel axis as an index (None for one channel)."""
    image = np.asarray(image)
    if channel_axis is not None:
        if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be an int or None, not {type(channel_axis).__name__}")
        channel_axis = normalize_axis_index(operator.index(channel_axis), image.ndim)
    spatial = image.ndim - (channel_axis is not None)
    if spatial not in (2, 3):
        if channel_axis is None:
            raise ValueError(f"qor_srm.segment takes a 2D image or a 3D volume, not a {image.ndim}D array")
        raise ValueError(f"qor_srm.segment takes a 2D image or a 3D volume with a channel axis, not {spatial} spatial axes")
    if channel_axis is not None and image.shape[channel_axis] == 0:
        raise ValueError("the channel axis of image has no channels")
    if not explicit_axis and image.ndim == 3 and image.shape[-1] in (3, 4):
        warnings.warn(
            f"an array of shape {image.shape} is segmented as a volume; for a colour image pass "
            "channel_axis=-1, and for a volume channel_axis=None",
            UserWarning,
            stacklevel=3,
        )
    pixels = _pixels_of(image, data_range)
    pixels = pixels[..., np.newaxis] if channel_axis is None else np.moveaxis(pixels, channel_axis, -1)
    return image, pixels, channel_axis


def _pixels_of(image, data_range):
    """Pixels of a type the core segments."""
    dtype = image.dtype
    if dtype.kind == "f":
        return _levels(image, data_range)
    if data_range is not None:
        raise ValueError(f"data_range applies to floating-point images, not to {dtype}")
    if dtype.kind in "ui" and dtype.itemsize in (1, 2, 4) or dtype.kind == "b":
        return image
    if dtype.kind in "ui" and dtype.itemsize == 8:
        if image.size == 0:
            return image.astype(np.uint32)
        low, high = int(image.min()), int(image.max())
        if low >= 0 and high <= np.iinfo(np.uint32).max:
            return image.astype(np.uint32)
        if low >= np.iinfo(np.int32).min and high <= np.iinfo(np.int32).max:
            return image.astype(np.int32)
        raise TypeError(f"{_ACCEPTED}; this {dtype} image holds values from {low} to {high}")
    raise TypeError(f"{_ACCEPTED}, not {dtype}")


def _levels(image, data_range):
    """A floating-point image mapped onto the 256 levels of uint8."""
    values = image.astype(np.float64)
    if not np.isfinite(values).all():
        raise ValueError("image holds NaN or infinite values")
    if data_range is None:
        low, high = (float(values.min()), float(values.max())) if values.size else (0.0, 0.0)
    else:
        try:
            low, high = (_real("data_range", v) for v in data_range)
        except (TypeError, ValueError):
            raise TypeError("data_range must be a pair of numbers (low, high)") from None
        if not (math.isfinite(low) and math.isfinite(high) and low <= high):
            raise ValueError(f"data_range must be two finite numbers, low <= high, not {tuple(data_range)!r}")
    if high == low:
        return np.zeros(values.shape, np.uint8)
    return np.clip(np.round((values - low) / (high - low) * 255), 0, 255).astype(np.uint8)


def _region_means_of(image, axis, labels):
    """Every pixel's region mean of the original values, per channel, as float64 (channels
    on the last axis)."""
    values = image if axis is None else np.moveaxis(image, axis, -1)
    flat = labels.ravel()
    sizes = np.bincount(flat)
    sizes[0] = 1  # label 0 is never used
    channels = values.reshape(flat.size, -1)
    per_region = np.stack(
        [np.bincount(flat, weights=channels[:, c].astype(np.float64), minlength=sizes.size) / sizes
         for c in range(channels.shape[1])],
        axis=-1,
    )
    return per_region[labels]


def _channels_back(values, axis):
    """Values with channels on the last axis, put back where the caller had them."""
    if axis is None:
        return values[..., 0]
    return np.ascontiguousarray(np.moveaxis(values, -1, axis))


# What help() and inspect show: a channel_axis left out behaves as None, apart from the
# warning about arrays that look like colour images.
segment.__signature__ = inspect.signature(segment).replace(
    parameters=[
        p.replace(default=None) if p.name == "channel_axis" else p
        for p in inspect.signature(segment).parameters.values()
    ]
)
segment.__module__ = _segment_regions.__module__ = _smooth.__module__ = "qor_srm"
