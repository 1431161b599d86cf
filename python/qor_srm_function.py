"""The front end of qor_srm.segment(): checks and converts what the caller hands over, runs
the compiled core, and puts the results back into the caller's terms.

The module qor_srm exposes these functions as its own; import them from there.
"""

import contextlib
import contextvars
import inspect
import math
import numbers
import operator
import os
import warnings

import numpy as np
from numpy.lib.array_utils import normalize_axis_index

import qor_srm_xarray

_ACCEPTED = (
    "qor_srm.segment takes arrays of uint8, uint16, uint32, bool, int8, int16, int32, floating point, "
    "or int64 and uint64 whose values fit 32 bits"
)
_TAKES = "qor_srm.segment takes an array (or array-like of numbers)"
# What the values of an array of a dtype of these kinds are, for the message that refuses it.
_NOT_NUMBERS = {"O": "Python objects", "U": "str", "S": "bytes"}
# Marks a channel_axis left out, as opposed to given as None.
_UNSET = object()
# The levels the count term of the merge bound counts at most for integer data_range: those
# of 8-bit data, so that Q means for data of any range what it means for 8-bit pictures.
_COUNTED_LEVELS = 256
# True while a front end reports the few-levels warning itself, in its own terms: for its
# thread or task only, so that other callers of segment() still get it.
_REPORTED_BY_CALLER = contextvars.ContextVar("qor_srm_few_levels_reported_by_caller", default=False)
# The floating-point dtypes the compiled mapping onto levels reads as they are.
_COMPILED_FLOATS = (np.dtype(np.float32), np.dtype(np.float64))


def segment(image, Q=32.0, *, channel_axis=_UNSET, min_size=0, sigma=0.0, spacing=None, data_range=None, mask=None,
            max_bound_size=None, return_means=False):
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
        A `numpy.ma.MaskedArray` is segmented with its masked pixels outside, see `mask`; an
        `xarray.DataArray` along its dimensions, see Notes.
    Q : float, optional
        The complexity: the larger, the more and the smaller the regions.  It must be
        finite and greater than 0.
    channel_axis : int, str or None, optional
        The axis that holds the channels (colour or multichannel data); negative counts from
        the end.  None means there is none: a 3D array is then a volume.  For a DataArray,
        also a dimension's name; left out, its dimension ``band`` if it has one.
    min_size : int, optional
        After the merging, regions of fewer pixels are joined to a neighbour, in the same
        order of differences, until none is left.  0 and 1 change nothing; one of at least
        the pixel count joins every region it can.
    sigma : float or sequence of float, optional
        Standard deviation of a Gaussian that smooths every channel along the spatial axes
        before segmenting, as `scipy.ndimage.gaussian_filter` (mode ``"nearest"``) does: one
        number for every axis, or one per spatial axis in pixels; 0 does not smooth (along
        that axis).  A single number is divided by `spacing` when it is given.
    spacing : sequence of float, optional
        The size of a pixel along each spatial axis, such as ``(3.0, 1.0, 1.0)`` for a
        z-stack whose z step is three times its pixel size; positive and finite.  It only
        scales a single-number `sigma` per axis (``sigma / spacing``, as
        `skimage.segmentation.slic` does), so that the smoothing reaches as far in every
        direction; the merging itself takes neighbouring pixels along every axis alike.
    data_range : (float, float) or (int, int), optional
        For floating-point images: the values mapped onto levels 0 and 255; values beyond
        are clipped.  By default the smallest and largest value of the image (inside
        `mask`).  For integer images: the integers ``(lo, hi)``, within the dtype and
        ``lo < hi``, that the data can take, such as ``(0, 4095)`` for 12-bit data in
        uint16; values are clipped to ``lo .. hi`` and segmented with ``hi - lo + 1`` levels
        instead of the dtype's, of which the merge bound's count term counts at most 256, as
        for 8-bit data; see Notes.  Not for bool images.
    mask : (M, N) or (P, M, N) array of bool, optional
        The pixels to segment, True inside; the spatial shape of `image`.  Pixels outside
        get label 0 (and mean 0) and join no region; the merge bound counts the pixels
        inside.  For a `numpy.ma.MaskedArray` image, its masked pixels (a pixel is masked if
        any of its channels is) are outside as well.
    max_bound_size : int, optional
        The region size, in pixels, beyond which the merge bound stops shrinking: the bound
        of a larger region is that of a region of `max_bound_size` pixels, so that large
        regions whose means drift apart slowly (an unevenly lit volume) can still merge.
        None, the default, lets the bound shrink at every size; a value of at least the
        number of pixels changes nothing.  See Notes.
    return_means : bool, optional
        Also return every pixel's region mean.

    Returns
    -------
    labels : ndarray of int32 (int64 beyond 2**31 - 1 pixels)
        Array of the spatial shape in which each region has one label, 1, 2, ... in the C
        order of each region's first pixel; 0 marks the pixels outside `mask`, and only them.
        A DataArray for a DataArray `image`, see Notes.
    means : ndarray
        Only with `return_means`: every pixel's region mean per channel, in the shape of
        `image`; truncated toward zero in the dtype of `image`, or float64 (the mean of the
        original values) for floating-point images.

    Raises
    ------
    TypeError
        If an argument is of the wrong kind, or the pixels of an unsupported dtype.
        If `mask` is not an array of bool, or `sigma` or `spacing` not numbers.
    ValueError
        If an argument's value is out of range, `image` has not 2 or 3 spatial axes, a
        floating-point image holds NaN or infinite values (inside `mask`), `mask` has not
        the spatial shape of `image`, or a sequence `sigma` or `spacing` has not one value
        per spatial axis.  The message for pixels that are not finite names the `mask`
        that leaves them out, ``mask=np.isfinite(image)``.
    MemoryError
        If the memory the call needs cannot be allocated; the message says about how much
        that is, and that `qor_srm_dask.segment` segments images beyond memory in chunks.

    Warns
    -----
    UserWarning
        Without `data_range`, when the values of a 16- or 32-bit integer image (int64 and
        uint64 ones and lists included) span at most half of the levels the merge bound
        counts (``max - min + 1 <= levels / 2``, inside `mask`), and more than one value: a Q
        meant for 8-bit data then gives few regions, often one.  The message names the span
        found and the `data_range` to pass.  The result is the same as without the warning.
    UserWarning
        When the channel axis holds more than 64 channels, or more than 4 and more than any
        spatial axis has pixels: it may be a spatial axis (``channel_axis=1`` of a (Z, Y, X,
        C) volume).  The message names the shape.

    Notes
    -----
    The bound that decides a merge is measured in the levels of the pixel type and shrinks
    with `Q`: Q = 32 suits 8-bit photos, and a picture that spans its type's range gives
    similar regions at the same Q in any type; one that uses a small part of it (8-bit
    values in uint16, a tenth of the int16 range) needs a far larger Q, and segment() warns
    about it.  For integer data, `data_range` names the levels the data use: 12-bit data in
    uint16 with ``data_range=(0, 4095)`` are segmented with 4096 levels, every value kept,
    and Q keeps its 8-bit meaning.  Two regions of n1 and n2 pixels merge when the squared
    difference of their means is below

    ``(g**2 / (2 Q)) * 0.1 * (t(n1) + t(n2))``, ``t(n) = (min(c, n) ln(n + 1) + 2 ln(6 N)) / n``

    where g is the number of levels (the dtype's 2**bits, or ``hi - lo + 1``), N the
    number of pixels (inside `mask`), and c the levels the count term counts: the dtype's
    2**bits without `data_range`, 256 with it, whatever g is.  The differences of the means
    are thus measured as shares of the range, and regions of more than 256 pixels have the
    bound they have in 8-bit data; with c = g = 4096 the bound of regions up to 4096 pixels
    would hardly shrink, and fields would merge.  The values are clipped to ``lo .. hi`` and
    shifted to ``0 .. hi - lo``; the pairs are ordered by the clipped values.  The means
    come back in the dtype of `image`: each region's mean of the shifted values, truncated
    toward zero, plus ``lo``; for 8-bit dtypes, ``data_range`` spanning the whole dtype
    gives exactly the result without it.  Floating-point images are mapped onto 256
    levels, counted as such, so that Q keeps its 8-bit meaning.

    The smoothing takes time bounded by the image's extent however large `sigma` is: the
    taps of a kernel wider than the image read its edge values, and are added up at once.

    With `mask`, `sigma` smooths the whole image first, the mask left out of it; `min_size`
    joins regions inside only.  A masked call takes every pair of the grid through the
    merge sweep, where an unmasked one joins the pairs of equal pixels while it counts
    them: on smooth images it is slower.  In a colour image a pair's
    difference is the largest of its channels' differences, and two regions merge only
    when every channel passes the test.

    The bound of a region of n pixels shrinks about as log(n) / n, so that two regions of
    many thousand pixels merge only when their means are within a fraction of a level.
    In a volume whose brightness drifts slowly (illumination fall-off, depth
    attenuation), the background then splits into slabs along the drift.  With
    `max_bound_size`, every factor of the bound of a larger region, its size, log(size + 1)
    and min(levels, size), is that of a region of `max_bound_size` pixels; smaller regions
    merge as without it.  It changes Statistical Region Merging, so it is no default: on
    evenly lit photos it joins regions that should stay apart.

    An `xarray.DataArray` (rioxarray's too, NumPy- or Dask-backed: Dask's are computed)
    has its channels on the dimension `channel_axis` names, by default ``band``; its NaN,
    xarray's missing values, are outside the mask, and `mask` may be a DataArray of its
    spatial dimensions.  The labels come back as a DataArray of the spatial dimensions, in
    the image's order, with their coordinates; where rioxarray is imported, with the CRS
    and nodata 0.  The means come back in the image's dimensions and coordinates, NaN
    outside the mask for floating-point images.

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
    if qor_srm_xarray.is_dataarray(image):
        return qor_srm_xarray.segment(segment, locals(), explicit=channel_axis is not _UNSET, lazy=False)
    explicit_axis = channel_axis is not _UNSET
    channel_axis = None if channel_axis is _UNSET else channel_axis
    Q, min_size, sigma = _checked(Q, min_size, sigma)
    cap = _cap(max_bound_size)
    image, hidden = _unmasked(image)
    image, values, axis = _laid_out(image, channel_axis, explicit_axis)
    sigma = _per_axis(sigma, spacing, values.ndim - 1)
    inside = _inside(mask, hidden, values.shape[:-1], axis)
    try:
        pixels, levels, low = _pixels_of(values, data_range, inside)
        if data_range is None:
            _warn_partial_range(pixels, inside, image.dtype)
        floating = image.dtype.kind == "f"
        min_size = _at_most_pixels(min_size, pixels)
        counted = _COUNTED_LEVELS if low is not None else 0
        labels, means, _ = _core()._segment_core(
            pixels, Q, min_size, sigma, 0, bool(return_means) and not floating, False, levels, inside, cap, counted
        )
        if not return_means:
            return labels
        return labels, _means_back(means, values, image, pixels, inside, labels, low, axis)
    except MemoryError as error:
        raise MemoryError(
            f"qor_srm.segment needs about {_amount(_bytes_needed(values, inside is not None, any(sigma)))} for "
            f"this {'×'.join(map(str, image.shape))} {image.dtype} image, more than it could allocate; segment "
            "images beyond memory in chunks with qor_srm_dask.segment"
        ) from error


def _means_back(means, values, image, pixels, inside, labels, low, axis):
    """The core's means (None for floating-point images) in the caller's dtype and layout."""
    floating = image.dtype.kind == "f"
    if floating:
        means = _region_means_of(values, None, labels)
    elif low is not None:
        means = (means.astype(np.uint64 if image.dtype.kind == "u" else np.int64) + low).astype(
            image.dtype.newbyteorder("=")
        )
    elif image.dtype != pixels.dtype:
        means = means.astype(image.dtype.newbyteorder("="))
    if inside is not None:
        means[~inside] = 0
    return _channels_back(means, axis)


def _bytes_needed(values, masked, smoothed):
    """About the most memory a segmentation of these values (channels last) holds at once,
    beyond its input: the pixels' copy, the mask's, and the larger of what the smoothing and
    the merging take (the figures of the guide's memory page)."""
    pixels, channels = math.prod(values.shape[:-1]), values.shape[-1]
    # Floating-point values are mapped onto levels, which the core copies in turn.
    copy = {"f": 2, "b": 1}.get(values.dtype.kind) or min(values.dtype.itemsize, 4)
    volume = values.ndim == 4
    # Grids beyond 2**24 pixels sort their pairs a run at a time.
    merging = (16 if volume else 14) if pixels > 2**24 else (23 if volume else 20)
    merging += 8 * (channels - 1) + (4 if pixels > 2**31 - 1 else 0)
    return pixels * (copy * channels + masked + max(merging, 8 * channels if smoothed else 0))


def _amount(size):
    """A number of bytes as people read it, with the exact count."""
    for unit, power in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if size >= 2**power:
            return f"{size / 2**power:.1f} {unit} ({size:,} bytes)"
    return f"{size} bytes"


def _segment_regions(image, Q, *, channel_axis=None, min_size=0, bound_pixels=0, max_bound_size=None, levels=0,
                     mask=None):
    """For segmenting one block of a larger array: the labels, then the number of pixels and
    the engine's own means (float64, one row a region, in the space the engine segments:
    signed values shifted by half their range) of each region.  bound_pixels: the pixel
    count the merge bound is computed for, 0 for the block's own; max_bound_size as in
    segment(); levels, 0 for the pixel type's, or hi - lo + 1 of an integer data_range (the
    pixels already shifted), whose levels the bound counts as segment() counts them; mask,
    None or bool of the spatial shape, the pixels to segment, those outside labelled 0."""
    Q, min_size, _ = _checked(Q, min_size, 0.0)
    cap = _cap(max_bound_size)
    image, pixels, _ = _prepared(image, channel_axis, True, None)
    if image.dtype.kind == "f":
        raise TypeError("_segment_regions takes integer pixels")
    min_size = _at_most_pixels(min_size, pixels)
    # Integer data_range levels are counted as segment() counts them.
    counted = _COUNTED_LEVELS if levels else 0
    try:
        labels, _, means = _core()._segment_core(
            pixels, Q, min_size, (), operator.index(bound_pixels), False, True, operator.index(levels), mask, cap, counted
        )
    except MemoryError as error:
        raise MemoryError(
            f"a block of {'×'.join(map(str, image.shape))} {image.dtype} pixels needs about "
            f"{_amount(_bytes_needed(pixels, mask is not None, False))} to segment, more than could be allocated; "
            "choose smaller chunks"
        ) from error
    sizes = np.bincount(labels.ravel(), minlength=len(means) + 1)[1:]
    return labels, sizes, means


def _smooth(image, sigma, *, channel_axis=None):
    """The pixels as segment() smooths them for sigma (a number or one per spatial axis, in
    pixels), in the shape and dtype of image (integer pixels)."""
    _, _, sigma = _checked(1.0, 0, sigma)
    image, pixels, axis = _prepared(image, channel_axis, True, None)
    if image.dtype.kind == "f":
        raise TypeError("_smooth takes integer pixels")
    smoothed = _core()._smooth_core(pixels, _per_axis(sigma, None, pixels.ndim - 1))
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
    return Q, min_size, _sigma(sigma)


def _sigma(sigma):
    """sigma as a float, or a tuple of floats for a sequence, each finite and 0 or more."""
    if isinstance(sigma, numbers.Real) and not isinstance(sigma, bool):
        sigma = float(sigma)
        if not (math.isfinite(sigma) and sigma >= 0):
            raise ValueError(f"sigma must be finite and 0 or more, not {sigma!r}")
        return sigma
    values = _reals("sigma", sigma, "a real number or one per spatial axis")
    if not all(math.isfinite(v) and v >= 0 for v in values):
        raise ValueError(f"sigma must be finite and 0 or more on every axis, not {values!r}")
    return values


def _per_axis(sigma, spacing, spatial):
    """sigma (as _sigma gives it) as one standard deviation in pixels per spatial axis: a
    number divided by spacing, as skimage.segmentation.slic divides it, a sequence as it is."""
    if spacing is not None:
        spacing = _reals("spacing", spacing, "a sequence of one number per spatial axis")
        if len(spacing) != spatial:
            raise ValueError(f"spacing must have one number per spatial axis ({spatial}), not {len(spacing)}")
        if not all(math.isfinite(v) and v > 0 for v in spacing):
            raise ValueError(f"spacing must be positive and finite on every axis, not {spacing!r}")
    if isinstance(sigma, float):
        if spacing is None:
            return (sigma,) * spatial
        return tuple((np.full(spatial, sigma, dtype=np.float64) / np.asarray(spacing, dtype=np.float64)).tolist())
    if len(sigma) != spatial:
        raise ValueError(f"sigma must be one number or one per spatial axis ({spatial}), not {len(sigma)}")
    return sigma


def _reals(name, values, expected):
    """A sequence of real numbers as a tuple of floats; a TypeError naming what was expected
    for anything else."""
    refused = TypeError(f"{name} must be {expected}, not {type(values).__name__}")
    if isinstance(values, (str, bytes)):
        raise refused
    try:
        values = tuple(values)
    except TypeError:
        raise refused from None
    for v in values:
        if isinstance(v, bool) or not isinstance(v, numbers.Real):
            raise TypeError(f"{name} must be {expected}, not a sequence holding {type(v).__name__}")
    return tuple(float(v) for v in values)


def _at_most_pixels(min_size, pixels):
    """min_size, at most the number of pixels, which the core takes as an int64.  No region is
    larger than the whole image, so from there on every min_size joins all it can alike."""
    return min(min_size, math.prod(pixels.shape[:-1]))


def _cap(max_bound_size):
    """max_bound_size as the core takes it: 0 for None.  No region outgrows 2**63 - 1
    pixels, so larger caps are that one."""
    if max_bound_size is None:
        return 0
    if isinstance(max_bound_size, bool) or not isinstance(max_bound_size, numbers.Integral):
        raise TypeError(f"max_bound_size must be an integer or None, not {type(max_bound_size).__name__}")
    cap = operator.index(max_bound_size)
    if cap < 1:
        raise ValueError(f"max_bound_size must be 1 or more, or None, not {cap}")
    return min(cap, 2**63 - 1)


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _prepared(image, channel_axis, explicit_axis, data_range):
    """The image as an array, the integer pixels the core segments (channels on the last
    axis), and the channel axis as an index (None for one channel)."""
    image, values, channel_axis = _laid_out(image, channel_axis, explicit_axis, stacklevel=4)
    return image, _pixels_of(values, data_range, None)[0], channel_axis


def _unmasked(image):
    """A masked array's data and its mask (True where hidden); anything else and None."""
    if isinstance(image, np.ma.MaskedArray):
        hidden = np.ma.getmask(image)
        return np.ma.getdata(image), None if hidden is np.ma.nomask else hidden
    return image, None


def _laid_out(image, channel_axis, explicit_axis, stacklevel=3):
    """The image as an array, its values with the channels on the last axis, and the channel
    axis as an index (None for one channel)."""
    image = _numbers(image)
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
            stacklevel=stacklevel,
        )
    if channel_axis is not None:
        _warn_long_channel_axis(image.shape, channel_axis, stacklevel + 1)
    values = image[..., np.newaxis] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    return image, values, channel_axis


def _warn_long_channel_axis(shape, channel_axis, stacklevel):
    """Warns when the channel axis is longer than 64, or than every spatial axis (beyond the
    4 of colour with alpha, which a thumbnail may outnumber): most likely a spatial axis was
    named, as channel_axis=1 does to a (Z, Y, X, C) volume."""
    channels = shape[channel_axis]
    spatial = [n for k, n in enumerate(shape) if k != channel_axis]
    if channels > 64 or channels > 4 and channels > max(spatial):
        warnings.warn(
            f"channel_axis={channel_axis} of an array of shape {shape} holds {channels} channels, more than "
            f"{'64' if channels > 64 else 'any spatial axis has pixels'}: it may be a spatial axis; pass the "
            "axis of the channels as channel_axis (None for a volume)",
            UserWarning,
            stacklevel=stacklevel,
        )


def _numbers(image):
    """image as an array, which must hold numbers."""
    given, image = image, np.asarray(image)
    kind = _NOT_NUMBERS.get(image.dtype.kind)
    if kind is None:
        return image
    if given is None:
        raise TypeError(f"{_TAKES}, not None")
    if isinstance(given, (str, os.PathLike)):
        raise TypeError(
            f"{_TAKES}, not a {type(given).__name__}: it reads no files; read one with skimage.io.imread, "
            "or segment files with the qor-srm command"
        )
    if isinstance(given, np.ndarray):
        raise TypeError(f"{_TAKES}, not an array of {kind}: convert one that holds numbers with astype()")
    if image.ndim == 0:
        raise TypeError(f"{_TAKES}, not a {type(given).__name__}")
    raise TypeError(f"{_TAKES}, not a {type(given).__name__} of {kind}")


def _inside(mask, hidden, spatial, axis):
    """The pixels to segment as a bool array of the spatial shape (True inside), from mask
    and a masked array's hidden values, or None for all of them."""
    if mask is not None:
        given = np.asarray(mask)
        if given.dtype != np.bool_:
            raise TypeError(f"mask must be an array of bool, not of {given.dtype}; for labels or 0/1 values pass mask != 0")
        if given.shape != spatial:
            raise ValueError(f"mask must have the spatial shape {spatial} of image, not {given.shape}")
        mask = given
    if hidden is not None:
        hidden = np.asarray(hidden, dtype=bool)
        if hidden.ndim > len(spatial):
            hidden = hidden.any(axis=axis)
        mask = ~hidden if mask is None else mask & ~hidden
    return mask


def _pixels_of(values, data_range, inside):
    """Pixels of a type the core segments, the number of levels they are segmented with (0:
    their type's), and for integer data_range the value that level 0 stands for (else None)."""
    dtype = values.dtype
    if dtype.kind == "f":
        return _levels(values, data_range, inside), 0, None
    if data_range is not None:
        return _integer_levels(values, data_range)
    if dtype.kind in "ui" and dtype.itemsize in (1, 2, 4) or dtype.kind == "b":
        return values, 0, None
    if dtype.kind in "ui" and dtype.itemsize == 8:
        if values.size == 0:
            return values.astype(np.uint32), 0, None
        low, high = int(values.min()), int(values.max())
        if low >= 0 and high <= np.iinfo(np.uint32).max:
            return values.astype(np.uint32), 0, None
        if low >= np.iinfo(np.int32).min and high <= np.iinfo(np.int32).max:
            return values.astype(np.int32), 0, None
        raise TypeError(f"{_ACCEPTED}; this {dtype} image holds values from {low} to {high}")
    raise TypeError(f"{_ACCEPTED}, not {dtype}")


def _integer_levels(values, data_range):
    """Integer values clipped to data_range = (lo, hi) and shifted to 0 .. hi - lo, as the
    unsigned type of their width (uint32 for 64-bit types), with hi - lo + 1 levels and lo."""
    dtype = values.dtype
    if dtype.kind == "b":
        raise ValueError("data_range applies to integer and floating-point images, not to bool")
    if dtype.kind not in "ui":
        raise TypeError(f"{_ACCEPTED}, not {dtype}")
    try:
        low, high = data_range
        if any(isinstance(v, bool) or not isinstance(v, numbers.Integral) for v in (low, high)):
            raise TypeError
    except (TypeError, ValueError):
        raise TypeError(f"data_range of a {dtype} image must be a pair of integers (low, high)") from None
    low, high = operator.index(low), operator.index(high)
    info = np.iinfo(dtype)
    if not info.min <= low < high <= info.max:
        raise ValueError(
            f"data_range of a {dtype} image must be integers with {info.min} <= low < high <= {info.max}, "
            f"not {(low, high)!r}"
        )
    if high - low >= 2**32:
        raise ValueError(f"data_range of a {dtype} image may span at most 2**32 levels, not {high - low + 1}")
    # Within the type, (clipped - low) modulo 2**bits is the shifted value itself.
    unsigned = np.dtype(f"u{dtype.itemsize}")
    shifted = np.clip(values, low, high).astype(unsigned) - unsigned.type(low % 2 ** (8 * dtype.itemsize))
    if dtype.itemsize == 8:
        shifted = shifted.astype(np.uint32)
    return shifted, high - low + 1, low


def _warn_partial_range(pixels, inside, dtype):
    """Warns, at the caller of segment(), when the pixels of an integer image segmented without
    data_range span at most half of the levels the merge bound counts."""
    values = pixels if inside is None else pixels[inside]
    if dtype.kind in "ui" and values.size > 0:
        _warn_few_levels(dtype, int(values.min()), int(values.max()), stacklevel=3)


def _warn_few_levels(dtype, low, high, stacklevel=2):
    """The few-levels warning of _few_levels_message as segment() gives it; stacklevel counts
    as warnings.warn's does from the function that calls this one, so that the default
    names the line that called that function."""
    message = _few_levels_message(dtype, low, high)
    if message is not None:
        warnings.warn(message, UserWarning, stacklevel=stacklevel + 1)


@contextlib.contextmanager
def _few_levels_reported():
    """Within the block, on this thread or task, segment() and every front end that asks
    _few_levels_message leave the few-levels warning to the caller of the block, which
    reports it once in its own terms (a command with its options)."""
    token = _REPORTED_BY_CALLER.set(True)
    try:
        yield
    finally:
        _REPORTED_BY_CALLER.reset(token)


def _few_levels_message(dtype, low, high, remedy="data_range=({low}, {high})"):
    """The few-levels warning for an image of `dtype` segmented without a data range, whose
    values (inside its mask) run from low to high; None when it does not apply.

    It applies to 16- and 32-bit integer types, and to int64 and uint64 values that fit 32
    bits, whose values span more than one and at most half of the levels the merge bound
    counts (2**16 or 2**32): a Q meant for 8-bit data then merges nearly everything.  remedy
    is how the caller's interface names the range, formatted with low and high, such as
    ``"--data-range {low} {high}"`` for a command.  None as well within
    _few_levels_reported(), whose caller reports it itself."""
    if _REPORTED_BY_CALLER.get():
        return None
    dtype = np.dtype(dtype)
    # One value is one region whatever the levels; 8-bit types count only the levels of Q's meaning.
    if dtype.kind not in "ui" or dtype.itemsize == 1 or low >= high:
        return None
    if dtype.itemsize == 8 and not (-(2**31) <= low and high < 2**31 or 0 <= low and high < 2**32):
        return None
    levels = 2 ** min(8 * dtype.itemsize, 32)
    span = high - low + 1
    if span > levels // 2:
        return None
    return (
        f"the values of this {dtype} image span {span} of the {levels} levels the merge bound counts "
        f"({low} to {high}); pass {remedy.format(low=low, high=high)} to segment "
        f"them with {span} levels, which gives Q its 8-bit meaning"
    )


def _levels(values, data_range, inside):
    """A floating-point image mapped onto the 256 levels of uint8.  With inside, only the
    values inside must be finite and set the default range."""
    # The compiled passes read float32 and float64 in place; other widths are widened first
    # (float16 exactly, as float32; longdouble rounded, as NumPy's float64 would round it).
    wide = np.float32 if values.dtype.itemsize < 4 else np.float64
    native = np.ascontiguousarray(values, dtype=values.dtype if values.dtype in _COMPILED_FLOATS else wide)
    finite, low, high = _core()._float_extent(native, inside)
    if not finite:
        raise ValueError(f"image holds NaN or infinite values{'' if inside is None else ' inside mask'}: "
                         f"pass {_finite_mask(values.shape[-1] > 1, inside is not None)} to segment the others")
    if data_range is not None:
        try:
            low, high = (_real("data_range", v) for v in data_range)
        except (TypeError, ValueError):
            raise TypeError("data_range must be a pair of numbers (low, high)") from None
        if not (math.isfinite(low) and math.isfinite(high) and low <= high):
            raise ValueError(f"data_range must be two finite numbers, low <= high, not {tuple(data_range)!r}")
    if high == low:
        return np.zeros(values.shape, np.uint8)
    return _core()._float_levels(native, inside, low, high)


def _finite_mask(channels, masked):
    """The mask argument that leaves out the pixels that are not finite (in any channel)."""
    finite = "np.isfinite(image).all(axis=channel_axis)" if channels else "np.isfinite(image)"
    return f"mask=mask & {finite}" if masked else f"mask={finite}"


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
    per_region[0] = 0  # outside the mask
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
