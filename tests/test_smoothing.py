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
    # One sigma per spatial axis, 0 on an axis leaving it alone.
    (np.uint16, (6, 20, 30), None, (0.0, 1.5, 3.0)),
    (np.uint8, (20, 30, 3), -1, (2.0, 0.0)),
    (np.int16, (4, 12, 13, 2), -1, (0.7, 1.0, 2.5)),
    (np.uint8, (2, 25, 20), 0, [1.2, 0.6]),
    # Kernels wider than their axis, folded onto the edge values: summed in full, and beyond
    # 2**16 taps summed in closed form, which 32-bit values show to their last digits.
    (np.uint8, (15, 25), None, 40.0),
    (np.uint32, (12, 9), None, (3e4, 5.0)),
    (np.int16, (3, 7, 40), None, (100.0, 2e4, 1.0)),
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


# Smoothed or single-channel pixels span part of their type: the few-levels warning.
@pytest.mark.filterwarnings("ignore:the values of this .* image span:UserWarning")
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


def edges_mean(values, axes):
    """What a sigma far beyond the image tends to along each of axes: every tap but a vanishing
    share lies beyond the ends, half of the weight on each, so each line becomes the mean of
    its two end values."""
    values = values.astype(np.float64)
    for axis in axes:
        ends = (values.take([0], axis) + values.take([-1], axis)) / 2
        values = np.broadcast_to(ends, values.shape)
    return values


@pytest.mark.parametrize(
    ("shape", "channel_axis", "sigma", "axes"),
    [
        ((40, 50), None, 1e6, (0, 1)),
        ((40, 50), None, (1e6, 0.0), (0,)),
        ((6, 20, 30, 2), -1, 1e9, (0, 1, 2)),
        ((1, 5000), None, 1e9, (0, 1)),
        ((30, 40), None, 1e300, (0, 1)),
    ],
    ids=["image", "one axis", "volume with channels", "long line", "largest sigma"],
)
def test_a_sigma_far_beyond_the_image_tends_to_its_edge_values(shape, channel_axis, sigma, axes):
    # Multiples of 8 put every mean of 2, 4 or 8 end values on an integer, while the pixels
    # within a line of length n weigh at most n / (2.5 sigma) together: below 1 / 20000 in
    # every case, under a tenth of a level of values up to 2040.
    image = (noisy(np.uint8, shape, seed=5).astype(np.uint16) * 8)
    got = qor_srm._smooth(image, sigma, channel_axis=channel_axis)
    values = image if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    want = np.round(edges_mean(values, axes)).astype(image.dtype)
    if channel_axis is not None:
        want = np.moveaxis(want, -1, channel_axis)
    np.testing.assert_array_equal(got, want)


def test_spacing_divides_a_single_sigma_as_slic_does(monkeypatch):
    slic_module = pytest.importorskip("skimage.segmentation.slic_superpixels")

    class Seen(Exception):
        pass

    def gaussian(image, sigma, **_):
        raise Seen(sigma)

    monkeypatch.setattr(slic_module, "gaussian", gaussian)
    volume = noisy(np.uint8, (8, 20, 24), seed=6)
    for image, sigma, spacing in [(volume, 1.5, (3.0, 1.0, 1.0)), (volume[0], 2.0, (0.7, 1.3)),
                                  (volume, 1.0, (4.0, 0.5, 1.0))]:
        with pytest.raises(Seen) as seen:
            slic_module.slic(image, sigma=sigma, spacing=spacing, channel_axis=None)
        per_axis = tuple(float(s) for s in seen.value.args[0][-1 - image.ndim:-1])
        assert per_axis != (float(sigma),) * image.ndim
        got = qor_srm.segment(image, 64.0, sigma=sigma, spacing=spacing, return_means=True)
        want = qor_srm.segment(image, 64.0, sigma=per_axis, return_means=True)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)


def test_a_per_axis_sigma_is_in_pixels_whatever_the_spacing():
    volume = noisy(np.uint16, (6, 20, 24), seed=7)
    want = qor_srm.segment(volume, 64.0, sigma=(0.5, 1.5, 1.5))
    for sigma in [(0.5, 1.5, 1.5), [0.5, 1.5, 1.5], np.array([0.5, 1.5, 1.5], np.float32)]:
        np.testing.assert_array_equal(qor_srm.segment(volume, 64.0, sigma=sigma, spacing=(3.0, 1.0, 1.0)), want)
    # A spacing with sigma 0 smooths nothing.
    np.testing.assert_array_equal(qor_srm.segment(volume, 64.0, spacing=(3.0, 1.0, 1.0)), qor_srm.segment(volume, 64.0))
