"""xarray.DataArray in and out of qor_srm.segment and qor_srm_dask.segment: the channel
dimension (named, by position, or ``band``), NaN outside the mask, and labels and means that
come back with their dimensions, coordinates and CRS.  The results must be those of the same
call on the NumPy values, which the differential tests check against the reference."""

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
rioxarray = pytest.importorskip("rioxarray")
da = pytest.importorskip("dask.array")

import qor_srm  # noqa: E402
import qor_srm_dask  # noqa: E402


def reflectance(bands=4, height=40, width=56, seed=2):
    """A band-first uint16 scene of parcels, with the coordinates and CRS rioxarray gives a
    GeoTIFF of 10 m pixels."""
    rng = np.random.default_rng(seed)
    parcels = (np.arange(height)[:, None] // 9 * 3 + np.arange(width)[None, :] // 14) % 4
    values = rng.integers(300, 9000, (bands, 4))[:, parcels] + rng.integers(0, 60, (bands, height, width))
    scene = xr.DataArray(
        values.astype(np.uint16),
        dims=("band", "y", "x"),
        coords={"band": np.arange(1, bands + 1), "y": 4200000.0 - 5 - 10.0 * np.arange(height),
                "x": 500000.0 + 5 + 10.0 * np.arange(width)},
        name="reflectance",
        attrs={"long_name": tuple(f"B{b}" for b in range(1, bands + 1))},
    )
    return scene.rio.write_crs("EPSG:32633")


def assert_spatial_like(labels, image, dims=("y", "x")):
    assert isinstance(labels, xr.DataArray) and labels.dims == dims
    for dim in dims:
        np.testing.assert_array_equal(labels[dim], image[dim])
    assert labels.rio.crs == image.rio.crs
    assert labels.rio.transform() == image.rio.transform()


@pytest.mark.parametrize(
    ("layout", "channel_axis"),
    [(("band", "y", "x"), None), (("y", "x", "band"), None), (("band", "y", "x"), "band"),
     (("y", "x", "band"), -1), (("y", "band", "x"), 1)],
    ids=["band-first", "band-last", "named", "by-position", "between"],
)
def test_the_channel_dimension_is_found(layout, channel_axis):
    scene = reflectance().transpose(*layout)
    arguments = {} if channel_axis is None else {"channel_axis": channel_axis}
    labels = qor_srm.segment(scene, Q=32, data_range=(0, 10000), **arguments)
    want = qor_srm.segment(scene.transpose("band", "y", "x").values, Q=32, channel_axis=0, data_range=(0, 10000))
    assert_spatial_like(labels, scene)
    np.testing.assert_array_equal(labels.values, want)
    assert labels.rio.nodata == 0


def test_spatial_dimensions_keep_their_order():
    scene = reflectance().transpose("band", "x", "y")
    labels = qor_srm.segment(scene, Q=32, data_range=(0, 10000))
    assert labels.dims == ("x", "y")
    np.testing.assert_array_equal(labels.values, qor_srm.segment(scene.values, Q=32, channel_axis=0,
                                                                 data_range=(0, 10000)))


def test_channel_axis_none_makes_band_a_spatial_axis():
    scene = reflectance(bands=3)
    labels = qor_srm.segment(scene, Q=32, channel_axis=None, data_range=(0, 10000))
    assert labels.dims == ("band", "y", "x")
    np.testing.assert_array_equal(labels.values, qor_srm.segment(scene.values, Q=32, channel_axis=None,
                                                                 data_range=(0, 10000)))


def test_a_single_band_raster_gives_labels_of_its_grid():
    scene = reflectance(bands=1)  # rioxarray keeps a band dimension of one for a grey GeoTIFF
    labels, means = qor_srm.segment(scene, Q=32, data_range=(0, 10000), return_means=True)
    assert_spatial_like(labels, scene)
    assert means.dims == ("band", "y", "x")
    np.testing.assert_array_equal(labels.values, qor_srm.segment(scene.values[0], Q=32, data_range=(0, 10000)))


def test_a_grey_dataarray_without_band():
    grey = reflectance().isel(band=0, drop=True).astype(np.uint8)
    labels = qor_srm.segment(grey, Q=32)
    assert_spatial_like(labels, grey)
    np.testing.assert_array_equal(labels.values, qor_srm.segment(grey.values, Q=32))


def test_nan_are_outside_the_mask():
    scene = reflectance().astype(np.float32) / 10000
    scene[2, :6, :9] = np.nan  # one band missing is enough
    scene[:, 30:, 50:] = np.nan
    given = xr.zeros_like(scene.isel(band=0, drop=True), dtype=bool) | (scene.x < 500500)
    for mask in (None, given, given.values):
        labels, means = qor_srm.segment(scene, Q=32, mask=mask, return_means=True)
        finite = np.isfinite(scene.values).all(axis=0)
        inside = finite if mask is None else finite & np.asarray(mask)
        want, want_means = qor_srm.segment(scene.values, Q=32, channel_axis=0, mask=inside, return_means=True)
        np.testing.assert_array_equal(labels.values, want)
        assert not labels.values[~inside].any() and labels.values[inside].all()
        assert means.dims == scene.dims and means.name == scene.name and means.attrs == scene.attrs
        np.testing.assert_array_equal(means.values, np.where(inside, want_means, np.nan))


def test_integer_means_come_back_like_the_image():
    scene = reflectance()
    inside = xr.DataArray(np.arange(56) > 3, dims="x") & xr.DataArray(np.ones(40, bool), dims="y")
    labels, means = qor_srm.segment(scene.transpose("y", "x", "band"), Q=32, data_range=(0, 10000),
                                    mask=inside.transpose("y", "x"), return_means=True)
    assert means.dims == ("y", "x", "band") and means.dtype == np.uint16
    assert not means.values[:, :4].any()
    np.testing.assert_array_equal(means["band"], scene["band"])


def test_a_dask_backed_dataarray_is_computed_by_segment():
    scene = reflectance().chunk({"y": 16, "x": 16})
    labels = qor_srm.segment(scene, Q=32, data_range=(0, 10000))
    assert isinstance(labels.data, np.ndarray)
    np.testing.assert_array_equal(labels.values, qor_srm.segment(scene.values, Q=32, channel_axis=0,
                                                                 data_range=(0, 10000)))


@pytest.mark.parametrize("chunked", [True, False], ids=["dask-backed", "numpy-backed"])
def test_qor_srm_dask_takes_a_dataarray(chunked):
    scene = reflectance(height=64, width=80).astype(np.uint8)
    given = scene.chunk({"y": 32, "x": 40}) if chunked else scene
    labels = qor_srm_dask.segment(given, Q=32)
    assert isinstance(labels.data, da.Array)
    assert_spatial_like(labels, scene)
    if chunked:
        assert labels.chunks == ((32, 32), (40, 40))
    want = qor_srm_dask.segment(da.from_array(scene.values, chunks=(-1, 32, 40)), Q=32, channel_axis=0)
    np.testing.assert_array_equal(labels.values, want.compute())


def test_qor_srm_dask_leaves_nan_out():
    scene = reflectance(height=64, width=80).astype(np.float32) / 10000
    scene[:, :20, :30] = np.nan
    scene[1, 40:, 70:] = np.nan
    labels = qor_srm_dask.segment(scene.chunk({"y": 32, "x": 40}), Q=32, data_range=(0, 1))
    inside = np.isfinite(scene.values).all(axis=0)
    want = qor_srm_dask.segment(da.from_array(scene.values, chunks=(-1, 32, 40)), Q=32, channel_axis=0,
                                data_range=(0, 1), mask=inside)
    np.testing.assert_array_equal(labels.values, want.compute())
    assert not labels.values[~inside].any() and labels.values[inside].all()


def test_labels_write_a_geotiff_with_crs_transform_and_nodata(tmp_path):
    rasterio = pytest.importorskip("rasterio")
    scene = reflectance().astype(np.float32)
    scene[:, :5, :5] = np.nan
    labels = qor_srm.segment(scene, Q=32, data_range=(0, 10000))
    labels.rio.to_raster(tmp_path / "labels.tif")
    with rasterio.open(tmp_path / "labels.tif") as written:
        assert written.crs == rasterio.crs.CRS.from_epsg(32633)
        assert written.transform == scene.rio.transform()
        assert written.nodata == 0
        np.testing.assert_array_equal(written.read(1), labels.values)


def test_without_rioxarray_imported_no_crs_is_written(run_python):
    printed = run_python(
        """
        import numpy as np, sys, xarray as xr, qor_srm
        image = xr.DataArray(np.arange(24, dtype=np.uint8).reshape(4, 6), dims=("y", "x"),
                             coords={"x": np.arange(6) * 2.0})
        labels = qor_srm.segment(image, Q=32)
        print(labels.dims, labels.x.values.tolist(), labels.attrs, "rioxarray" in sys.modules)
        """,
        timeout=120,
    )
    assert printed == "('y', 'x') [0.0, 2.0, 4.0, 6.0, 8.0, 10.0] {} False\n"


def test_numpy_input_imports_no_xarray(run_python):
    printed = run_python(
        """
        import numpy as np, sys, qor_srm, qor_srm_geo, qor_srm_xarray
        qor_srm.segment(np.zeros((4, 5), np.uint8))
        print(sorted(m for m in ("xarray", "rasterio", "geopandas", "shapely", "dask") if m in sys.modules))
        """,
        timeout=120,
    )
    assert printed == "[]\n"


@pytest.mark.parametrize(
    ("channel_axis", "error", "message"),
    [
        ("colour", ValueError, "channel_axis 'colour' is no dimension of the DataArray, whose dimensions are ('band', 'y', 'x')"),
        (1.0, TypeError, "channel_axis must be a dimension's name, an int or None, not float"),
    ],
)
@pytest.mark.parametrize("function", [qor_srm.segment, qor_srm_dask.segment], ids=["segment", "dask"])
def test_errors(function, channel_axis, error, message):
    with pytest.raises(error) as raised:
        function(reflectance(), Q=32, channel_axis=channel_axis)
    assert str(raised.value) == message
