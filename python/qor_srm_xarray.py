"""xarray.DataArray in and out of qor_srm.segment and qor_srm_dask.segment.

A DataArray's channels are a dimension: named by channel_axis, else the one called
``band`` (rioxarray's); its NaN, xarray's missing values, are outside the mask; the labels
come back as a DataArray of the spatial dimensions with their coordinates, and with the
CRS where rioxarray is in use.  Nothing here imports xarray unless a DataArray came in,
so that importing qor_srm needs only NumPy.
"""

import numbers
import operator
import sys

import numpy as np
from numpy.lib.array_utils import normalize_axis_index

BAND = "band"


def is_dataarray(value):
    """Whether value is an xarray.DataArray, without importing xarray."""
    return type(value).__name__ == "DataArray" and type(value).__module__.split(".")[0] == "xarray"


def channel_dimension(array, channel_axis, explicit):
    """The name of the DataArray's channel dimension, or None: channel_axis as a name or an
    axis; left out (explicit false), the dimension ``band`` where there is one."""
    if not explicit or channel_axis is None:
        return BAND if not explicit and BAND in array.dims else None
    if isinstance(channel_axis, str):
        if channel_axis not in array.dims:
            raise ValueError(
                f"channel_axis {channel_axis!r} is no dimension of the DataArray, whose dimensions are {array.dims}"
            )
        return channel_axis
    if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
        raise TypeError(f"channel_axis must be a dimension's name, an int or None, not {type(channel_axis).__name__}")
    return array.dims[normalize_axis_index(operator.index(channel_axis), array.ndim)]


def segment(function, arguments, *, explicit, lazy):
    """function (qor_srm.segment, or qor_srm_dask.segment when lazy) called on a DataArray.

    arguments are every parameter of the call, by name, the image first, as the top of
    function finds them (its locals()), so that parameters it gains pass through; explicit
    says whether channel_axis was given."""
    arguments = dict(arguments)
    name = next(iter(arguments))
    image = arguments.pop(name)
    dimension = channel_dimension(image, arguments["channel_axis"], explicit)
    spatial = tuple(d for d in image.dims if d != dimension)
    laid_out = image.transpose(*spatial, dimension) if dimension is not None else image
    data = _lazy(laid_out, dimension is not None) if lazy else np.asarray(laid_out.values)
    if dimension is not None:
        arguments["channel_axis"] = -1
    arguments["mask"] = _inside(data, arguments["mask"], spatial, dimension is not None, lazy)
    result = function(data, **arguments)
    if arguments.get("return_means"):
        labels, means = result
        return _labels(labels, image, spatial), _means(means, labels, laid_out, image.dims)
    return _labels(result, image, spatial)


def _lazy(array, channels):
    """The DataArray's values as a dask array: its own, or its NumPy values in dask's
    automatic chunks, the channels (last) in one."""
    import dask.array as da

    if isinstance(array.data, da.Array):
        return array.data
    chunks = ("auto",) * (array.ndim - channels) + (-1,) * channels
    return da.from_array(np.asarray(array.values), chunks=chunks)


def _inside(data, mask, spatial, channels, lazy):
    """The mask to segment with: the given one (a DataArray's laid out in the spatial
    dimensions) without the pixels where any channel is NaN."""
    if is_dataarray(mask):
        mask = mask.transpose(*spatial).data
    if data.dtype.kind != "f":
        return mask
    if lazy:
        import dask.array as da

        missing = da.isnan(data)
    else:
        missing = np.isnan(data)
        if not missing.any():
            return mask
    if channels:
        missing = missing.any(axis=-1)
    if mask is None:
        return ~missing
    return (mask if lazy else np.asarray(mask)) & ~missing


def _labels(labels, image, spatial):
    """Labels as a DataArray of the spatial dimensions with the coordinates on them, and the
    CRS and label 0 as nodata where rioxarray is in use."""
    import xarray as xr

    coords = {key: coord for key, coord in image.coords.items() if set(coord.dims) <= set(spatial)}
    labels = xr.DataArray(labels, dims=spatial, coords=coords, name="labels")
    if "rioxarray" in sys.modules and image.rio.crs is not None:
        labels = labels.rio.write_crs(image.rio.crs).rio.write_nodata(0, encoded=False)
    return labels


def _means(means, labels, laid_out, dims):
    """Region means as a DataArray like the image, NaN outside the mask for floating-point
    values (0 for integers, as in NumPy)."""
    import xarray as xr

    if means.dtype.kind == "f":
        outside = labels == 0
        means = np.where(outside[..., np.newaxis] if means.ndim > labels.ndim else outside, np.nan, means)
    return xr.DataArray(means, dims=laid_out.dims, coords=laid_out.coords, name=laid_out.name,
                        attrs=laid_out.attrs).transpose(*dims)
