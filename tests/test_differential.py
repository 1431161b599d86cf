"""The compiled module against the plain reference, bit for bit, on random and real inputs:
the result, the labels and the number of regions."""

import warnings

import numpy as np
import pytest

pytest.importorskip("skimage", reason="the real images come from scikit-image")
from skimage import data
from skimage.measure import label
from skimage.transform import resize

import qor_srm
import reference

# Every segment() call is checked on every thread count (conftest.every_thread_count).
pytestmark = pytest.mark.usefixtures("every_thread_count")

DTYPES = [np.uint8, np.uint16, np.uint32]
LEVELS = {np.uint8: 2**8, np.uint16: 2**16, np.uint32: 2**32}
# Maps 0..255 onto the full range of each type, 255 onto its maximum.
WIDEN = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}


def assert_same(got, want):
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    if not np.array_equal(got, want):
        diff = np.argwhere(got != want)
        at = tuple(int(i) for i in diff[0])
        pytest.fail(
            f"{len(diff)} of {want.size} pixels differ; first at {at}: "
            f"module {got[at]}, reference {want[at]}"
        )


def assert_matches_reference(image, Q):
    """Segments image with its class and checks all it reports against the reference; returns
    the reference's result."""
    want, want_labels = reference.partition(image, Q)
    grid = getattr(qor_srm, f"SRM{image.ndim}D_u{8 * image.dtype.itemsize}")(image, Q)
    grid.segment()
    assert_same(grid.get_result(), want)
    assert_same(grid.get_labels(), want_labels)
    assert grid.region_count() == want_labels.max(initial=0)
    if Q > 0 and np.isfinite(Q):  # the Qs segment() takes
        with warnings.catch_warnings():
            # The type's levels, as the classes count them, whatever range the pixels span.
            warnings.simplefilter("ignore", UserWarning)
            labels, means = qor_srm.segment(image, Q, channel_axis=None, return_means=True)
        assert_same(means, want)
        assert_same(labels, want_labels)
    return want


def widen(image8, dtype):
    return image8.astype(dtype) * dtype(WIDEN[dtype])


@pytest.mark.parametrize(
    ("values", "Q", "expected"),
    [
        ([0, 30, 60], 32, [15, 15, 60]),
        ([100, 0, 0], 0, [33, 33, 33]),
    ],
)
def test_reference_reproduces_worked_examples(values, Q, expected):
    assert reference.segment(np.array([values], np.uint8), Q).tolist() == [expected]


def test_reference_constants_of_worked_example():
    log_delta = reference.log_delta_for(3)
    assert log_delta == np.float32(5.780743598937988)
    assert reference.scale_for(256, 32) == 1024.0
    assert reference.region_term(1, 256, log_delta) == 6.473890781402588
    assert reference.region_term(2, 256, log_delta) == 3.9889841079711914


@pytest.mark.parametrize(
    ("Q", "scale"),
    [(0.0, np.inf), (-0.0, -np.inf), (np.inf, 0.0), (-1.0, -32768.0), (1e308, 0.0), (np.nan, np.nan)],
)
def test_reference_scale_of_degenerate_q(Q, scale):
    np.testing.assert_equal(reference.scale_for(256, Q), scale)


SHAPES = [
    (1, 1), (1, 17), (17, 1), (0, 5), (5, 0), (0, 0), (7, 9), (23, 31),
    (1, 1, 1), (1, 1, 13), (13, 1, 1), (1, 6, 7), (5, 6, 1), (0, 4, 4), (4, 0, 4), (4, 4, 0),
    (4, 5, 6), (6, 9, 11),
]
RANGES = ["narrow", "middle", "top", "full"]


def random_image(dtype, shape, range_name):
    levels = LEVELS[dtype]
    low, high = {
        "narrow": (0, 4),
        "middle": (levels // 2 - 6, levels // 2 + 6),
        "top": (levels - 4, levels),
        "full": (0, levels),
    }[range_name]
    rng = np.random.default_rng([DTYPES.index(dtype), RANGES.index(range_name), len(shape), *shape])
    return rng.integers(low, high, size=shape, dtype=np.uint64).astype(dtype)


@pytest.mark.parametrize("Q", [0.0, 1.0, 5.0, 32.0, 256.0, 1e6])
@pytest.mark.parametrize("range_name", RANGES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_random_images(dtype, shape, range_name, Q):
    assert_matches_reference(random_image(dtype, shape, range_name), Q)


@pytest.mark.parametrize(
    "Q", [-1.0, -0.0, -np.inf, np.inf, np.nan, 1e300, 1.7e308, 1e-300, 5e-324], ids=repr
)
@pytest.mark.parametrize("range_name", ["narrow", "full"])
@pytest.mark.parametrize("shape", [(9, 13), (4, 5, 6)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_random_images_extreme_q(dtype, shape, range_name, Q):
    assert_matches_reference(random_image(dtype, shape, range_name), Q)


# 32-bit pixels whose differences all stay below 2^16 are ordered in one counting pass
# instead of two, and pairs of equal difference must still come in ascending edge order.
# That order decides merges only when they are close calls: here few levels (spaced `step`
# apart) make many pairs share each difference, and Q puts the merge bound among them.
# The largest difference of the last row is 2^16 - 1, the widest the single pass takes.
NARROW_32_BIT = [
    # levels, step, lowest value, Q
    (12, 1, 0, 1e18),
    (64, 1, 2**31 - 32, 5e16),
    (256, 1, 2**32 - 256, 32 * 2.0**48),
    (16, 4369, 2**32 - 2**16, 3e10),
]


def engine_regions(image, Q, join_limit=None):
    """segment()'s labels and means, then the engine's own region sizes and means (float64),
    with the equal-pair join's limit set to join_limit for the call (None: as it is)."""
    before = qor_srm._exact_join_limit(join_limit) if join_limit is not None else None
    try:
        return (*qor_srm.segment(image, Q, return_means=True), *qor_srm._segment_regions(image, Q)[1:])
    finally:
        if before is not None:
            qor_srm._exact_join_limit(before)


# The brightest uint32 value over a little more than 2^21 pixels: the region's value * size
# lies between 2^53 and 2^54, where the sweep's sums of value * size are no longer exact, so
# only the sweep's arithmetic gives the means the reference's does.
@pytest.mark.parametrize("shape", [(1024, 2049), (2, 1024, 1025)], ids=str)
def test_bright_32_bit_regions_beyond_exact_doubles_are_not_joined_early(shape):
    image = np.full(shape, 2**32 - 1, np.uint32)
    image[..., :4, :4] = 0
    assert 2**53 < (2**32 - 1) * (image.size - image[..., :4, :4].size) <= 2**54
    swept = engine_regions(image, 32.0, join_limit=1)
    for got, want in zip(engine_regions(image, 32.0), swept):
        np.testing.assert_array_equal(got, want)
    # The join, let beyond 2^53, would give these regions other means.
    assert not np.array_equal(engine_regions(image, 32.0, join_limit=2**54)[3], swept[3])


@pytest.mark.parametrize(("levels", "step", "low", "Q"), NARROW_32_BIT)
@pytest.mark.parametrize("shape", [(16, 20), (4, 5, 6), (6, 8, 8)], ids=str)
def test_narrow_32_bit_images_at_close_merge_calls(shape, levels, step, low, Q):
    rng = np.random.default_rng([len(shape), *shape, levels])
    image = (low + step * rng.integers(0, levels, size=shape, dtype=np.uint64)).astype(np.uint32)
    want = assert_matches_reference(image, Q)
    regions = label(want.astype(np.int64), background=-1, connectivity=1).max()
    assert 1 < regions < label(image.astype(np.int64), background=-1, connectivity=1).max()


# A run of equal pixels that merges first, then one pixel `step` above them.  Probing Q a
# few ulps either side of the value at which the final merge flips tells apart any
# rounding that differs from the reference's single- and double-precision steps.
@pytest.mark.parametrize(("dtype", "step"), [(np.uint8, 200), (np.uint16, 40000), (np.uint32, 3_000_000_000)])
@pytest.mark.parametrize("run_length", [1, 2, 7, 255, 256, 257, 300])
@pytest.mark.parametrize("ndim", [2, 3])
def test_decisions_at_the_merge_bound(dtype, step, run_length, ndim):
    levels = LEVELS[dtype]
    n = run_length + 1
    shape = (1, n) if ndim == 2 else (n, 1, 1)
    image = np.zeros(n, dtype)
    image[-1] = step
    image = image.reshape(shape)

    log_delta = reference.log_delta_for(n)
    s = reference.region_term(1, levels, log_delta) + reference.region_term(run_length, levels, log_delta)
    flip = s * float(np.float32(0.1)) * float(levels) ** 2 / (2.0 * float(step) * float(step))

    merged = set()
    Q = flip
    for _ in range(8):
        Q = np.nextafter(Q, 0.0)
    for _ in range(17):
        want = assert_matches_reference(image, float(Q))
        merged.add(bool(want.reshape(-1)[-1] != step))
        Q = np.nextafter(Q, np.inf)
    assert merged == {True, False}


REAL_IMAGES = ["camera", "coins", "moon", "text", "page", "clock", "brick", "checkerboard"]


def real_image(name, how):
    image = getattr(data, name)()
    if how == "strided":
        step = min(image.shape) // 40
        return image[::step, ::step][:40, :40]
    if how == "cropped":
        top, left = (image.shape[0] - 40) // 2, (image.shape[1] - 40) // 2
        return image[top:top + 40, left:left + 40]
    smooth = resize(image, (40, 40), anti_aliasing=True, preserve_range=True)
    return np.clip(np.rint(smooth), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("Q", [1.0, 32.0, 1e6])
@pytest.mark.parametrize("how", ["strided", "cropped", "resized"])
@pytest.mark.parametrize("name", REAL_IMAGES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_real_images(dtype, name, how, Q):
    assert_matches_reference(widen(real_image(name, how), dtype), Q)


def real_volume(first, second, seed):
    """Slices of one image drifting across a second, blended in by depth, with mild noise."""
    a = getattr(data, first)()[::8, ::8].astype(np.float64)
    b = getattr(data, second)()[::4, ::4].astype(np.float64)
    rng = np.random.default_rng(seed)
    slices = []
    for z in range(8):
        w = z / 7
        blend = (1 - w) * a[z:z + 24, 2 * z:2 * z + 24] + w * b[10:34, 10:34]
        slices.append(blend + rng.normal(0.0, 1.5, blend.shape))
    return np.clip(np.rint(np.stack(slices)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("Q", [1.0, 32.0, 1e6])
@pytest.mark.parametrize(("first", "second", "seed"), [("camera", "coins", 1), ("moon", "text", 2)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_real_volumes(dtype, first, second, seed, Q):
    volume = widen(real_volume(first, second, seed), dtype)
    assert volume.shape == (8, 24, 24)
    assert_matches_reference(volume, Q)


def gradient(kind):
    if kind == "ramp":
        y, x = np.mgrid[0:48, 0:48]
        return ((x + y) // 6).astype(np.uint8)
    if kind == "radial":
        y, x = np.mgrid[0:48, 0:48]
        return (np.hypot(x, y) // 3).astype(np.uint8)
    z, y, x = np.mgrid[0:8, 0:16, 0:16]
    return ((x + y + 2 * z) // 4).astype(np.uint8)


# Smooth gradients grow regions beyond 256 pixels, where 8-bit pixels cap the size factor
# of the merge test at the number of levels and the wider types do not.
@pytest.mark.parametrize("Q", [32.0, 2000.0, 20000.0])
@pytest.mark.parametrize("kind", ["ramp", "radial", "volume"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_smooth_gradients(dtype, kind, Q):
    image = widen(gradient(kind), dtype)
    want = assert_matches_reference(image, Q)
    regions = label(want.astype(np.int64), background=-1, connectivity=1)
    assert np.bincount(regions.reshape(-1)).max() > 256


# The engine reads rows in stretches of 1024 pixels and joins equal neighbours a stretch and
# a direction at a time.  Runs of equal pixels here cross the stretch boundaries at 1024 and
# 2048, and the rows and slices around them repeat them with a few pixels changed.
@pytest.mark.parametrize("Q", [32.0, 1e6])
@pytest.mark.parametrize("shape", [(3, 2100), (3, 2, 1100)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_rows_longer_than_a_stretch(dtype, shape, Q):
    rng = np.random.default_rng(len(shape))
    width = shape[-1]
    runs = np.repeat(rng.integers(0, 4, size=width // 50 + 1, dtype=np.uint8) * 60, 50)[:width]
    image8 = np.broadcast_to(runs, shape).copy()
    flips = rng.random(shape) < 0.02
    image8[flips] += 1
    assert_matches_reference(widen(image8, dtype), Q)


@pytest.fixture
def no_exact_joins():
    """32-bit pixels of equal value then count as too large to join before the sweep, so that
    the segmentation takes the way around that large bright regions take."""
    before = qor_srm._exact_join_limit(1)
    yield
    qor_srm._exact_join_limit(before)


@pytest.mark.parametrize(("levels", "step", "low", "Q"), NARROW_32_BIT)
@pytest.mark.parametrize("shape", [(16, 20), (4, 5, 6)], ids=str)
def test_32_bit_regions_too_bright_to_join_early(no_exact_joins, shape, levels, step, low, Q):
    rng = np.random.default_rng([len(shape), *shape, levels, 1])
    image = (low + step * rng.integers(0, levels, size=shape, dtype=np.uint64)).astype(np.uint32)
    assert_matches_reference(image, Q)
