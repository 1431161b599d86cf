"""Integer images that use part of their type's range: qor_srm.segment(data_range=(lo, hi))
against the reference given hi - lo + 1 levels whose count term counts at most 256 of them,
bit for bit, and the warning about such images segmented without it."""

import math
import threading
import warnings

import numpy as np
import pytest

import qor_srm
import qor_srm_function
import reference
from test_mask import blobby_mask

# The levels the count term of the bound counts at most under data_range: those of 8 bits.
COUNTED = 256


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


def expected(image, Q, low, high, channel_axis=None, min_size=0, mask=None, levels=None, counted_levels=COUNTED):
    """Labels and means that segment(data_range=(low, high)) must return: the reference run on
    the values clipped and shifted to 0 .. high - low, with high - low + 1 levels of which the
    count term counts at most 256.  levels and counted_levels replace those, for a slip."""
    last = image[..., np.newaxis] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    shifted = (np.clip(last.astype(np.int64), low, high) - low).astype(f"u{last.dtype.itemsize}")
    means, labels = reference.partition(
        shifted, Q, channels=True, min_size=min_size, mask=mask, levels=high - low + 1 if levels is None else levels,
        counted_levels=counted_levels,
    )
    means = (means.astype(np.int64) + low).astype(image.dtype)
    if mask is not None:
        means[~mask] = 0
    return labels, means[..., 0] if channel_axis is None else np.moveaxis(means, -1, channel_axis)


# dtype, shape, channel axis, data_range, Q, whether a mask leaves some pixels out.  The
# images are large enough for regions of more than 256 pixels, where the count cap decides.
CASES = {
    "uint8 2D": (np.uint8, (17, 19), None, (40, 200), 32.0, False),
    "12 bits in uint16 2D": (np.uint16, (36, 40), None, (0, 4095), 32.0, False),
    "12 bits in uint16 2D, masked": (np.uint16, (36, 40), None, (0, 4095), 64.0, True),
    "uint16 3D, both ends clipped": (np.uint16, (6, 12, 14), None, (1000, 1999), 16.0, False),
    "uint16 3D, masked": (np.uint16, (6, 12, 14), None, (1000, 1999), 16.0, True),
    "uint32 2D, odd levels": (np.uint32, (15, 16), None, (3_000_000_000, 3_000_999_998), 64.0, False),
    "uint32, above 2**26 levels": (np.uint32, (30, 33), None, (7, 300_000_006), 8.0, False),
    "int16 2D across 0": (np.int16, (32, 34), None, (-2000, 1999), 32.0, False),
    "int16 3D, negative range": (np.int16, (4, 8, 6), None, (-30000, -29000), 32.0, False),
    "int32 2D": (np.int32, (13, 17), None, (-100_000, 50_000), 32.0, False),
    "uint16 colour, channels last": (np.uint16, (24, 28, 3), -1, (100, 4195), 32.0, False),
    "uint16 colour, masked": (np.uint16, (24, 28, 3), -1, (100, 4195), 32.0, True),
    "int16 volume, channels first": (np.int16, (2, 4, 6, 7), 0, (-512, 511), 32.0, False),
}


@pytest.mark.parametrize(("dtype", "shape", "axis", "data_range", "Q", "masked"), CASES.values(), ids=CASES.keys())
def test_integer_data_range_is_the_reference_with_its_levels(dtype, shape, axis, data_range, Q, masked,
                                                             pairs_at_once):
    image = in_range(dtype, shape, *data_range, seed=len(shape) + data_range[1] % 7)
    spatial = shape if axis is None else tuple(np.delete(shape, axis))
    inside = blobby_mask(spatial, seed=sum(shape), inside=0.85) if masked else None
    labels, means = qor_srm.segment(image, Q, channel_axis=axis, data_range=data_range, mask=inside,
                                    return_means=True)
    want_labels, want_means = expected(image, Q, *data_range, channel_axis=axis, mask=inside)
    np.testing.assert_array_equal(labels, want_labels)
    assert means.dtype == image.dtype
    np.testing.assert_array_equal(means, want_means)
    assert 1 < labels.max() < labels.size


def plateaus(dtype, spatial, values, channels=0):
    """Two flat halves along the last axis, of values[0] and values[1], with that many more
    channels of one value: the pixels of each half join first, and the test between the two
    halves then alone decides whether they merge."""
    image = np.empty(spatial + (channels + 1,), np.int64)
    half = spatial[-1] // 2
    image[..., :half, 0], image[..., half:, 0] = values
    image[..., 1:] = values[0]
    return (image if channels else image[..., 0]).astype(dtype)


def critical_q(sizes, pixels, step, levels, counted_levels):
    """The Q at which two regions of these sizes, `step` apart, in a grid of `pixels` pixels,
    are exactly at the bound: below it they merge, above it they stay apart."""
    log_delta = reference.log_delta_for(pixels)
    bound = sum(reference.region_term(n, counted_levels, log_delta) for n in sizes)
    return bound * float(levels) * float(levels) * reference._TENTH / (2.0 * step * step)


# dtype, spatial shape, channels beside the decisive one, data_range, the two halves' values
# (one may lie beyond data_range: clipped), and the slip whose bound Q is placed beyond:
# "count" counts min(hi - lo + 1, n) levels (the rule of the type), "range" takes hi - lo
# levels for the range.  Each half holds more than 256 pixels.
AT_THE_BOUND = {
    "12 bits in uint16, count": (np.uint16, (20, 40), 0, (0, 4095), (1000, 1500), "count"),
    "12 bits in uint16, range": (np.uint16, (20, 40), 0, (0, 4095), (1000, 1500), "range"),
    "uint16 3D, clipped, count": (np.uint16, (4, 10, 20), 0, (100, 9100), (2000, 60000), "count"),
    "uint16 3D, clipped, range": (np.uint16, (4, 10, 20), 0, (100, 9100), (2000, 60000), "range"),
    "uint16 colour, count": (np.uint16, (20, 40), 2, (0, 10000), (4000, 5200), "count"),
    "int16 across 0, count": (np.int16, (20, 40), 0, (-1024, 3071), (-900, -200), "count"),
    "int16 volume, range": (np.int16, (4, 10, 20), 1, (-3024, 3071), (-1000, 40), "range"),
    "uint32 wide, count": (np.uint32, (20, 40), 0, (7, 300_000_006), (1_000_000, 37_000_000), "count"),
    "uint32 wide, range": (np.uint32, (20, 40), 0, (7, 300_006), (1_000, 37_000), "range"),
}


@pytest.mark.parametrize(("dtype", "spatial", "channels", "data_range", "values", "slip"), AT_THE_BOUND.values(),
                         ids=AT_THE_BOUND.keys())
@pytest.mark.parametrize("masked", [False, True], ids=["", "masked"])
def test_a_q_between_the_bound_and_a_slip(dtype, spatial, channels, data_range, values, slip, masked,
                                          pairs_at_once):
    low, high = data_range
    image = plateaus(dtype, spatial, values, channels)
    inside = None
    half = spatial[-1] // 2
    sizes = [math.prod(spatial[:-1]) * half, math.prod(spatial[:-1]) * (spatial[-1] - half)]
    if masked:  # a corner of the first half out: other sizes and another pixel count
        inside = np.ones(spatial, bool)
        inside[..., :3, :5] = False
        sizes[0] -= int((~inside).sum())
    step = float(np.clip(values[1], low, high) - np.clip(values[0], low, high))
    levels = high - low + 1
    right = critical_q(sizes, sum(sizes), step, levels, COUNTED)
    slipped = {"count": {"counted_levels": levels}, "range": {"levels": levels - 1}}[slip]
    wrong = critical_q(sizes, sum(sizes), step, slipped.get("levels", levels), slipped.get("counted_levels", COUNTED))
    Q = math.sqrt(right * wrong)
    axis = -1 if channels else None
    want = expected(image, Q, low, high, channel_axis=axis, mask=inside)
    # The case is worth its name: the reference with the slip decides the other way.
    assert want[0].max() == (1 if Q < right else 2)
    assert expected(image, Q, low, high, channel_axis=axis, mask=inside, **slipped)[0].max() == 3 - want[0].max()
    got = qor_srm.segment(image, Q, channel_axis=axis, data_range=data_range, mask=inside, return_means=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.uint32])
@pytest.mark.parametrize("rank", [2, 3])
def test_without_data_range_the_type_s_levels_are_counted(dtype, rank):
    # The classes and segment() without data_range keep min(2**bits, n), at a Q that the
    # count cap of data_range would decide the other way.
    info = np.iinfo(dtype)
    spatial = (20, 40) if rank == 2 else (4, 10, 20)
    values = (int(info.min) + 100, int(info.min) + 100 + (int(info.max) - int(info.min)) // 8)
    image = plateaus(dtype, spatial, values)
    sizes = [image.size // 2] * 2
    levels = 2 ** (8 * image.itemsize)
    right = critical_q(sizes, image.size, values[1] - values[0], levels, levels)
    Q = math.sqrt(right * critical_q(sizes, image.size, values[1] - values[0], levels, COUNTED))
    want = expected(image, Q, int(info.min), int(info.max), counted_levels=levels)[0]
    assert want.max() == (1 if Q < right else 2)
    assert expected(image, Q, int(info.min), int(info.max))[0].max() == 3 - want.max()
    with pytest.warns(UserWarning, match="data_range"):  # an eighth of the range
        np.testing.assert_array_equal(qor_srm.segment(image, Q), want)
    if image.dtype.kind == "u":
        grid = getattr(qor_srm, f"SRM{rank}D_u{8 * image.itemsize}")(image, Q)
        grid.segment()
        np.testing.assert_array_equal(grid.get_labels(), want)


@pytest.mark.parametrize("dtype", [np.uint16, np.int32])
def test_integer_data_range_with_min_size(dtype):
    image = in_range(dtype, (16, 18), -300 if dtype == np.int32 else 300, 1323, seed=9)
    labels, means = qor_srm.segment(image, 64.0, data_range=(300, 1323), min_size=6, return_means=True)
    want_labels, want_means = expected(image, 64.0, 300, 1323, min_size=6)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32])
def test_a_range_of_the_whole_type_changes_only_the_count(dtype):
    # Any slip in the levels of a power of two, the shift of signed values, or the means put
    # back (truncated in the shifted space, as without data_range) shows here; 8-bit types
    # count 256 levels either way, so for them nothing changes at all.
    info = np.iinfo(dtype)
    rng = np.random.default_rng(3)
    image = np.repeat(rng.integers(info.min, info.max, size=(3, 9, 11), endpoint=True, dtype=dtype) // 4 * 3, 3, 1)
    for Q in (2.0, 300.0):
        got = qor_srm.segment(image, Q, data_range=(int(info.min), int(info.max)), return_means=True)
        want = expected(image, Q, int(info.min), int(info.max))
        if image.itemsize == 1:
            np.testing.assert_array_equal(want[0], qor_srm.segment(image, Q))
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
    "half of uint16": (np.uint16, 100, 32867, True),
    "one level more than half": (np.uint16, 100, 32868, False),
    "uint16 of the whole range": (np.uint16, 0, 65535, False),
    "narrow int16": (np.int16, -50, 50, True),
    "int16 CT in Hounsfield units": (np.int16, -3024, 3071, True),
    "half of int32": (np.int32, -(2**31), -1, True),
    "uint32 just wider than half": (np.uint32, 0, 2**31, False),
    "narrow uint8": (np.uint8, 10, 12, False),
    "narrow int8": (np.int8, -10, 12, False),
    "12 bits in int64": (np.int64, 0, 4095, True),
    "negative int64": (np.int64, -5, 100, True),
    "uint64 of half of 32 bits": (np.uint64, 2**31, 2**32 - 1, True),
    "one value, one region whatever the levels": (np.uint16, 7, 7, False),
}


# Lists are int64 arrays, segmented with the levels of 32 bits, whatever their values.
LISTS = {
    "12 bits in a list": (np.int64, 0, 4095, True),
    "8 bits in a list": (np.int64, 0, 255, True),
    "a list of 32 bits": (np.int64, 0, 2**32 - 1, False),
}


@pytest.mark.parametrize(("dtype", "low", "high", "warns"), (SPANS | LISTS).values(), ids=(SPANS | LISTS).keys())
def test_warning_on_a_narrow_span(dtype, low, high, warns, request):
    image = np.full((6, 7), low, dtype)
    image[3, 4] = high
    given = image.tolist() if "list" in request.node.callspec.id else image
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = qor_srm.segment(given)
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


def test_the_warning_in_another_syntax():
    # What the command and other front ends say, through the one rule.
    message = qor_srm_function._few_levels_message(np.uint16, 0, 4095, remedy="--data-range {low} {high}")
    assert "span 4096 of the 65536 levels" in message and "pass --data-range 0 4095 to segment" in message
    assert qor_srm_function._few_levels_message(np.float32, 0, 4095) is None
    assert qor_srm_function._few_levels_message(np.int64, 0, 2**32) is None  # segment() refuses it


def test_warned_once_a_call():
    image = np.zeros((2, 40, 30, 3), np.uint16)
    image[:, :, 15:] = 900
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qor_srm.segment(image, channel_axis=-1, min_size=4, sigma=1.0)
    assert len(caught) == 1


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


def test_a_front_end_that_reports_the_warning_itself_silences_only_its_own_calls():
    image = np.zeros((6, 7), np.uint16)
    image[3, 4] = 4095
    caught_elsewhere = []

    def elsewhere():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            qor_srm.segment(image)
        caught_elsewhere.extend(caught)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with qor_srm_function._few_levels_reported():
            qor_srm.segment(image)
            worker = threading.Thread(target=elsewhere)
            worker.start()
            worker.join()
    assert len(caught_elsewhere) == 1
    with pytest.warns(UserWarning, match="data_range=\\(0, 4095\\)"):
        qor_srm.segment(image)
