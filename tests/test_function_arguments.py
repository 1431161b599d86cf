"""qor_srm.segment() from a new user's side: short errors that name the argument, checked
values, what it takes for an image, min_size beyond the pixel count, lists and 64-bit
integers, floating-point images, the version and the docstring."""

import doctest
import importlib.metadata
import inspect
from pathlib import Path

import numpy as np
import pytest

import qor_srm
import qor_srm_function
import reference

IMAGE = np.arange(20, dtype=np.uint8).reshape(4, 5)


@pytest.mark.parametrize(
    ("kwargs", "named"),
    [
        ({"q": 32}, "'q'"),
        ({"Q": "32"}, "Q must be a real number, not str"),
        ({"Q": None}, "Q must be a real number, not NoneType"),
        ({"colour": True}, "'colour'"),
        ({"min_size": 2.5}, "min_size must be an integer, not float"),
        ({"sigma": "1"}, "sigma must be a real number or one per spatial axis, not str"),
        ({"spacing": 2.0}, "spacing must be a sequence of one number per spatial axis, not float"),
        ({"channel_axis": 1.0}, "channel_axis must be an int or None, not float"),
        ({"data_range": (0, 300)}, "data_range of a uint8 image must be integers with 0 <= low < high <= 255"),
    ],
    ids=str,
)
def test_wrong_arguments_get_a_short_error_naming_them(kwargs, named, capfd):
    big = np.zeros((300, 300), np.uint8)
    with pytest.raises((TypeError, ValueError)) as raised:
        qor_srm.segment(big, **kwargs)
    message = str(raised.value)
    assert named in message and len(message.splitlines()) <= 2 and len(message) < 300
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"Q": 0}, "Q must be finite and greater than 0, not 0.0"),
        ({"Q": -1.0}, "Q must be finite and greater than 0, not -1.0"),
        ({"Q": float("nan")}, "Q must be finite and greater than 0, not nan"),
        ({"Q": float("inf")}, "Q must be finite and greater than 0, not inf"),
        ({"Q": np.float32(-2)}, "Q must be finite and greater than 0, not -2.0"),
        ({"min_size": -1}, "min_size must be 0 or more, not -1"),
        ({"sigma": -0.5}, "sigma must be finite and 0 or more, not -0.5"),
        ({"sigma": float("inf")}, "sigma must be finite and 0 or more, not inf"),
    ],
    ids=str,
)
def test_values_out_of_range_are_a_value_error(kwargs, message):
    with pytest.raises(ValueError) as raised:
        qor_srm.segment(IMAGE, **kwargs)
    assert str(raised.value) == message


TAKES = "qor_srm.segment takes an array (or array-like of numbers)"
READS_NO_FILES = "it reads no files; read one with skimage.io.imread, or segment files with the qor-srm command"
CONVERT = "convert one that holds numbers with astype()"


@pytest.mark.parametrize(
    ("image", "message"),
    [
        ("file.png", f"{TAKES}, not a str: {READS_NO_FILES}"),
        (Path("file.png"), f"{TAKES}, not a {type(Path()).__name__}: {READS_NO_FILES}"),
        (None, f"{TAKES}, not None"),
        ({"image": [[1, 2], [3, 4]]}, f"{TAKES}, not a dict"),
        ([["a", "b"], ["c", "d"]], f"{TAKES}, not a list of str"),
        ([[b"a", b"b"], [b"c", b"d"]], f"{TAKES}, not a list of bytes"),
        (np.zeros((3, 4), object), f"{TAKES}, not an array of Python objects: {CONVERT}"),
        (np.full((3, 4), "7"), f"{TAKES}, not an array of str: {CONVERT}"),
        (np.ma.masked_array(np.zeros((3, 4), object)), f"{TAKES}, not an array of Python objects: {CONVERT}"),
    ],
    ids=["str", "path", "None", "dict", "list of str", "list of bytes", "object array", "str array", "masked objects"],
)
def test_what_is_not_an_array_of_numbers_is_a_one_line_type_error(image, message, capfd):
    with pytest.raises(TypeError) as raised:
        qor_srm.segment(image)
    assert str(raised.value) == message
    assert capfd.readouterr().err == ""


# Two halves that the mask keeps apart: min_size joins each whole and the two no further.
HALVES = np.ones((23, 29), bool)
HALVES[:, 14] = False
RNG = np.random.default_rng(35)
# image, keyword arguments, its pixel count and the regions that every join leaves.
MIN_SIZE_CASES = {
    "grey": (RNG.integers(0, 256, (23, 29), dtype=np.uint8), {}, 23 * 29, 1),
    "colour": (RNG.integers(0, 256, (23, 29, 3), dtype=np.uint8), {"channel_axis": -1}, 23 * 29, 1),
    "uint16 volume": (RNG.integers(0, 2**16, (5, 9, 11), dtype=np.uint16), {"channel_axis": None}, 5 * 9 * 11, 1),
    "masked halves": (RNG.integers(0, 2**32, (23, 29), dtype=np.uint32), {"mask": HALVES}, 23 * 29, 2),
    "float, smoothed": (RNG.normal(size=(23, 29)), {"sigma": 1.0}, 23 * 29, 1),
}


@pytest.mark.parametrize("min_size", [2**31, 2**63, 10**30, np.uint64(2**64 - 1)], ids=str)
@pytest.mark.parametrize("case", MIN_SIZE_CASES)
def test_min_size_beyond_the_pixel_count_joins_as_the_pixel_count_does(case, min_size):
    image, kwargs, pixels, regions = MIN_SIZE_CASES[case]
    labels, means = qor_srm.segment(image, 16.0, min_size=min_size, return_means=True, **kwargs)
    want_labels, want_means = qor_srm.segment(image, 16.0, min_size=pixels, return_means=True, **kwargs)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    assert labels.max() == regions


def test_min_size_beyond_the_pixel_count_is_the_reference_s():
    image, kwargs, _, _ = MIN_SIZE_CASES["masked halves"]
    want_means, want_labels = reference.partition(image, 16.0, min_size=10**30, mask=HALVES)
    labels, means = qor_srm.segment(image, 16.0, min_size=10**30, return_means=True, **kwargs)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
COLOUR = np.zeros((4, 5, 3), np.uint8)


@pytest.mark.parametrize(
    ("image", "kwargs", "error", "message"),
    [
        (IMAGE, {"sigma": (1.0,)}, ValueError, "sigma must be one number or one per spatial axis (2), not 1"),
        (COLOUR, {"channel_axis": -1, "sigma": (1, 1, 1)}, ValueError,
         "sigma must be one number or one per spatial axis (2), not 3"),
        (IMAGE, {"sigma": (1.0, -1.0)}, ValueError, "sigma must be finite and 0 or more on every axis, not (1.0, -1.0)"),
        (IMAGE, {"sigma": [2, float("nan")]}, ValueError,
         "sigma must be finite and 0 or more on every axis, not (2.0, nan)"),
        (IMAGE, {"sigma": (1.0, "2")}, TypeError,
         "sigma must be a real number or one per spatial axis, not a sequence holding str"),
        (IMAGE, {"sigma": (True, 1.0)}, TypeError,
         "sigma must be a real number or one per spatial axis, not a sequence holding bool"),
        (IMAGE, {"sigma": None}, TypeError, "sigma must be a real number or one per spatial axis, not NoneType"),
        (IMAGE, {"sigma": np.array(1.5)}, TypeError, "sigma must be a real number or one per spatial axis, not ndarray"),
        (IMAGE, {"spacing": (1.0, 2.0, 3.0)}, ValueError, "spacing must have one number per spatial axis (2), not 3"),
        (IMAGE, {"spacing": (1.0, 0.0)}, ValueError, "spacing must be positive and finite on every axis, not (1.0, 0.0)"),
        # Spacing is checked even where a per-axis sigma leaves it unused.
        (IMAGE, {"sigma": (1.0, 1.0), "spacing": (1.0, float("inf"))}, ValueError,
         "spacing must be positive and finite on every axis, not (1.0, inf)"),
        (IMAGE, {"spacing": (1.0, None)}, TypeError,
         "spacing must be a sequence of one number per spatial axis, not a sequence holding NoneType"),
        (IMAGE, {"spacing": "ab"}, TypeError, "spacing must be a sequence of one number per spatial axis, not str"),
    ],
    ids=str,
)
def test_per_axis_sigma_and_spacing_errors(image, kwargs, error, message):
    with pytest.raises(error) as raised:
        qor_srm.segment(image, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("Q", [1, np.int64(8), np.float32(0.5), 1e-300, 1e300])
def test_any_positive_real_q_is_taken(Q):
    assert qor_srm.segment(IMAGE, Q).shape == IMAGE.shape


@pytest.mark.parametrize(
    ("values", "segmented_as"),
    [
        ([[0, 7, 300], [2**32 - 1, 5, 5]], np.uint32),
        ([[0, -7, 300], [2**31 - 1, -(2**31), 5]], np.int32),
        (np.array([[1, 2], [3, 4]], np.uint64), np.uint32),
        (np.array([[1, -2], [3, 4]], np.int64), np.int32),
        (np.array([[1, 2], [3, 4]], ">i8"), np.uint32),
    ],
    ids=["list", "negative list", "uint64", "int64", "big-endian int64"],
)
# The values compared with span few of uint32's levels, which the warning is about.
@pytest.mark.filterwarnings("ignore:the values of this:UserWarning")
def test_64_bit_integers_and_lists_segment_where_the_values_fit(values, segmented_as):
    array = np.asarray(values)
    labels, means = qor_srm.segment(values, 4.0, return_means=True)
    want_labels, want_means = qor_srm.segment(array.astype(segmented_as), 4.0, return_means=True)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    assert means.dtype == array.dtype.newbyteorder("=")


@pytest.mark.parametrize(
    "values", [[[0, 2**32]], [[-1, 2**31]], np.array([[0, 2**63]], np.uint64)], ids=["above", "both", "uint64"]
)
def test_64_bit_integers_that_do_not_fit_are_a_type_error(values):
    with pytest.raises(TypeError, match="int64 and uint64 whose values fit 32 bits; this u?int64 image holds values"):
        qor_srm.segment(values)


def levels(x, low, high):
    """The 8-bit levels a floating-point image is segmented as."""
    return np.clip(np.round((x.astype(np.float64) - low) / (high - low) * 255), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize(
    ("data_range", "channel_axis"), [(None, None), ((-1.0, 2.0), None), (None, -1), ((0.0, 0.5), 0)], ids=str
)
def test_floating_point_images_are_mapped_onto_256_levels(dtype, data_range, channel_axis):
    rng = np.random.default_rng(3)
    shape = (20, 24) if channel_axis is None else ((20, 24, 3) if channel_axis == -1 else (2, 20, 24))
    image = (rng.normal(0.4, 0.3, shape) * np.sign(rng.normal(size=shape[-1:]))).astype(dtype)
    low, high = data_range if data_range else (float(image.min()), float(image.max()))
    labels, means = qor_srm.segment(image, 16.0, channel_axis=channel_axis, data_range=data_range, return_means=True)
    want = qor_srm.segment(levels(image, low, high), 16.0, channel_axis=channel_axis)
    np.testing.assert_array_equal(labels, want)
    # Means are each region's mean of the original values, per channel.
    assert means.dtype == np.float64 and means.shape == image.shape
    channels = image[..., np.newaxis] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    got = means[..., np.newaxis] if channel_axis is None else np.moveaxis(means, channel_axis, -1)
    for label in np.unique(labels)[:: max(1, labels.max() // 20)]:
        inside = labels == label
        np.testing.assert_allclose(got[inside], np.broadcast_to(channels[inside].astype(np.float64).mean(0),
                                                                got[inside].shape), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "layout", ["float32", ">f8", "float16", "longdouble", "strided", "misaligned", "channels first"],
)
def test_the_levels_are_numpy_s_to_the_last_rounding(layout):
    # Values on the halves between levels (ties to even), beyond data_range, and outside a
    # mask not finite: the compiled pass gives NumPy's float64 levels in every layout.
    rng = np.random.default_rng(8)
    image = np.concatenate([(np.arange(512) / 2).reshape(8, 64), rng.normal(128, 200, (8, 64))])
    dtype = {"strided": np.float32, "misaligned": np.float64, "channels first": np.float64}.get(layout, layout)
    image = image.astype(dtype)
    if layout == "strided":
        image = np.repeat(image, 2, axis=1)[:, ::2]
    if layout == "misaligned":
        # As a file's bytes read in place may lie: C-ordered, but one byte off a double's place.
        shifted = np.zeros(image.nbytes + 1, np.uint8)[1:].view(np.float64).reshape(image.shape)
        shifted[...] = image
        assert not shifted.flags.aligned
        image = shifted
    values = image[..., np.newaxis]
    if layout == "channels first":
        values = np.moveaxis(np.stack([image, image[::-1]]), 0, -1)
    inside = rng.random(image.shape) < 0.8
    with_holes = values.copy()
    with_holes[~inside] = np.inf
    for data_range, mask, given in [((0.0, 255.0), None, values), (None, None, values), ((-20.0, 300.0), inside, with_holes)]:
        low, high = data_range or (float(values.min()), float(values.max()))
        want = levels(np.where(np.isfinite(given), given, low), low, high)
        np.testing.assert_array_equal(qor_srm_function._levels(given, data_range, mask), want)


def test_a_flat_floating_point_image_is_one_region():
    labels = qor_srm.segment(np.full((5, 6), 3.5))
    assert labels.max() == 1


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize(
    ("shape", "arguments", "message"),
    [
        ((4, 5), {}, "image holds NaN or infinite values: pass mask=np.isfinite(image) to segment the others"),
        ((4, 5, 3), {"channel_axis": -1}, "image holds NaN or infinite values: pass "
         "mask=np.isfinite(image).all(axis=channel_axis) to segment the others"),
        ((4, 5), {"mask": np.ones((4, 5), bool)}, "image holds NaN or infinite values inside mask: pass "
         "mask=mask & np.isfinite(image) to segment the others"),
    ],
    ids=["grey", "channels", "masked"],
)
def test_nan_or_infinite_pixels_are_a_value_error_that_names_the_mask(bad, shape, arguments, message):
    image = np.zeros(shape)
    image[2, 3] = bad
    with pytest.raises(ValueError) as raised:
        qor_srm.segment(image, **arguments)
    assert str(raised.value) == message
    finite = np.isfinite(image) if image.ndim == 2 else np.isfinite(image).all(axis=-1)
    labels = qor_srm.segment(image, **arguments | {"mask": finite & arguments.get("mask", True)})
    assert labels[2, 3] == 0 and labels.max() == 1


@pytest.mark.parametrize(
    ("data_range", "error"), [((1.0, 0.0), ValueError), ((0, np.nan), ValueError), ("ab", TypeError), (3, TypeError)],
    ids=str,
)
def test_bad_data_ranges(data_range, error):
    with pytest.raises(error, match="data_range"):
        qor_srm.segment(np.zeros((4, 5)), data_range=data_range)


def test_version_is_the_package_version():
    assert qor_srm.__version__ == importlib.metadata.version("qor_srm")


def test_docstring_has_the_numpydoc_sections_and_its_examples_run():
    pytest.importorskip("skimage", reason="the examples use scikit-image's pictures")
    doc = inspect.cleandoc(qor_srm.segment.__doc__)
    for section in ["Parameters", "Returns", "Raises", "Notes", "Examples"]:
        assert f"\n{section}\n{'-' * len(section)}\n" in doc
    for name in ["image", "Q", "channel_axis", "min_size", "sigma", "spacing", "data_range", "return_means"]:
        assert f"\n{name} : " in doc
    test = doctest.DocTestParser().get_doctest(doc, {}, "segment", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries >= 4
