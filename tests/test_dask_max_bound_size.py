"""qor_srm_dask.segment(max_bound_size=...): one chunk is qor_srm.segment with the cap
exactly, the join across faces tests capped regions as the engine does, and a bad cap is
refused before anything runs."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("distributed")

import qor_srm
import qor_srm_dask
from test_dask_volumes import client, colour, constant_chunks, random_pairs, reference_join, regular  # noqa: F401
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


# Chunks of one value each: segmented whole, the engine joins each chunk first and then
# meets the face pairs in the join's order, so chunked and whole agree exactly, and the cap
# decides which faces join.
JOINS = {
    "volume": (regular((48, 64, 64), 16), {"seed": 0}, {"Q": 2048, "max_bound_size": 200}),
    "image, min_size": (regular((64, 96), 16), {"seed": 3, "specks": [(0, 0), (15, 31), (40, 7)]},
                        {"Q": 2048, "min_size": 5, "max_bound_size": 50}),
    "colour volume": (regular((32, 48, 48), 16), {"seed": 4, "channels": 3},
                      {"Q": 256, "channel_axis": -1, "max_bound_size": 50}),
}


@pytest.mark.parametrize("case", JOINS)
def test_faces_join_with_the_capped_bound(client, case):
    chunks, made, kwargs = JOINS[case]
    image = constant_chunks(chunks, **made)
    want = qor_srm.segment(image, **kwargs)
    uncapped = qor_srm.segment(image, **{**kwargs, "max_bound_size": None})
    assert uncapped.max() > want.max() > 1
    if "channels" in made:
        chunks += ((3,),)
    got = qor_srm_dask.segment(da.from_array(image, chunks=chunks), **kwargs).compute()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("seed", range(6))
def test_capped_join_agrees_with_a_plain_reference(seed):
    rng = np.random.default_rng(seed)
    regions, channels = 40, 1 + seed % 3
    sizes = rng.integers(1, 400, regions)
    means = rng.integers(100, 130, (regions, channels)) + rng.random((regions, channels))
    first = rng.permutation(10_000)[:regions]
    edges = rng.permutation(20_000)
    faces = random_pairs(rng, regions, 120, edges[:10_000])
    inner = random_pairs(rng, regions, 80, edges[10_000:])
    Q, pixels, min_size, cap = 512.0, 20_000, (0, 150)[seed % 2], 10 + 10 * seed
    got = qor_srm._join_regions(sizes, means, first, faces, inner, Q=Q, bits=8, pixels=pixels, min_size=min_size,
                                max_bound_size=cap)
    want = reference_join(sizes, means, first, faces, inner, Q, pixels, min_size, cap)
    np.testing.assert_array_equal(got, want)
    uncapped = qor_srm._join_regions(sizes, means, first, faces, inner, Q=Q, bits=8, pixels=pixels,
                                     min_size=min_size)
    assert not np.array_equal(got, uncapped)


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
