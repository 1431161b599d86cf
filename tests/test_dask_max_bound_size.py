"""qor_srm_dask.segment(max_bound_size=...): one chunk is qor_srm.segment with the cap
exactly, chunks segmented with the cap are joined as the plain reference of the method joins
them, shaded volumes show no chunk grid with the cap either, and a bad cap is refused before
anything runs."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("distributed")

import dask_method
import qor_srm
import qor_srm_dask
from test_dask_volumes import SHADED, bench, client  # noqa: F401
from test_max_bound_size import shaded

SHADED_VOLUME = shaded((20, 24, 28), seed=5)

ONE_CHUNK = {
    "grey volume": (SHADED_VOLUME, {"Q": 256, "max_bound_size": 60}),
    "min_size": (SHADED_VOLUME, {"Q": 256, "max_bound_size": 60, "min_size": 8}),
    "colour image, sigma": (shaded((60, 70), seed=6, channels=3), {"Q": 256, "channel_axis": -1, "sigma": 0.8,
                                                                  "max_bound_size": 40}),
}


@pytest.mark.parametrize("case", ONE_CHUNK)
def test_one_chunk_is_qor_srm_segment_with_the_cap(client, case):
    image, kwargs = ONE_CHUNK[case]
    want = qor_srm.segment(image, **kwargs)
    assert not np.array_equal(want, qor_srm.segment(image, **{**kwargs, "max_bound_size": None}))
    got = qor_srm_dask.segment(da.from_array(image, chunks=-1), **kwargs).compute()
    np.testing.assert_array_equal(got, want)


JOINS = {
    "shaded cells": (SHADED, 16, {"Q": 32, "max_bound_size": 1000}),
    "ramp volume, min_size": (shaded((32, 32, 48), seed=5), 16, {"Q": 256, "max_bound_size": 60, "min_size": 8}),
    "colour image": (shaded((60, 70), seed=6, channels=3), (20, 35, 3),
                     {"Q": 256, "channel_axis": -1, "max_bound_size": 40}),
}


@pytest.mark.parametrize("case", JOINS)
def test_capped_chunks_are_joined_as_the_reference_joins_them(client, case):
    image, chunks, kwargs = JOINS[case]
    array = da.from_array(image, chunks=chunks)
    got = qor_srm_dask.segment(array, **kwargs).compute()
    np.testing.assert_array_equal(got, dask_method.method(image, array.chunks, kwargs))
    uncapped = qor_srm_dask.segment(array, **{**kwargs, "max_bound_size": None}).compute()
    assert not np.array_equal(got, uncapped)


@pytest.mark.parametrize("cap", [1000, 3000])
@pytest.mark.parametrize("drift", [0, 60])
def test_capped_shaded_volumes_show_no_chunk_grid(client, drift, cap):
    volume, truth = bench.cells(64, drift=drift, blob_fraction=0.1)
    one = qor_srm.segment(volume, 32, max_bound_size=cap)
    for chunk in (16, 32):
        array = da.from_array(volume, chunks=chunk)
        chunked = qor_srm_dask.segment(array, 32, max_bound_size=cap).compute()
        seams = bench.seam_ratio(chunked, one, array.chunks)
        error, one_error = bench.truth_error(truth, chunked), bench.truth_error(truth, one)
        assert seams <= 1.3 and error <= one_error + 0.02, (chunk, seams, error, one_error)


@pytest.mark.parametrize(
    ("cap", "error", "message"),
    [
        (0, ValueError, "max_bound_size must be 1 or more, or None, not 0"),
        (2.5, TypeError, "max_bound_size must be an integer or None, not float"),
    ],
)
def test_a_bad_cap_is_refused_before_anything_runs(cap, error, message):
    with pytest.raises(error) as raised:
        qor_srm_dask.segment(da.zeros((32, 32), np.uint8, chunks=16), max_bound_size=cap)
    assert str(raised.value) == message
