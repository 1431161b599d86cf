"""qor_srm.segment(): the class that matches the array, bit for bit, for every accepted dtype
and layout; clear errors for everything else; the interpreter lock released while it
computes."""

import sys
import threading

import numpy as np
import pytest

import qor_srm

UNSIGNED = {np.dtype(np.uint8): "u8", np.dtype(np.uint16): "u16", np.dtype(np.uint32): "u32"}
# Signed pixels are segmented as x + 2**(bits - 1) by the unsigned class of their width.
SIGNED = {np.dtype(np.int8): np.uint8, np.dtype(np.int16): np.uint16, np.dtype(np.int32): np.uint32}


def class_partition(image, Q):
    """Labels and means of the class for the unsigned array image."""
    grid = getattr(qor_srm, f"SRM{image.ndim}D_{UNSIGNED[image.dtype]}")(image, Q)
    grid.segment()
    return grid.get_labels(), grid.get_result()


def random_array(dtype, rank, seed):
    """Values spread over the whole range of dtype, in a few clusters so that regions form."""
    rng = np.random.default_rng(seed)
    shape = (5, 9, 11) if rank == 3 else (23, 29)
    info = np.iinfo(dtype) if dtype != np.bool_ else None
    if info is None:
        return rng.random(shape) < 0.3
    centres = rng.integers(info.min, info.max, size=4, endpoint=True, dtype=np.int64)
    picks = centres[rng.integers(0, 4, size=shape)]
    spread = max(1, (int(info.max) - int(info.min)) // 200)
    return np.clip(picks + rng.integers(-spread, spread, size=shape), info.min, info.max).astype(dtype)


def expected(image, Q):
    """What the function must return for image: the matching class on its unsigned form."""
    dtype = image.dtype
    if dtype == np.bool_:
        return class_partition(image.astype(np.uint8), Q)
    if dtype in SIGNED:
        unsigned = SIGNED[dtype]
        offset = 2 ** (8 * dtype.itemsize - 1)
        labels, means = class_partition((image.astype(np.int64) + offset).astype(unsigned), Q)
        return labels, (means.astype(np.int64) - offset).astype(dtype)
    return class_partition(image, Q)


ACCEPTED = [np.uint8, np.uint16, np.uint32, np.bool_, np.int8, np.int16, np.int32]


@pytest.mark.parametrize("Q", [4.0, 32.0, 1e4])
@pytest.mark.parametrize("rank", [2, 3])
@pytest.mark.parametrize("dtype", ACCEPTED, ids=lambda d: np.dtype(d).name)
def test_labels_and_means_are_those_of_the_matching_class(dtype, rank, Q):
    image = random_array(dtype, rank, seed=rank)
    want_labels, want_means = expected(image, Q)
    labels = qor_srm.segment(image, Q)
    got_labels, means = qor_srm.segment(image, Q, return_means=True)
    for got in (labels, got_labels):
        assert got.dtype == np.int32 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want_labels)
    assert means.dtype == (np.uint8 if dtype == np.bool_ else np.dtype(dtype))
    np.testing.assert_array_equal(means, want_means)


LAYOUTS = {
    "fortran": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "nested list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
# A nested list's int64 is segmented as uint32, whose levels its few values span a sliver of.
@pytest.mark.filterwarnings("ignore:the values of this:UserWarning")
@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.int32], ids=lambda d: np.dtype(d).name)
def test_any_layout_gives_the_result_of_its_c_ordered_copy(dtype, layout):
    image = random_array(dtype, 2, seed=7)
    variant = layout(image)
    if isinstance(variant, list):
        # A nested list of Python ints becomes int64, segmented as uint32 where every value
        # fits it, else as int32.
        as_array = np.asarray(variant)
        fitting = as_array.astype(np.uint32 if as_array.min() >= 0 else np.int32)
        labels, means = qor_srm.segment(variant, 16.0, return_means=True)
        want_labels, want_means = qor_srm.segment(fitting, 16.0, return_means=True)
        np.testing.assert_array_equal(labels, want_labels)
        np.testing.assert_array_equal(means, want_means)
        assert means.dtype == np.int64
        return
    labels, means = qor_srm.segment(variant, 16.0, return_means=True)
    want_labels, want_means = qor_srm.segment(image, 16.0, return_means=True)
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)
    assert means.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(variant, image)


def test_the_input_is_never_written():
    image = random_array(np.int16, 3, seed=3)
    kept = image.copy()
    qor_srm.segment(image, return_means=True)
    np.testing.assert_array_equal(image, kept)


@pytest.mark.parametrize("rank", [2, 3])
def test_default_q_is_32(rank):
    image = random_array(np.uint8, rank, seed=9)
    np.testing.assert_array_equal(qor_srm.segment(image), qor_srm.segment(image, 32.0))
    np.testing.assert_array_equal(qor_srm.segment(image), class_partition(image, 32.0)[0])


def test_empty_arrays_give_empty_labels():
    for shape in [(0, 5), (3, 0, 5)]:
        labels, means = qor_srm.segment(np.zeros(shape, np.int8), return_means=True)
        assert labels.shape == means.shape == shape
        assert labels.dtype == np.int32 and means.dtype == np.int8


@pytest.mark.parametrize("dtype", [np.complex128, "datetime64[s]", "m8[s]", [("a", np.uint8)]], ids=str)
def test_other_dtypes_are_a_type_error_naming_the_dtype(dtype, capfd):
    image = np.zeros((3, 4), dtype)
    with pytest.raises(TypeError) as raised:
        qor_srm.segment(image)
    assert str(raised.value) == (
        "qor_srm.segment takes arrays of uint8, uint16, uint32, bool, int8, int16, int32, floating point, "
        f"or int64 and uint64 whose values fit 32 bits, not {np.dtype(dtype)}"
    )
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("shape", [(), (7,), (2, 3, 4, 5), (1, 1, 1, 1, 1)], ids=str)
def test_other_ranks_are_a_value_error_naming_the_rank(shape, capfd):
    with pytest.raises(ValueError) as raised:
        qor_srm.segment(np.zeros(shape, np.uint8))
    assert str(raised.value) == f"qor_srm.segment takes a 2D image or a 3D volume, not a {len(shape)}D array"
    assert capfd.readouterr().err == ""


def test_q_and_return_means_are_checked_by_kind():
    image = np.zeros((2, 2), np.uint8)
    with pytest.raises(TypeError):
        qor_srm.segment(image, "32")
    with pytest.raises(TypeError):
        qor_srm.segment(image, 32.0, True)  # return_means is keyword-only
    with pytest.raises(TypeError):
        qor_srm.segment()


def progress_during(call):
    """How often another Python thread increments a counter while call() runs on this one."""
    count = 0
    running = True

    def spin():
        nonlocal count
        while running:
            count += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        before = count
        call()
        return count - before
    finally:
        running = False
        spinner.join()


def test_other_threads_run_while_the_function_computes():
    # The same image by the class, which holds the lock throughout, sets the scale: a thread
    # that can run alongside the function counts far more in a call of about the same time.
    # Around a call that holds the lock the counter moves only in the switch intervals before
    # and after it, which a short interval keeps small.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        image = np.random.default_rng(1).integers(0, 256, (2048, 2048), dtype=np.uint8)
        grid = qor_srm.SRM2D_u8(image, 32.0)
        locked = progress_during(grid.segment)
        released = progress_during(lambda: qor_srm.segment(image))
    finally:
        sys.setswitchinterval(interval)
    assert released > 10 * locked + 1000, (released, locked)
