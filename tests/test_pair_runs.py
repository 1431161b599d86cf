"""Small grids sorted and swept in many short runs, as otherwise only grids of more than 2^24
pixels are: labels and means against the reference for every pixel type, with runs of one
pair, a few, and lengths at the edges of the run and group arithmetic.  For 32-bit pixels
the differences spread over many high digits, some holding more pairs than half a run (sorted
by their low digit in runs of their own) and some fewer (taken together in groups)."""

import warnings

import numpy as np
import pytest

import qor_srm
import reference

# Every segment() call is checked on several thread counts (conftest.few_thread_counts).
pytestmark = pytest.mark.usefixtures("few_thread_counts")

CLASSES = {
    (2, np.uint8): qor_srm.SRM2D_u8, (2, np.uint16): qor_srm.SRM2D_u16, (2, np.uint32): qor_srm.SRM2D_u32,
    (3, np.uint8): qor_srm.SRM3D_u8, (3, np.uint16): qor_srm.SRM3D_u16, (3, np.uint32): qor_srm.SRM3D_u32,
}
SHAPES = [(9, 13), (4, 5, 6), (1, 40)]


def image(kind, dtype, shape, seed):
    rng = np.random.default_rng([seed, len(shape), np.dtype(dtype).itemsize])
    top = int(np.iinfo(dtype).max)
    if kind == "noise":
        values = rng.integers(0, top, size=shape, endpoint=True, dtype=np.uint64)
    elif kind == "levels":
        # Four far-apart levels with a little noise: many equal pairs, which 8- and 16-bit
        # pixels join while counting, and a few sizes of step between regions.
        levels = np.array([0, top // 3, 2 * (top // 3), top - 3], np.uint64)
        values = levels[rng.integers(0, 4, size=shape)] + rng.integers(0, 3, size=shape, dtype=np.uint64)
    else:
        # Steps of a few units of the high digit (2^16 for 32-bit pixels, scaled down for
        # the narrower types): differences over dozens of high digits, more pairs in the low
        # ones than in the high ones.
        unit = max(1, (top + 1) >> 16)
        values = rng.integers(0, 40, size=shape, dtype=np.uint64) * unit + rng.integers(0, unit, size=shape, dtype=np.uint64)
    return values.astype(dtype)


def sorted_pairs(image):
    """How many pairs the engine sorts: 8- and 16-bit pixels join the pairs of equal pixels
    while they are counted (at any Q > 0) and leave them out."""
    pairs = [np.diff(image.astype(np.int64), axis=axis) for axis in range(image.ndim)]
    if image.dtype.itemsize < 4:
        return int(sum(np.count_nonzero(d) for d in pairs))
    return int(sum(d.size for d in pairs))


def run_lengths(total):
    """Pairs held at once: one pair, a few, and either side of the whole sort in one run and
    of one group holding it all (twice the pairs)."""
    edges = {total - 1, total, total + 1, 2 * total - 1, 2 * total, 2 * total + 1}
    return sorted({1, 2, 3, 4, 5, 7, 8, 13, 40} | {n for n in edges if n > 0})


@pytest.fixture
def set_pairs_at_once():
    """Sets how many pairs every segmentation holds at once, and lets the size decide again
    afterwards."""
    yield qor_srm._pairs_at_once
    qor_srm._pairs_at_once(0)


@pytest.mark.parametrize("Q", [1.0, 32.0, 1e4])
@pytest.mark.parametrize("kind", ["noise", "levels", "high digits"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32], ids=lambda d: np.dtype(d).name)
def test_many_short_runs_segment_as_the_reference(set_pairs_at_once, dtype, shape, kind, Q):
    pixels = image(kind, dtype, shape, seed=int(Q))
    want_means, want_labels = reference.partition(pixels, Q)
    grid = CLASSES[len(shape), dtype](pixels, Q)
    for pairs in run_lengths(sorted_pairs(pixels)):
        set_pairs_at_once(pairs)
        grid.segment()
        where = f"{pairs} pairs at once"
        np.testing.assert_array_equal(grid.get_labels(), want_labels, err_msg=where)
        np.testing.assert_array_equal(grid.get_result(), want_means, err_msg=where)
        assert grid.region_count() == want_labels.max(), where
        with warnings.catch_warnings():
            # The type's levels, as the classes count them, whatever range the pixels span.
            warnings.simplefilter("ignore", UserWarning)
            labels = qor_srm.segment(pixels, Q, channel_axis=None)
        np.testing.assert_array_equal(labels, want_labels, err_msg=where)
