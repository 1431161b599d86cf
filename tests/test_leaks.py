"""Instances, their inputs and their results are released: memory stays flat over many
cycles, and no reference to an input or a result outlives the instance that used it."""

import gc
import os
import sys
import weakref

import numpy as np
import pytest

import qor_srm

PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Image(np.ndarray):
    """An ndarray that can be watched with a weak reference."""


def image_of(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 60, shape).astype(dtype)


CASES = [
    (qor_srm.SRM2D_u8, image_of((64, 64), np.uint8)),
    (qor_srm.SRM2D_u32, image_of((48, 48), np.uint32)),
    (qor_srm.SRM3D_u16, image_of((8, 16, 16), np.uint16)),
    (qor_srm.SRM3D_u32, image_of((6, 16, 24), np.uint32)),
]


# AddressSanitizer keeps freed memory in quarantine, so resident memory grows there anyway.
needs_plain_heap = pytest.mark.skipif(
    bool(os.environ.get("QOR_SRM_SANITIZED")), reason="AddressSanitizer's quarantine holds freed memory"
)


def resident_growth(run, warm_up, rounds):
    """Resident bytes gained over `rounds` calls of run, after `warm_up` calls have settled the
    allocator's pools."""
    for _ in range(warm_up):
        run()
    gc.collect()
    before = resident_bytes()
    for _ in range(rounds):
        run()
    gc.collect()
    return resident_bytes() - before


def cycle():
    for cls, image in CASES:
        grid = cls(image, 20.0)
        grid.segment()
        grid.get_result()
        grid.segment()
        grid.get_result()
        # Conversions that copy, and constructions that fail after the conversion.
        cls(image.astype(np.float64), 20.0).segment()
        try:
            cls(np.zeros((4, 4, 4, 4, 16)), 20.0)
        except RuntimeError:
            pass
        try:
            cls(np.zeros(4096), 20.0)
        except IndexError:
            pass


@needs_plain_heap
def test_memory_stays_flat_over_thousands_of_cycles(capfd):
    grown = resident_growth(cycle, warm_up=200, rounds=2500)
    capfd.readouterr()
    # One lost grid object per cycle would be about 100 MiB here, one lost result 30 MiB.
    assert grown < 12 * MIB, f"resident memory grew by {grown / MIB:.1f} MiB"


# Working arrays of about 1.6 MiB and more are mapped from the system, padded to whole 2 MiB
# pages, instead of coming from the heap: these sizes put arrays on either side of where
# that starts and of where the padding changes, so a block unmapped short would show.
MAPPED_CASES = [
    (qor_srm.SRM2D_u32, image_of((512, 512), np.uint32)),  # means 2 MiB, pairs just under
    (qor_srm.SRM2D_u8, image_of((460, 460), np.uint8)),  # means 1.6 MiB, links 0.8 MiB
    (qor_srm.SRM2D_u16, image_of((700, 700), np.uint16)),  # means 3.7 MiB, links 1.9 MiB
]


@needs_plain_heap
def test_mapped_working_arrays_are_released_in_full():
    def run_all():
        for cls, image in MAPPED_CASES:
            cls(image, 20.0).segment()

    grown = resident_growth(run_all, warm_up=3, rounds=40)
    # A round maps about seven blocks; leaving one 2 MiB page of each mapped would add
    # over 500 MiB over the forty rounds.
    assert grown < 12 * MIB, f"resident memory grew by {grown / MIB:.1f} MiB"


@pytest.mark.parametrize("cls, image", CASES, ids=lambda v: getattr(v, "__name__", None))
def test_instance_releases_its_input(cls, image):
    watched = image.copy().view(Image)
    alive = weakref.ref(watched)
    grid = cls(watched, 20.0)
    grid.segment()
    grid.get_result()
    del watched
    gc.collect()
    del grid
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("cls, image", CASES, ids=lambda v: getattr(v, "__name__", None))
def test_input_reference_count_returns_to_its_start(cls, image):
    plain = image.copy()
    start = sys.getrefcount(plain)
    grid = cls(plain, 20.0)
    grid.segment()
    grid.get_result()
    del grid
    assert sys.getrefcount(plain) == start
    # A failed construction drops its reference too.
    with pytest.raises(RuntimeError):
        cls(plain.reshape(plain.shape + (1, 1, 1)), 20.0)
    assert sys.getrefcount(plain) == start


def test_instance_does_not_keep_its_results():
    grid = qor_srm.SRM2D_u8(image_of((20, 20), np.uint8), 20.0)
    grid.segment()
    first = grid.get_result()
    alive = weakref.ref(first)
    del first
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("cls, image", CASES, ids=lambda v: getattr(v, "__name__", None))
def test_input_dropped_by_the_caller_stays_readable(cls, image):
    # The caller keeps no reference to the pixels; segment() runs after they would have
    # been freed and the memory reused, unless the instance keeps them alive.
    expected = cls(image, 20.0)
    expected.segment()
    grid = cls(image.copy(), 20.0)
    gc.collect()
    _reuse = [np.full(image.shape, 255, image.dtype) for _ in range(8)]
    grid.segment()
    np.testing.assert_array_equal(grid.get_result(), expected.get_result())
