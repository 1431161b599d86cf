"""Colour and multichannel images and volumes through qor_srm.segment(channel_axis=...), and
the min_size pass, against the plain reference bit for bit: labels and means."""

import warnings

import numpy as np
import pytest

import qor_srm
import reference

UNSIGNED_OF = {
    np.dtype(np.uint8): np.uint8, np.dtype(np.uint16): np.uint16, np.dtype(np.uint32): np.uint32,
    np.dtype(np.int8): np.uint8, np.dtype(np.int16): np.uint16, np.dtype(np.int32): np.uint32,
    np.dtype(np.bool_): np.uint8,
}


def unsigned(image):
    """The pixels the engine segments: signed ones shifted by half their range."""
    dtype = image.dtype
    if dtype.kind == "i":
        offset = 2 ** (8 * dtype.itemsize - 1)
        return (image.astype(np.int64) + offset).astype(UNSIGNED_OF[dtype])
    return image.astype(UNSIGNED_OF[dtype])


def expected(image, Q, channel_axis=None, **kwargs):
    """Labels and means that segment() must return, from the reference."""
    last = image[..., np.newaxis] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    means, labels = reference.partition(unsigned(last), Q, channels=True, **kwargs)
    if image.dtype.kind == "i":
        means = (means.astype(np.int64) - 2 ** (8 * image.dtype.itemsize - 1)).astype(image.dtype)
    if kwargs.get("mask") is not None:
        means[~kwargs["mask"]] = 0
    return labels, means[..., 0] if channel_axis is None else np.moveaxis(means, -1, channel_axis)


def clustered(dtype, shape, seed, spread_of_range=200):
    """Values in a few clusters per channel, so that regions form, over the dtype's range."""
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.random(shape) < 0.3
    info = np.iinfo(dtype)
    centres = rng.integers(info.min, info.max, size=(4,) + shape[-1:], endpoint=True, dtype=np.int64)
    picks = np.take_along_axis(centres, rng.integers(0, 4, size=shape).reshape(-1, shape[-1]), axis=0)
    spread = max(1, (int(info.max) - int(info.min)) // spread_of_range)
    values = picks.reshape(shape) + rng.integers(-spread, spread, size=shape)
    return np.clip(values, info.min, info.max).astype(dtype)


def assert_segments_like_reference(image, Q, channel_axis, min_size=0):
    want_labels, want_means = expected(image, Q, channel_axis, min_size=min_size)
    labels, means = qor_srm.segment(image, Q, channel_axis=channel_axis, min_size=min_size, return_means=True)
    np.testing.assert_array_equal(labels, want_labels)
    assert means.dtype == (np.uint8 if image.dtype == np.bool_ else image.dtype)
    assert means.shape == image.shape and means.flags.c_contiguous
    np.testing.assert_array_equal(means, want_means)


@pytest.mark.parametrize("rank", [2, 3])
@pytest.mark.parametrize("dtype", list(UNSIGNED_OF), ids=lambda d: np.dtype(d).name)
def test_one_channel_is_the_grey_segmentation(dtype, rank):
    shape = (6, 7, 8) if rank == 3 else (19, 23)
    image = clustered(dtype, shape + (1,), seed=rank)[..., 0]
    labels, means = qor_srm.segment(image, 16.0, return_means=True)
    for axis in (0, rank):
        stacked = np.expand_dims(image, axis)
        got_labels, got_means = qor_srm.segment(stacked, 16.0, channel_axis=axis, return_means=True)
        np.testing.assert_array_equal(got_labels, labels)
        np.testing.assert_array_equal(np.squeeze(got_means, axis), means)


CASES = [
    # dtype, shape with channels last, Q
    (np.uint8, (9, 11, 3), 32.0),
    (np.uint8, (7, 8, 2), 4.0),
    (np.uint8, (4, 5, 6, 4), 32.0),
    (np.uint16, (8, 9, 3), 64.0),
    (np.uint16, (4, 5, 4, 5), 1e4),
    (np.uint32, (8, 9, 3), 32.0),
    (np.uint32, (3, 5, 6, 2), 1e6),
    (np.int8, (8, 9, 3), 32.0),
    (np.int16, (4, 5, 6, 3), 256.0),
    (np.int32, (8, 9, 4), 32.0),
    (np.bool_, (8, 9, 3), 2.0),
    (np.uint8, (6, 7, 7), 32.0),
]


@pytest.mark.parametrize(("dtype", "shape", "Q"), CASES, ids=lambda c: str(c) if isinstance(c, tuple) else None)
def test_channels_match_the_reference(dtype, shape, Q):
    image = clustered(dtype, shape, seed=len(shape) + shape[-1])
    assert_segments_like_reference(image, Q, -1)


@pytest.mark.parametrize("axis", [0, 1, 2, -1])
def test_every_position_of_the_channel_axis(axis):
    image = np.moveaxis(clustered(np.uint8, (5, 6, 7, 3), seed=4), -1, axis)
    assert_segments_like_reference(image, 32.0, axis)


LAYOUTS = {
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_layout_of_a_colour_image(layout):
    image = clustered(np.uint16, (9, 10, 3), seed=5)
    want = qor_srm.segment(image, 64.0, channel_axis=-1, return_means=True)
    got = qor_srm.segment(layout(image), 64.0, channel_axis=-1, return_means=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


# 32-bit channels of few levels: many pairs share a difference, so the order among them
# (ascending edge index) decides close merge calls.  segment() warns about so narrow a span.
@pytest.mark.filterwarnings("ignore:the values of this uint32 image span:UserWarning")
@pytest.mark.parametrize("shape", [(12, 14, 3), (4, 5, 6, 2)], ids=str)
@pytest.mark.parametrize("Q", [1e18, 5e16])
def test_narrow_32_bit_channels_at_close_calls(shape, Q):
    rng = np.random.default_rng(len(shape))
    image = (2**31 - 32 + rng.integers(0, 12, size=shape, dtype=np.uint64)).astype(np.uint32)
    assert_segments_like_reference(image, Q, -1)


@pytest.fixture(params=[2, 5, 37])
def few_pairs_at_once(request):
    """Segmentations that hold only a few pairs at a time, as large grids do."""
    before = qor_srm._pairs_at_once(request.param)
    yield request.param
    qor_srm._pairs_at_once(before)


@pytest.mark.parametrize(("dtype", "shape"), [(np.uint8, (8, 9, 3)), (np.uint16, (4, 5, 6, 2)), (np.uint32, (8, 9, 3))],
                         ids=str)
@pytest.mark.parametrize("min_size", [0, 4])
def test_channels_and_min_size_held_in_runs(few_pairs_at_once, dtype, shape, min_size):
    image = clustered(dtype, shape, seed=shape[-1])
    assert_segments_like_reference(image, 32.0, -1, min_size)


MIN_SIZE_CASES = [
    # dtype, shape (channels last), Q, min_size
    (np.uint8, (11, 13, 1), 32.0, 5),
    (np.uint8, (11, 13, 1), 256.0, 20),
    (np.uint8, (11, 13, 3), 64.0, 6),
    (np.uint16, (9, 10, 1), 1e4, 3),
    (np.uint32, (9, 10, 2), 1e6, 8),
    (np.uint8, (4, 5, 6, 1), 64.0, 7),
    (np.int16, (4, 5, 6, 3), 256.0, 10),
    (np.uint8, (7, 8, 1), 32.0, 10**6),
]


@pytest.mark.parametrize(("dtype", "shape", "Q", "min_size"), MIN_SIZE_CASES, ids=str)
def test_min_size_matches_the_reference(dtype, shape, Q, min_size):
    image = clustered(dtype, shape, seed=min_size, spread_of_range=20)
    assert_segments_like_reference(image, Q, -1, min_size)
    sizes = np.bincount(qor_srm.segment(image, Q, channel_axis=-1, min_size=min_size).ravel())[1:]
    assert sizes.min() >= min(min_size, image[..., 0].size)


@pytest.mark.parametrize("min_size", [0, 1])
def test_min_size_0_and_1_change_nothing(min_size):
    image = clustered(np.uint8, (30, 31, 3), seed=2, spread_of_range=10)
    plain = qor_srm.segment(image, 64.0, channel_axis=-1)
    np.testing.assert_array_equal(qor_srm.segment(image, 64.0, channel_axis=-1, min_size=min_size), plain)


@pytest.mark.parametrize(
    ("shape", "axis", "error", "message"),
    [
        ((4, 5, 3), 3, ValueError, "out of bounds"),
        ((4, 5, 3), -4, ValueError, "out of bounds"),
        ((4, 3), 1, ValueError, "not 1 spatial axes"),
        ((2, 3, 4, 5, 3), -1, ValueError, "not 4 spatial axes"),
        ((4, 5, 0), -1, ValueError, "no channels"),
    ],
    ids=str,
)
def test_channel_axis_errors(shape, axis, error, message, capfd):
    with pytest.raises(error, match=message):
        qor_srm.segment(np.zeros(shape, np.uint8), channel_axis=axis)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("axis", [1.0, "last", True])
def test_channel_axis_must_be_an_integer(axis):
    with pytest.raises(TypeError, match="channel_axis must be an int or None"):
        qor_srm.segment(np.zeros((4, 5, 3), np.uint8), channel_axis=axis)


@pytest.mark.parametrize("channels", [3, 4])
def test_a_volume_that_looks_like_colour_is_segmented_as_a_volume_with_a_warning(channels):
    image = clustered(np.uint8, (6, 7, channels, 1), seed=channels)[..., 0]
    with pytest.warns(UserWarning, match="channel_axis=-1"):
        labels = qor_srm.segment(image)
    assert labels.shape == image.shape
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(qor_srm.segment(image, channel_axis=None), labels)
        qor_srm.segment(np.zeros((6, 7, 5), np.uint8))
        qor_srm.segment(np.zeros((6, 7, 3), np.uint8), channel_axis=-1)


# (shape, channel_axis, whether segment() warns that the channel axis may be a spatial one)
LONG_CHANNEL_AXES = [
    ((20, 256, 2), 1, True),  # a Z, Y, X, C volume given the wrong axis
    ((3, 70, 80), 0, False),
    ((65, 70, 80), 0, True),  # more than 64, though shorter than the spatial axes
    ((64, 70, 80), 0, False),
    ((5, 5, 6), -1, True),  # longer than every spatial axis
    ((5, 5, 5), -1, False),  # as long as the longest: not longer
    ((2, 2, 4), -1, False),  # colour with alpha on a thumbnail
    ((2, 3, 5), 2, True),
]


@pytest.mark.parametrize(("shape", "axis", "warns"), LONG_CHANNEL_AXES, ids=str)
def test_a_channel_axis_longer_than_the_spatial_axes_warns_naming_the_shape(shape, axis, warns):
    image = clustered(np.uint8, shape, seed=len(shape))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = qor_srm.segment(image, channel_axis=axis)
    assert labels.shape == tuple(np.delete(shape, axis))
    assert [str(w.message) for w in caught if "may be a spatial axis" in str(w.message)] == (
        [f"channel_axis={axis % len(shape)} of an array of shape {shape} holds {shape[axis]} channels, more than "
         f"{'64' if shape[axis] > 64 else 'any spatial axis has pixels'}: it may be a spatial axis; pass the axis "
         "of the channels as channel_axis (None for a volume)"] if warns else []
    )
    assert all(w.filename == __file__ for w in caught)


def test_an_explicit_channel_axis_silences_no_other_warning():
    image = np.random.default_rng(5).integers(0, 1000, (12, 13, 3)).astype(np.uint16)
    with pytest.warns(UserWarning, match="data_range"):
        qor_srm.segment(image, channel_axis=-1)
