"""The qor-srm command on real files: what it writes equals qor_srm.segment on the arrays the
files hold, bad files are named and do not stop the others, existing outputs survive, and
neither Dask nor an interrupt changes any of that."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qor_srm

# The command's libraries, and scikit-image for the pictures, may have no build for an
# interpreter (a free-threaded one): the tests then skip.
iio = pytest.importorskip("imageio.v3")
nibabel = pytest.importorskip("nibabel")
tifffile = pytest.importorskip("tifffile")
data = pytest.importorskip("skimage.data")

COMMAND = Path(sys.executable).with_name("qor-srm")
Q = 16
AFFINE = np.array([[0.0, -2.0, 0.0, 90.0], [1.5, 0.0, 0.0, -120.0], [0.0, 0.0, 3.0, 7.5], [0.0, 0.0, 0.0, 1.0]])


def nifti(array: np.ndarray, path: Path) -> None:
    image = nibabel.Nifti1Image(array, AFFINE)
    image.header["descrip"] = b"qor-srm test volume"
    nibabel.save(image, path)


def volume(dtype, depth: int = 4) -> np.ndarray:
    coins = data.coins()[40:88, 100:164].astype(np.int64)
    return np.stack([np.roll(coins, 3 * k, axis=1) for k in range(depth)]).astype(dtype)


# name, the array the file holds, how it is written; the output goes to the same relative
# place in OUTDIR with this suffix.
GOOD = [
    ("camera.png", data.camera()[::8, ::8], lambda a, p: iio.imwrite(p, a), ".tif"),
    ("deep/er/stack.tif", volume(np.uint16) * 211, lambda a, p: tifffile.imwrite(p, a, photometric="minisblack"), ".tif"),
    ("head.nii.gz", volume(np.int16).transpose(2, 1, 0) - 100, nifti, ".nii.gz"),
    ("plain.nii", volume(np.uint8, depth=3), nifti, ".nii"),
    ("moon.npy", data.moon()[::8, ::8].astype(np.uint32) * 100_000, lambda a, p: np.save(p, a), ".npy"),
    ("signed.npy", data.camera()[::16, ::16].astype(np.int8), lambda a, p: np.save(p, a), ".npy"),
]
# name, how the file is made, what the line that names it must also say.
BAD = [
    ("corrupt.tif", lambda p: p.write_bytes(b"II*\x00 this is not the rest of a TIFF"), "cannot read it as TIFF"),
    ("cut.nii.gz", lambda p: p.write_bytes(b"\x1f\x8b\x08\x00 cut short"), "cannot read it as NIfTI"),
    ("float.tif", lambda p: tifffile.imwrite(p, np.ones((8, 8), np.float32)), "scale to an unsigned integer type first"),
    ("four.nii.gz", lambda p: nifti(np.zeros((5, 4, 3, 2), np.uint8), p), "uint8 array of shape (5, 4, 3, 2)"),
    ("colour.png", lambda p: iio.imwrite(p, data.astronaut()[::16, ::16]), "convert it to grey levels first"),
]


@pytest.fixture(scope="module")
def mixed(tmp_path_factory) -> Path:
    """A folder of good and bad files of every kind the command reads, plus a file it must
    leave alone."""
    folder = tmp_path_factory.mktemp("mixed")
    for name, array, save, _ in GOOD:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        save(array, folder / name)
    for name, make, _ in BAD:
        make(folder / name)
    (folder / "notes.txt").write_text("not an image")
    return folder


def run(*args, check_status: int | None = None) -> subprocess.CompletedProcess:
    done = subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, timeout=300)
    if check_status is not None:
        assert done.returncode == check_status, done.stderr
    return done


def load(path: Path) -> np.ndarray:
    if path.name.endswith((".nii", ".nii.gz")):
        return np.asanyarray(nibabel.load(path).dataobj)
    if path.suffix == ".npy":
        return np.load(path)
    return tifffile.imread(path)


def expected_files(kinds, names=None) -> set[str]:
    return {
        f"{name[: -len(Path(name).suffix)].removesuffix('.nii')}_{kind}{suffix}"
        for name, _, _, suffix in GOOD
        if names is None or name in names
        for kind in kinds
    }


def assert_outputs(outdir: Path, kinds=("labels", "means"), names=None) -> None:
    """OUTDIR holds exactly the outputs of the good files, each equal to qor_srm.segment."""
    written = {str(p.relative_to(outdir)) for p in outdir.rglob("*") if p.is_file()}
    assert written == expected_files(kinds, names)
    for name, array, _, suffix in GOOD:
        if names is not None and name not in names:
            continue
        labels, means = qor_srm.segment(array, Q, return_means=True)
        base = outdir / name[: -len(Path(name).suffix)].removesuffix(".nii")
        for kind, want in (("labels", labels), ("means", means)):
            if kind in kinds:
                got = load(Path(f"{base}_{kind}{suffix}"))
                assert got.dtype == want.dtype and got.shape == want.shape, (name, kind)
                np.testing.assert_array_equal(got, want, err_msg=f"{name} {kind}")


def lines_naming(stderr: str, name: str) -> list[str]:
    return [line for line in stderr.splitlines() if f"/{name}:" in line]


@pytest.mark.parametrize(
    ("options", "kinds"),
    [
        (["--output", "both", "--workers", "2"], ("labels", "means")),
        ([], ("labels",)),
        (["--output", "means", "--workers", "1"], ("means",)),
    ],
    ids=["both-2-workers", "defaults", "means-1-worker"],
)
def test_outputs_equal_segment_and_each_bad_file_gets_one_line(mixed, tmp_path, options, kinds):
    done = run(mixed, "-o", tmp_path, "--q", Q, *options, check_status=1)
    assert_outputs(tmp_path, kinds)
    for name, _, reason in BAD:
        found = lines_naming(done.stderr, name)
        assert len(found) == 1 and "failed" in found[0] and reason in found[0], done.stderr
    assert "notes.txt" not in done.stderr
    # Nothing else, such as a library's log of what it found wrong, comes between the lines.
    assert all(line.startswith("qor-srm: ") for line in done.stderr.splitlines()), done.stderr
    assert f"{len(GOOD)} done, 0 skipped, {len(BAD)} failed;" in done.stderr.splitlines()[-1]


def test_nifti_output_keeps_affine_and_header_apart_from_the_data_type(mixed, tmp_path):
    run(mixed / "head.nii.gz", "-o", tmp_path, "--q", Q, "--output", "both", check_status=0)
    source = nibabel.load(mixed / "head.nii.gz")
    for kind, dtype in (("labels", np.int32), ("means", np.int16)):
        image = nibabel.load(tmp_path / f"head_{kind}.nii.gz")
        np.testing.assert_array_equal(image.affine, AFFINE)
        assert image.get_data_dtype() == dtype
        for field in ("descrip", "pixdim", "qform_code", "sform_code", "xyzt_units", "dim"):
            np.testing.assert_array_equal(image.header[field], source.header[field], err_msg=field)


def test_existing_outputs_are_skipped_until_overwrite_is_given(mixed, tmp_path):
    run(mixed, "-o", tmp_path, "--q", Q, check_status=1)
    stale = tmp_path / "camera_labels.tif"
    stale.write_bytes(b"stale")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}

    again = run(mixed, "-o", tmp_path, "--q", Q, check_status=1)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    for name, *_ in GOOD:
        assert "skipped" in " ".join(lines_naming(again.stderr, name)), again.stderr
    assert f"0 done, {len(GOOD)} skipped, {len(BAD)} failed;" in again.stderr.splitlines()[-1]

    run(mixed, "-o", tmp_path, "--q", Q, "--overwrite", check_status=1)
    assert_outputs(tmp_path, ("labels",))


# One input of each kind of output the command writes (TIFF, NumPy, NIfTI), with the name of
# its labels output.
REPLACED = [("camera.png", "camera_labels.tif"), ("moon.npy", "moon_labels.npy"), ("plain.nii", "plain_labels.nii")]


@pytest.mark.parametrize(("name", "output"), REPLACED, ids=[name for name, _ in REPLACED])
def test_overwrite_renames_a_new_file_over_the_old_one(mixed, tmp_path, name, output):
    # A reader holding the old output, by an open handle or a hard link, keeps its bytes:
    # the new output is a new file, not the old one rewritten.
    run(mixed / name, "-o", tmp_path, "--q", 1e15, check_status=0)  # a Q far from the next run's
    output = tmp_path / output
    old = output.read_bytes()
    link = tmp_path / "held"
    os.link(output, link)
    with open(output, "rb") as held:
        run(mixed / name, "-o", tmp_path, "--q", Q, "--overwrite", check_status=0)
        assert held.read() == old
    assert link.read_bytes() == old
    assert output.read_bytes() != old and not output.samefile(link)
    array = next(array for good, array, _, _ in GOOD if good == name)
    np.testing.assert_array_equal(load(output), qor_srm.segment(array, Q))


# Runs the command with a cap on the size of any file it writes; going past the cap kills it
# (SIGXFSZ, which Python otherwise ignores), as a crash or a full disk would in mid-write.
CAPPED_COMMAND = """
import resource, runpy, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize(("name", "output"), REPLACED, ids=[name for name, _ in REPLACED])
def test_a_run_killed_while_overwriting_leaves_the_old_output_whole(mixed, tmp_path, name, output):
    outdir, fresh = tmp_path / "out", tmp_path / "fresh"
    run(mixed / name, "-o", outdir, "--q", 1e15, check_status=0)
    run(mixed / name, "-o", fresh, "--q", Q, check_status=0)
    old = (outdir / output).read_bytes()
    # The cap falls in the middle of the new output.
    limit = (fresh / output).stat().st_size // 2
    killed = subprocess.run(
        [sys.executable, "-c", CAPPED_COMMAND, str(limit), COMMAND, mixed / name, "-o", outdir, "--q", str(Q), "--overwrite"],
        capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    assert killed.returncode == -signal.SIGXFSZ, killed.stderr
    assert (outdir / output).read_bytes() == old


def test_a_folder_keeps_its_layout_and_outdir_inside_it_is_not_searched(tmp_path):
    folder = tmp_path / "scans"
    (folder / "day2").mkdir(parents=True)
    image = data.camera()[::16, ::16]
    for name in ("a.png", "day2/a.png", ".hidden.png"):
        iio.imwrite(folder / name, image)
    tifffile.imwrite(folder / "a.tif", image)  # would write a_labels.tif as a.png does
    outdir = folder / "segmented"

    first = run(folder, "-o", outdir, check_status=1)
    written = sorted(str(p.relative_to(outdir)) for p in outdir.rglob("*") if p.is_file())
    assert written == ["a_labels.tif", "day2/a_labels.tif"]
    (clash,) = [line for line in first.stderr.splitlines() if "failed:" in line]
    assert "a.tif: failed: its output name is that of" in clash and "a.png" in clash

    second = run(folder, "-o", outdir, check_status=1).stderr.splitlines()
    counters = [line.split("]")[0] for line in second if line.startswith("qor-srm: [")]
    assert counters == ["qor-srm: [1/3", "qor-srm: [2/3", "qor-srm: [3/3"], second
    assert "0 done, 2 skipped, 1 failed;" in second[-1]


@pytest.mark.parametrize(
    ("name", "reason"),
    [("missing.png", "no such file or folder"), ("notes.txt", "not a PNG, TIFF, NIfTI (.nii, .nii.gz) or .npy file")],
)
def test_a_named_input_that_is_not_a_readable_kind_fails_alone(mixed, tmp_path, name, reason):
    done = run(mixed / name, mixed / "camera.png", "-o", tmp_path, "--q", Q, check_status=1)
    assert lines_naming(done.stderr, name) == [f"qor-srm: [1/2] {mixed / name}: failed: {reason}"]
    assert_outputs(tmp_path, ("labels",), names={"camera.png"})


@pytest.fixture(scope="module")
def cluster():
    """A Dask cluster of two worker processes, as a user would start one."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as running:
        yield running.scheduler_address


@pytest.mark.parametrize("where", ["local", "cluster"])
def test_dask_runs_write_the_same_outputs(mixed, tmp_path, request, where):
    address = "local" if where == "local" else request.getfixturevalue("cluster")
    done = run(mixed, "-o", tmp_path, "--q", Q, "--output", "both", "--workers", "2", "--scheduler", address, check_status=1)
    assert_outputs(tmp_path)
    for name, _, reason in BAD:
        assert reason in " ".join(lines_naming(done.stderr, name)), done.stderr
    assert all(line.startswith("qor-srm: ") for line in done.stderr.splitlines()), done.stderr


@pytest.fixture(scope="module")
def many(tmp_path_factory) -> Path:
    """Enough noisy images that an interrupt lands while some are being written."""
    folder = tmp_path_factory.mktemp("many")
    rng = np.random.default_rng(21)
    for k in range(40):
        np.save(folder / f"noise{k:02}.npy", rng.integers(0, 60000, (384, 384), dtype=np.uint16))
    return folder


@pytest.mark.parametrize("scheduler", [[], ["--scheduler", "local"]], ids=["threads", "dask-local"])
def test_an_interrupt_leaves_only_whole_outputs(many, tmp_path, scheduler):
    # Ctrl-C signals the whole foreground process group, worker processes included.
    command = [COMMAND, many, "-o", tmp_path, "--output", "both", "--workers", "2", *scheduler]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True, start_new_session=True) as child:
        try:
            first = child.stderr.readline()
            os.killpg(child.pid, signal.SIGINT)
            rest = child.communicate(timeout=120)[1]
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
    assert "[1/40]" in first, first + rest
    assert child.returncode == 128 + signal.SIGINT, rest
    assert "qor-srm: interrupted" in rest
    written = sorted(p.name for p in tmp_path.iterdir())
    stems = sorted({name.rsplit("_", 1)[0] for name in written})
    assert 0 < len(stems) < 40, rest
    # Both outputs of a file are written before it counts as done; an interrupt between the
    # two renames can leave one of them, whole.
    for name in written:
        stem, kind = name.removesuffix(".npy").rsplit("_", 1)
        labels, means = qor_srm.segment(np.load(many / f"{stem}.npy"), 32, return_means=True)
        np.testing.assert_array_equal(np.load(tmp_path / name), labels if kind == "labels" else means)
