"""segment(sigma=...): every channel smoothed along the spatial axes as SciPy's
gaussian_filter smooths it, rounded and clipped to the pixel type, then segmented."""

import numpy as np
import pytest

import qor_srm

ndimage = pytest.importorskip("scipy.ndimage", reason="SciPy is the yardstick of the smoothing")


def scipy_smoothed(image, sigma, channel_axis):
    """What the smoothing must give: SciPy per channel, rounded, clipped to the type."""
    info = np.iinfo(np.uint8) if image.dtype == np.bool_ else np.iinfo(image.dtype)
    values = np.moveaxis(image, channel_axis, -1) if channel_axis is not None else image[..., np.newaxis]
    out = np.stack(
        [ndimage.gaussian_filter(values[..., c].astype(np.float64), sigma, mode="nearest", truncate=4.0)
         for c in range(values.shape[-1])],
        axis=-1,
    )
    out = np.clip(np.round(out), info.min, info.max).astype(image.dtype)
    return np.moveaxis(out, -1, channel_axis) if channel_axis is not None else out[..., 0]


def noisy(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.random(shape) < 0.5
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=np.int64).astype(dtype)


CASES = [
    # dtype, shape, channel_axis, sigma
    (np.uint8, (40, 50), None, 0.8),
    (np.uint8, (40, 50, 3), -1, 1.5),
    (np.uint8, (3, 30, 31), 0, 0.5),
    (np.uint16, (12, 13, 14), None, 1.0),
    (np.uint32, (30, 40), None, 2.0),
    (np.int8, (30, 40, 2), 2, 0.8),
    (np.int16, (9, 10, 11, 2), -1, 0.7),
    (np.int32, (30, 40), None, 3.0),
    (np.bool_, (30, 40), None, 1.0),
    (np.uint8, (1, 40), None, 1.0),
    (np.uint8, (20, 30), None, 0.1),
    (np.uint8, (5, 6), None, 6.0),
]


@pytest.mark.parametrize(("dtype", "shape", "channel_axis", "sigma"), CASES, ids=str)
def test_smoothing_is_scipys_rounded(dtype, shape, channel_axis, sigma):
    image = noisy(dtype, shape, seed=len(shape))
    got = qor_srm._smooth(image, sigma, channel_axis=channel_axis)
    want = scipy_smoothed(image, sigma, channel_axis)
    assert got.dtype == image.dtype and got.shape == image.shape
    step = np.abs(got.astype(np.int64) - want.astype(np.int64))
    # Summing in another order may move a value across a rounding boundary, by one level.
    assert step.max() <= 1 and np.count_nonzero(step) <= max(1, image.size // 1000)


@pytest.mark.parametrize(("dtype", "shape", "channel_axis", "sigma"), CASES[:8], ids=str)
def test_segment_with_sigma_segments_the_smoothed_pixels(dtype, shape, channel_axis, sigma):
    image = noisy(dtype, shape, seed=len(shape))
    smoothed = qor_srm._smooth(image, sigma, channel_axis=channel_axis)
    got = qor_srm.segment(image, 64.0, channel_axis=channel_axis, sigma=sigma, return_means=True)
    want = qor_srm.segment(smoothed, 64.0, channel_axis=channel_axis, return_means=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_sigma_0_does_not_smooth():
    image = noisy(np.uint8, (30, 40, 3), seed=1)
    np.testing.assert_array_equal(qor_srm._smooth(image, 0.0, channel_axis=-1), image)
    np.testing.assert_array_equal(qor_srm.segment(image, channel_axis=-1, sigma=0),
                                  qor_srm.segment(image, channel_axis=-1))


def test_smoothing_leaves_the_input_alone():
    image = noisy(np.uint16, (20, 30), seed=2)
    kept = image.copy()
    qor_srm.segment(image, sigma=2.0)
    qor_srm._smooth(image, 2.0)
    np.testing.assert_array_equal(image, kept)
