"""qor_srm.segment(mask=...) and masked arrays: pixels outside take part in no pair and get
label 0 and mean 0, the merge bound counts the pixels inside; against the reference that
skips their pairs, bit for bit."""

import numpy as np
import pytest

import qor_srm
import reference
from test_channels import clustered, expected


def blobby_mask(shape, seed, inside=0.7):
    """A mask of a few rectangles and scattered pixels, so that inside parts touch, split and
    enclose outside ones."""
    rng = np.random.default_rng(seed)
    mask = rng.random(shape) < inside
    for _ in range(3):
        start = [int(rng.integers(0, s)) for s in shape]
        stop = [a + int(rng.integers(1, max(2, s // 2))) for a, s in zip(start, shape)]
        mask[tuple(slice(a, b) for a, b in zip(start, stop))] = rng.random() < 0.5
    return mask


CASES = {
    "uint8 2D": (np.uint8, (19, 23), None, 0, 32.0),
    "uint16 2D, min_size": (np.uint16, (17, 21), None, 5, 32.0),
    "uint32 2D": (np.uint32, (16, 15), None, 0, 64.0),
    "int16 2D": (np.int16, (15, 18), None, 0, 32.0),
    "uint8 3D, min_size": (np.uint8, (5, 8, 9), None, 4, 32.0),
    "uint32 3D": (np.uint32, (4, 7, 6), None, 3, 32.0),
    "int32 3D": (np.int32, (4, 6, 7), None, 0, 32.0),
    "uint8 colour": (np.uint8, (13, 14, 3), -1, 0, 32.0),
    "uint16 colour volume, min_size": (np.uint16, (2, 4, 6, 7), 0, 3, 32.0),
    "bool": (np.bool_, (16, 17), None, 0, 32.0),
}


@pytest.mark.parametrize(("dtype", "shape", "axis", "min_size", "Q"), CASES.values(), ids=CASES.keys())
def test_mask_is_the_reference_without_the_pairs_outside(dtype, shape, axis, min_size, Q, pairs_at_once):
    image = clustered(dtype, shape, seed=len(shape))
    spatial = shape if axis is None else np.delete(shape, axis)
    inside = blobby_mask(tuple(spatial), seed=sum(shape))
    labels, means = qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, mask=inside, return_means=True)
    want_labels, want_means = expected(image, Q, axis, min_size=min_size, mask=inside)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    assert means.dtype == (np.uint8 if dtype == np.bool_ else dtype)
    assert (labels == 0).sum() == (~inside).sum() and labels.max() > 1


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.int16])
def test_equal_pixels_across_the_mask_stay_apart(dtype):
    # A plain image whose first pixel is outside: joining equal pixels while they are
    # counted would make it the root of the region around it.
    image = np.full((6, 9), 7, dtype)
    inside = np.ones(image.shape, bool)
    inside[0, 0] = inside[3, :] = False
    labels, means = qor_srm.segment(image, mask=inside, return_means=True)
    want = np.where(inside, 1, 0)
    want[4:] = 2
    np.testing.assert_array_equal(labels, want)
    np.testing.assert_array_equal(means, np.where(inside, 7, 0).astype(dtype))


@pytest.mark.parametrize(
    ("dtype", "shape", "axis", "min_size"),
    [(np.uint8, (30, 31), None, 0), (np.uint16, (6, 9, 10), None, 5), (np.uint32, (25, 22), None, 0),
     (np.int16, (12, 13, 2), -1, 4), (np.uint32, (3, 5, 6, 4), -1, 0)],
)
def test_an_all_true_mask_is_no_mask(dtype, shape, axis, min_size, pairs_at_once):
    image = clustered(dtype, shape, seed=3, spread_of_range=50)
    inside = np.ones(shape if axis is None else shape[:-1], bool)
    for Q in (8.0, 64.0):
        want = qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, return_means=True)
        got = qor_srm.segment(image, Q, channel_axis=axis, min_size=min_size, mask=inside, return_means=True)
        for g, w in zip(got, want):
            assert g.dtype == w.dtype
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("dtype", [np.uint8, np.int32, np.float32])
def test_an_all_false_mask_leaves_nothing(dtype):
    image = np.arange(60, dtype=dtype).reshape(3, 4, 5)
    labels, means = qor_srm.segment(image, mask=np.zeros(image.shape, bool), min_size=4, return_means=True)
    assert labels.dtype == np.int32 and not labels.any()
    assert means.dtype == (np.float64 if dtype == np.float32 else dtype) and not means.any()


def test_the_bound_counts_the_pixels_inside():
    # Two regions of 25 pixels, 10 apart: at Q = 250 the bound of N = 50 pixels keeps them
    # apart, that of all 1050 (larger by the log of N) merges them.
    image = np.zeros((5, 10 + 200), np.uint8)
    image[:, 5:] = 10
    inside = np.zeros(image.shape, bool)
    inside[:, :10] = True
    assert qor_srm.segment(image[:, :10], 250.0).max() == 2
    np.testing.assert_array_equal(qor_srm.segment(image, 250.0, mask=inside), np.where(inside, image // 10 + 1, 0))
    assert reference.partition(image[:, :10], 250.0, bound_pixels=image.size)[1].max() == 1


def test_sigma_smooths_the_whole_image_before_the_mask():
    image = clustered(np.uint8, (20, 22), seed=8)
    inside = blobby_mask(image.shape, seed=8)
    smoothed = qor_srm._smooth(image, 1.5)
    got = qor_srm.segment(image, 32.0, sigma=1.5, mask=inside, return_means=True)
    means, labels = reference.partition(smoothed, 32.0, mask=inside)
    np.testing.assert_array_equal(got[0], labels)
    np.testing.assert_array_equal(got[1], means)


# Smoothed or single-channel pixels span part of their type: the few-levels warning.
@pytest.mark.filterwarnings("ignore:the values of this .* image span:UserWarning")
def test_a_masked_array_is_segmented_with_its_mask_outside():
    image = clustered(np.uint16, (14, 15, 2), seed=4)
    inside = blobby_mask((14, 15), seed=4)
    hidden = np.repeat(~inside[..., np.newaxis], 2, axis=-1)
    hidden[inside] = [False, False]
    # A pixel is outside when any of its channels is masked.
    hidden[2, 3, 1] = True
    outside_too = inside.copy()
    outside_too[2, 3] = False
    masked = np.ma.masked_array(image, mask=hidden)
    want = qor_srm.segment(image, channel_axis=-1, mask=outside_too, return_means=True)
    got = qor_srm.segment(masked, channel_axis=-1, return_means=True)
    for g, w in zip(got, want):
        assert type(g) is np.ndarray
        np.testing.assert_array_equal(g, w)
    # An explicit mask is combined with the masked array's: inside only where both say so.
    extra = np.ones((14, 15), bool)
    extra[:, :3] = False
    np.testing.assert_array_equal(
        qor_srm.segment(masked, channel_axis=-1, mask=extra),
        qor_srm.segment(image, channel_axis=-1, mask=outside_too & extra),
    )
    # A masked array without masked values is the plain array.
    np.testing.assert_array_equal(qor_srm.segment(np.ma.masked_array(image[..., 0])), qor_srm.segment(image[..., 0]))


def test_a_masked_array_hides_a_pixel_by_its_channels_on_any_channel_axis():
    # Channels first and fewer than the last axis's pixels: reducing the wrong axis fails
    # or hides the wrong pixels.
    image = clustered(np.uint8, (2, 3, 4), seed=6)
    hidden = np.zeros(image.shape, bool)
    hidden[1, 2, 0] = True
    inside = np.ones((3, 4), bool)
    inside[2, 0] = False
    got = qor_srm.segment(np.ma.masked_array(image, mask=hidden), channel_axis=0, return_means=True)
    want = qor_srm.segment(image, channel_axis=0, mask=inside, return_means=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    assert (got[0] == 0).sum() == 1


def test_floats_outside_may_be_nan_and_do_not_set_the_range():
    rng = np.random.default_rng(2)
    image = rng.normal(0.0, 1.0, (16, 18)).round(1)
    inside = blobby_mask(image.shape, seed=5)
    image[~inside] = np.nan
    image[~inside & (rng.random(image.shape) < 0.5)] = 1e9
    labels, means = qor_srm.segment(image, mask=inside, return_means=True)
    low, high = image[inside].min(), image[inside].max()
    levels = np.where(inside, np.round((np.nan_to_num(image) - low) / (high - low) * 255), 0).clip(0, 255)
    want_labels = reference.partition(levels.astype(np.uint8), 32.0, mask=inside)[1]
    np.testing.assert_array_equal(labels, want_labels)
    assert not means[~inside].any() and np.isfinite(means).all()
    for r in (1, labels.max()):
        # Summed in another order: equal within rounding, also where the mean is near 0.
        assert means[labels == r][0] == pytest.approx(image[labels == r].mean(), rel=1e-12, abs=1e-12)
    with pytest.raises(ValueError, match="image holds NaN or infinite values"):
        qor_srm.segment(image, mask=inside | np.isnan(image))
    masked = np.ma.masked_invalid(np.where(image == 1e9, np.nan, image))
    np.testing.assert_array_equal(qor_srm.segment(masked, mask=inside), labels)


def test_integer_data_range_inside_a_mask():
    image = clustered(np.uint16, (15, 17), seed=6) // 16
    inside = blobby_mask(image.shape, seed=6)
    labels, means = qor_srm.segment(image, mask=inside, data_range=(0, 4095), return_means=True)
    ref_means, ref_labels = reference.partition(image, 32.0, mask=inside, levels=4096)
    np.testing.assert_array_equal(labels, ref_labels)
    np.testing.assert_array_equal(means, ref_means)


ERRORS = [
    (np.zeros((6, 7), np.uint8), TypeError, "mask must be an array of bool, not of uint8; for labels or 0/1 values pass mask != 0"),
    (np.zeros((6, 7)), TypeError, "mask must be an array of bool, not of float64"),
    (np.zeros((7, 6), bool), ValueError, r"mask must have the spatial shape \(6, 7\) of image, not \(7, 6\)"),
    (np.zeros((6, 7, 3), bool), ValueError, r"spatial shape \(6, 7\) of image, not \(6, 7, 3\)"),
    (True, ValueError, r"spatial shape \(6, 7\) of image, not \(\)"),
    ("inside", TypeError, "mask must be an array of bool, not of <U6"),
]


@pytest.mark.parametrize(("mask", "error", "message"), ERRORS)
def test_bad_mask(mask, error, message):
    with pytest.raises(error, match=message):
        qor_srm.segment(np.zeros((6, 7, 3), np.uint8), channel_axis=-1, mask=mask)


def test_a_list_of_bools_is_a_mask():
    image = clustered(np.uint8, (6, 7), seed=1)
    inside = blobby_mask(image.shape, seed=1)
    np.testing.assert_array_equal(qor_srm.segment(image, mask=inside.tolist()), qor_srm.segment(image, mask=inside))
