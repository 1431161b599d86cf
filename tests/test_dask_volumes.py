"""qor_srm_dask.segment on a LocalCluster: one chunk is qor_srm.segment exactly, chunks are
joined as a plain reference of the method joins them, shaded volumes show no chunk grid and
are segmented as well as on one machine, the labels are numbered by first voxel and do not
depend on the scheduler, and a zarr volume whose labels exceed a worker's memory is segmented
into zarr."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
from skimage import data, measure, metrics

import dask_method
import qor_srm
import qor_srm_dask

module_found = importlib.util.spec_from_file_location("dask_volumes", Path(__file__).parents[1] / "bench" / "dask_volumes.py")
bench = importlib.util.module_from_spec(module_found)
module_found.loader.exec_module(bench)


# One process of a pytest-xdist run takes this module, so that its cluster starts once.
pytestmark = pytest.mark.xdist_group("dask_volumes")


@pytest.fixture(scope="module")
def client():
    """Two worker processes, so that every task and its data go through pickling."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def noisy_blobs(n, ndim=3, fraction=0.2, seed=1, sigma=15):
    """Two grey levels in blobs, with noise: regions of all sizes, many crossing chunk faces."""
    blobs = data.binary_blobs(n, blob_size_fraction=fraction, n_dim=ndim, volume_fraction=0.3, rng=seed)
    noise = np.random.default_rng(seed).normal(0, sigma, blobs.shape)
    return (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)


def colour(image):
    """Three channels that disagree, on the last axis."""
    return np.stack([image, 255 - image, image // 2 + 60], axis=-1).astype(np.uint8)


VOLUME = noisy_blobs(40)
PICTURE = data.camera()[100:260, 150:310]
# Lit 60 levels more brightly from the first slice to the last: on one machine the ground
# splits into slabs along the drift, and a join that tests whole regions splits it on faces.
SHADED = bench.cells(48, drift=60, blob_fraction=0.1)[0]

ONE_CHUNK = {
    "grey volume": (VOLUME, {"Q": 8}),
    "grey image uint16": (PICTURE.astype(np.uint16) * 257, {"Q": 64}),
    "int8": ((VOLUME.astype(np.int16) - 128).astype(np.int8), {"Q": 8}),
    "bool": (VOLUME > 120, {"Q": 8}),
    "float with its own range": (VOLUME / 7.0, {"Q": 8}),
    "float with data_range": (VOLUME / 7.0, {"Q": 8, "data_range": (5.0, 30.0)}),
    "colour image": (colour(PICTURE), {"Q": 32, "channel_axis": -1}),
    "channels first": (np.moveaxis(colour(VOLUME), -1, 0), {"Q": 16, "channel_axis": 0}),
    "min_size": (VOLUME, {"Q": 32, "min_size": 30}),
    "colour min_size": (colour(PICTURE), {"Q": 64, "channel_axis": -1, "min_size": 50}),
    "sigma": (VOLUME, {"Q": 16, "sigma": 1.5}),
    "colour sigma min_size": (colour(PICTURE), {"Q": 32, "channel_axis": -1, "sigma": 0.8, "min_size": 20}),
    "sigma per axis": (VOLUME, {"Q": 16, "sigma": (0.5, 1.5, 0.0)}),
    "spacing": (VOLUME, {"Q": 16, "sigma": 1.5, "spacing": (3.0, 1.0, 1.0)}),
    "colour sigma per axis": (colour(PICTURE), {"Q": 32, "channel_axis": -1, "sigma": (2.0, 0.5)}),
    "shaded volume": (SHADED, {"Q": 32}),
}


@pytest.mark.parametrize("case", ONE_CHUNK)
def test_one_chunk_is_qor_srm_segment(client, case):
    image, kwargs = ONE_CHUNK[case]
    want = qor_srm.segment(image, **kwargs)
    labels = qor_srm_dask.segment(da.from_array(image, chunks=-1), **kwargs)
    assert labels.chunks == tuple((n,) for n in want.shape)
    got = labels.compute()
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("chunks", [-1, 20], ids=["one chunk", "chunks"])
def test_min_size_beyond_the_voxel_count_joins_every_region(client, chunks):
    want = qor_srm.segment(VOLUME, 32, min_size=VOLUME.size)
    assert want.max() == 1
    for min_size in (VOLUME.size + 1, 10**30):
        got = qor_srm_dask.segment(da.from_array(VOLUME, chunks=chunks), 32, min_size=min_size).compute()
        np.testing.assert_array_equal(got, want)


ENGINE, PLAIN = dask_method.engine_blocks, dask_method.reference_blocks
JOINS = {
    "shaded volume": (SHADED, 16, {"Q": 32}, ENGINE),
    "shaded volume, uneven chunks, one axis whole, min_size": (SHADED, ((16, 32), (20, 28), 48),
                                                               {"Q": 8, "min_size": 20}, ENGINE),
    "image, uneven chunks": (PICTURE, ((40, 50, 70), (16, 64, 80)), {"Q": 64}, ENGINE),
    "image, reference blocks": (PICTURE[:48, :64], 16, {"Q": 32}, PLAIN),
    "colour volume": (colour(noisy_blobs(32)), (16, 16, 16, 3), {"Q": 16, "channel_axis": -1}, ENGINE),
    "colour image, min_size": (colour(PICTURE), (64, 48, 3), {"Q": 32, "channel_axis": -1, "min_size": 30},
                               ENGINE),
    # Four levels in small patches: the min_size pass takes pairs on every voxel of each face,
    # the last of a chunk's included.
    "four levels, min_size": ((np.random.default_rng(0).integers(0, 4, (32, 16)) * 60).astype(np.uint8), 16,
                              {"Q": 32, "min_size": 3}, ENGINE),
}


@pytest.mark.parametrize("case", JOINS)
def test_chunks_are_joined_as_the_reference_joins_them(client, case):
    image, chunks, kwargs, blocks = JOINS[case]
    array = da.from_array(image, chunks=chunks)
    got = qor_srm_dask.segment(array, **kwargs).compute()
    spatial = array.chunks[:-1] if "channel_axis" in kwargs else array.chunks
    want = dask_method.method(image, array.chunks, kwargs, blocks)
    np.testing.assert_array_equal(got, want)
    # The case is worth its name: regions cross faces, and labels change across some.
    pieces = sum(len(np.unique(want[tuple(slice(s, s + n) for s, n in zip(origin, extent))]))
                 for origin, extent in chunk_boxes(spatial))
    assert want.max() < pieces and bench.face_ratio(want, spatial) > 0


def chunk_boxes(chunks):
    starts = [np.cumsum((0,) + tuple(c))[:-1] for c in chunks]
    for index in np.ndindex(*[len(c) for c in chunks]):
        yield [s[i] for s, i in zip(starts, index)], [c[i] for c, i in zip(chunks, index)]


@pytest.mark.parametrize("drift", [0, 30, 60])
@pytest.mark.parametrize("Q", [8, 32])
def test_shaded_volumes_show_no_chunk_grid(client, drift, Q):
    volume, truth = bench.cells(64, drift=drift, blob_fraction=0.1)
    one = qor_srm.segment(volume, Q)
    for chunk in (16, 32):
        array = da.from_array(volume, chunks=chunk)
        chunked = qor_srm_dask.segment(array, Q).compute()
        seams = bench.seam_ratio(chunked, one, array.chunks)
        error, one_error = bench.truth_error(truth, chunked), bench.truth_error(truth, one)
        assert seams <= 1.3 and error <= one_error + 0.02, (chunk, seams, error, one_error)


def test_a_seam_shows_in_the_seam_ratio():
    """The measure itself: labels split on one face plane, against labels split elsewhere."""
    one = np.ones((32, 32, 32), np.int32)
    one[:, :, 8:] = 2
    one[:, :, 16:] = 3
    seamed = one.copy()
    seamed[16:] += 3
    chunks = ((16, 16), (16, 16), (16, 16))
    assert bench.seam_ratio(one, one, chunks) == 1
    # Labels change across one face plane in three on one machine (and one other plane in
    # ninety), across two in three where a slab split on a face is added.
    assert bench.face_ratio(one, chunks) == pytest.approx(30)
    assert bench.seam_ratio(seamed, one, chunks) == pytest.approx(2)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler when a distributed client is active")
def test_labels_do_not_depend_on_the_scheduler_or_on_the_chunks_computed(client):
    array = da.from_array(SHADED, chunks=16)
    on_cluster = qor_srm_dask.segment(array, 32).compute()
    with dask.config.set(scheduler="threads", num_workers=3):
        on_threads = qor_srm_dask.segment(array, 32).compute()
    with dask.config.set(scheduler="synchronous"):
        one_chunk = qor_srm_dask.segment(array, 32)[16:32, 32:].compute()
    np.testing.assert_array_equal(on_threads, on_cluster)
    np.testing.assert_array_equal(one_chunk, on_cluster[16:32, 32:])


@pytest.mark.parametrize(
    ("image", "chunks", "kwargs"),
    [
        (noisy_blobs(64), 16, {"Q": 8}),
        (noisy_blobs(64), (16, 32, 24), {"Q": 8, "min_size": 20}),
        (colour(noisy_blobs(64)), (24, 24, 24, 3), {"Q": 16, "channel_axis": -1, "sigma": 1.0}),
        (noisy_blobs(200, ndim=2), (50, 60), {"Q": 16}),
    ],
    ids=["grey", "min_size", "colour sigma", "image"],
)
def test_chunked_regions_are_numbered_by_first_voxel_and_each_is_connected(client, image, chunks, kwargs):
    labels = qor_srm_dask.segment(da.from_array(image, chunks=chunks), **kwargs)
    got = labels.compute()
    flat = got.ravel()
    # Labels first appear in the order 1, 2, ..., R: the running maximum steps by one.
    steps = np.diff(np.maximum.accumulate(flat), prepend=0)
    assert flat[0] == 1 and set(np.unique(steps)) == {0, 1}
    # A region is one piece: a join that put apart regions under one label would show here.
    assert measure.label(got, connectivity=1, background=0).max() == got.max()
    if kwargs.get("min_size", 0):
        assert np.bincount(flat)[1:].min() >= kwargs["min_size"]


def test_large_regions_crossing_faces_agree_with_one_machine(client):
    volume = noisy_blobs(96, fraction=0.3, seed=2)
    one = qor_srm.segment(volume, 8)
    for chunk in (48, 32):
        got = qor_srm_dask.segment(da.from_array(volume, chunks=chunk), 8).compute()
        error, _, _ = metrics.adapted_rand_error(one, got)
        split, merged = metrics.variation_of_information(one, got)
        assert error < 0.02 and split + merged < 0.1, (chunk, error, split, merged)


def test_the_region_count_comes_from_the_same_join(client):
    labels, regions = qor_srm_dask._segment_graph(da.from_array(VOLUME, chunks=20), 8)
    got, count = client.compute([labels, regions], sync=True)
    assert count == got.max()


@pytest.mark.parametrize(
    ("argument", "kwargs", "error", "message"),
    [
        (VOLUME, {}, TypeError, "qor_srm_dask.segment takes a dask array, not numpy.ndarray: for an array in "
         "memory use qor_srm.segment, or split it with dask.array.from_array(image, chunks=...)"),
        (da.zeros((64, 64, 64), dtype=np.uint8, chunks=(32, 12, 32)), {}, ValueError,
         "qor_srm_dask.segment needs chunks of at least 16 voxels along every axis that is split; axis 1 has one "
         "of 4: rechunk the array, for example with array.rechunk({1: 64})"),
        (da.zeros((3, 64, 64), dtype=np.uint8, chunks=(3, 32, 10)), {"channel_axis": 0}, ValueError,
         "qor_srm_dask.segment needs chunks of at least 16 voxels along every axis that is split; axis 2 has one "
         "of 4: rechunk the array, for example with array.rechunk({2: 64})"),
        (da.zeros((64, 64), dtype=np.int64, chunks=32), {}, TypeError,
         "qor_srm_dask.segment takes arrays of uint8, uint16, uint32, bool, int8, int16, int32 or floating point, "
         "not int64: convert the array first, for example with array.astype(numpy.uint32) where the values fit"),
        (da.zeros(64, dtype=np.uint8), {}, ValueError, "qor_srm_dask.segment takes a 2D image or a 3D volume, not 1 "
         "spatial axes"),
        (da.zeros((2, 4, 64, 64, 3), dtype=np.uint8), {"channel_axis": -1}, ValueError,
         "qor_srm_dask.segment takes a 2D image or a 3D volume with a channel axis, not 4 spatial axes"),
        (da.zeros((64, 64), dtype=np.uint8), {"channel_axis": 2}, np.exceptions.AxisError,
         "axis 2 is out of bounds for array of dimension 2"),
        (da.zeros((64, 64), dtype=np.uint8), {"Q": 0}, ValueError, "Q must be finite and greater than 0, not 0.0"),
        (da.zeros((64, 64), dtype=np.uint8), {"min_size": -1}, ValueError, "min_size must be 0 or more, not -1"),
        (da.zeros((64, 64), dtype=np.uint8), {"sigma": float("nan")}, ValueError,
         "sigma must be finite and 0 or more, not nan"),
        (da.zeros((64, 64), dtype=np.uint8), {"sigma": (1.0, 1.0, 1.0)}, ValueError,
         "sigma must be one number or one per spatial axis (2), not 3"),
        (da.zeros((64, 64, 3), dtype=np.uint8), {"channel_axis": -1, "spacing": (1.0, 0.0)}, ValueError,
         "spacing must be positive and finite on every axis, not (1.0, 0.0)"),
        (da.zeros((64, 64), dtype=np.uint8), {"data_range": (5, 1)}, ValueError,
         "data_range of a uint8 image must be integers with 0 <= low < high <= 255, not (5, 1)"),
        (da.zeros((64, 64), dtype=np.float32), {"data_range": (1, 0)}, ValueError,
         "data_range must be two finite numbers, low <= high, not (1, 0)"),
    ],
    ids=["numpy", "small chunk", "small chunk after channels", "int64", "1D", "4D", "axis", "Q", "min_size",
         "sigma", "sigma per axis", "spacing", "data_range", "reversed data_range"],
)
def test_wrong_input_is_refused_before_anything_runs(argument, kwargs, error, message):
    with pytest.raises(error) as raised:
        qor_srm_dask.segment(argument, **kwargs)
    assert str(raised.value) == message


def test_chunks_are_only_limited_along_axes_that_are_split(client):
    slab = VOLUME[:5]
    labels = qor_srm_dask.segment(da.from_array(slab, chunks=(5, 20, 20)), 8)
    assert labels.chunks == ((5,), (20, 20), (20, 20))
    assert labels.compute().max() > 1


def test_empty_volume_gives_empty_labels():
    labels = qor_srm_dask.segment(da.zeros((0, 32, 32), dtype=np.uint8), 8).compute()
    assert labels.shape == (0, 32, 32) and labels.dtype == np.int32


@pytest.mark.parametrize(
    ("kwargs", "sigma"),
    [
        ({"sigma": 1.5}, 1.5),
        ({"sigma": 5.0}, 5.0),
        ({"sigma": (0.5, 5.0, 0.0)}, (0.5, 5.0, 0.0)),
        ({"sigma": 1.5, "spacing": (3.0, 1.0, 1.5)}, (0.5, 1.5, 1.0)),
        ({"sigma": (30.0, 1.0, 2.0)}, (30.0, 1.0, 2.0)),
        ({"sigma": 1e6}, 1e6),
    ],
    ids=["overlap within a chunk", "overlap wider than a chunk", "per axis", "spacing", "kernel across one axis",
         "kernel across every axis"],
)
def test_chunks_are_smoothed_as_the_whole_volume(client, kwargs, sigma):
    volume = noisy_blobs(48)
    labels = qor_srm_dask.segment(da.from_array(volume, chunks=16), 16, **kwargs)
    assert labels.chunks == ((16,) * 3,) * 3
    smoothed = da.from_array(qor_srm._smooth(volume, sigma), chunks=16)
    np.testing.assert_array_equal(labels.compute(), qor_srm_dask.segment(smoothed, 16).compute())


# The join itself against a plain reference: regions and pairs made up at random, with many
# ties of difference, so that the joins, the order of the min_size pass and the numbering all
# show.
def reference_join(sizes, first, joined, pairs, min_size):
    parent = list(range(len(sizes)))
    size = [int(s) for s in sizes]

    def root(r):
        while parent[r] != r:
            r = parent[r]
        return r

    def unite(a, b):
        keep, gone = min(a, b), max(a, b)
        size[keep], parent[gone] = size[a] + size[b], keep

    for lower, upper in zip(*joined):
        a, b = root(lower), root(upper)
        if a != b:
            unite(a, b)
    edge, diff, lower, upper = pairs
    for _, _, lower, upper in sorted(zip(diff.tolist(), edge.tolist(), lower.tolist(), upper.tolist())):
        a, b = root(lower), root(upper)
        if a != b and min(size[a], size[b]) < min_size:
            unite(a, b)
    roots = sorted({root(r) for r in range(len(sizes))},
                   key=lambda r: min(first[i] for i in range(len(sizes)) if root(i) == r))
    label = {r: n + 1 for n, r in enumerate(roots)}
    return np.array([label[root(r)] for r in range(len(sizes))])


@pytest.mark.parametrize("seed", range(8))
def test_join_agrees_with_a_plain_reference(seed):
    rng = np.random.default_rng(seed)
    regions = 60
    sizes = rng.integers(1, 60, regions)
    first = rng.permutation(10_000)[:regions]
    joined = rng.integers(0, regions, (2, 25 + 5 * seed))
    count = 150
    pairs = (rng.choice(20_000, count, replace=False).astype(np.uint64), rng.integers(0, 6, count).astype(np.uint32),
             rng.integers(0, regions, count), rng.integers(0, regions, count))
    min_size = (0, 40)[seed % 2]
    got = qor_srm._join_regions(sizes, first, tuple(joined), pairs, min_size=min_size)
    np.testing.assert_array_equal(got, reference_join(sizes, first, joined, pairs, min_size))
    assert 1 < got.max() < regions


@pytest.mark.parametrize("shape", [(40, 50), (12, 20, 16), (1, 30), (30, 1, 5)], ids=str)
def test_connected_pieces_are_those_of_skimage_numbered_by_first_voxel(shape):
    # Few labels at random make regions of many pieces, some winding.
    labels = np.random.default_rng(len(shape)).integers(0, 3, shape) * 7
    got = qor_srm._connected_pieces(labels)
    want = measure.label(labels, background=-1, connectivity=1)
    steps = np.diff(np.maximum.accumulate(got.ravel()), prepend=0)
    assert set(np.unique(steps)) == {0, 1}
    # One piece for one piece: each label of one is one label of the other.
    pairs = np.unique(np.stack([got.ravel(), want.ravel()]), axis=1)
    assert pairs.shape[1] == got.max() == want.max()


@pytest.mark.parametrize(
    ("sizes", "first", "joined", "pairs", "error", "message"),
    [
        ([1, 0], [0, 1], ([], []), None, ValueError, "every region must hold at least one pixel"),
        ([1, 1], [0, 1], ([0], [2]), None, IndexError, "a pair names a region outside the table"),
        ([1, 1], [0, 1], ([0, 1], [1]), None, ValueError, "the arrays of joined regions must be of one length"),
        ([1, 1], [0], ([], []), None, ValueError, "first and labels must hold one value per region"),
        ([1, 1], [0, 1], ([], []), ([0], [1], [0], [-1]), IndexError, "a pair names a region outside the table"),
    ],
    ids=["empty region", "joined outside", "joined lengths", "first", "pair outside"],
)
def test_join_refuses_tables_that_do_not_fit(sizes, first, joined, pairs, error, message):
    pairs = pairs or ([], [], [], [])
    with pytest.raises(error, match=f"^{message}$"):
        qor_srm._join_regions(np.array(sizes), np.array(first), joined, pairs, min_size=2)


def write_zarr(path, array, chunks):
    """Without dask, which would hand the array to the test's cluster."""
    zarr = pytest.importorskip("zarr")
    zarr.open_array(str(path), mode="w", shape=array.shape, chunks=chunks, dtype=array.dtype)[:] = array


@pytest.mark.slow
def test_labels_larger_than_a_worker_memory_limit_go_to_zarr(tmp_path):
    zarr = pytest.importorskip("zarr")
    shape, chunks, limit = (512, 512, 512), 128, 500 * 2**20
    assert np.prod(shape) * 4 > limit
    write_zarr(tmp_path / "volume.zarr", np.tile(noisy_blobs(128, fraction=0.1), (4, 4, 4)), chunks)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, memory_limit=limit,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        labels = qor_srm_dask.segment(da.from_zarr(str(tmp_path / "volume.zarr")), 8)
        labels.to_zarr(str(tmp_path / "labels.zarr"))
    stored = zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")
    assert stored.shape == shape and stored.chunks == (chunks,) * 3 and stored.dtype == np.int32
    start = stored[:8].ravel()
    assert start[0] == 1 and set(np.unique(np.diff(np.maximum.accumulate(start)))) == {0, 1}
    assert stored[-8:].max() > start.max()


# The command on zarr arrays, beside a picture; the small-chunked one is refused on its own.
@pytest.fixture
def zarr_folder(tmp_path):
    pytest.importorskip("zarr")
    iio = pytest.importorskip("imageio.v3")
    folder = tmp_path / "scans"
    (folder / "deep").mkdir(parents=True)
    iio.imwrite(folder / "camera.png", data.camera()[::8, ::8])
    write_zarr(folder / "deep" / "blobs.zarr", VOLUME, (20, 20, 40))
    write_zarr(folder / "fine.zarr", VOLUME, 8)
    return folder


@pytest.mark.parametrize("scheduler", [[], ["--scheduler", "local"]], ids=["threads", "dask-local"])
def test_the_command_writes_zarr_labels_in_the_input_chunks(zarr_folder, tmp_path, scheduler):
    import subprocess
    import sys

    import zarr

    out = tmp_path / "out"
    command = [sys.executable, "-m", "qor_srm_cli", zarr_folder, "-o", out, "--q", "8", "--workers", "2", *scheduler]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    stored = zarr.open_array(str(out / "deep" / "blobs_labels.zarr"), mode="r")
    want = qor_srm_dask.segment(da.from_array(VOLUME, chunks=(20, 20, 40)), 8).compute()
    assert stored.chunks == (20, 20, 40)
    np.testing.assert_array_equal(stored[:], want)
    assert f"blobs.zarr: {want.max()} regions" in done.stderr
    assert "fine.zarr: failed: uint8 array of shape (40, 40, 40): qor_srm_dask.segment needs chunks of at least 16" \
        in done.stderr
    assert sorted(p.name for p in out.rglob("*") if "labels" in p.name) == ["blobs_labels.zarr", "camera_labels.tif"]


def test_the_command_gives_zarr_volumes_labels_only(zarr_folder, tmp_path):
    import subprocess
    import sys

    volume, out = zarr_folder / "deep" / "blobs.zarr", tmp_path / "out"
    command = [sys.executable, "-m", "qor_srm_cli", volume, "-o", out, "--output", "both"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "blobs.zarr: failed: a zarr volume gives labels only: run it with --output labels" in done.stderr
    assert list(out.iterdir()) == []
