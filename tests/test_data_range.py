"""Integer images that use part of their type's range: qor_srm.segment(data_range=(lo, hi))
against the reference given hi - lo + 1 levels, bit for bit, and the warning about such
images segmented without it."""

import warnings

import numpy as np
import pytest

import qor_srm
import reference


def in_range(dtype, shape, low, high, seed):
    """Values in a few clusters between low and high, a few of them beyond either end."""
    rng = np.random.default_rng(seed)
    span = high - low
    centres = low + rng.integers(0, span, size=(3,) + shape[-1:], endpoint=True)
    picks = np.take_along_axis(centres, rng.integers(0, 3, size=shape).reshape(-1, shape[-1]), axis=0)
    values = picks.reshape(shape) + rng.integers(-(span // 40) - 1, span // 40 + 2, size=shape)
    beyond = rng.random(shape)
    values = np.where(beyond < 0.05, low - rng.integers(1, span // 4 + 2, size=shape), values)
    values = np.where(beyond > 0.95, high + rng.integers(1, span // 4 + 2, size=shape), values)
    info = np.iinfo(dtype)
    return np.clip(values, info.min, info.max).astype(dtype)


def expected(image, Q, low, high, channel_axis=None, min_size=0):
    """Labels and means that segment(data_range=(low, high)) must return: the reference run on
    the values clipped and shifted to 0 .. high - low, with high - low + 1 levels."""
    last = image[..., np.newaxis] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    shifted = (np.clip(last.astype(np.int64), low, high) - low).astype(f"u{last.dtype.itemsize}")
    means, labels = reference.partition(shifted, Q, channels=True, min_size=min_size, levels=high - low + 1)
    means = (means.astype(np.int64) + low).astype(image.dtype)
    return labels, means[..., 0] if channel_axis is None else np.moveaxis(means, -1, channel_axis)





CASES = {
    "uint8 2D": (np.uint8, (17, 19), None, (40, 200), 32.0),
    "12 bits in uint16 2D": (np.uint16, (21, 23), None, (0, 4095), 32.0),
    "uint16 3D, both ends clipped": (np.uint16, (5, 7, 9), None, (1000, 1999), 16.0),
    "uint32 2D, odd levels": (np.uint32, (15, 16), None, (3_000_000_000, 3_000_999_998), 64.0),
    "uint32, above 2**26 levels": (np.uint32, (11, 13), None, (7, 300_000_006), 8.0),
    "int16 2D across 0": (np.int16, (18, 14), None, (-2000, 1999), 32.0),
    "int16 3D, negative range": (np.int16, (4, 8, 6), None, (-30000, -29000), 32.0),
    "int32 2D": (np.int32, (13, 17), None, (-100_000, 50_000), 32.0),
    "uint16 colour, channels last": (np.uint16, (12, 14, 3), -1, (100, 4195), 32.0),
    "int16 volume, channels first": (np.int16, (2, 4, 6, 7), 0, (-512, 511), 32.0),
}


# Checked on several thread counts (conftest.few_thread_counts).
@pytest.mark.usefixtures("few_thread_counts")
@pytest.mark.parametrize(("dtype", "shape", "axis", "data_range", "Q"), CASES.values(), ids=CASES.keys())
def test_integer_data_range_is_the_reference_with_its_levels(dtype, shape, axis, data_range, Q, pairs_at_once):
    image = in_range(dtype, shape, *data_range, seed=len(shape) + data_range[1] % 7)
    labels, means = qor_srm.segment(image, Q, channel_axis=axis, data_range=data_range, return_means=True)
    want_labels, want_means = expected(image, Q, *data_range, channel_axis=axis)
    np.testing.assert_array_equal(labels, want_labels)
    assert means.dtype == image.dtype
    np.testing.assert_array_equal(means, want_means)
    assert 1 < labels.max() < labels.size


# Checked on several thread counts (conftest.few_thread_counts).
@pytest.mark.usefixtures("few_thread_counts")
@pytest.mark.parametrize("dtype", [np.uint16, np.int32])
def test_integer_data_range_with_min_size(dtype):
    image = in_range(dtype, (16, 18), -300 if dtype == np.int32 else 300, 1323, seed=9)
    labels, means = qor_srm.segment(image, 64.0, data_range=(300, 1323), min_size=6, return_means=True)
    want_labels, want_means = expected(image, 64.0, 300, 1323, min_size=6)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32])
def test_a_range_of_the_whole_type_changes_nothing(dtype):
    # Any slip in the levels of a power of two, the shift of signed values, or the means put
    # back (truncated in the shifted space, as without data_range) shows here.
    info = np.iinfo(dtype)
    rng = np.random.default_rng(3)
    image = rng.integers(info.min, info.max, size=(3, 9, 11), endpoint=True, dtype=dtype) // 4 * 3
    for Q in (2.0, 300.0):
        want = qor_srm.segment(image, Q, return_means=True)
        got = qor_srm.segment(image, Q, data_range=(int(info.min), int(info.max)), return_means=True)
        for g, w in zip(got, want):
            assert g.dtype == w.dtype
            np.testing.assert_array_equal(g, w)


def test_twelve_bit_data_get_the_regions_of_eight_bit_data():
    # The case: 12-bit data in uint16 are one region at the default Q; with
    # data_range=(0, 4095) they segment as their 8-bit version does, within rounding.
    rng = np.random.default_rng(5)
    eight = np.repeat(np.repeat(rng.integers(0, 256, (6, 6)), 8, 0), 8, 1).astype(np.uint8)
    twelve = eight.astype(np.uint16) * 16 + rng.integers(0, 16, eight.shape).astype(np.uint16)
    with pytest.warns(UserWarning, match="data_range"):
        assert qor_srm.segment(twelve).max() == 1
    labels = qor_srm.segment(twelve, data_range=(0, 4095))
    assert abs(int(labels.max()) - int(qor_srm.segment(eight).max())) <= 4


def test_big_endian_and_strided_images_take_data_range_alike():
    image = in_range(np.int16, (14, 22), -700, 800, seed=2)
    want = qor_srm.segment(image, data_range=(-700, 800), return_means=True)
    for layout in (image.astype(">i2"), np.asfortranarray(image), np.repeat(image, 2, axis=1)[:, ::2]):
        got = qor_srm.segment(layout, data_range=(-700, 800), return_means=True)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
        assert got[1].dtype == np.int16


def test_64_bit_images_take_a_range_of_at_most_2_to_the_32_levels():
    image = in_range(np.int32, (10, 12), -5000, 5000, seed=6)
    want = qor_srm.segment(image, data_range=(-5000, 5000), return_means=True)
    got = qor_srm.segment(image.astype(np.int64), data_range=(-5000, 5000), return_means=True)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1].astype(np.int64))
    big = image.astype(np.uint64) + np.uint64(2**63)
    got = qor_srm.segment(big, data_range=(2**63, 2**63 + 10_000), return_means=True)
    np.testing.assert_array_equal(got[0], qor_srm.segment(image, data_range=(0, 10_000)))
    assert got[1].dtype == np.uint64 and got[1].min() >= 2**63


ERRORS = [
    (np.uint16, (0, 65536), ValueError, r"data_range of a uint16 image must be integers with 0 <= low < high <= 65535, not \(0, 65536\)"),
    (np.uint16, (-1, 100), ValueError, "0 <= low < high <= 65535"),
    (np.int16, (5, 5), ValueError, "-32768 <= low < high <= 32767, not \\(5, 5\\)"),
    (np.uint8, (200, 100), ValueError, "low < high"),
    (np.int64, (0, 2**32), ValueError, "may span at most 2\\*\\*32 levels, not 4294967297"),
    (np.uint16, (0.0, 4095.0), TypeError, "data_range of a uint16 image must be a pair of integers"),
    (np.uint16, (0, 10, 20), TypeError, "pair of integers"),
    (np.uint16, (True, 10), TypeError, "pair of integers"),
    (np.uint16, 4095, TypeError, "pair of integers"),
    (np.bool_, (0, 1), ValueError, "data_range applies to integer and floating-point images, not to bool"),
]


@pytest.mark.parametrize(("dtype", "data_range", "error", "message"), ERRORS)
def test_bad_integer_data_range(dtype, data_range, error, message):
    with pytest.raises(error, match=message):
        qor_srm.segment(np.zeros((4, 5), dtype), data_range=data_range)


def test_numpy_integers_are_integers():
    image = in_range(np.uint16, (9, 9), 0, 4095, seed=1)
    np.testing.assert_array_equal(
        qor_srm.segment(image, data_range=(np.uint16(0), np.int64(4095))), qor_srm.segment(image, data_range=(0, 4095))
    )


# (dtype, lowest value, highest value, whether segment() warns without data_range)
SPANS = {
    "12 bits in uint16": (np.uint16, 0, 4095, True),
    "one level more than a sixteenth": (np.uint16, 100, 4196, False),
    "uint16 of the whole range": (np.uint16, 0, 65535, False),
    "narrow int16": (np.int16, -50, 50, True),
    "narrow int32": (np.int32, 10, 2**28 + 9, True),
    "uint32 just wider": (np.uint32, 0, 2**28, False),
    "narrow uint8": (np.uint8, 10, 12, False),
    "narrow int64": (np.int64, 0, 100, False),
    "one value, one region whatever the levels": (np.uint16, 7, 7, False),
}


@pytest.mark.parametrize(("dtype", "low", "high", "warns"), SPANS.values(), ids=SPANS.keys())
def test_warning_on_a_narrow_span(dtype, low, high, warns):
    image = np.full((6, 7), low, dtype)
    image[3, 4] = high
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = qor_srm.segment(image)
    if not warns:
        assert caught == []
        return
    [warning] = caught
    assert warning.category is UserWarning
    span = high - low + 1
    assert f"span {span} of the" in str(warning.message)
    assert f"data_range=({low}, {high})" in str(warning.message)
    assert warning.filename == __file__  # the caller's line, not the library's
    # The warning leaves the result as it was: the class of the type gives the same labels.
    if dtype == np.uint16:
        grid = qor_srm.SRM2D_u16(image, 32.0)
        grid.segment()
        np.testing.assert_array_equal(labels, grid.get_labels())


def test_no_warning_with_data_range_or_floats_and_the_span_counts_inside_the_mask():
    image = np.tile(np.arange(0, 65536, 1024, dtype=np.uint16), (8, 1))
    inside = np.zeros(image.shape, bool)
    inside[:, :4] = True
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qor_srm.segment(image)
        qor_srm.segment(image[:, :4], data_range=(0, 4095))
        qor_srm.segment(image[:, :4].astype(np.float32))
    with pytest.warns(UserWarning, match=r"span 3073 of the 65536 levels .*data_range=\(0, 3072\)"):
        qor_srm.segment(image, mask=inside)
