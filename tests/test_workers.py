"""segment(workers=): one call on several threads gives, bit for bit, what one thread gives,
on grids large enough that every pass is shared out as the engine itself decides, and on
grids smaller than the number of threads; and the argument's errors."""

import numpy as np
import pytest

import qor_srm
from conftest import THREAD_COUNTS


def noisy(shape, dtype, seed, levels=None):
    """Smooth blobs plus noise, of `levels` distinct values spread over the dtype (None:
    every value), so that pairs of equal pixels and close merge calls both occur."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    coarse = rng.integers(0, 8, [-(-s // 8) for s in shape]).astype(float)
    blobs = np.kron(coarse, np.ones([8] * len(shape)))[tuple(slice(0, s) for s in shape)]
    values = blobs / 7 * 0.8 + rng.random(shape) * 0.2
    if levels is not None:
        return (np.round(values * (levels - 1)) * (top // (levels - 1))).astype(dtype)
    return (values * top).astype(dtype)


# Each large enough that the counting, placement, joins and conversions run in several
# shares of the engine's own size.
CASES = {
    "uint8 image": (noisy((700, 400), np.uint8, 1, levels=24), {}),
    "uint16 image, distinct values": (noisy((600, 500), np.uint16, 2), {}),
    "uint32 image, few levels": (noisy((500, 300), np.uint32, 3, levels=40), {}),
    "uint8 volume": (noisy((40, 70, 60), np.uint8, 4, levels=16), {}),
    "uint16 volume": (noisy((30, 50, 64), np.uint16, 5), {}),
    "colour image": (noisy((400, 300, 3), np.uint8, 6, levels=12), {"channel_axis": -1}),
    "min_size": (noisy((500, 500), np.uint8, 7, levels=32), {"min_size": 30}),
    "sigma": (noisy((300, 500), np.uint16, 8), {"sigma": (1.5, 0.7)}),
    "mask": (noisy((400, 400), np.uint8, 9, levels=8), {"mask": noisy((400, 400), np.uint8, 10, levels=2) > 0}),
}


@pytest.mark.parametrize("workers", THREAD_COUNTS[1:] + [-1])
@pytest.mark.parametrize("case", CASES)
def test_every_thread_count_segments_as_one_thread(case, workers):
    image, kwargs = CASES[case]
    want = qor_srm.segment(image, 32.0, return_means=True, **kwargs)
    got = qor_srm.segment(image, 32.0, return_means=True, workers=workers, **kwargs)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("pairs_at_once", [0, 1000, 77_777])
def test_runs_of_pairs_on_several_threads(pairs_at_once):
    # Grids held a few pairs at a time: every run placed by all threads at once.
    before = qor_srm._pairs_at_once(pairs_at_once)
    try:
        for image, kwargs in (CASES["uint8 image"], CASES["uint32 image, few levels"], CASES["uint8 volume"]):
            want = qor_srm.segment(image, 32.0, **kwargs)
            for workers in (3, 8):
                np.testing.assert_array_equal(qor_srm.segment(image, 32.0, workers=workers, **kwargs), want)
    finally:
        qor_srm._pairs_at_once(before)


def test_workers_1_is_the_classes_single_thread():
    image = CASES["uint16 image, distinct values"][0]
    grid = qor_srm.SRM2D_u16(image, 32.0)
    grid.segment()
    labels, means = qor_srm.segment(image, 32.0, return_means=True, workers=1)
    np.testing.assert_array_equal(labels, grid.get_labels())
    np.testing.assert_array_equal(means, grid.get_result())


# Fewer pixels, rows or slices than threads, down to none.
TINY = [(1, 1), (1, 3), (3, 1), (2, 2), (3, 1, 1), (1, 1, 3), (2, 1, 2), (0, 5), (4, 0, 2)]


@pytest.mark.parametrize("smallest_share", [0, 1])
@pytest.mark.parametrize("shape", TINY, ids=str)
def test_more_threads_than_work(shape, smallest_share):
    image = np.arange(np.prod(shape), dtype=np.uint8).reshape(shape) * 40
    before = qor_srm._smallest_share(smallest_share)
    try:
        want = qor_srm.segment(image, 32.0, channel_axis=None, sigma=0.5, return_means=True)
        for workers in (8, 64):
            got = qor_srm.segment(image, 32.0, channel_axis=None, sigma=0.5, return_means=True, workers=workers)
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])
    finally:
        qor_srm._smallest_share(before)


@pytest.mark.parametrize(
    ("workers", "error", "message"),
    [
        (0, ValueError, "workers must be at least 1, or -1 for every core, not 0"),
        (-2, ValueError, "workers must be at least 1, or -1 for every core, not -2"),
        (2.0, TypeError, "workers must be an integer, not float"),
        ("4", TypeError, "workers must be an integer, not str"),
        (True, TypeError, "workers must be an integer, not bool"),
        (None, TypeError, "workers must be an integer, not NoneType"),
    ],
)
@pytest.mark.parametrize("call", ["segment", "_segment_regions", "_smooth", "hierarchy"])
def test_workers_errors(call, workers, error, message):
    image = np.zeros((4, 4), np.uint8)
    args = (image, 1.0) if call == "_smooth" else (image, 32.0)
    with pytest.raises(error, match=f"^{message}$"):
        getattr(qor_srm, call)(*args, workers=workers)


@pytest.mark.parametrize("case", ["uint8 image", "colour image", "uint8 volume", "mask"])
def test_a_hierarchy_on_several_threads_is_the_one_threads(case):
    # Its finest regions and its contrast image come from the shared-out passes.
    image, kwargs = CASES[case]
    want = qor_srm.hierarchy(image, **kwargs)
    for workers in (3, 8):
        got = qor_srm.hierarchy(image, workers=workers, **kwargs)
        np.testing.assert_array_equal(got.labels, want.labels)
        np.testing.assert_array_equal(got.linkage, want.linkage)


def test_numpy_integers_are_taken():
    image = CASES["uint8 image"][0]
    np.testing.assert_array_equal(qor_srm.segment(image, workers=np.int64(3)), qor_srm.segment(image))
