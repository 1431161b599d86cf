"""Segments of a georeferenced raster as polygons, with their areas and band statistics.

    import qor_srm, qor_srm_geo, rasterio

    with rasterio.open("scene.tif") as src:
        scene = src.read()
        labels = qor_srm.segment(scene, Q=64, channel_axis=0, mask=src.dataset_mask() > 0)
        segments = qor_srm_geo.polygons(labels, src.transform, src.crs, image=scene,
                                        band_names=src.descriptions)
    segments.to_file("segments.gpkg")

Needs rasterio, shapely and geopandas (the ``[geo]`` extra); qor_srm itself needs none of
them.  A scene read in windows is measured with the same pieces that measure a whole one,
each window's added up or gathered, then finished once:

- `_moments` per window: per label the pixel count and per band the sum and the sum of
  squares (`_Moments`, which add up with ``+``);
- `_window_polygons` per window: its segments' polygons in the scene's pixel
  coordinates, which stay exact integers, so that the pieces of a segment cut by windows
  meet edge to edge;
- `_dissolved` on every window's pieces at once: one (multi)polygon per label;
- `_frame`: the GeoDataFrame, the polygons taken to map coordinates by the transform.
"""

import dataclasses
import numbers

import numpy as np

from qor_srm_xarray import channel_dimension, is_dataarray


def polygons(labels, transform=None, crs=None, *, image=None, channel_axis=None, band_names=None):
    """One polygon per segment of a label raster, with its size and its bands' statistics.

    Parameters
    ----------
    labels : (M, N) array of int or xarray.DataArray
        Segment labels, 0 outside every segment, as `qor_srm.segment` returns them.  A
        DataArray of rioxarray brings its own transform and CRS.
    transform : affine.Affine or sequence of 6 numbers, optional
        The raster's affine transform from (column, row) to map coordinates, as rasterio's
        ``src.transform``; by default that of a DataArray, else the identity (pixel units).
    crs : optional
        The coordinate reference system, anything geopandas takes (``src.crs``, ``"EPSG:32633"``);
        by default that of a DataArray, else none.
    image : (B, M, N) or (M, N) array_like or xarray.DataArray, optional
        The bands to measure, such as the image that was segmented.  A DataArray's dimension
        ``band`` holds its bands, and its ``long_name`` attribute (rioxarray's band
        descriptions) names them.
    channel_axis : int or str, optional
        The axis (or a DataArray's dimension) of the bands in a 3D `image`.  By default a
        DataArray's dimension ``band``, else the first axis: rasterio's layout.
    band_names : sequence of str or None, optional
        One name per band for the columns, such as rasterio's ``src.descriptions``; a band
        named None or ``""`` is named by its 1-based number.  By default every band is.

    Returns
    -------
    geopandas.GeoDataFrame
        One row per label present, in increasing order: ``label``, ``pixels``, ``area``
        (map units squared: the pixels times the area of one, ``|a e - b d|``),
        ``perimeter`` (map units, the length of the polygon's rings, holes included), and
        per band ``mean_<band>`` and ``std_<band>`` (its standard deviation over the
        segment's pixels, ddof 0); the geometry, a Polygon, or a MultiPolygon for a label
        whose pixels are not all connected along rows and columns, in `crs`.

    Raises
    ------
    TypeError
        If `labels` are not integers, or `image`, `transform`, `channel_axis` or
        `band_names` of the wrong kind.
    ValueError
        If `labels` are not 2D or hold negative values, `image` has not the shape of
        `labels` along its other axes, the transform maps pixels to no area, or
        `band_names` has not one distinct name per band.

    Notes
    -----
    The sums behind the means and standard deviations of 8- and 16-bit bands are exact
    integers, so that a scene measured window by window gives the same table as measured
    whole; those of other bands are float64.  Area and perimeter are in the units of the
    CRS: degrees for a geographic one.

    Examples
    --------
    >>> import numpy as np, qor_srm_geo
    >>> from affine import Affine
    >>> labels = np.array([[1, 1, 2], [1, 1, 2]], np.int32)
    >>> scene = np.stack([labels * 100, labels + 7]).astype(np.uint16)
    >>> segments = qor_srm_geo.polygons(labels, Affine(10, 0, 500000, 0, -10, 4000000), "EPSG:32633",
    ...                                 image=scene, band_names=["red", None])
    >>> print(segments.drop(columns="geometry").to_string(index=False))
     label  pixels  area  perimeter  mean_red  std_red  mean_2  std_2
         1       4 400.0       80.0     100.0      0.0     8.0    0.0
         2       2 200.0       60.0     200.0      0.0     9.0    0.0
    >>> segments.crs.to_epsg(), segments.geometry[1].bounds
    (32633, (500020.0, 3999980.0, 500030.0, 4000000.0))
    """
    labels, transform, crs = _georeferenced(labels, transform, crs)
    bands, names = _bands(image, labels.shape, channel_axis, band_names)
    count = int(labels.max(initial=0))
    found, parts = _window_polygons(labels)
    present, geometries = _dissolved(found, parts)
    return _frame(_moments(labels, bands, count), present, geometries, transform, crs, names)


def table(labels, transform=None, *, image=None, channel_axis=None, band_names=None):
    """The attributes of `polygons` without the geometry, as a pandas.DataFrame.

    The parameters are those of `polygons`; the perimeters are measured on the same
    polygons.  ``table(...).to_csv(path)`` or ``.to_parquet(path)`` writes it.
    """
    import pandas as pd

    frame = polygons(labels, transform, image=image, channel_axis=channel_axis, band_names=band_names)
    return pd.DataFrame(frame.drop(columns=frame.geometry.name))


@dataclasses.dataclass(frozen=True)
class _Moments:
    """Per label (row 0: the pixels outside every segment) the pixel count, and per band
    (columns) the sum and the sum of squares of the values: int64, exact, for 8- and
    16-bit bands, else float64.  Those of the windows of one scene, made with the same
    count, add up with ``+`` to those of the whole."""

    pixels: np.ndarray
    sums: np.ndarray
    squares: np.ndarray

    def __add__(self, other):
        return _Moments(self.pixels + other.pixels, self.sums + other.sums, self.squares + other.squares)


def _moments(labels, bands, count):
    """The _Moments of a labels window (2D, integers 0 .. count) and of its bands, a (B, M, N)
    array in the window's shape (B may be 0); count is the largest label of the whole scene,
    so that every window's rows line up."""
    flat = np.ravel(labels)
    pixels = np.bincount(flat, minlength=count + 1)
    if pixels.size > count + 1:
        raise ValueError(f"labels go up to {pixels.size - 1}, beyond the count {count} the moments were made for")
    exact = bands.dtype.kind in "biu" and bands.dtype.itemsize <= 2
    dtype = np.int64 if exact else np.float64
    sums = np.zeros((count + 1, len(bands)), dtype)
    squares = np.zeros((count + 1, len(bands)), dtype)
    # np.bincount copies its weights to float64: blocks of pixels keep that copy small, and
    # large enough that the per-block arrays of count + 1 rows cost little beside it.
    step = max(1 << 22, 4 * (count + 1))
    for band in range(len(bands)):
        band_values = np.ravel(bands[band])
        for start in range(0, flat.size, step):
            where, values = flat[start : start + step], band_values[start : start + step]
            if exact:
                sums[:, band] += _exact_sums(where, values, count)
                squares[:, band] += _exact_squares(where, values, count)
            else:
                values = values.astype(np.float64)
                sums[:, band] += np.bincount(where, values, count + 1)
                squares[:, band] += np.bincount(where, values * values, count + 1)
    return _Moments(pixels.astype(np.int64), sums, squares)


def _exact_sums(where, values, count):
    # A float64 bin sum of integers below 2**16 is exact up to 2**37 pixels.
    return np.bincount(where, values, count + 1).astype(np.int64)


def _exact_squares(where, values, count):
    """Sums of squares of integers of at most 16 bits, exact: x = 256 h + l (h and l bytes,
    or h signed for signed x) splits x² into three sums of terms below 2**16 in magnitude,
    each exact in float64 up to 2**37 pixels."""
    values = values.astype(np.int32)
    high, low = (values >> 8).astype(np.float64), (values & 0xFF).astype(np.float64)
    hh, hl, ll = (np.bincount(where, part, count + 1).astype(np.int64) for part in (high * high, high * low, low * low))
    return hh * 65536 + hl * 512 + ll


def _window_polygons(labels, row=0, column=0):
    """The polygons of the segments of a labels window whose first pixel is (row, column) of
    the scene: their labels (int64) and shapely geometries, in the scene's pixel coordinates
    (x the column, y the row, both integers at pixel corners).  A segment yields one polygon
    per part connected along rows and columns, and one per window it crosses."""
    import rasterio.features
    import shapely
    from affine import Affine

    found, parts = [], []
    shifted = Affine.translation(column, row)
    for geometry, value in rasterio.features.shapes(labels, mask=labels != 0, connectivity=4, transform=shifted):
        found.append(int(value))
        parts.append(shapely.geometry.shape(geometry))
    return np.array(found, np.int64), np.array(parts, dtype=object)


def _dissolved(found, parts):
    """Polygons gathered from every window (labels and geometries, as _window_polygons gives
    them) dissolved into one geometry per label: the labels present, increasing, and their
    geometries."""
    import shapely

    order = np.argsort(found, kind="stable")
    found, parts = found[order], parts[order]
    present, starts, counts = np.unique(found, return_index=True, return_counts=True)
    geometries = parts[starts]
    for index in np.flatnonzero(counts > 1):
        geometries[index] = shapely.union_all(parts[starts[index] : starts[index] + counts[index]])
    return present, geometries


def _frame(moments, present, geometries, transform, crs, names):
    """The GeoDataFrame of the segments from their _Moments (of the whole scene) and dissolved
    polygons in pixel coordinates; transform as _transform gives it; names one per band."""
    import geopandas as gpd
    import shapely

    inside = np.flatnonzero(moments.pixels[1:]) + 1
    if not np.array_equal(inside, present):
        raise ValueError("the polygons and the moments are not of the same labels")
    linear = np.array([[transform.a, transform.d], [transform.b, transform.e]])
    mapped = shapely.transform(geometries, lambda xy: xy @ linear + (transform.c, transform.f))
    pixels = moments.pixels[inside]
    columns = {
        "label": present,
        "pixels": pixels,
        "area": pixels * abs(transform.a * transform.e - transform.b * transform.d),
        "perimeter": shapely.length(mapped),
    }
    for band, name in enumerate(names):
        mean = moments.sums[inside, band] / pixels
        spread = np.maximum(moments.squares[inside, band] / pixels - mean * mean, 0.0)
        columns[f"mean_{name}"] = mean
        columns[f"std_{name}"] = np.sqrt(spread)
    return gpd.GeoDataFrame(columns, geometry=gpd.GeoSeries(mapped), crs=crs)


def _georeferenced(labels, transform, crs):
    """The labels as a 2D integer array, the transform as an Affine and the CRS, those of a
    DataArray of rioxarray where not given."""
    if is_dataarray(labels):
        if transform is None or crs is None:
            import rioxarray  # noqa: F401  (registers the .rio accessor)

            transform = labels.rio.transform() if transform is None else transform
            crs = labels.rio.crs if crs is None else crs
        labels = labels.values
    labels = np.asarray(labels)
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must be an array of integers, not of {labels.dtype}")
    if labels.ndim != 2:
        raise ValueError(f"labels must be a 2D raster, not a {labels.ndim}D array")
    if labels.size and labels.min() < 0:
        raise ValueError(f"labels must be 0 (outside) or positive, not {int(labels.min())}")
    return labels.astype(np.int64, copy=False), _transform(transform), crs


def _transform(transform):
    """transform as an affine.Affine: the identity for None, a sequence of six numbers in
    rasterio's order (a, b, c, d, e, f)."""
    from affine import Affine

    if transform is None:
        return Affine.identity()
    if not isinstance(transform, Affine):
        try:
            given = tuple(transform)
        except TypeError:
            raise TypeError(f"transform must be an affine.Affine or 6 numbers, not {type(transform).__name__}") from None
        if len(given) not in (6, 9) or not all(isinstance(v, numbers.Real) for v in given):
            raise TypeError("transform must be an affine.Affine or 6 numbers (a, b, c, d, e, f)")
        transform = Affine(*given[:6])
    if transform.a * transform.e - transform.b * transform.d == 0:
        raise ValueError(f"transform maps pixels to no area: {tuple(transform)[:6]!r}")
    return transform


def _bands(image, shape, channel_axis, band_names):
    """The bands of image as a (B, M, N) array (B = 0 without image) and their names."""
    if image is None:
        if band_names is not None:
            raise ValueError("band_names names the bands of an image; pass image as well")
        return np.zeros((0, *shape), np.uint8), []
    if is_dataarray(image):
        dimension = channel_dimension(image, channel_axis, channel_axis is not None) if image.ndim == 3 else None
        if image.ndim == 3 and dimension is None:
            dimension = image.dims[0]
        if band_names is None and dimension is not None:
            described = image.attrs.get("long_name")
            if isinstance(described, (tuple, list)) and len(described) == image.sizes[dimension]:
                band_names = described
        channel_axis = None if dimension is None else image.dims.index(dimension)
        image = image.values
    image = np.asarray(image)
    if image.dtype.kind not in "biuf":
        raise TypeError(f"image must be an array of numbers, not of {image.dtype}")
    if image.ndim == 2:
        bands = image[np.newaxis]
    elif image.ndim == 3:
        channel_axis = 0 if channel_axis is None else channel_axis
        if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be an int for a NumPy image, not {type(channel_axis).__name__}")
        bands = np.moveaxis(image, int(channel_axis), 0)
    else:
        raise ValueError(f"image must be 2D or 3D (bands and the raster), not {image.ndim}D")
    if bands.shape[1:] != shape:
        raise ValueError(f"image must have the raster's shape {shape} beside its bands, not {bands.shape[1:]}")
    return bands, _band_names(band_names, len(bands))


def _band_names(band_names, count):
    """One name per band, given ones kept, None and "" replaced by the 1-based number."""
    if band_names is None:
        return [str(number) for number in range(1, count + 1)]
    if isinstance(band_names, str):
        raise TypeError("band_names must be a sequence of names, one per band, not a str")
    names = list(band_names)
    if len(names) != count:
        raise ValueError(f"band_names must name every band of image ({count}), not {len(names)}")
    for name in names:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"band_names must hold str or None, not {type(name).__name__}")
    names = [name if name else str(number) for number, name in enumerate(names, 1)]
    if len(set(names)) != len(names):
        raise ValueError(f"band_names must be distinct, not {names!r}")
    return names

