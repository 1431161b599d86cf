"""qor_srm.segment(max_bound_size=...): a region of more pixels takes the merge bound of a
region of max_bound_size pixels.  Against the reference extended by the cap, bit for bit, on
shaded images and volumes where the cap changes the regions: every pixel type (32-bit pixels
over the whole range and over a narrow one), channels, min_size, masks, data_range, and
grids swept in short runs; None, and caps no region reaches, change nothing."""

import numpy as np
import pytest

import qor_srm
import reference
from test_channels import expected
from test_mask import blobby_mask

# Maps 0..255 onto the full range of each type.
WIDEN = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009, np.int16: 257}
# 8-bit values in the middle of the 32-bit range, with a Q that gives them the bound that
# Q = 32 gives 8-bit pixels: the 2^32 levels squared over 2Q.
NARROW_Q = 32.0 * 2.0**48


def shaded(shape, seed, drift=40, noise=3.0, channels=0):
    """A ramp of `drift` levels along the last axes, a bright ball in the middle and
    Gaussian noise, on 8-bit levels; with channels, that many on a last axis, each a
    different mix of the ramp."""
    rng = np.random.default_rng([seed, *shape])
    axes = np.meshgrid(*[np.linspace(0, 1, n) for n in shape], indexing="ij")
    ramp = drift * axes[-1] + drift / 2 * axes[0]
    ball = 90.0 * (sum((a - 0.5) ** 2 for a in axes) < 0.08)
    if channels:
        ramp = np.stack([ramp * (1 + c) / channels for c in range(channels)], axis=-1)
        ball = ball[..., np.newaxis]
        shape = shape + (channels,)
    value = 70 + ramp + ball + rng.normal(0, noise, shape)
    return np.clip(np.round(value), 0, 255).astype(np.uint8)


def in_type(image8, dtype, narrow=False, seed=0):
    """8-bit values in `dtype`: widened over its range with random low digits, or, narrow,
    offset into the middle of the 32-bit range."""
    if narrow:
        return (np.uint32(2**31) + image8).astype(np.uint32)
    if dtype == np.int16:
        return (image8.astype(np.int32) * 257 - 2**15).astype(np.int16)
    low = np.random.default_rng(seed).integers(0, WIDEN[dtype], image8.shape, dtype=np.uint64)
    return (image8.astype(np.uint64) * WIDEN[dtype] + low).astype(dtype)


# dtype, spatial shape, channels, Q, max_bound_size, min_size; narrow: 32-bit values in a
# narrow span.  Each cap is met by many regions, so the sizes just below, at and above it
# all take part in close calls.
CASES = {
    "uint8 2D": (np.uint8, (40, 60), 0, 256.0, 30, 0),
    "uint8 2D, cap 1": (np.uint8, (24, 40), 0, 4096.0, 1, 0),
    "uint8 2D, large regions": (np.uint8, (90, 90), 0, 32.0, 5000, 0),
    "uint16 2D, min_size": (np.uint16, (36, 44), 0, 512.0, 25, 6),
    "int16 2D": (np.int16, (30, 40), 0, 256.0, 40, 0),
    "uint32 2D": (np.uint32, (36, 40), 0, 256.0, 40, 0),
    "uint32 2D narrow": (np.uint32, (36, 40), 0, 8 * NARROW_Q, 40, 0),
    "uint8 3D": (np.uint8, (8, 14, 18), 0, 256.0, 50, 0),
    "uint16 3D, min_size": (np.uint16, (7, 12, 16), 0, 512.0, 20, 5),
    "uint32 3D": (np.uint32, (7, 12, 16), 0, 128.0, 60, 0),
    "uint32 3D narrow, min_size": (np.uint32, (7, 12, 16), 0, 4 * NARROW_Q, 60, 4),
    "uint8 colour": (np.uint8, (30, 40), 3, 256.0, 30, 0),
    "uint16 colour volume, min_size": (np.uint16, (6, 10, 12), 2, 256.0, 40, 4),
    "uint32 colour": (np.uint32, (30, 36), 3, 256.0, 30, 0),
    "uint32 narrow colour volume": (np.uint32, (6, 10, 12), 2, 4 * NARROW_Q, 40, 0),
}


def case_image(dtype, shape, channels, Q):
    image = in_type(shaded(shape, seed=len(shape), channels=channels), dtype, narrow=Q >= NARROW_Q, seed=channels)
    return image, (-1 if channels else None)


@pytest.mark.filterwarnings("ignore:the values of this uint32 image span:UserWarning")
@pytest.mark.parametrize(("dtype", "shape", "channels", "Q", "cap", "min_size"), CASES.values(), ids=CASES.keys())
def test_the_cap_is_the_reference_with_the_cap(dtype, shape, channels, Q, cap, min_size, pairs_at_once):
    image, axis = case_image(dtype, shape, channels, Q)
    labels, means = qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, max_bound_size=cap,
                                    return_means=True)
    want_labels, want_means = expected(image, Q, axis, min_size=min_size, max_bound_size=cap)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    # The case is worth its name: without the cap the regions differ.
    assert not np.array_equal(qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size), labels)


MASKED = {
    "uint8 2D": (np.uint8, (40, 60), 0, 256.0, 30, 0),
    "uint32 3D, min_size": (np.uint32, (7, 12, 16), 0, 128.0, 40, 4),
    "uint16 colour": (np.uint16, (30, 40), 3, 256.0, 30, 0),
}


@pytest.mark.parametrize(("dtype", "shape", "channels", "Q", "cap", "min_size"), MASKED.values(), ids=MASKED.keys())
def test_the_cap_inside_a_mask(dtype, shape, channels, Q, cap, min_size, pairs_at_once):
    image, axis = case_image(dtype, shape, channels, Q)
    inside = blobby_mask(shape, seed=cap, inside=0.85)
    labels, means = qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, mask=inside,
                                    max_bound_size=cap, return_means=True)
    want_labels, want_means = expected(image, Q, axis, min_size=min_size, mask=inside, max_bound_size=cap)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    assert not np.array_equal(qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, mask=inside), labels)


def test_the_cap_with_the_levels_of_data_range():
    twelve = (shaded((40, 50), seed=7).astype(np.uint16) * 16 + 3).astype(np.uint16)
    labels, means = qor_srm.segment(twelve, 256.0, data_range=(0, 4095), max_bound_size=30, return_means=True)
    want_labels, want_means = expected(twelve, 256.0, levels=4096, counted_levels=256, max_bound_size=30)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)


@pytest.fixture
def exact_join_limit():
    """Sets the largest value times size of a region of equal 32-bit pixels joined while the
    pairs are counted, and puts 2**53 back afterwards."""
    yield qor_srm._exact_join_limit
    qor_srm._exact_join_limit(2**53)


@pytest.mark.parametrize("limit", [2**53, 2**34], ids=["joined while counting", "segmented again without"])
def test_32_bit_plateaus_with_the_cap(exact_join_limit, limit):
    # Terraces of equal pixels, a step apart: the pairs within them are joined while they are
    # counted, and the cap then decides which terraces merge.
    image = in_type(shaded((30, 48), seed=3, drift=60, noise=0.0), np.uint32)
    image = (image // 2**24 * 2**24).astype(np.uint32)
    exact_join_limit(limit)
    labels = qor_srm.segment(image, 64.0, max_bound_size=20)
    np.testing.assert_array_equal(labels, expected(image, 64.0, max_bound_size=20)[0])
    assert not np.array_equal(qor_srm.segment(image, 64.0), labels)


def two_plateaus(dtype, rank, sizes):
    """Two flat regions of the given sizes side by side along the last axis, most of the
    range apart: their pixels join while the pairs are counted, and the one test between
    them then compares two regions of those sizes."""
    width = sum(sizes)
    row = np.repeat(np.array([0, 250], np.uint64) * WIDEN[dtype], sizes).astype(dtype)
    return row.reshape((1,) * (rank - 1) + (width,))


def q_at(sizes, image):
    """The Q at which two regions of these sizes, one step of `image` apart, are exactly at
    the bound: they merge below it and stay apart above it."""
    levels = 2 ** (8 * image.dtype.itemsize)
    log_delta = reference.log_delta_for(image.size)
    bound = sum(reference.region_term(n, levels, log_delta) for n in sizes)
    step = float(image.max()) - float(image.min())
    return bound * float(levels) * float(levels) * reference._TENTH / (2 * step * step)


# cap, the two regions' sizes, and the sizes a slip would compute their bound for; Q sits
# between the bounds of the right sizes and the slip's, so the slip decides the other way.
AT_THE_CAP = {
    "cap + 1 would keep them apart": (40, (46, 53), (41, 41)),
    "cap - 1 would merge them": (40, (46, 53), (39, 39)),
    "a region of exactly the cap, cap - 1": (40, (40, 53), (39, 39)),
    "one region below the cap, cap + 1": (40, (31, 53), (31, 41)),
    "the cap on the sum of the sizes": (60, (46, 53), (30, 30)),
}


@pytest.mark.parametrize("rank", [2, 3])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize(("cap", "sizes", "slip"), AT_THE_CAP.values(), ids=AT_THE_CAP.keys())
def test_the_bound_of_a_capped_region_is_that_of_the_cap(dtype, rank, cap, sizes, slip):
    image = two_plateaus(dtype, rank, sizes)
    right = q_at([min(n, cap) for n in sizes], image)
    Q = (right + q_at(slip, image)) / 2
    want = expected(image, Q, max_bound_size=cap)[0]
    assert (want.max() == 1) == (Q < right)
    np.testing.assert_array_equal(qor_srm.segment(image, Q, max_bound_size=cap), want)


@pytest.mark.parametrize("rank", [2, 3])
def test_none_and_caps_no_region_reaches_change_nothing(rank, pairs_at_once):
    shape = (40, 60) if rank == 2 else (8, 14, 18)
    image = shaded(shape, seed=rank)
    want_labels, want_means = qor_srm.segment(image, 256.0, min_size=3, return_means=True)
    np.testing.assert_array_equal(want_labels, expected(image, 256.0, min_size=3)[0])
    for cap in [None, image.size, image.size + 1, 2**63 - 1, 10**30, np.int64(image.size)]:
        labels, means = qor_srm.segment(image, 256.0, min_size=3, max_bound_size=cap, return_means=True)
        np.testing.assert_array_equal(labels, want_labels, err_msg=f"max_bound_size={cap!r}")
        np.testing.assert_array_equal(means, want_means, err_msg=f"max_bound_size={cap!r}")


@pytest.mark.parametrize(
    ("cap", "error", "message"),
    [
        (0, ValueError, "max_bound_size must be 1 or more, or None, not 0"),
        (-5, ValueError, "max_bound_size must be 1 or more, or None, not -5"),
        (True, TypeError, "max_bound_size must be an integer or None, not bool"),
        (3000.0, TypeError, "max_bound_size must be an integer or None, not float"),
        ("3000", TypeError, "max_bound_size must be an integer or None, not str"),
        (np.float64(30), TypeError, "max_bound_size must be an integer or None, not float64"),
    ],
    ids=str,
)
def test_bad_max_bound_size(cap, error, message):
    with pytest.raises(error) as raised:
        qor_srm.segment(np.zeros((4, 5), np.uint8), max_bound_size=cap)
    assert str(raised.value) == message
