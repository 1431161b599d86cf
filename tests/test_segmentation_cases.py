"""Segmentation at the edges: the worked example, the extreme and invalid values of Q,
degenerate shapes, the truncation of means and the order in which pairs are met."""

import math
import sys
from fractions import Fraction

import numpy as np
import pytest

import qor_srm


def segmented(cls, image, Q):
    obj = cls(image, Q)
    obj.segment()
    return obj.get_result()


def lines(values, dtype, rank):
    """One line of pixels laid along each axis of a grid of the given rank."""
    row = np.array(values, dtype)
    return [np.moveaxis(row.reshape((1,) * (rank - 1) + (-1,)), -1, axis) for axis in range(rank)]


def random_image(dtype, rank, seed, high=None):
    rng = np.random.default_rng(seed)
    shape = (3, 5, 7) if rank == 3 else (9, 11)
    high = np.iinfo(dtype).max if high is None else high
    return rng.integers(0, high, size=shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize(
    "values, expected",
    [([0, 30, 60], [15, 15, 60]), ([60, 30, 0], [45, 45, 0]), ([100, 0, 0], [100, 0, 0])],
    ids=["worked example", "mirrored", "Q=32 keeps 100 apart"],
)
@pytest.mark.parametrize("rank", [2, 3])
def test_worked_example_along_every_axis(values, expected, rank):
    """Within a difference, pairs are met by lower pixel: mirroring the row merges the other pair."""
    cls = qor_srm.SRM2D_u8 if rank == 2 else qor_srm.SRM3D_u8
    for line in lines(values, np.uint8, rank):
        result = segmented(cls, line, 32.0)
        assert result.shape == line.shape
        assert result.ravel().tolist() == expected


@pytest.mark.parametrize("rank", [2, 3])
def test_Q_zero_merges_everything_in_merge_order(rank):
    cls = qor_srm.SRM2D_u8 if rank == 2 else qor_srm.SRM3D_u8
    for line in lines([100, 0, 0], np.uint8, rank):
        assert segmented(cls, line, 0.0).ravel().tolist() == [33, 33, 33]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_Q_zero_makes_one_region_of_the_truncated_mean(grid_class, seed):
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, seed)
    result = segmented(cls, image, 0.0)
    assert result.dtype == dtype and result.shape == image.shape
    (value,) = np.unique(result)
    mean = Fraction(int(image.astype(np.uint64).sum()), image.size)
    # The mean is accumulated in doubles: at an integer boundary it may land just below it.
    close_to_integer = abs(mean - round(mean)) < Fraction(1, 10**6)
    assert value == math.floor(mean) or (close_to_integer and value == round(mean) - 1)


INVALID_Q = [-1.0, -1e-300, -0.0, math.inf, -math.inf, math.nan, 1e308, sys.float_info.max]


@pytest.mark.parametrize("Q", INVALID_Q, ids=repr)
def test_Q_whose_bound_is_not_positive_merges_nothing(grid_class, Q):
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, 7, high=2)
    assert (np.diff(image, axis=-1) == 0).any()
    np.testing.assert_array_equal(segmented(cls, image, Q), image)


def test_huge_finite_Q_merges_only_equal_values(grid_class):
    cls, dtype, rank = grid_class
    for seed, high in [(3, 1), (4, 3), (5, None)]:
        image = random_image(dtype, rank, seed, high=high)
        np.testing.assert_array_equal(segmented(cls, image, 1e300), image)


@pytest.mark.parametrize("Q", [1e-300, 0.5, 32.0, 1e6], ids=repr)
def test_uniform_image_is_unchanged(grid_class, Q):
    cls, dtype, rank = grid_class
    for value in (0, 1, 200, np.iinfo(dtype).max):
        image = np.full((4, 3, 5)[-rank:], value, dtype)
        np.testing.assert_array_equal(segmented(cls, image, Q), image)


def test_result_and_labels_before_segment_are_zeros(grid_class):
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, 11)
    grid = cls(image, 2.0)
    result, labels = grid.get_result(), grid.get_labels()
    assert result.dtype == dtype and result.shape == image.shape
    assert labels.dtype == np.int32 and labels.shape == image.shape
    assert not result.any() and not labels.any()
    assert grid.region_count() == 0


def test_segment_after_the_pixels_change_relabels_them(grid_class):
    # The instance reads a contiguous input in place, so a later segment() sees new pixels
    # and must replace every label of the earlier partition.
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, 13)
    grid = cls(image, 1e6)
    grid.segment()
    before = grid.get_labels()
    image[...] = 5
    grid.segment()
    fresh = cls(image.copy(), 1e6)
    fresh.segment()
    np.testing.assert_array_equal(grid.get_labels(), fresh.get_labels())
    np.testing.assert_array_equal(grid.get_result(), fresh.get_result())
    assert grid.region_count() == 1 < before.max()


def test_segment_twice_gives_the_same_result(grid_class):
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, 12, high=40)
    obj = cls(image, 4.0)
    obj.segment()
    first = obj.get_result()
    obj.segment()
    np.testing.assert_array_equal(obj.get_result(), first)
    np.testing.assert_array_equal(first, segmented(cls, image.copy(), 4.0))


EMPTY_SHAPES = {2: [(0, 5), (5, 0), (0, 0), (0, 2**33)], 3: [(0, 2, 3), (2, 0, 3), (2, 3, 0), (0, 0, 0), (1, 0, 2**33)]}


def test_empty_images_segment_to_empty_arrays_of_their_shape(grid_class):
    """A zero extent leaves nothing to do, however large the other extents are."""
    cls, dtype, rank = grid_class
    for shape in EMPTY_SHAPES[rank]:
        obj = cls(np.zeros(shape, dtype), 1.0)
        assert obj.get_result().shape == shape
        obj.segment()
        obj.segment()
        result = obj.get_result()
        assert result.shape == shape and result.dtype == dtype


EMPTY_WITH_HUGE_LEADING_EXTENTS = """
import sys
import numpy as np
import qor_srm

cls = getattr(qor_srm, sys.argv[1])
dtype = np.dtype("uint" + sys.argv[1].split("_u")[1])
shape = (2**60 // dtype.itemsize, 0) if sys.argv[1].startswith("SRM2D") else (2**29, 2**29 // dtype.itemsize, 0)
grid = cls(np.zeros(shape, dtype), 1.0)
grid.segment()
print(grid.get_result().shape == shape)
"""


def test_empty_image_with_huge_leading_extents_segments_at_once(run_python, grid_class):
    """No pixels but up to 2^60 rows: the work must not grow with the rows of an empty grid.
    A child process, so that a regression fails by its timeout instead of hanging the run."""
    cls, _, _ = grid_class
    assert run_python(EMPTY_WITH_HUGE_LEADING_EXTENTS, cls.__name__, timeout=60).split() == ["True"]


def test_single_pixel_is_unchanged(grid_class):
    cls, dtype, rank = grid_class
    for value in (0, 1, 127, np.iinfo(dtype).max):
        for Q in (0.0, 32.0):
            image = np.full((1,) * rank, value, dtype)
            np.testing.assert_array_equal(segmented(cls, image, Q), image)


def test_mean_is_truncated_toward_zero(grid_class):
    cls, dtype, rank = grid_class
    top = int(np.iinfo(dtype).max)
    for pair, expected in [([2, 3], 2), ([0, 1], 0), ([top - 1, top], top - 1), ([0, 0, 1], 0), ([2, 3, 3], 2)]:
        for line in lines(pair, dtype, rank):
            assert segmented(cls, line, 0.0).ravel().tolist() == [expected] * len(pair)


@pytest.mark.parametrize("Q, expected", [(32.0, [10, 250]), (0.1, [130, 130])])
def test_neighbouring_slices_form_a_pair(Q, expected):
    volume = np.array([10, 250], np.uint8).reshape(2, 1, 1)
    assert segmented(qor_srm.SRM3D_u8, volume, Q).ravel().tolist() == expected
    slices = np.repeat(np.array([10, 250], np.uint8), 6).reshape(2, 2, 3)
    result = segmented(qor_srm.SRM3D_u8, slices, Q)
    np.testing.assert_array_equal(result, np.repeat(np.array(expected, np.uint8), 6).reshape(2, 2, 3))


@pytest.mark.parametrize("rank", [2, 3])
@pytest.mark.parametrize(
    "values, expected",
    [([0, 255, 254, 253], [0, 254, 254, 254]), ([253, 254, 255, 0], [254, 254, 254, 0])],
    ids=["0 first", "0 last"],
)
def test_the_pair_0_255_is_met_after_every_other_pair(rank, values, expected):
    """In four pixels at Q = 0.625, 0 and 255 merge as single pixels, as the alternating line
    shows; met last, 255 has joined 254 and 253, and against that region the test fails."""
    cls = qor_srm.SRM2D_u8 if rank == 2 else qor_srm.SRM3D_u8
    for line in lines(values, np.uint8, rank):
        assert segmented(cls, line, 0.625).ravel().tolist() == expected
    for line in lines([0, 255, 0, 255], np.uint8, rank):
        assert segmented(cls, line, 0.625).ravel().tolist() == [127] * 4


def test_lines_along_any_axis_segment_alike(grid_class):
    """A single line has one pair per pixel whichever axis it lies on, met in the same order."""
    cls, dtype, rank = grid_class
    values = random_image(dtype, 2, 21, high=60)[0]
    results = [segmented(cls, line, 0.6).ravel() for line in lines(values, dtype, rank)]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])
    assert len(np.unique(results[0])) < len(np.unique(values))


def test_input_is_never_written(grid_class):
    cls, dtype, rank = grid_class
    image = random_image(dtype, rank, 30, high=20)
    kept = image.copy()
    readonly = image.copy()
    readonly.flags.writeable = False
    for given in (image, readonly, readonly[..., ::-1]):
        obj = cls(given, 0.5)
        obj.segment()
        result = obj.get_result()
        np.testing.assert_array_equal(result, segmented(cls, np.ascontiguousarray(given).copy(), 0.5))
    np.testing.assert_array_equal(image, kept)
    np.testing.assert_array_equal(readonly, kept)
    assert not readonly.flags.writeable
