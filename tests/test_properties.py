"""Properties that hold for every input: shape and dtype kept, values within the input's
range, labels that are connected regions of one value, the same answer on a repeat and
whatever the memory layout, and the two extreme kinds of Q."""

import math

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import qor_srm
import reference

DTYPES = [np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32)]
MAX_PIXELS = 300

# Q that every test draws from: ordinary values and the ones the merge test treats specially.
special_q = st.sampled_from([0.0, -0.0, -1.0, -1e300, math.inf, -math.inf, math.nan, 1e300, 1e308, 1e-300])
any_q = st.one_of(special_q, st.floats(0.01, 1e4), st.integers(-5, 500))


def segmenter(image):
    return getattr(qor_srm, f"SRM{image.ndim}D_u{8 * image.dtype.itemsize}")


def segment(image, Q):
    grid = segmenter(image)(image, Q)
    grid.segment()
    return grid.get_result()


@st.composite
def shapes(draw):
    """2D and 3D shapes with extents from 0 up, at most MAX_PIXELS pixels."""
    ndim = draw(st.sampled_from([2, 3]))
    shape = []
    for _ in range(ndim):
        room = MAX_PIXELS // max(1, math.prod(shape))
        shape.append(draw(st.integers(0, min(room, 40))))
    return tuple(shape)


@st.composite
def images(draw):
    """Arrays whose values span a narrow or a wide part of their dtype's range, so that
    both merging regions and lone pixels occur."""
    dtype = draw(st.sampled_from(DTYPES))
    top = np.iinfo(dtype).max
    span = draw(st.sampled_from([0, 1, 3, 20, 255, top]))
    low = draw(st.integers(0, top - span))
    return draw(hnp.arrays(dtype, shapes(), elements=st.integers(low, low + span)))


def pieces(labels):
    """The number of connected pieces of equal labels, neighbours being the pixels one step
    apart along an axis."""
    parent = list(range(labels.size))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    index = np.arange(labels.size).reshape(labels.shape)
    for axis in range(labels.ndim):
        lower = tuple(slice(None, -1) if a == axis else slice(None) for a in range(labels.ndim))
        upper = tuple(slice(1, None) if a == axis else slice(None) for a in range(labels.ndim))
        same = labels[lower] == labels[upper]
        for p, q in zip(index[lower][same].tolist(), index[upper][same].tolist()):
            parent[root(p)] = root(q)
    return len({root(i) for i in range(labels.size)})


class Sub(np.ndarray):
    pass


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    big = np.zeros(tuple(2 * n + 1 for n in a.shape), a.dtype)
    view = big[tuple(slice(1, None, 2) for _ in a.shape)]
    view[...] = a
    return view


def reversed_axes(a):
    flipped = np.ascontiguousarray(a[tuple(slice(None, None, -1) for _ in a.shape)])
    return flipped[tuple(slice(None, None, -1) for _ in a.shape)]


def transposed(a):
    return np.ascontiguousarray(a.T).T


def read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


def byte_swapped(a):
    return a.astype(a.dtype.newbyteorder())


def unaligned(a):
    return np.frombuffer(b"\0" + a.tobytes(), a.dtype, offset=1).reshape(a.shape)


def subclass(a):
    return a.copy().view(Sub)


LAYOUTS = [fortran, strided, reversed_axes, transposed, read_only, byte_swapped, unaligned, subclass]


@settings(max_examples=200, deadline=None)
@given(images(), any_q)
def test_result_keeps_shape_dtype_and_range(image, Q):
    result = segment(image, Q)
    assert type(result) is np.ndarray
    assert result.shape == image.shape
    assert result.dtype == image.dtype
    assert result.flags.c_contiguous
    if image.size:
        assert image.min() <= result.min()
        assert result.max() <= image.max()


@settings(max_examples=200, deadline=None)
@given(images(), any_q)
def test_every_label_is_one_connected_region_of_one_value_near_its_mean(image, Q):
    grid = segmenter(image)(image, Q)
    grid.segment()
    labels, result, count = grid.get_labels(), grid.get_result(), grid.region_count()
    assert labels.dtype == np.int32 and labels.shape == image.shape and labels.flags.c_contiguous
    flat = labels.reshape(-1)
    present, first = np.unique(flat, return_index=True)
    assert present.tolist() == list(range(1, count + 1))
    assert np.all(np.diff(first) > 0), "labels are not numbered by their first pixel"
    if not count:
        assert image.size == 0
        return
    # Under the grid's adjacency each label is one piece, so there are as many pieces as labels.
    assert pieces(labels) == count
    value = np.zeros(count + 1, image.dtype)
    value[flat] = result.reshape(-1)
    np.testing.assert_array_equal(value[labels], result)
    sizes = np.bincount(flat)[1:]
    means = np.bincount(flat, weights=image.reshape(-1).astype(np.float64))[1:] / sizes
    assert np.all(np.abs(value[1:] - means) <= 1)


@settings(max_examples=100, deadline=None)
@given(images(), any_q)
def test_repeat_and_new_instance_agree(image, Q):
    grid = segmenter(image)(image, Q)
    grid.segment()
    first, first_labels = grid.get_result(), grid.get_labels()
    grid.segment()
    np.testing.assert_array_equal(grid.get_result(), first)
    np.testing.assert_array_equal(grid.get_result(), first)
    np.testing.assert_array_equal(grid.get_labels(), first_labels)
    np.testing.assert_array_equal(segment(image.copy(), Q), first)


@settings(max_examples=200, deadline=None)
@given(images(), any_q, st.sampled_from(LAYOUTS))
def test_layout_does_not_change_the_result(image, Q, layout):
    variant = layout(image)
    np.testing.assert_array_equal(variant, image)
    expected = segment(np.ascontiguousarray(variant), Q)
    result = segment(variant, Q)
    assert result.dtype == image.dtype
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(variant, image)


# Whole means whose running double, merge by merge, ends just below them: truncated, 1 less.
MEAN_JUST_BELOW_A_WHOLE_NUMBER = np.array(
    [[1329, 1332, 1317], [1329, 1329, 1331], [1326, 1330, 1314], [1330, 1323, 1329], [1333, 1329, 1323],
     [1331, 1317, 1327], [1327, 1332, 1329]], np.uint16)


@settings(max_examples=100, deadline=None)
@given(images().filter(lambda a: a.size > 0))
@example(MEAN_JUST_BELOW_A_WHOLE_NUMBER)
@example(MEAN_JUST_BELOW_A_WHOLE_NUMBER.astype(np.uint32)[np.newaxis])
def test_zero_q_merges_everything_into_the_mean(image):
    result = segment(image, 0.0)
    np.testing.assert_array_equal(result, reference.segment(image, 0.0))
    # Truncated toward zero, from a mean that may fall a rounding below the exact one.
    assert -1 <= float(result.flat[0]) - image.astype(np.float64).mean() <= 0


@settings(max_examples=100, deadline=None)
@given(images(), st.sampled_from([-0.0, -1e-300, -1.0, -1e300, -math.inf, math.inf, math.nan, 1e308]))
def test_q_that_forbids_merging_returns_the_input(image, Q):
    # A negative, infinite or NaN Q, or one whose double overflows, makes the bound
    # non-positive or NaN, so not even pixels of equal value merge.
    np.testing.assert_array_equal(segment(image, Q), image)


@pytest.mark.parametrize("dtype", DTYPES)
def test_extreme_values_of_each_dtype(dtype):
    top = np.iinfo(dtype).max
    image = np.array([[0, top, 0], [top, 0, top]], dtype)
    for Q in (0.0, 1.0, 1e6):
        result = segment(image, Q)
        assert 0 <= result.min() and result.max() <= top
    np.testing.assert_array_equal(segment(image, -1.0), image)
    np.testing.assert_array_equal(segment(image, 0.0), np.full(image.shape, top // 2, dtype))
