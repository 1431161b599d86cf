"""qor_srm_dask.segment on a LocalCluster: one chunk is qor_srm.segment exactly, chunks are
joined as the engine would join them, the labels are numbered by first voxel, and a zarr
volume whose labels exceed a worker's memory is segmented into zarr."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
from skimage import data, measure, metrics

import qor_srm
import qor_srm_dask
from reference import log_delta_for, merge_test, scale_for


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


def constant_chunks(chunks, seed, channels=0, specks=()):
    """Every chunk (chunks as dask gives them) of one value, or colour, close to its
    neighbours' so that some faces join and some do not, and specks: 2×2(×2) cubes of a far
    value at the given corners.  Segmented whole, the engine joins the equal pairs inside
    each chunk first, then meets the face pairs in the order the join takes them, and the
    specks' pairs only after every face pair, too different to merge by the test: chunked
    and whole agree exactly."""
    rng = np.random.default_rng(seed)
    image = 100 + rng.integers(0, 30, [len(c) for c in chunks] + ([channels] if channels else []))
    for axis, sizes in enumerate(chunks):
        image = np.repeat(image, sizes, axis=axis)
    image = image.astype(np.uint8)
    for corner in specks:
        image[tuple(slice(c, c + 2) for c in corner)] = 250
    return image


def regular(shape, chunk):
    return tuple((chunk,) * (n // chunk) for n in shape)


SPECKS_3D = [(0, 0, 0), (15, 20, 5), (30, 31, 47), (10, 40, 40)]
SPECKS_2D = [(0, 0), (15, 31), (40, 7), (63, 63)]
UNEVEN = ((20, 20, 30), (16, 24, 40, 20))

JOINS = {
    "volume": (regular((48, 64, 64), 16), {"seed": 0}, {"Q": 32}),
    "volume, specks, min_size": (regular((48, 64, 64), 16), {"seed": 1, "specks": SPECKS_3D},
                                 {"Q": 32, "min_size": 9}),
    "image, uneven chunks": (UNEVEN, {"seed": 2}, {"Q": 256}),
    "image, specks, min_size": (regular((64, 96), 16), {"seed": 3, "specks": SPECKS_2D}, {"Q": 256, "min_size": 5}),
    "colour volume": (regular((32, 48, 48), 16), {"seed": 4, "channels": 3}, {"Q": 32, "channel_axis": -1}),
    "colour image, specks": (regular((64, 64), 16), {"seed": 5, "channels": 3, "specks": SPECKS_2D},
                             {"Q": 256, "channel_axis": -1, "min_size": 5}),
}


@pytest.mark.parametrize("case", JOINS)
def test_chunks_are_joined_as_the_engine_joins_them(client, case):
    chunks, made, kwargs = JOINS[case]
    image = constant_chunks(chunks, **made)
    want = qor_srm.segment(image, **kwargs)
    # The case is worth its name: some chunks joined, some not.
    assert 1 < want.max() < np.prod([len(c) for c in chunks])
    if "channels" in made:
        chunks += ((3,),)
    got = qor_srm_dask.segment(da.from_array(image, chunks=chunks), **kwargs).compute()
    np.testing.assert_array_equal(got, want)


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
        (da.zeros((64, 64), dtype=np.uint8), {"data_range": (0, 1)}, ValueError,
         "data_range applies to floating-point images, not to uint8"),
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
# ties of difference, so that the order, the update of the means and the min_size pass all
# show.
def reference_join(sizes, means, first, faces, inner, Q, pixels, min_size, max_bound_size=None):
    levels, scale, log_delta = 256, scale_for(256, Q), log_delta_for(pixels)
    parent = list(range(len(sizes)))
    size = [int(s) for s in sizes]
    mean = [list(map(float, row)) for row in means]

    def root(r):
        while parent[r] != r:
            r = parent[r]
        return r

    def order(pairs):
        edge, diff, lower, upper = pairs
        return sorted(zip(diff.tolist(), edge.tolist(), lower.tolist(), upper.tolist()))

    for _, _, lower, upper in order(faces):
        a, b = root(lower), root(upper)
        if a != b and all(merge_test(mean[a][c], size[a], mean[b][c], size[b], levels, scale, log_delta,
                                     max_bound_size) for c in range(len(mean[a]))):
            keep, gone = min(a, b), max(a, b)
            total = size[a] + size[b]
            mean[keep] = [(mb * size[b] + ma * size[a]) / total for ma, mb in zip(mean[a], mean[b])]
            size[keep], parent[gone] = total, keep
    for _, _, lower, upper in sorted(order(faces) + order(inner)):
        a, b = root(lower), root(upper)
        if a != b and min(size[a], size[b]) < min_size:
            keep, gone = min(a, b), max(a, b)
            size[keep], parent[gone] = size[a] + size[b], keep
    roots = sorted({root(r) for r in range(len(sizes))},
                   key=lambda r: min(first[i] for i in range(len(sizes)) if root(i) == r))
    label = {r: n + 1 for n, r in enumerate(roots)}
    return np.array([label[root(r)] for r in range(len(sizes))])


def random_pairs(rng, regions, count, edges):
    edge = rng.choice(edges, count, replace=False).astype(np.uint64)
    return (edge, rng.integers(0, 6, count).astype(np.uint32), rng.integers(0, regions, count),
            rng.integers(0, regions, count))


@pytest.mark.parametrize("seed", range(12))
def test_join_agrees_with_a_plain_reference(seed):
    rng = np.random.default_rng(seed)
    regions, channels = 40, 1 + seed % 3
    sizes = rng.integers(1, 60, regions)
    means = rng.integers(60, 200, (regions, channels)) + rng.random((regions, channels)) * (seed % 2)
    first = rng.permutation(10_000)[:regions]
    edges = rng.permutation(20_000)
    faces = random_pairs(rng, regions, 120, edges[:10_000])
    inner = random_pairs(rng, regions, 80, edges[10_000:])
    Q, pixels, min_size = 8.0 + seed, 4000, (0, 25)[seed % 2]
    got = qor_srm._join_regions(sizes, means, first, faces, inner, Q=Q, bits=8, pixels=pixels, min_size=min_size)
    want = reference_join(sizes, means, first, faces, inner, Q, pixels, min_size)
    np.testing.assert_array_equal(got, want)
    assert 1 < got.max() < regions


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
