"""What one press of Segment does to a layer: the widget's settings, the parts of the layer
they segment and the keyword arguments of qor_srm.segment for each, planned on the main
thread from the layer as it is then, so that the worker touches no layer."""

import dataclasses
import math
import warnings

import numpy as np
from napari.layers import Image, Layer
from napari.utils.transforms.transform_utils import expand_upper_triangular

CONTRAST_LIMITS, FULL_RANGE, OWN_RANGE = "contrast limits", "full range", "low .. high"
DATA_RANGES = (CONTRAST_LIMITS, FULL_RANGE, OWN_RANGE)


@dataclasses.dataclass(frozen=True)
class Settings:
    """The widget's values, in its own terms: a max_bound_size of 0 is none; data_range one
    of DATA_RANGES, low and high its numbers for OWN_RANGE; channel_axis and time_axis
    axes of the layer's data, or None."""

    Q: float = 32.0
    min_size: int = 0
    sigma: float = 0.0
    max_bound_size: int = 0
    data_range: str = CONTRAST_LIMITS
    low: float = 0.0
    high: float = 255.0
    mask: Layer | None = None
    spacing_from_scale: bool = True
    channel_axis: int | None = None
    time_axis: int | None = None


@dataclasses.dataclass(frozen=True)
class Job:
    source: object  # the layer's array: NumPy, Dask, zarr, ...
    mask: object  # the mask layer's array, or None
    parts: tuple  # per time point (one without a time axis): (index of source, index of mask)
    frame_shape: tuple  # the labels of one part: the layer's axes but channels, 1 where not segmented
    time_axis: int | None  # the axis of the labels that the parts' labels are stacked along
    ndim: int  # the number of axes segmented: 2 or 3
    settings: dict  # keyword arguments of qor_srm.segment (and of qor_srm.hierarchy) but mask
    target: str  # the name of the Labels layer
    placement: dict  # scale, translate, rotate, shear, affine of the Labels layer


def plan(layer: Image, dims, settings: Settings) -> Job:
    """The whole layer when its axes, but channels and time, make a 2D image or 3D volume
    (in colour when it is RGB or RGBA, alpha left out), else the part that the viewer shows;
    along a time axis, one part per time point."""
    name = layer.name
    if layer.multiscale:
        raise ValueError(f"{name!r} is multiscale: open one of its levels as a layer to segment it")
    shape = layer.data.shape
    axes = range(layer.ndim)  # napari does not count the colour axis of an RGB layer
    channel, time = None if layer.rgb else settings.channel_axis, settings.time_axis
    for role, axis in (("channel", channel), ("time", time)):
        if axis is not None and axis not in axes:
            raise ValueError(f"{name!r} has no axis {axis} for its {role} axis")
    if channel is not None and channel == time:
        raise ValueError(f"axis {channel} of {name!r} cannot be both its channel and its time axis")
    index = [slice(None)] * len(shape)
    rest = [axis for axis in axes if axis not in (channel, time)]
    if len(rest) > 3:
        # The layer's axes are the last of the viewer's; the point is where its sliders stand.
        offset = dims.ndim - layer.ndim
        shown = {axis - offset for axis in dims.displayed}
        point = np.round(layer.world_to_data(dims.point))
        for axis in set(rest) - shown:
            index[axis] = int(np.clip(point[axis], 0, shape[axis] - 1))
    spatial = [axis for axis in rest if isinstance(index[axis], slice)]
    if len(spatial) not in (2, 3):
        raise ValueError(f"{name!r} shows {len(spatial)} axes to segment besides channels and time: "
                         "qor_srm segments a 2D image or a 3D volume")
    if layer.rgb:
        index[-1] = slice(0, 3)
    kept = [axis for axis in axes if axis != channel]  # the axes of the labels
    parts = []
    for t in range(shape[time]) if time is not None else [None]:
        if t is not None:
            index[time] = t
        parts.append((tuple(index), tuple(index[axis] for axis in kept)))
    if channel is not None:
        channel -= sum(isinstance(step, int) for step in index[:channel])
    keywords = {
        "Q": settings.Q, "min_size": settings.min_size, "sigma": settings.sigma,
        "max_bound_size": settings.max_bound_size or None,
        "channel_axis": -1 if layer.rgb else channel,
        "data_range": data_range_of(layer, settings),
        "spacing": tuple(abs(float(layer.scale[axis])) for axis in spatial) if settings.spacing_from_scale else None,
        # The widget segments one layer at a time, off the viewer's thread: every core is free.
        "workers": -1,
    }
    mask, parts = mask_of(layer, settings.mask, parts, kept, spatial)
    corner = [0 if isinstance(step, slice) else step for step in index[: layer.ndim]]
    if time is not None:
        corner[time] = 0
    return Job(
        source=layer.data,
        mask=mask,
        parts=tuple(parts),
        frame_shape=tuple(1 if isinstance(index[axis], int) else shape[axis] for axis in kept),
        time_axis=None if time is None else kept.index(time),
        ndim=len(spatial),
        settings=keywords,
        target=f"{name} regions",
        placement=placement_of(layer, corner, channel=None if layer.rgb else settings.channel_axis),
    )


def data_range_of(layer: Image, settings: Settings):
    """data_range for qor_srm.segment: the contrast limits the user set to see the data, none,
    or the user's own numbers.  Integer limits between two values widen to both, so that the
    values seen apart (the one below a low limit of 199.5 drawn black, the one above not
    quite) stay apart."""
    dtype = np.dtype(layer.dtype)
    if settings.data_range == FULL_RANGE or dtype.kind == "b":
        return None
    if settings.data_range == OWN_RANGE:
        low, high = settings.low, settings.high
        if dtype.kind == "f":
            return float(low), float(high)
        # Fractions are left for segment() to refuse, in its words.
        return tuple(int(v) if float(v).is_integer() else float(v) for v in (low, high))
    low, high = (float(limit) for limit in layer.contrast_limits)
    if dtype.kind == "f":
        return low, high
    info = np.iinfo(dtype)
    low, high = (int(np.clip(v, info.min, info.max)) for v in (math.floor(low), math.ceil(high)))
    if low >= high:
        raise ValueError(f"the contrast limits of {layer.name!r} span less than one level: widen them, "
                         "or set data range to full range")
    return low, high


def mask_of(layer: Image, mask: Layer | None, parts: list, kept: list, spatial: list):
    """The mask layer's array and the parts with the index of it that each takes: a mask of
    the layer's shape but channels is indexed as the layer is, one of the shape segmented is
    taken whole for every part."""
    if mask is None:
        return None, [(image, None) for image, _ in parts]
    if mask.multiscale or getattr(mask, "rgb", False):
        raise ValueError(f"the mask {mask.name!r} is {'multiscale' if mask.multiscale else 'RGB'}: "
                         "a mask is one value per pixel")
    whole = tuple(layer.data.shape[axis] for axis in kept)
    segmented = tuple(layer.data.shape[axis] for axis in spatial)
    if mask.data.shape == whole:
        return mask.data, parts
    if mask.data.shape == segmented:
        return mask.data, [(image, ()) for image, _ in parts]
    raise ValueError(f"the mask {mask.name!r} has shape {mask.data.shape}, and {layer.name!r} needs {whole}"
                     f"{f' or {segmented}' if segmented != whole else ''}")


def placement_of(layer: Image, corner: list, channel: int | None) -> dict:
    """Scale, translate, rotate, shear and affine of the Labels layer, so that its first pixel
    lies over `corner` of the layer; without the channel axis, where the layer has one."""
    placement = {
        "scale": np.asarray(layer.scale),
        # Where the part's first pixel sits before the layer's affine, which comes after.
        "translate": layer.affine.inverse(layer.data_to_world(corner)),
        "rotate": np.asarray(layer.rotate),
        "shear": np.asarray(layer.shear),
        "affine": layer.affine.affine_matrix,
    }
    if channel is None:
        return placement
    if placement["shear"].ndim == 1:
        placement["shear"] = expand_upper_triangular(placement["shear"])
    return {
        name: np.delete(value, channel) if value.ndim == 1 else np.delete(np.delete(value, channel, 0), channel, 1)
        for name, value in placement.items()
    }


def each_part(job: Job, call):
    """Runs call(image, mask) on each part of the job, on the worker thread, yielding the
    count done after each; returns the results, the warnings as notification lines (each
    once a run, whatever rule raised them) and None, or at the first failure ((), (), its
    one-line message)."""
    done, said = [], {}
    name = job.target.removesuffix(" regions")
    for image_index, mask_index in job.parts:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                mask = None if mask_index is None else np.asarray(job.mask[mask_index]) != 0
                done.append(call(np.asarray(job.source[image_index]), mask))
            except Exception as error:  # whatever went wrong, the user gets one line, not a traceback
                message = str(error).splitlines()[0] if str(error) else type(error).__name__
                return (), (), f"qor-srm: {name!r}: {message}"
        for warning in caught:
            said.setdefault(" ".join(str(warning.message).split()), None)
        yield len(done)
    return done, tuple(f"qor-srm: {name!r}: {text}" for text in said), None
