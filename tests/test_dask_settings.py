"""qor_srm_dask.segment with every setting of qor_srm.segment: a mask (NumPy or Dask, any
chunks), a masked Dask array, integer data_range and the few-levels warning.  One chunk is
qor_srm.segment with each exactly; chunks are joined as the plain reference of the method
joins them."""

import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("distributed")

import dask_method
import qor_srm
import qor_srm_dask
from test_dask_volumes import PICTURE, VOLUME, bench, client, colour  # noqa: F401

# 12-bit values on a shaded ground, in uint16: few levels of the type's, all of 0..4095.
TWELVE_BIT = (bench.cells(32, drift=40, blob_fraction=0.15)[0].astype(np.uint16) * 16 + 7)
SIGNED = (PICTURE.astype(np.int16) - 128) * 40


def ball(shape, centre, radius):
    return sum((g - c) ** 2 for g, c in zip(np.indices(shape), centre)) <= radius**2


# Inside: a ball cut by the faces of several chunks, and one slab left out.
MASK = ball(VOLUME.shape, (20, 18, 22), 17)
MASK[:, 30:34] = False
TWELVE_MASK = ball(TWELVE_BIT.shape, (16, 14, 18), 14)
PICTURE_MASK = ball(PICTURE.shape, (70, 90), 60)


def masked(image, hidden, chunks):
    return da.ma.masked_array(da.from_array(image, chunks=chunks), da.from_array(hidden, chunks=chunks))


ONE_CHUNK = {
    "mask": (VOLUME, {"Q": 8, "mask": MASK}),
    "mask, min_size, sigma": (VOLUME, {"Q": 16, "mask": MASK, "min_size": 25, "sigma": 1.0}),
    "mask all False": (VOLUME, {"Q": 8, "mask": np.zeros(VOLUME.shape, bool)}),
    "mask all True": (VOLUME, {"Q": 8, "mask": np.ones(VOLUME.shape, bool)}),
    "float, NaN outside the mask": (np.where(MASK, VOLUME / 3.0, np.nan), {"Q": 8, "mask": MASK}),
    "colour, mask": (colour(PICTURE), {"Q": 32, "channel_axis": -1, "mask": PICTURE_MASK}),
    "12-bit data_range": (TWELVE_BIT, {"Q": 32, "data_range": (0, 4095)}),
    "12-bit data_range, clipped, mask, min_size": (TWELVE_BIT, {"Q": 64, "data_range": (300, 3000),
                                                                "mask": TWELVE_MASK, "min_size": 10}),
    "int16 data_range below 0": (SIGNED, {"Q": 32, "data_range": (-4000, 5000)}),
    "uint8 data_range": (VOLUME, {"Q": 8, "data_range": (40, 200)}),
    "12-bit data_range, sigma, cap": (TWELVE_BIT, {"Q": 32, "data_range": (0, 4095), "sigma": 1.0,
                                                   "max_bound_size": 1000}),
}


# Each case with a mask once more with the mask as a dask array in chunks of its own, which
# are rechunked to the image's.
ONE_CHUNK |= {f"{name}, dask mask": (image, kwargs | {"mask": da.from_array(kwargs["mask"], chunks=8)})
              for name, (image, kwargs) in ONE_CHUNK.items() if "mask" in kwargs}


@pytest.mark.parametrize("case", ONE_CHUNK)
def test_one_chunk_is_qor_srm_segment_with_each_setting(client, case):
    image, kwargs = ONE_CHUNK[case]
    mask = kwargs.get("mask")
    want = qor_srm.segment(image, **kwargs | ({} if mask is None else {"mask": np.asarray(mask)}))
    got = qor_srm_dask.segment(da.from_array(image, chunks=-1), **kwargs).compute()
    np.testing.assert_array_equal(got, want)


def test_a_masked_dask_array_is_segmented_as_a_numpy_masked_array(client):
    hidden = ~MASK
    image = np.ma.masked_array(VOLUME, hidden)
    got = qor_srm_dask.segment(masked(VOLUME, hidden, -1), 8).compute()
    np.testing.assert_array_equal(got, qor_srm.segment(image, 8))
    # Hidden voxels outside and a mask together: both are left out.
    slab = np.zeros(VOLUME.shape, bool)
    slab[:, :, :12] = True
    got = qor_srm_dask.segment(masked(VOLUME, hidden, -1), 8, mask=~slab).compute()
    np.testing.assert_array_equal(got, qor_srm.segment(image, 8, mask=~slab))
    assert (got[hidden | slab] == 0).all() and got.max() > 1


def test_a_masked_colour_array_hides_a_pixel_hidden_in_any_channel(client):
    image = colour(PICTURE)
    hidden = np.zeros(image.shape, bool)
    hidden[..., 1] = ~PICTURE_MASK
    got = qor_srm_dask.segment(masked(image, hidden, -1), 32, channel_axis=-1).compute()
    np.testing.assert_array_equal(got, qor_srm.segment(np.ma.masked_array(image, hidden), 32, channel_axis=-1))
    assert (got[~PICTURE_MASK] == 0).all()


JOINS = {
    "mask": (VOLUME, 20, {"Q": 8, "mask": MASK}),
    "mask, min_size": (VOLUME, (20, 24, 20), {"Q": 16, "mask": MASK, "min_size": 25}),
    "colour image, mask": (colour(PICTURE), (48, 64, 3), {"Q": 32, "channel_axis": -1, "mask": PICTURE_MASK}),
    "12-bit data_range": (TWELVE_BIT, 16, {"Q": 32, "data_range": (0, 4095)}),
    "12-bit data_range, clipped, mask, min_size": (TWELVE_BIT, 16, {"Q": 64, "data_range": (300, 3000),
                                                                    "mask": TWELVE_MASK, "min_size": 10}),
    "int16 data_range below 0": (SIGNED, (64, 48), {"Q": 32, "data_range": (-4000, 5000)}),
}


@pytest.mark.parametrize("case", JOINS)
def test_chunks_with_each_setting_are_joined_as_the_reference_joins_them(client, case):
    image, chunks, kwargs = JOINS[case]
    array = da.from_array(image, chunks=chunks)
    got = qor_srm_dask.segment(array, **kwargs).compute()
    np.testing.assert_array_equal(got, dask_method.method(image, array.chunks, kwargs))
    if "mask" in kwargs:
        assert (got[~kwargs["mask"]] == 0).all() and (got[kwargs["mask"]] > 0).all()


def test_a_masked_dask_array_in_chunks_is_joined_as_its_mask(client):
    got = qor_srm_dask.segment(masked(VOLUME, ~MASK, 20), 8).compute()
    np.testing.assert_array_equal(got, dask_method.method(VOLUME, ((20, 20),) * 3, {"Q": 8, "mask": MASK}))


def warnings_of(call):
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        call()
    return [(w.category, str(w.message), w.filename) for w in given]


@pytest.mark.parametrize("chunks", [-1, 16], ids=["one chunk", "chunks"])
@pytest.mark.parametrize(
    ("image", "kwargs"),
    [
        (TWELVE_BIT, {}),
        (TWELVE_BIT, {"mask": TWELVE_MASK}),
        (TWELVE_BIT.astype(np.uint32), {}),
        (SIGNED[:64, :64], {}),
    ],
    ids=["12-bit", "12-bit inside a mask", "uint32", "int16"],
)
def test_few_levels_warn_once_per_call_as_qor_srm_segment_does(image, kwargs, chunks):
    array = da.from_array(image, chunks=chunks)
    got = warnings_of(lambda: qor_srm_dask.segment(array, 32, **kwargs))
    want = warnings_of(lambda: qor_srm.segment(image, 32, **kwargs))
    assert len(want) == 1
    # Given at the caller's line, as qor_srm.segment gives it.
    assert got == [(UserWarning, want[0][1], __file__)]


@pytest.mark.parametrize(
    ("image", "kwargs"),
    [
        (TWELVE_BIT, {"data_range": (0, 4095)}),
        (VOLUME, {}),
        (np.linspace(0, 65535, 64 * 64).astype(np.uint16).reshape(64, 64), {}),
        (np.full((32, 32), 3000, np.uint16), {}),
        (TWELVE_BIT, {"mask": np.zeros(TWELVE_BIT.shape, bool)}),
    ],
    ids=["data_range", "uint8", "full range", "one value", "nothing inside"],
)
def test_no_warning_where_qor_srm_segment_gives_none(image, kwargs):
    halves = da.from_array(image, chunks=image.shape[0] // 2)
    assert warnings_of(lambda: qor_srm_dask.segment(halves, 32, **kwargs)) == []
    assert warnings_of(lambda: qor_srm.segment(image, 32, **kwargs)) == []


@pytest.mark.parametrize(
    ("argument", "kwargs", "error", "message"),
    [
        (da.zeros((32, 32), dtype=np.uint8, chunks=16), {"mask": np.ones((32, 32), np.uint8)}, TypeError,
         "mask must be an array of bool, not of uint8; for labels or 0/1 values pass mask != 0"),
        (da.zeros((32, 32), dtype=np.uint8, chunks=16), {"mask": da.ones((32, 31), dtype=bool)}, ValueError,
         "mask must have the spatial shape (32, 32) of image, not (32, 31)"),
        (da.zeros((32, 32, 3), dtype=np.uint8, chunks=16), {"channel_axis": -1, "mask": np.ones((32, 32, 3), bool)},
         ValueError, "mask must have the spatial shape (32, 32) of image, not (32, 32, 3)"),
        (da.zeros((32, 32), dtype=bool, chunks=16), {"data_range": (0, 1)}, ValueError,
         "data_range applies to integer and floating-point images, not to bool"),
        (da.zeros((32, 32), dtype=np.uint16, chunks=16), {"data_range": (0, 70000)}, ValueError,
         "data_range of a uint16 image must be integers with 0 <= low < high <= 65535, not (0, 70000)"),
        (da.zeros((32, 32), dtype=np.uint16, chunks=16), {"data_range": (0.0, 4095.0)}, TypeError,
         "data_range of a uint16 image must be a pair of integers (low, high)"),
    ],
    ids=["mask of uint8", "mask shape", "mask with channels", "bool data_range", "data_range beyond the type",
         "float data_range of integers"],
)
def test_wrong_settings_are_refused_before_anything_runs(argument, kwargs, error, message):
    with pytest.raises(error) as raised:
        qor_srm_dask.segment(argument, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("mask_kind", ["zarr", "npy"])
def test_the_command_segments_a_zarr_volume_with_a_mask_and_an_integer_data_range(tmp_path, mask_kind):
    import subprocess
    import sys

    zarr = pytest.importorskip("zarr")
    write_zarr(tmp_path / "cells.zarr", TWELVE_BIT, 16)
    if mask_kind == "zarr":
        write_zarr(tmp_path / "inside.zarr", TWELVE_MASK.astype(np.uint8) * 255, 8)
        mask = tmp_path / "inside.zarr"
    else:
        mask = tmp_path / "inside.npy"
        np.save(mask, TWELVE_MASK.astype(np.uint8))
    out = tmp_path / "out"
    command = [sys.executable, "-m", "qor_srm_cli", tmp_path / "cells.zarr", "-o", out, "--q", "64", "--mask", mask,
               "--data-range", "300", "3000"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    want = qor_srm_dask.segment(da.from_array(TWELVE_BIT, chunks=16), 64, mask=TWELVE_MASK,
                                data_range=(300, 3000)).compute()
    np.testing.assert_array_equal(zarr.open_array(str(out / "cells_labels.zarr"), mode="r")[:], want)
    assert (want[~TWELVE_MASK] == 0).all() and want.max() > 1


def test_the_command_gives_a_zarr_mask_to_zarr_volumes_only(tmp_path):
    import subprocess
    import sys

    pytest.importorskip("zarr")
    np.save(tmp_path / "slice.npy", PICTURE)
    write_zarr(tmp_path / "inside.zarr", PICTURE_MASK, 40)
    command = [sys.executable, "-m", "qor_srm_cli", tmp_path / "slice.npy", "-o", tmp_path / "out", "--mask",
               tmp_path / "inside.zarr"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "slice.npy: failed: a zarr mask is for zarr volumes: give this file a mask file" in done.stderr


def write_zarr(path, array, chunks):
    """Without dask, which would hand the array to a test's cluster."""
    zarr = pytest.importorskip("zarr")
    zarr.open_array(str(path), mode="w", shape=array.shape, chunks=chunks, dtype=array.dtype)[:] = array
