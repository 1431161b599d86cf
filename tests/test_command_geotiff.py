"""GeoTIFF through the qor-srm command: the files GDAL writes in its usual layouts give the
labels of qor_srm.segment on their bands, with nodata and NaN outside the mask, in a label
raster of the source's CRS and transform; windows give the labels of the chunked method
and the same polygons and table as the scene whole; without rasterio, a hint."""

import math
import sys

import numpy as np
import pytest

import qor_srm
from conftest import SANITIZED

rasterio = pytest.importorskip("rasterio")
gpd = pytest.importorskip("geopandas")
pytest.importorskip("pyogrio")
da = pytest.importorskip("dask.array")
tifffile = pytest.importorskip("tifffile")

import qor_srm_cli  # noqa: E402
import qor_srm_dask  # noqa: E402
import qor_srm_geo  # noqa: E402
import rasterio.shutil  # noqa: E402
from rasterio.transform import from_origin  # noqa: E402

# Inputs of integers that use few of their type's levels are meant here.
pytestmark = pytest.mark.filterwarnings("ignore:the values of this:UserWarning")

UTM = "EPSG:32633"
SHAPE = (90, 120)


def scene(dtype, bands: int = 6, shape=SHAPE, seed: int = 7) -> np.ndarray:
    """Fields of a few levels per band under noise, in the dtype's values, bands first."""
    rng = np.random.default_rng(seed)
    rows, columns = np.indices(shape)
    fields = (rows // 23 * 3 + columns // 31) % 5
    dtype = np.dtype(dtype)
    low, high = (0.0, 1.0) if dtype.kind == "f" else (10, min(np.iinfo(dtype).max, 250))
    step = (high - low) / 6
    planes = [low + step * (1 + (fields + band) % 5) + rng.normal(0, step / 8, shape) for band in range(bands)]
    array = np.stack(planes)
    return array.astype(dtype) if dtype.kind == "f" else np.rint(array).clip(low, high).astype(dtype)


def swath(shape=SHAPE) -> np.ndarray:
    """The slanted edge of a swath: True outside it."""
    rows, columns = np.indices(shape)
    return columns < rows * 0.4


def save(path, array, crs=UTM, transform=from_origin(500000, 4000000, 10, 10), nodata=None, driver="GTiff",
         descriptions=None, **options):
    profile = {"driver": "GTiff", "width": array.shape[2], "height": array.shape[1], "count": array.shape[0],
               "dtype": array.dtype.name, "crs": crs, "transform": transform, "nodata": nodata, **options}
    target = path.with_suffix(".mem.tif") if driver == "COG" else path
    with rasterio.open(target, "w", **profile) as out:
        out.write(array)
        if descriptions is not None:
            out.descriptions = descriptions
    if driver == "COG":
        rasterio.shutil.copy(target, path, driver="COG", compress="deflate")
        target.unlink()
    return path


def command(*args) -> int:
    return qor_srm_cli.main([str(arg) for arg in args])


def report(capsys) -> list[str]:
    return capsys.readouterr().err.splitlines()


# (name, dtype, nodata in the file, NaN holes, CRS, creation options)
LAYOUTS = [
    ("pixel-interleaved", np.uint8, 0, False, UTM, {"interleave": "pixel", "compress": "lzw"}),
    ("band-interleaved", np.uint16, 0, False, UTM, {"interleave": "band", "tiled": True, "blockxsize": 32,
                                                    "blockysize": 32, "compress": "deflate", "predictor": 2}),
    ("cog", np.uint8, None, False, "EPSG:3857", {"driver": "COG"}),
    ("int16", np.int16, -9999, False, "EPSG:4326", {"compress": "deflate"}),
    ("float32-nan", np.float32, None, True, "EPSG:32632", {"compress": "deflate", "predictor": 3}),
    ("float32-nodata", np.float32, -1.0, False, UTM, {"compress": "zstd"}),
]


@pytest.mark.parametrize(("dtype", "nodata", "holes", "crs", "options"), [case[1:] for case in LAYOUTS],
                         ids=[case[0] for case in LAYOUTS])
def test_layouts_give_the_labels_of_segment_with_nodata_outside(tmp_path, capsys, dtype, nodata, holes, crs, options):
    pixels = scene(dtype)
    outside = swath() if nodata is not None or holes else np.zeros(SHAPE, bool)
    if holes:
        pixels[:, outside] = np.nan
        pixels[2, 5, 100] = np.nan  # one band missing is enough
        outside[5, 100] = True
    elif nodata is not None:
        pixels[:, outside] = nodata
        pixels[1, 10, 60] = nodata  # one band of nodata is a value
    if crs == "EPSG:4326":
        transform = from_origin(14.25, 48.5, 0.0001, 0.0001)
    else:
        transform = from_origin(500000, 4000000, 10, 10)
    source = save(tmp_path / "scene.tif", pixels, crs=crs, transform=transform, nodata=nodata, **options)

    levels = (0, 255) if np.dtype(dtype).itemsize == 2 else None
    given = [] if levels is None else ["--data-range", *levels]
    assert command(source, "-o", tmp_path / "out", "--output", "both", "--q", 64, *given) == 0, report(capsys)
    expected, means = qor_srm.segment(np.where(outside, 0, pixels), Q=64, channel_axis=0, mask=~outside,
                                      data_range=levels, return_means=True)
    with rasterio.open(tmp_path / "out" / "scene_labels.tif") as written:
        assert (written.crs, written.transform, written.nodata) == (rasterio.crs.CRS.from_user_input(crs), transform, 0)
        assert written.profile["tiled"] and written.compression is not None
        np.testing.assert_array_equal(written.read(1), expected)
    assert expected.max() > 5 and (expected[outside] == 0).all()
    with rasterio.open(tmp_path / "out" / "scene_means.tif") as written:
        assert written.count == 6 and written.crs == rasterio.crs.CRS.from_user_input(crs)
        kept = written.read()
        assert written.nodata == nodata or (holes and math.isnan(written.nodata))
    np.testing.assert_array_equal(kept[:, ~outside], means[:, ~outside])
    if outside.any():
        fill = np.nan if holes else nodata
        np.testing.assert_array_equal(kept[:, outside], np.full((6, outside.sum()), fill, kept.dtype))


def test_a_tiff_of_bands_without_georeferencing_is_read_by_its_bands(tmp_path, capsys):
    # CMYK, which tifffile reads only as colour it does not take, is four bands to GDAL.
    pixels = scene(np.uint8, bands=4)
    tifffile.imwrite(tmp_path / "cmyk.tif", np.moveaxis(pixels, 0, -1), photometric="separated")
    assert command(tmp_path / "cmyk.tif", "-o", tmp_path / "out", "--q", 64) == 0
    warning, *_ = report(capsys)
    assert warning.endswith("warning: Dataset has no geotransform, gcps, or rpcs. "
                            "The identity matrix will be returned.")
    labels = tmp_path / "out" / "cmyk_labels.tif"
    with pytest.warns(rasterio.errors.NotGeoreferencedWarning), rasterio.open(labels) as written:
        assert written.crs is None and written.nodata == 0
        np.testing.assert_array_equal(written.read(1), qor_srm.segment(pixels, Q=64, channel_axis=0))


def test_bands_nodata_and_segments_in_one_command(tmp_path, capsys):
    pixels = scene(np.uint16)
    outside = swath()
    pixels[:, outside] = 7
    names = ("blue", "green", "red", "nir", None, "swir2")
    source = save(tmp_path / "s2.tif", pixels, nodata=0, descriptions=names)
    assert command(source, "-o", tmp_path, "--bands", "4,6,3", "--nodata", 7, "--polygons", "--table", "csv",
                   "--q", 64, "--data-range", 0, 255) == 0, report(capsys)

    picked = pixels[[3, 5, 2]]
    labels = qor_srm.segment(np.where(outside, 0, picked), Q=64, channel_axis=0, mask=~outside, data_range=(0, 255))
    with rasterio.open(tmp_path / "s2_labels.tif") as written:
        np.testing.assert_array_equal(written.read(1), labels)
    expected = qor_srm_geo.polygons(labels, from_origin(500000, 4000000, 10, 10), UTM, image=picked,
                                    band_names=["nir", "swir2", "red"])
    polygons = gpd.read_file(tmp_path / "s2_segments.gpkg").sort_values("label", ignore_index=True)
    assert polygons.crs == UTM
    assert list(polygons.columns) == list(expected.columns)
    attributes = [column for column in expected.columns if column != "geometry"]
    np.testing.assert_allclose(polygons[attributes].to_numpy(float), expected[attributes].to_numpy(float))
    assert polygons.geometry.normalize().geom_equals(expected.geometry.normalize()).all()
    table = gpd.pd.read_csv(tmp_path / "s2_segments.csv")
    np.testing.assert_allclose(table[attributes].to_numpy(float), expected[attributes].to_numpy(float))


@pytest.fixture
def large(tmp_path):
    """A scene of 3 x 3 windows at the smallest budget, with band descriptions and nodata
    along a swath edge, and the chunked method's labels of it in the same windows."""
    shape = (1300, 1100)
    pixels = scene(np.uint8, bands=3, shape=shape, seed=3)
    outside = swath(shape)
    pixels[:, outside] = 0
    pixels[0, 700, 900] = 0  # one band of nodata is a value
    source = save(tmp_path / "large.tif", pixels, nodata=0, descriptions=("red", "green", "blue"), tiled=True,
                  blockxsize=256, blockysize=256, compress="deflate")
    labels = qor_srm_dask.segment(da.from_array(pixels, chunks=(3, 512, 512)), Q=32, channel_axis=0,
                                  mask=da.from_array(~outside, chunks=512)).compute()
    assert (labels[outside] == 0).all() and (labels[~outside] > 0).all()
    return source, pixels, labels


@pytest.mark.slow
def test_windows_give_the_chunked_labels_and_the_whole_scene_polygons(tmp_path, capsys, large):
    source, pixels, labels = large
    assert command(source, "-o", tmp_path / "out", "--memory", "1MiB", "--polygons", "--table", "parquet") == 0
    # Nothing left beside the outputs: no temporary file, no folder of spilled chunks.
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == [
        "large_labels.tif", "large_segments.gpkg", "large_segments.parquet"]
    with rasterio.open(tmp_path / "out" / "large_labels.tif") as written:
        assert written.crs == UTM and written.nodata == 0
        np.testing.assert_array_equal(written.read(1), labels)
    crossing = np.union1d(labels[511:513].ravel(), labels[:, 511:513].ravel())
    assert len(crossing) > 10  # segments that windows cut, whose pieces are dissolved
    expected = qor_srm_geo.polygons(labels, from_origin(500000, 4000000, 10, 10), UTM, image=pixels,
                                    band_names=("red", "green", "blue"))
    polygons = gpd.read_file(tmp_path / "out" / "large_segments.gpkg").sort_values("label", ignore_index=True)
    attributes = [column for column in expected.columns if column != "geometry"]
    assert list(polygons.columns) == list(expected.columns)
    np.testing.assert_array_equal(polygons[attributes].to_numpy(float), expected[attributes].to_numpy(float))
    assert polygons.geometry.normalize().geom_equals(expected.geometry.normalize()).all()
    table = gpd.pd.read_parquet(tmp_path / "out" / "large_segments.parquet")
    np.testing.assert_array_equal(table[attributes].to_numpy(float), expected[attributes].to_numpy(float))

    # The same scene within the budget is segmented whole, by qor_srm.segment.
    assert command(source, "-o", tmp_path / "whole", "--memory", "1GiB") == 0
    with rasterio.open(tmp_path / "whole" / "large_labels.tif") as written:
        np.testing.assert_array_equal(written.read(1), qor_srm.segment(pixels, Q=32, channel_axis=0,
                                                                       mask=pixels.any(axis=0)))


def test_windows_give_no_means(tmp_path, capsys):
    source = save(tmp_path / "wide.tif", scene(np.uint8, bands=2, shape=(600, 700)))
    assert command(source, "-o", tmp_path, "--memory", "1MiB", "--output", "means") == 1
    assert "a scene segmented in windows gives labels, polygons and a table, not means" in report(capsys)[0]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["wide.tif"]


@pytest.mark.parametrize(("flag", "value", "message"), [
    ("--bands", "0", "expected band numbers from 1, separated by commas, not '0'"),
    ("--bands", "1,,2", "expected band numbers from 1, separated by commas, not '1,,2'"),
    ("--bands", "2,1,2", "band 2 is picked twice in '2,1,2'"),
    ("--nodata", "inf", "expected a number or nan, not 'inf'"),
    ("--memory", "4 parsecs", "expected a size of 1 MiB or more such as 4GiB or 500MB, not '4 parsecs'"),
    ("--memory", "100KiB", "expected a size of 1 MiB or more such as 4GiB or 500MB, not '100KiB'"),
    ("--table", "xlsx", "invalid choice: 'xlsx'"),
])
def test_wrong_arguments_fail_in_one_line(tmp_path, capsys, flag, value, message):
    with pytest.raises(SystemExit) as stopped:
        command(tmp_path, "-o", tmp_path / "out", flag, value)
    assert stopped.value.code == 2
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith(f"qor-srm: error: argument {flag}: ") and message in line


@pytest.mark.parametrize(("make", "args", "message"), [
    (lambda path: save(path / "a.tif", scene(np.uint8)), ["--bands", "2,7"], "--bands 2,7: it has 6 bands"),
    (lambda path: save(path / "a.tif", scene(np.uint8)), ["--nodata", "-1"],
     "its nodata -1 is not a value of its uint8 bands"),
    (lambda path: np.save(path / "a.npy", scene(np.uint8)), ["--polygons"],
     "--polygons is for GeoTIFF: run it without"),
    (lambda path: save(path / "a.tif", scene(np.uint8)), ["--mask", "mask.npy"],
     "the mask's shape (3, 4) is not its spatial shape (90, 120)"),
])
def test_files_that_cannot_be_segmented_as_asked_fail(tmp_path, capsys, make, args, message):
    folder = tmp_path / "in"
    folder.mkdir()
    make(folder)
    np.save(tmp_path / "mask.npy", np.ones((3, 4), bool))
    args = [tmp_path / arg if arg.endswith(".npy") else arg for arg in args]
    assert command(folder, "-o", tmp_path / "out", *args) == 1
    failed = [line for line in report(capsys) if " failed: " in line]
    assert len(failed) == 1 and failed[0].endswith(message), failed


@pytest.fixture
def no_rasterio(tmp_path, monkeypatch):
    """rasterio as if it were not installed (importing it fails, and nothing finds it), after
    it wrote a GeoTIFF of float32 with GDAL's predictor for floating point into tmp_path/in,
    beside a TIFF of 4 bands and a grey one."""
    folder = tmp_path / "in"
    folder.mkdir()
    save(folder / "float.tif", scene(np.float32, bands=1), compress="deflate", predictor=3)
    tifffile.imwrite(folder / "bands.tif", np.moveaxis(scene(np.uint8, bands=4), 0, -1), photometric="minisblack",
                     planarconfig="contig")
    tifffile.imwrite(folder / "grey.tif", scene(np.uint8, bands=1)[0])
    monkeypatch.setitem(sys.modules, "rasterio", None)


def test_without_rasterio_a_hint_where_a_file_needs_it(tmp_path, capsys, no_rasterio):
    folder = tmp_path / "in"
    assert sorted(path.name for path in folder.iterdir()) == ["bands.tif", "float.tif", "grey.tif"]
    grey = tifffile.imread(folder / "grey.tif")
    assert command(folder, "-o", tmp_path / "out") == 1
    failed = {line.split(": ")[1].rsplit("/", 1)[1]: line.split(": failed: ")[1] for line in report(capsys)
              if ": failed: " in line}
    hint = "install the [geo] extra (pip install 'qor-srm[geo]') to read it with rasterio"
    assert failed == {
        "bands.tif": f"a TIFF of 4 bands, which tifffile reads only as grey, RGB or RGBA: {hint}",
        "float.tif": f"its ADOBE_DEFLATE compression with FLOATINGPOINT prediction needs imagecodecs, which tifffile "
                     f"does not find: {hint}",
    }
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out" / "grey_labels.tif"), qor_srm.segment(grey))

    assert command(folder / "grey.tif", "-o", tmp_path / "out2", "--polygons") == 1
    assert report(capsys)[0].endswith(f"failed: --polygons needs rasterio: {hint}")


@pytest.mark.parametrize(
    "memory",
    [
        "1GiB",
        # The windows' worker processes get a share of 1 MiB, which AddressSanitizer's own
        # memory alone exceeds: their nanny restarts them until the task fails.
        pytest.param("1MiB", marks=pytest.mark.skipif(SANITIZED, reason="AddressSanitizer outgrows the workers' share")),
    ],
    ids=["whole", "windows"],
)
def test_a_scene_all_nodata_gives_empty_segments(tmp_path, capsys, memory):
    source = save(tmp_path / "night.tif", np.zeros((2, 600, 530), np.uint8), nodata=0, descriptions=("red", "nir"))
    assert command(source, "-o", tmp_path / "out", "--polygons", "--table", "csv", "--memory", memory) == 0
    assert report(capsys)[-1].startswith("qor-srm: 1 done, 0 skipped, 0 failed; 0 regions")
    with rasterio.open(tmp_path / "out" / "night_labels.tif") as written:
        assert written.nodata == 0 and not written.read(1).any()
    polygons = gpd.read_file(tmp_path / "out" / "night_segments.gpkg")
    assert len(polygons) == 0 and polygons.crs == UTM
    assert (tmp_path / "out" / "night_segments.csv").read_text().split() == [
        "label,pixels,area,perimeter,mean_red,std_red,mean_nir,std_nir"]
