"""Inputs that cannot be segmented end in an exception, never in a crash, and leave the
instance either unconstructed or usable.

Anything that could make the process allocate more than it has runs in a child process
whose address space is capped, so that a fault can neither take the test run down nor
really consume the memory."""

import warnings

import numpy as np
import pytest

import qor_srm

CLASSES_2D = [qor_srm.SRM2D_u8, qor_srm.SRM2D_u16, qor_srm.SRM2D_u32]
CLASSES_3D = [qor_srm.SRM3D_u8, qor_srm.SRM3D_u16, qor_srm.SRM3D_u32]
ALL_CLASSES = CLASSES_3D + CLASSES_2D
DTYPE = {cls: np.dtype(f"uint{cls.__name__.split('_u')[1]}") for cls in ALL_CLASSES}


class BrokenArray:
    def __array__(self, dtype=None, copy=None):
        raise KeyError("no pixels here")


class BrokenFloat:
    def __float__(self):
        raise ZeroDivisionError("no value here")


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "image",
    [
        None,
        np.array([[object(), 1], [2, 3]], dtype=object),
        np.array([[None, 1], [2, 3]], dtype=object),
        np.array([[2**70, 1], [2, 3]], dtype=object),
        "abc",
        b"abcd",
        np.array([["a", "b"], ["c", "d"]]),
        [[1, 2], [3]],
        [[[1, 2], [3, 4]], [[5, 6], [7]]],
        {1, 2},
        {1: 2},
        (i for i in range(4)),
        BrokenArray(),
        object(),
    ],
    ids=[
        "None",
        "object-array",
        "None-array",
        "int-too-large",
        "str",
        "bytes",
        "letters",
        "ragged-2d",
        "ragged-3d",
        "set",
        "dict",
        "generator",
        "array-raises",
        "object",
    ],
)
def test_unconvertible_image_is_a_type_error(cls, image):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(image, 1.0)


@pytest.mark.parametrize(
    "Q",
    ["20", None, 10**400, BrokenFloat(), 1 + 2j, [1.0]],
    ids=["numeric-str", "None", "int-beyond-double", "float-raises", "complex", "list"],
)
def test_unconvertible_q_is_a_type_error(Q):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        qor_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), Q)


@pytest.mark.parametrize(
    "cls, image, message",
    [
        (qor_srm.SRM2D_u8, np.uint8(7), "invalid axis: 1 (ndim = 0)"),
        (qor_srm.SRM2D_u16, 7, "invalid axis: 1 (ndim = 0)"),
        (qor_srm.SRM2D_u32, np.zeros(5, np.uint32), "invalid axis: 1 (ndim = 1)"),
        (qor_srm.SRM3D_u8, np.array(7, np.uint8), "invalid axis: 2 (ndim = 0)"),
        (qor_srm.SRM3D_u16, [1, 2, 3], "invalid axis: 2 (ndim = 1)"),
        (qor_srm.SRM3D_u32, np.zeros((0, 4), np.uint32), "invalid axis: 2 (ndim = 2)"),
    ],
)
def test_missing_axis_is_an_index_error(cls, image, message, capfd):
    with pytest.raises(IndexError) as raised:
        cls(image, 1.0)
    assert str(raised.value) == message
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("shape", [(1, 1, 1, 1, 1), (2, 0, 3, 1, 2)], ids=["5d", "5d-empty"])
def test_surplus_axes_are_a_runtime_error(cls, shape, capfd):
    rank = 3 if cls in CLASSES_3D else 2
    with pytest.raises(RuntimeError) as raised:
        cls(np.zeros(shape, np.uint8), 1.0)
    assert str(raised.value) == f"Error: Expected {rank}D array"
    assert capfd.readouterr().err == f"Expected {rank}D array, but got 5\n"


@pytest.mark.parametrize(
    "image",
    [
        np.array([[1, 2], [3, 250]], dtype=object),
        np.array([["1", "2"], ["3", "250"]]),
        np.array([[1.9, 2.2], [-3.0, 1e12]]),
        np.array([[np.nan, np.inf], [-np.inf, 300.0]]),
        np.array([[1 + 5j, 2], [3, 4]]),
        np.array([[True, False], [False, True]]),
        np.array([[-1, 2**40], [3, 4]], np.int64),
    ],
    ids=["object-ints", "numeric-strings", "floats", "non-finite", "complex", "bool", "out-of-range-ints"],
)
@pytest.mark.parametrize("cls", CLASSES_2D, ids=lambda c: c.__name__)
def test_castable_image_is_segmented_as_its_unsafe_cast(cls, image):
    # With forced casting every value that NumPy can turn into an integer is accepted,
    # whatever it casts to; the cast's own warnings are NumPy's, not the module's.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cast = image.astype(DTYPE[cls])
        grid = cls(image, 8.0)
    grid.segment()
    expected = cls(cast, 8.0)
    expected.segment()
    np.testing.assert_array_equal(grid.get_result(), expected.get_result())


def test_failed_init_leaves_the_instance_ready_for_another_init():
    grid = qor_srm.SRM2D_u8.__new__(qor_srm.SRM2D_u8)
    with pytest.raises(RuntimeError):
        grid.__init__(np.zeros((1, 1, 1), np.uint8), 1.0)
    grid.__init__(np.array([[0, 30, 60]], np.uint8), 32.0)
    grid.segment()
    assert grid.get_result().tolist() == [[15, 15, 60]]


@pytest.mark.parametrize("method", ["segment", "get_result"])
@pytest.mark.parametrize(
    "prepare",
    ["pass", "grid.__init__(np.zeros((1, 1, 1), np.uint8), 1.0)"],
    ids=["init-never-called", "init-failed"],
)
def test_methods_of_an_unconstructed_instance_raise(child_output, method, prepare):
    # Such an instance has no grid object; a method must refuse rather than run on
    # storage that was never constructed.
    code = f"""
        grid = qor_srm.SRM2D_u8.__new__(qor_srm.SRM2D_u8)
        try:
            {prepare}
        except RuntimeError:
            pass
        report(grid.{method}, TypeError, RuntimeError)
        """
    assert child_output(code) in (["TypeError"], ["RuntimeError"])


GIB = 1 << 30


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize(
    "make",
    [
        "qor_srm.SRM2D_u8(np.broadcast_to(np.uint8(1), (1 << 20, 1 << 20)), 1.0)",
        "qor_srm.SRM3D_u16(np.broadcast_to(np.uint16(1), (1 << 14, 1 << 14, 1 << 14)), 1.0)",
        "qor_srm.SRM2D_u8(np.broadcast_to(np.uint8(1), (1, 1 << 31)), 1.0)",
        "qor_srm.SRM2D_u32(np.broadcast_to(np.uint32(1), ((1 << 31) + 1, 1)), 1.0)",
        "qor_srm.SRM3D_u8(np.broadcast_to(np.uint8(1), (1, 1, 1 << 33)), 1.0)",
        # Input that fits, state (8 bytes and more a pixel) that does not.
        "qor_srm.SRM2D_u8(np.zeros((1 << 14, 1 << 14), np.uint8), 1.0)",
        # Beyond 357,913,941 pixels six times the count no longer fits 32 bits.
        "qor_srm.SRM3D_u8(np.zeros((2, 1, 178_956_971), np.uint8), 1.0)",
    ],
    ids=["2d-terapixel", "3d-4-tera", "width-2^31", "height-2^31", "width-2^33", "state-too-large", "six-n-overflow"],
)
def test_image_too_large_for_memory_is_a_memory_error(child_output, make):
    code = f"""
        cap({GIB})
        report(lambda: {make}, MemoryError)
        uncap()
        grid = qor_srm.SRM2D_u8(np.array([[0, 30, 60]], np.uint8), 32.0)
        grid.segment()
        print(grid.get_result().tolist())
        """
    assert child_output(code)[:2] == ["MemoryError", "[[15, 15, 60]]"]


@pytest.mark.parametrize(
    "name, shape, typestr",
    [("SRM2D_u8", (1 << 31, 1 << 31), "|u1"), ("SRM3D_u32", (1 << 20, 1 << 20, (1 << 21) - 1), "<u4")],
)
def test_array_claiming_more_pixels_than_any_memory_is_a_memory_error(child_output, name, shape, typestr):
    # An array interface can claim some 2^61 pixels (as many as NumPy lets the bytes reach)
    # at an address nothing may read; the claim alone must be refused, with no arithmetic
    # on the pixel count overflowing on the way (the sanitizer build checks that).
    interface = {"shape": shape, "typestr": typestr, "data": (4096, True), "version": 3}
    code = f"""
        claim = type("Claim", (), {{"__array_interface__": {interface!r}}})()
        report(lambda: qor_srm.{name}(claim, 1.0), MemoryError)
        """
    assert child_output(code) == ["MemoryError"]


@pytest.mark.needs_real_allocator
def test_failed_construction_leaves_the_instance_unconstructed(child_output):
    code = f"""
        grid = qor_srm.SRM2D_u8.__new__(qor_srm.SRM2D_u8)
        cap({GIB})
        report(lambda: grid.__init__(np.zeros((1 << 14, 1 << 14), np.uint8), 1.0), MemoryError)
        uncap()
        grid.__init__(np.array([[0, 30, 60]], np.uint8), 32.0)
        grid.segment()
        print(grid.get_result().tolist())
        """
    assert child_output(code)[:2] == ["MemoryError", "[[15, 15, 60]]"]


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize("cls, dtype", [("SRM2D_u8", "uint8"), ("SRM3D_u16", "uint16")])
def test_segment_out_of_memory_keeps_the_instance_usable(child_output, cls, dtype):
    # Construction holds the labels; segment() needs about twice as much again for the
    # means and more for the ordered pairs, which the cap refuses.  Afterwards every pixel
    # is its own region, and a segment() with memory to spare gives the normal result.
    shape = (2500, 2500) if cls.startswith("SRM2D") else (25, 250, 1000)
    code = f"""
        rng = np.random.default_rng(5)
        image = rng.integers(0, 40, {shape}).astype(np.{dtype})
        grid = qor_srm.{cls}(image, 64.0)
        on_own_thread(grid.segment)
        expected = grid.get_result()
        expected_labels = grid.get_labels()
        cap(24 << 20)
        report(grid.segment, MemoryError)
        after_failure = grid.get_result()
        uncap()
        print(np.array_equal(after_failure, image))
        # As the result says, every pixel is then a region of its own, numbered in C order.
        print(np.array_equal(grid.get_labels(), np.arange(1, image.size + 1).reshape(image.shape)),
              grid.region_count() == image.size)
        grid.segment()
        print(np.array_equal(grid.get_result(), expected), not np.array_equal(expected, image))
        print(np.array_equal(grid.get_labels(), expected_labels), grid.region_count() == expected_labels.max())
        """
    assert child_output(code)[:5] == ["MemoryError", "True", "True True", "True True", "True True"]
