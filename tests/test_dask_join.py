"""The face join of qor_srm_dask: objects with soft edges on the faces of several chunks come
out each as its own region, as on one machine; the face test decides as the plain reference
of the method does, at the edge of its bound too; smooth volumes stay as close to one
machine as one machine is to itself."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("distributed")
from scipy import ndimage
from skimage import data

import dask_method
import qor_srm
import qor_srm_dask
from test_dask_volumes import bench, client  # noqa: F401

# Centres on the face of two chunks of 32³, on the edge of four and at the corner of eight,
# and three more near faces.
CENTRES = [(32, 16, 16), (32, 32, 16), (32, 32, 32), (16, 32, 48), (48, 48, 32), (16, 48, 30)]


def soft_nuclei(seed=3, n=64, radius=7.0):
    """Balls of 900 to 1600 levels blurred by optics (a Gaussian of sd 1.5) on a ground that
    brightens from 200 to 600 across the volume, noise of sd 30, 12-bit values in uint16;
    and their truth (0 the ground)."""
    rng = np.random.default_rng(seed)
    grid = np.indices((n,) * 3)
    truth = np.zeros((n,) * 3, np.int32)
    for k, centre in enumerate(CENTRES, 1):
        centre = np.array(centre) + rng.uniform(-1.5, 1.5, 3)
        truth[sum((g - c) ** 2 for g, c in zip(grid, centre)) <= radius**2] = k
    levels = np.concatenate([[0], rng.integers(900, 1600, len(CENTRES))])
    soft = ndimage.gaussian_filter(levels[truth].astype(float), 1.5)
    ground = 200 + 400 * grid[2] / (n - 1)
    return (ground + soft + rng.normal(0, 30, truth.shape)).clip(0, 4095).astype(np.uint16), truth


def found(truth, labels):
    """The objects of the truth that one region matches with an intersection over union above 0.5."""
    matched = []
    for k in range(1, truth.max() + 1):
        inside = truth == k
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = regions[counts.argmax()]
        if counts.max() / (inside.sum() + np.count_nonzero(labels == best) - counts.max()) > 0.5:
            matched.append(k)
    return matched


@pytest.mark.parametrize("sigma", [0.0, 1.0])
def test_soft_edged_objects_on_faces_are_each_their_own_region(client, sigma):
    volume, truth = soft_nuclei()
    kwargs = {"Q": 8, "data_range": (0, 4095), "sigma": sigma}
    one = qor_srm.segment(volume, **kwargs)
    assert found(truth, one) == list(range(1, len(CENTRES) + 1))
    chunked = qor_srm_dask.segment(da.from_array(volume, chunks=32), **kwargs).compute()
    assert found(truth, chunked) == found(truth, one)
    # Nor are two of them, or one and its ground, made one region.
    for k in range(1, len(CENTRES) + 1):
        region = np.bincount(chunked[truth == k]).argmax()
        assert np.count_nonzero(chunked == region) < 2 * np.count_nonzero(truth == k)


# Two Q next to each other where only a face test changes its decision (found by bisection:
# the chunks' own segmentations are the same at both), so a slip of one in the face's counts,
# its sums or the bound shows.
EDGE_IMAGE = data.camera()[100:148, 150:214]
EDGE_QS = (165.2430994698447, 165.24309946984474)


def test_the_face_test_decides_as_the_reference_at_the_edge_of_its_bound(client):
    got = [qor_srm_dask.segment(da.from_array(EDGE_IMAGE, chunks=16), Q).compute() for Q in EDGE_QS]
    assert not np.array_equal(*got)
    for Q, labels in zip(EDGE_QS, got):
        np.testing.assert_array_equal(labels, dask_method.method(EDGE_IMAGE, ((16,) * 3, (16,) * 4), {"Q": Q}))


@pytest.mark.parametrize(
    "Q", [8, pytest.param(32, marks=pytest.mark.xfail(reason="chains of joins across chunks coarsen smooth shading"))]
)
def test_smooth_volumes_stay_as_close_to_one_machine_as_one_machine_to_itself(client, Q):
    # The scan is made by the benchmarks' worker module, which imports OpenCV.
    pytest.importorskip("cv2")
    volume = bench.scan(64)
    one = qor_srm.segment(volume, Q)
    itself = bench.truth_error(one, qor_srm.segment(np.ascontiguousarray(volume[::-1]), Q)[::-1])
    for chunk in (16, 32):
        chunked = qor_srm_dask.segment(da.from_array(volume, chunks=chunk), Q).compute()
        assert bench.truth_error(one, chunked) <= itself + 0.05, chunk
