"""qor_srm_geo: segments as polygons and a table, checked against the labels they come from
(each polygon rasterised back gives its segment's pixels), against NumPy (pixels, areas,
means and standard deviations) and against an edge count (perimeters); the pieces a scene
read in windows is measured with add up to the whole scene's."""

import numpy as np
import pytest

rasterio = pytest.importorskip("rasterio")
gpd = pytest.importorskip("geopandas")
import pandas as pd  # noqa: E402
import rasterio.features  # noqa: E402
import shapely  # noqa: E402
from affine import Affine  # noqa: E402
from pyproj import CRS  # noqa: E402

import qor_srm  # noqa: E402
import qor_srm_geo  # noqa: E402

UTM = Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 4200000.0)
# A rotated and sheared grid of 2 m x 3 m cells: areas come from the determinant, not a*e.
SHEARED = Affine(1.8, 0.6, 300000.0, 0.9, -2.7, 5100000.0)


def shaped_labels():
    """Labels with what polygons get wrong most easily: a segment with a hole holding another,
    one of two parts that touch only at a corner, one along the raster's border, label 0
    (outside) in a notch, and a label number left unused."""
    labels = np.full((9, 12), 1, np.int32)
    labels[2:7, 2:7] = 2
    labels[3:6, 3:6] = 3
    labels[0:2, 8:10] = 5
    labels[2:4, 10:12] = 5
    labels[6:9, 9:12] = 0
    labels[8, 0:4] = 6
    return labels


def scene(shape, seed, dtype=np.uint16):
    """Six bands of parcels, one level each, with noise: a Sentinel-2-like reflectance scene."""
    rng = np.random.default_rng(seed)
    parcels = (np.arange(shape[0])[:, None] // 13 * 7 + np.arange(shape[1])[None, :] // 17) % 5
    levels = rng.integers(500, 9000, (6, 5))
    bands = levels[:, parcels] + rng.normal(0, 40, (6, *shape))
    info = np.iinfo(dtype)
    return np.clip(bands, info.min, info.max).astype(dtype)


@pytest.fixture(scope="module")
def segmented():
    image = scene((70, 90), seed=1)
    inside = np.ones(image.shape[1:], bool)
    inside[:, :15] = np.arange(70)[:, None] > 3 * np.arange(15)[None, :]  # a slanted swath edge
    labels = qor_srm.segment(image, Q=32, channel_axis=0, mask=inside, data_range=(0, 10000))
    return labels, image


def edge_perimeter(region, width, height):
    """The length of a region's boundary from its pixel edges (with the raster's border)."""
    padded = np.pad(region, 1)
    across_columns = np.count_nonzero(padded[1:-1, 1:] != padded[1:-1, :-1])
    across_rows = np.count_nonzero(padded[1:, 1:-1] != padded[:-1, 1:-1])
    return across_columns * height + across_rows * width


@pytest.mark.parametrize("transform", [UTM, SHEARED], ids=["utm", "sheared"])
def test_each_polygon_rasterises_back_to_its_segment(transform):
    labels = shaped_labels()
    segments = qor_srm_geo.polygons(labels, transform, "EPSG:32633")
    assert segments["label"].tolist() == [1, 2, 3, 5, 6]
    for label, geometry in zip(segments["label"], segments.geometry):
        burnt = rasterio.features.rasterize([(geometry, 1)], out_shape=labels.shape, transform=transform)
        np.testing.assert_array_equal(burnt == 1, labels == label)
    by_label = dict(zip(segments["label"], segments.geometry))
    assert by_label[5].geom_type == "MultiPolygon" and len(by_label[5].geoms) == 2
    assert by_label[2].geom_type == "Polygon" and len(by_label[2].interiors) == 1
    assert all(g.is_valid for g in segments.geometry)


def test_areas_and_perimeters_in_map_units():
    labels = shaped_labels()
    square = qor_srm_geo.polygons(labels, UTM)
    sheared = qor_srm_geo.polygons(labels, SHEARED)
    for label, pixels, area, perimeter in square[["label", "pixels", "area", "perimeter"]].itertuples(index=False):
        assert pixels == np.count_nonzero(labels == label)
        assert area == pixels * 100.0
        assert perimeter == pytest.approx(edge_perimeter(labels == label, 10.0, 10.0), rel=1e-12)
    np.testing.assert_allclose(sheared["area"], sheared["pixels"] * abs(1.8 * -2.7 - 0.6 * 0.9), rtol=1e-12)
    np.testing.assert_allclose(sheared["area"], sheared.geometry.area, rtol=1e-9)


def test_means_and_deviations_per_band_against_numpy(segmented):
    labels, image = segmented
    segments = qor_srm_geo.polygons(labels, UTM, "EPSG:32633", image=image)
    assert len(segments) == labels.max() > 20
    expected = ["label", "pixels", "area", "perimeter"] + [f"{s}_{b}" for b in range(1, 7) for s in ("mean", "std")]
    assert list(segments.columns) == expected + ["geometry"]
    for row in segments.itertuples(index=False):
        inside = labels == row.label
        for band in range(6):
            values = image[band][inside].astype(np.float64)
            assert getattr(row, f"mean_{band + 1}") == pytest.approx(values.mean(), rel=1e-12)
            assert getattr(row, f"std_{band + 1}") == pytest.approx(values.std(), rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.float32, np.uint8, np.int32])
def test_every_band_type_is_measured(dtype):
    labels = shaped_labels()
    rng = np.random.default_rng(3)
    info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else np.iinfo(dtype)
    low, high = max(info.min, -30000), min(info.max, 30000)
    band = rng.uniform(low, high, labels.shape).astype(dtype)
    segments = qor_srm_geo.polygons(labels, image=band)
    for row in segments.itertuples(index=False):
        values = band[labels == row.label].astype(np.float64)
        assert row.mean_1 == pytest.approx(values.mean(), rel=1e-12)
        assert row.std_1 == pytest.approx(values.std(), rel=1e-9)


@pytest.mark.parametrize("dtype", [np.uint16, np.int16])
def test_sums_of_16_bit_bands_are_exact_where_float64_would_round(dtype):
    # 2**24 pixels of the largest magnitude: their squares, odd numbers, add up beyond 2**53.
    info = np.iinfo(dtype)
    values = np.full((1, 2**24), info.max, dtype)
    values[0, ::7] = info.min
    labels = np.ones(values.shape, np.int32)
    labels[0, :9] = 2
    moments = qor_srm_geo._moments(labels, values[np.newaxis], 2)
    for label in (1, 2):
        low = np.count_nonzero(values[labels == label] == info.min)
        high = np.count_nonzero(labels == label) - low
        assert int(moments.sums[label, 0]) == high * int(info.max) + low * int(info.min)
        assert int(moments.squares[label, 0]) == high * int(info.max) ** 2 + low * int(info.min) ** 2


def test_windows_add_up_to_the_whole_scene(segmented):
    labels, image = segmented
    whole = qor_srm_geo.polygons(labels, UTM, "EPSG:32633", image=image, band_names=list("BGRNSW"))
    count = int(labels.max())
    moments, found, parts = None, [], []
    # Windows of unequal sizes, so that segments are cut by several at once.
    for rows in (slice(0, 23), slice(23, 41), slice(41, 70)):
        for columns in (slice(0, 30), slice(30, 90)):
            window = labels[rows, columns]
            piece = qor_srm_geo._moments(window, image[:, rows, columns], count)
            moments = piece if moments is None else moments + piece
            labels_found, geometries = qor_srm_geo._window_polygons(window, rows.start, columns.start)
            found.append(labels_found)
            parts.append(geometries)
    present, geometries = qor_srm_geo._dissolved(np.concatenate(found), np.concatenate(parts))
    pieced = qor_srm_geo._frame(moments, present, geometries, UTM, "EPSG:32633", list("BGRNSW"))
    assert sum(len(f) for f in found) > len(whole)
    # The 16-bit sums are exact, so the windows give the whole scene's table to the bit.
    pd.testing.assert_frame_equal(pd.DataFrame(pieced.drop(columns="geometry")),
                                  pd.DataFrame(whole.drop(columns="geometry")), check_exact=True)
    assert all(shapely.equals(pieced.geometry, whole.geometry))


def test_the_crs_is_carried():
    labels = shaped_labels()
    for crs in ("EPSG:32633", CRS.from_epsg(3035), rasterio.crs.CRS.from_epsg(4326)):
        assert qor_srm_geo.polygons(labels, UTM, crs).crs == CRS.from_user_input(crs)
    assert qor_srm_geo.polygons(labels, UTM).crs is None


def test_without_a_transform_coordinates_are_pixels():
    labels = shaped_labels()
    segments = qor_srm_geo.polygons(labels)
    assert segments.geometry[0].bounds == (0.0, 0.0, 12.0, 9.0)
    assert segments["area"].tolist() == segments["pixels"].astype(float).tolist()
    tupled = qor_srm_geo.polygons(labels, tuple(UTM)[:6])
    assert all(shapely.equals(tupled.geometry, qor_srm_geo.polygons(labels, UTM).geometry))


@pytest.mark.parametrize(
    ("band_names", "columns"),
    [
        (None, ["mean_1", "std_1", "mean_2", "std_2", "mean_3", "std_3"]),
        (("red", None, ""), ["mean_red", "std_red", "mean_2", "std_2", "mean_3", "std_3"]),
        (["B04", "B08", "B11"], ["mean_B04", "std_B04", "mean_B08", "std_B08", "mean_B11", "std_B11"]),
    ],
)
def test_band_names_name_the_columns(band_names, columns):
    labels = shaped_labels()
    bands = np.stack([labels, labels * 2, labels * 3]).astype(np.uint8)
    segments = qor_srm_geo.polygons(labels, image=bands, band_names=band_names)
    assert list(segments.columns)[4:-1] == columns


def test_bands_on_another_axis():
    labels = shaped_labels()
    bands = np.stack([labels * 10, labels + 1], axis=-1).astype(np.int16)
    last = qor_srm_geo.table(labels, image=bands, channel_axis=-1)
    first = qor_srm_geo.table(labels, image=np.moveaxis(bands, -1, 0))
    assert last.equals(first)
    assert last["mean_2"].tolist() == [2.0, 3.0, 4.0, 6.0, 7.0]


def test_table_is_the_attributes_without_geometry(segmented):
    labels, image = segmented
    segments = qor_srm_geo.polygons(labels, UTM, image=image)
    table = qor_srm_geo.table(labels, UTM, image=image)
    assert type(table).__name__ == "DataFrame" and "geometry" not in table
    assert table.equals(pd.DataFrame(segments.drop(columns="geometry")))


def test_no_segment_gives_an_empty_frame():
    segments = qor_srm_geo.polygons(np.zeros((4, 5), np.int32), UTM, "EPSG:32633", image=np.ones((2, 4, 5)))
    assert len(segments) == 0 and segments.crs == CRS.from_epsg(32633)
    assert list(segments.columns) == ["label", "pixels", "area", "perimeter", "mean_1", "std_1", "mean_2", "std_2",
                                      "geometry"]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda l: qor_srm_geo.polygons(l.astype(float)), TypeError, "labels must be an array of integers, not of float64"),
        (lambda l: qor_srm_geo.polygons(l[np.newaxis]), ValueError, "labels must be a 2D raster, not a 3D array"),
        (lambda l: qor_srm_geo.polygons(l - 2), ValueError, "labels must be 0 (outside) or positive, not -2"),
        (lambda l: qor_srm_geo.polygons(l, Affine(10, 0, 0, 20, 0, 0)), ValueError,
         "transform maps pixels to no area: (10.0, 0.0, 0.0, 20.0, 0.0, 0.0)"),
        (lambda l: qor_srm_geo.polygons(l, "EPSG:4326"), TypeError, "transform must be an affine.Affine or 6 numbers (a, b, c, d, e, f)"),
        (lambda l: qor_srm_geo.polygons(l, 10.0), TypeError, "transform must be an affine.Affine or 6 numbers, not float"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 11))), ValueError,
         "image must have the raster's shape (9, 12) beside its bands, not (9, 11)"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((9, 12, 2))), ValueError,
         "image must have the raster's shape (9, 12) beside its bands, not (12, 2)"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones(12)), ValueError, "image must be 2D or 3D (bands and the raster), not 1D"),
        (lambda l: qor_srm_geo.polygons(l, image=np.full((9, 12), "a")), TypeError, "image must be an array of numbers, not of <U1"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 12)), channel_axis=0.0), TypeError,
         "channel_axis must be an int for a NumPy image, not float"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 12)), band_names=["a"]), ValueError,
         "band_names must name every band of image (2), not 1"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 12)), band_names=["2", None]), ValueError,
         "band_names must be distinct, not ['2', '2']"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 12)), band_names="ab"), TypeError,
         "band_names must be a sequence of names, one per band, not a str"),
        (lambda l: qor_srm_geo.polygons(l, image=np.ones((2, 9, 12)), band_names=[1, 2]), TypeError,
         "band_names must hold str or None, not int"),
        (lambda l: qor_srm_geo.polygons(l, band_names=["a"]), ValueError, "band_names names the bands of an image; pass image as well"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(shaped_labels())
    assert str(raised.value) == message


def test_moments_refuse_labels_beyond_their_count():
    with pytest.raises(ValueError, match=r"^labels go up to 6, beyond the count 5 the moments were made for$"):
        qor_srm_geo._moments(shaped_labels(), np.zeros((0, 9, 12), np.uint8), 5)


def test_the_docstring_example_prints_what_it_shows():
    import doctest

    runner = doctest.DocTestRunner()
    for test in doctest.DocTestFinder().find(qor_srm_geo.polygons, "polygons", globs={}):
        runner.run(test)
    assert runner.summarize(verbose=False) == doctest.TestResults(failed=0, attempted=7)


def test_dataarrays_bring_their_transform_crs_and_band_names(segmented):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("rioxarray")
    labels, image = segmented
    coords = {"y": 4200000.0 - 5 - 10.0 * np.arange(labels.shape[0]), "x": 500000.0 + 5 + 10.0 * np.arange(labels.shape[1])}
    scene = xr.DataArray(image, dims=("band", "y", "x"), coords=coords | {"band": np.arange(1, 7)},
                         attrs={"long_name": ("B02", "B03", "B04", "B08", "B11", "B12")}).rio.write_crs("EPSG:32633")
    labelled = qor_srm.segment(scene, Q=32, mask=xr.DataArray(labels > 0, dims=("y", "x")), data_range=(0, 10000))
    want = qor_srm_geo.polygons(labels, UTM, "EPSG:32633", image=image, band_names=scene.attrs["long_name"])
    for given in (scene, scene.transpose("y", "x", "band"), scene.rename(band="wavelength")):
        dimension = "wavelength" if "wavelength" in given.dims else None
        got = qor_srm_geo.polygons(labelled, image=given, channel_axis=dimension)
        assert got.crs == want.crs
        pd.testing.assert_frame_equal(pd.DataFrame(got.drop(columns="geometry")),
                                      pd.DataFrame(want.drop(columns="geometry")))
        assert all(shapely.equals(got.geometry, want.geometry))
