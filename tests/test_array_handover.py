"""How the array handed to a constructor reaches segment(): kept alive by the instance,
read in its own layout, read in place when it already has the class's layout, and
32-bit values that do not fit a signed 32-bit integer."""

import gc

import numpy as np
import pytest

import qor_srm

Q = 32.0


def image_of(dtype, rank, seed=0):
    """Patches with noise, so that segmentation merges some pixels and not others; the values
    are stretched to the range of the dtype so that Q acts alike on all three."""
    rng = np.random.default_rng(seed)
    shape = (8, 12, 16) if rank == 3 else (24, 32)
    patches = rng.integers(0, 240, size=(4,) * rank)
    blocks = np.kron(patches, np.ones(tuple(s // 4 for s in shape), int))
    noisy = blocks + rng.integers(0, 16, size=shape)
    return noisy.astype(dtype) * dtype.type(np.iinfo(dtype).max // 255)


def segmented(cls, image, q=Q):
    obj = cls(image, q)
    obj.segment()
    return obj.get_result()


def churn_memory(nbytes):
    """Allocates and fills blocks of the size of a freed input and of its base, so that its
    storage, should it have been freed, is reused and overwritten."""
    return [np.full(n, 0xA5, np.uint8) for n in (nbytes, 2 * nbytes, 4 * nbytes) for _ in range(8)]


@pytest.mark.parametrize("make", ["nested list", "float64 array", "view of a dropped array", "cast view"])
def test_instance_keeps_its_input_alive(grid_class, make):
    cls, dtype, rank = grid_class
    image = image_of(dtype, rank)
    expected = segmented(cls, image.copy())
    if make == "nested list":
        obj = cls(image.tolist(), Q)
    elif make == "float64 array":
        obj = cls(image.astype(np.float64), Q)
    elif make == "view of a dropped array":
        base = np.zeros((2,) + image.shape, dtype)
        base[1] = image
        obj = cls(base[1], Q)
        del base
    else:
        wide = np.zeros(image.shape + (2,), np.int64)
        wide[..., 0] = image
        obj = cls(wide[..., 0], Q)
        del wide
    gc.collect()
    garbage = churn_memory(image.nbytes)
    obj.segment()
    del garbage
    np.testing.assert_array_equal(obj.get_result(), expected)


def test_instance_outlives_every_other_reference_to_its_input(grid_class):
    cls, dtype, rank = grid_class
    image = image_of(dtype, rank, seed=1)
    expected = segmented(cls, image)
    objects = [cls(image.copy(), Q) for _ in range(3)]
    gc.collect()
    garbage = churn_memory(image.nbytes)
    for obj in objects:
        obj.segment()
        np.testing.assert_array_equal(obj.get_result(), expected)
    del garbage


VIEWS = {
    2: [
        lambda a: a[:, ::2],
        lambda a: a[::-1],
        lambda a: a[::-1, ::-3],
        lambda a: a.T,
        lambda a: a[2:-3, 1:],
        np.asfortranarray,
    ],
    3: [
        lambda a: a[:, :, ::2],
        lambda a: a[::-1],
        lambda a: a[:, ::-1, 1::3],
        lambda a: a.T,
        lambda a: a.transpose(1, 2, 0),
        lambda a: a[1:-1, 2:, :-4],
        np.asfortranarray,
    ],
}


def test_views_segment_the_pixels_they_show(grid_class):
    cls, dtype, rank = grid_class
    image = image_of(dtype, rank, seed=2)
    assert 1 < len(np.unique(segmented(cls, image))) < len(np.unique(image))
    for view in (make(image) for make in VIEWS[rank]):
        result = segmented(cls, view)
        assert result.shape == view.shape
        np.testing.assert_array_equal(result, segmented(cls, np.ascontiguousarray(view)))
        assert result.flags.c_contiguous


def test_misaligned_input_segments_its_values(grid_class):
    cls, dtype, rank = grid_class
    image = image_of(dtype, rank, seed=3)
    raw = np.zeros(image.nbytes + 1, np.uint8)
    misaligned = raw[1:].view(dtype).reshape(image.shape)
    misaligned[...] = image
    assert misaligned.flags.c_contiguous
    np.testing.assert_array_equal(segmented(cls, misaligned), segmented(cls, image))


def test_contiguous_input_of_the_class_dtype_is_read_in_place(grid_class):
    cls, dtype, rank = grid_class
    image = image_of(dtype, rank, seed=4)
    changed = image_of(dtype, rank, seed=5)
    obj = cls(image, Q)
    image[...] = changed
    obj.segment()
    np.testing.assert_array_equal(obj.get_result(), segmented(cls, changed.copy()))
    image[...] = 7
    obj.segment()
    np.testing.assert_array_equal(obj.get_result(), np.full(image.shape, 7, dtype))


HIGH = [0, 2**31, 2**31 + 2**30, 2**32 - 1, 2**30]


@pytest.mark.parametrize("rank", [2, 3])
@pytest.mark.parametrize("q", [32.0, 1000.0, 1e6])
def test_32_bit_values_from_2_to_the_31_come_back_unchanged(rank, q):
    """Neighbours at least 2^30 apart stay apart at a moderate Q, each a region of its own."""
    cls = qor_srm.SRM2D_u32 if rank == 2 else qor_srm.SRM3D_u32
    shape = (3, 5, 7) if rank == 3 else (9, 11)
    index = np.indices(shape).sum(axis=0)
    image = np.array(HIGH, np.uint32)[(index % 2) * ((index // 2) % 4 + 1) % len(HIGH)]
    assert (image >= 2**31).any()
    np.testing.assert_array_equal(segmented(cls, image, q), image)


@pytest.mark.parametrize("rank", [2, 3])
def test_32_bit_high_regions_keep_their_means(rank):
    cls = qor_srm.SRM2D_u32 if rank == 2 else qor_srm.SRM3D_u32
    shape = (4, 6, 5) if rank == 3 else (12, 10)
    uniform = np.full(shape, 0xFFFFFFFF, np.uint32)
    np.testing.assert_array_equal(segmented(cls, uniform, 32.0), uniform)
    halves = np.full(shape, 2**31, np.uint32)
    halves[..., shape[-1] // 2 :] = 0xFFFFFFFF
    halves.flat[0] = 2**31 + 3
    result = segmented(cls, halves, 32.0)
    assert (result[halves == 0xFFFFFFFF] == 0xFFFFFFFF).all()
    assert (result[halves < 0xFFFFFFFF] == 2**31).all()
