"""The qor-srm command on real files: what it writes equals qor_srm.segment on the arrays the
files hold, bad files are named and do not stop the others, existing outputs survive, and
neither Dask nor an interrupt changes any of that."""

import dataclasses
import os
import signal
import socket
import subprocess
import sys
import time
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

# Inputs of integers that use few of their type's levels are meant here; the command's line
# about them is tested on its own.
pytestmark = pytest.mark.filterwarnings("ignore:the values of this:UserWarning")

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


def jpeg(array: np.ndarray) -> np.ndarray:
    """What a JPEG file of array decodes to: the encoder is deterministic, so this is what the
    command reads from the file the fixture writes."""
    return iio.imread(iio.imwrite("<bytes>", array, extension=".jpg"))


def rgb_tiff(array, path):
    tifffile.imwrite(path, array, photometric="rgb")


def hyperstack(axes: str):
    """Saves as an ImageJ hyperstack that records axes."""
    return lambda array, path: tifffile.imwrite(path, array, imagej=True, metadata={"axes": axes})


def ome(axes: str):
    """Saves as an OME-TIFF that records axes."""
    return lambda array, path: tifffile.imwrite(path, array, ome=True, metadata={"axes": axes})


def save_npy(array, path):
    np.save(path, array)


def float_picture() -> np.ndarray:
    """Scanner-like floating-point data, far from [0, 1], with a few hot pixels."""
    picture = data.camera()[::8, ::8] * 16.5 - 900.0
    picture[5, 7] = picture[40, 2] = 30000.0
    return picture.astype(np.float32)


@dataclasses.dataclass
class Good:
    """A file the command segments: its name, the array written to it and how; the suffix
    of its outputs; the pixels qor_srm.segment is given for it (None: the array written)
    and its channel axis."""

    name: str
    written: np.ndarray
    save: object
    suffix: str
    pixels: np.ndarray | None = None
    channel_axis: int | None = None

    @property
    def segmented(self) -> np.ndarray:
        return self.written if self.pixels is None else self.pixels


ASTRONAUT = data.astronaut()[::16, ::16]
RGBA = np.dstack([ASTRONAUT.astype(np.uint16) * 257, np.full(ASTRONAUT.shape[:2], 65535, np.uint16)])
GOOD = [
    Good("camera.png", data.camera()[::8, ::8], lambda a, p: iio.imwrite(p, a), ".tif"),
    Good("deep/er/stack.tif", volume(np.uint16) * 211, lambda a, p: tifffile.imwrite(p, a, photometric="minisblack"), ".tif"),
    Good("head.nii.gz", volume(np.int16).transpose(2, 1, 0) - 100, nifti, ".nii.gz"),
    Good("plain.nii", volume(np.uint8, depth=3), nifti, ".nii"),
    Good("moon.npy", data.moon()[::8, ::8].astype(np.uint32) * 100_000, lambda a, p: np.save(p, a), ".npy"),
    Good("signed.npy", data.camera()[::16, ::16].astype(np.int8), lambda a, p: np.save(p, a), ".npy"),
    # A volume whose last axis has 3 voxels is a volume, not colour.
    Good("three.npy", volume(np.uint8).transpose(1, 2, 0)[..., :3], lambda a, p: np.save(p, a), ".npy"),
    Good("colour.png", ASTRONAUT, lambda a, p: iio.imwrite(p, a), ".tif", channel_axis=-1),
    Good("photo.JPG", ASTRONAUT, lambda a, p: iio.imwrite(p, a, extension=".jpg"), ".tif", jpeg(ASTRONAUT), -1),
    Good("grey.jpeg", data.coins()[::8, ::8], lambda a, p: iio.imwrite(p, a, extension=".jpg"), ".tif",
         jpeg(data.coins()[::8, ::8])),
    Good("alpha.png", np.dstack([data.moon()[::8, ::8]] * 2), lambda a, p: iio.imwrite(p, a), ".tif",
         data.moon()[::8, ::8]),
    Good("rgba.tif", RGBA, rgb_tiff, ".tif", RGBA[..., :3], -1),
    Good("float.tif", float_picture(), lambda a, p: tifffile.imwrite(p, a), ".tif"),
    Good("float_colour.tif", (ASTRONAUT / 255).astype(np.float32), rgb_tiff, ".tif", channel_axis=-1),
    # Files that name their axes: C holds the channels, wherever it is.
    Good("hyper_zcyx.tif", np.stack([volume(np.uint8), 255 - volume(np.uint8)], axis=1), hyperstack("ZCYX"),
         ".tif", channel_axis=1),
    Good("ome_cyx.tif", volume(np.uint16, 3) * 257, ome("CYX"), ".tif", channel_axis=0),
]
# name, how the file is made, what the line that names it must also say.
BAD = [
    ("corrupt.tif", lambda p: p.write_bytes(b"II*\x00 this is not the rest of a TIFF"), "cannot read it as TIFF"),
    ("cut.nii.gz", lambda p: p.write_bytes(b"\x1f\x8b\x08\x00 cut short"), "cannot read it as NIfTI"),
    ("cut.jpg", lambda p: p.write_bytes(b"\xff\xd8\xff\xe0 cut short"), "cannot read it as JPEG"),
    ("nan.tif", lambda p: tifffile.imwrite(p, np.full((8, 8), np.nan, np.float32)), "image holds NaN or infinite values"),
    ("four.nii.gz", lambda p: nifti(np.zeros((5, 4, 3, 2), np.uint8), p), "uint8 array of shape (5, 4, 3, 2)"),
]


@pytest.fixture(scope="module")
def mixed(tmp_path_factory) -> Path:
    """A folder of good and bad files of every kind the command reads, plus a file it must
    leave alone."""
    folder = tmp_path_factory.mktemp("mixed")
    for good in GOOD:
        (folder / good.name).parent.mkdir(parents=True, exist_ok=True)
        good.save(good.written, folder / good.name)
    for name, make, _ in BAD:
        make(folder / name)
    (folder / "notes.txt").write_text("not an image")
    return folder


def run(*args, check_status: int | None = None, env=None) -> subprocess.CompletedProcess:
    done = subprocess.run([COMMAND, *map(str, args)], capture_output=True, text=True, timeout=300, env=env)
    if check_status is not None:
        assert done.returncode == check_status, done.stderr
    return done


def load(path: Path) -> np.ndarray:
    if path.name.endswith((".nii", ".nii.gz")):
        return np.asanyarray(nibabel.load(path).dataobj)
    if path.suffix == ".npy":
        return np.load(path)
    return tifffile.imread(path)


def output_base(name: str) -> str:
    return name[: -len(Path(name).suffix)].removesuffix(".nii")


def expected_files(kinds, names=None) -> set[str]:
    return {
        f"{output_base(good.name)}_{kind}{good.suffix}"
        for good in GOOD
        if names is None or good.name in names
        for kind in kinds
    }


def assert_outputs(outdir: Path, kinds=("labels", "means"), names=None) -> None:
    """OUTDIR holds exactly the outputs of the good files, each equal to qor_srm.segment."""
    written = {str(p.relative_to(outdir)) for p in outdir.rglob("*") if p.is_file()}
    assert written == expected_files(kinds, names)
    for good in GOOD:
        if names is not None and good.name not in names:
            continue
        labels, means = qor_srm.segment(good.segmented, Q, channel_axis=good.channel_axis, return_means=True)
        base = outdir / output_base(good.name)
        for kind, want in (("labels", labels), ("means", means)):
            if kind in kinds:
                got = load(Path(f"{base}_{kind}{good.suffix}"))
                assert got.dtype == want.dtype and got.shape == want.shape, (good.name, kind)
                np.testing.assert_array_equal(got, want, err_msg=f"{good.name} {kind}")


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
    for good in GOOD:
        assert "skipped" in " ".join(lines_naming(again.stderr, good.name)), again.stderr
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
    case = good(name)
    np.testing.assert_array_equal(load(output), qor_srm.segment(case.segmented, Q, channel_axis=case.channel_axis))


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
    [("missing.png", "no such file or folder"), ("notes.txt", "not a PNG, JPEG, TIFF, NIfTI (.nii, .nii.gz) or .npy file, nor a .zarr folder")],
)
def test_a_named_input_that_is_not_a_readable_kind_fails_alone(mixed, tmp_path, name, reason):
    done = run(mixed / name, mixed / "camera.png", "-o", tmp_path, "--q", Q, check_status=1)
    assert lines_naming(done.stderr, name) == [f"qor-srm: [1/2] {mixed / name}: failed: {reason}"]
    assert_outputs(tmp_path, ("labels",), names={"camera.png"})


def good(name: str) -> Good:
    return next(case for case in GOOD if case.name == name)


def assert_written(path: Path, want: np.ndarray) -> None:
    got = load(path)
    assert got.dtype == want.dtype and got.shape == want.shape, path.name
    np.testing.assert_array_equal(got, want, err_msg=path.name)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--q", "0"], "argument --q: expected a finite number above 0, not '0'"),
        (["--q", "-1"], "argument --q: expected a finite number above 0, not '-1'"),
        (["--q", "nan"], "argument --q: expected a finite number above 0, not 'nan'"),
        (["--q", "inf"], "argument --q: expected a finite number above 0, not 'inf'"),
        (["--min-size", "-1"], "argument --min-size: expected a whole number, 0 or more, not '-1'"),
        (["--min-size", "2.5"], "argument --min-size: expected a whole number, 0 or more, not '2.5'"),
        (["--max-bound-size", "0"], "argument --max-bound-size: expected a whole number, 1 or more, not '0'"),
        (["--max-bound-size", "3e3"], "argument --max-bound-size: expected a whole number, 1 or more, not '3e3'"),
        (["--sigma", "-0.5"], "argument --sigma: expected a finite number, 0 or more, not '-0.5'"),
        (["--sigma", "nan"], "argument --sigma: expected a finite number, 0 or more, not 'nan'"),
        (["--data-range", "5", "1"], "argument --data-range: expected LO at most HI, not 5 1"),
        (["--data-range", "0", "inf"], "argument --data-range: expected a finite number, not 'inf'"),
        (["--workers", "0"], "argument --workers: expected at least 1"),
        (["--scheduler", "lcoal"], "argument --scheduler: 'lcoal' is not a scheduler address (missing port "
         "number in address 'lcoal'): expected tcp://HOST:PORT or local"),
        (["--scheduler", "tpc://127.0.0.1:8786"], "argument --scheduler: 'tpc://127.0.0.1:8786' is not a "
         "scheduler address (unknown address scheme 'tpc' (known schemes: ['inproc', 'tcp', 'tls', 'ucx', 'ws', "
         "'wss'])): expected tcp://HOST:PORT or local"),
        (["--scheduler", "127.0.0.1:87860"], "argument --scheduler: '127.0.0.1:87860' is not a scheduler "
         "address (the port is not in 1-65535): expected tcp://HOST:PORT or local"),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else "",
)
def test_a_wrong_option_is_one_line_and_exit_status_2_before_anything_is_written(mixed, tmp_path, options, message):
    outdir = tmp_path / "out"
    done = run(mixed / "camera.png", "-o", outdir, *options)
    assert (done.returncode, done.stderr) == (2, f"qor-srm: error: {message}\n")
    assert not outdir.exists()


def refused_address() -> str:
    """The address of a port on this machine that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"tcp://127.0.0.1:{probe.getsockname()[1]}"


@pytest.mark.parametrize(
    ("address", "cause"),
    [(refused_address, "connection refused"), (lambda: "tcp://no-such-host.invalid:8786", "")],
    ids=["refused", "unknown-host"],
)
def test_a_scheduler_that_cannot_be_reached_is_one_line_and_exit_status_2(mixed, tmp_path, address, cause):
    # Dask's Client retries such a connection until its connect timeout, here an hour: the
    # command must find out without it.
    address = address()
    outdir = tmp_path / "out"
    done = run(mixed / "camera.png", "-o", outdir, "--scheduler", address,
               env={**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "3600s"})
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"qor-srm: error: cannot reach the Dask scheduler at {address}: {cause}"), line
    assert not outdir.exists()


@pytest.mark.parametrize("name", ["colour.png", "photo.JPG", "rgba.tif", "float_colour.tif", "camera.png"])
def test_grey_segments_the_luminance_that_rgb2gray_gives(mixed, tmp_path, name):
    color = pytest.importorskip("skimage.color")
    util = pytest.importorskip("skimage.util")
    case = good(name)
    pixels = case.segmented
    if case.channel_axis is not None:
        luminance = color.rgb2gray(pixels)
        rounded = {np.dtype(np.uint8): util.img_as_ubyte, np.dtype(np.uint16): util.img_as_uint}
        pixels = rounded[pixels.dtype](luminance) if pixels.dtype in rounded else luminance
    labels, means = qor_srm.segment(pixels, Q, return_means=True)

    run(mixed / name, "-o", tmp_path, "--q", Q, "--grey", "--output", "both", check_status=0)
    base = tmp_path / Path(output_base(name)).name
    assert_written(Path(f"{base}_labels.tif"), labels)
    assert_written(Path(f"{base}_means.tif"), means)


def test_colour_means_are_an_rgb_tiff(mixed, tmp_path):
    run(mixed / "rgba.tif", "-o", tmp_path, "--output", "means", check_status=0)
    with tifffile.TiffFile(tmp_path / "rgba_means.tif") as tiff:
        assert tiff.pages[0].photometric == tifffile.PHOTOMETRIC.RGB
        assert tiff.series[0].shape == RGBA.shape[:2] + (3,)


@pytest.mark.parametrize("settings", [{"min_size": 20}, {"sigma": 1.5}, {"min_size": 5, "sigma": 0.8}], ids=str)
def test_min_size_and_sigma_reach_the_function(mixed, tmp_path, settings):
    names = ["colour.png", "deep/er/stack.tif", "float.tif", "signed.npy"]
    options = [text for key, value in settings.items() for text in (f"--{key.replace('_', '-')}", str(value))]
    run(*(mixed / name for name in names), "-o", tmp_path, "--q", Q, "--output", "both", *options, check_status=0)
    for name in names:
        case = good(name)
        labels, means = qor_srm.segment(case.segmented, Q, channel_axis=case.channel_axis, return_means=True, **settings)
        assert not np.array_equal(labels, qor_srm.segment(case.segmented, Q, channel_axis=case.channel_axis)), name
        base = tmp_path / Path(output_base(name)).name
        assert_written(Path(f"{base}_labels{case.suffix}"), labels)
        assert_written(Path(f"{base}_means{case.suffix}"), means)


def test_min_size_beyond_the_pixel_count_joins_as_the_pixel_count_does(mixed, tmp_path):
    names = ["colour.png", "deep/er/stack.tif", "moon.npy"]
    run(*(mixed / name for name in names), "-o", tmp_path, "--output", "both", "--min-size", 10**30, check_status=0)
    for name in names:
        case = good(name)
        channels = 1 if case.channel_axis is None else case.segmented.shape[case.channel_axis]
        pixels = case.segmented.size // channels
        labels, means = qor_srm.segment(case.segmented, 32, channel_axis=case.channel_axis, min_size=pixels,
                                        return_means=True)
        base = tmp_path / Path(output_base(name)).name
        assert_written(Path(f"{base}_labels{case.suffix}"), labels)
        assert_written(Path(f"{base}_means{case.suffix}"), means)
def test_max_bound_size_reaches_the_function(mixed, tmp_path):
    # Regions merge more readily with the cap, so a Q that leaves many regions shows it.
    names = ["colour.png", "deep/er/stack.tif", "float.tif", "signed.npy"]
    run(*(mixed / name for name in names), "-o", tmp_path, "--q", "1024", "--max-bound-size", "30", check_status=0)
    for name in names:
        case = good(name)
        labels = qor_srm.segment(case.segmented, 1024, channel_axis=case.channel_axis, max_bound_size=30)
        assert not np.array_equal(labels, qor_srm.segment(case.segmented, 1024, channel_axis=case.channel_axis)), name
        assert_written(Path(f"{tmp_path / Path(output_base(name)).name}_labels{case.suffix}"), labels)


# Twelve-bit data in uint16: three time points, each of its own range (0..4080 and up).
TWELVE_BIT = (volume(np.uint16, 6) * 16).reshape(3, 2, 48, 64) + np.uint16(7) * np.arange(3, dtype=np.uint16)[:, None, None, None]
# Microscopy files: the axes they name decide how they are segmented.
MICROSCOPY = {
    "t_zyx.tif": (np.stack([volume(np.uint8, 2) + np.uint8(9 * t) for t in range(3)]), hyperstack("TZYX")),
    "t_zcyx.tif": (np.stack([np.stack([volume(np.uint8, 2), 255 - volume(np.uint8, 2)], axis=1)] * 2),
                   hyperstack("TZCYX")),
    "ome_ctyx.tif": (np.stack([volume(np.uint16, 3) * 257, 65535 - volume(np.uint16, 3) * 200]), ome("CTYX")),
    "t_yx.tif": (volume(np.uint8, 3), hyperstack("TYX")),
    "twelve.tif": (TWELVE_BIT, hyperstack("TZYX")),
    "twelve.npy": (TWELVE_BIT[0, 0], save_npy),
    "ome_ayx.tif": (volume(np.uint8, 2), ome("AYX")),
    "cyx.npy": (np.stack([volume(np.uint8, 1)[0], 255 - volume(np.uint8, 1)[0]]), save_npy),
    "yxc.npy": (volume(np.float32, 3).transpose(1, 2, 0) / 7, save_npy),
    "rgb_first.npy": (data.astronaut()[:384:8, :512:8].transpose(2, 0, 1).copy(), save_npy),
    "pages.tif": (volume(np.uint16, 2) * 200, lambda a, p: tifffile.imwrite(p, a)),
    "channels.nii.gz": (volume(np.int16, 8).reshape(2, 4, 48, 64).transpose(3, 2, 1, 0) * 50, nifti),
    "rgb.tif": (data.astronaut()[:384:8, :512:8], rgb_tiff),
    "grey.npy": (volume(np.uint16, 1)[0] * 257, save_npy),
    "mask.png": (np.where(np.add.outer(np.arange(48), np.arange(64)) < 70, 255, 0).astype(np.uint8),
                 lambda a, p: iio.imwrite(p, a)),
}


@pytest.fixture(scope="module")
def microscopy(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("microscopy")
    for name, (array, save) in MICROSCOPY.items():
        save(array, folder / name)
    return folder


def segment_by_axes(array: np.ndarray, axes: str, **settings) -> tuple[np.ndarray, np.ndarray]:
    """What the command must write for a file of these axes: every time point segmented
    alone, with C as its channel axis, and put back in place in labels (axes without C) and
    means (axes as they are)."""
    if "T" not in axes:
        channel = axes.index("C") if "C" in axes else None
        return qor_srm.segment(array, Q, channel_axis=channel, return_means=True, **settings)
    point = axes.replace("T", "")
    done = [segment_by_axes(np.moveaxis(array, axes.index("T"), 0)[t], point, **settings)
            for t in range(array.shape[axes.index("T")])]
    labels = np.stack([labels for labels, _ in done], axis=axes.replace("C", "").index("T"))
    return labels, np.stack([means for _, means in done], axis=axes.index("T"))


def recorded_axes(path: Path) -> str:
    with tifffile.TiffFile(path) as tiff:
        return tiff.series[0].axes


@pytest.mark.parametrize(
    ("name", "axes"),
    [("t_zyx.tif", "TZYX"), ("t_zcyx.tif", "TZCYX"), ("ome_ctyx.tif", "CTYX"), ("t_yx.tif", "TYX")],
)
def test_a_time_axis_is_segmented_one_time_point_at_a_time(microscopy, tmp_path, name, axes):
    done = run(microscopy / name, "-o", tmp_path, "--q", Q, "--output", "both", check_status=0)
    array = MICROSCOPY[name][0]
    labels, means = segment_by_axes(array, axes)
    stem = name.removesuffix(".tif")
    assert_written(tmp_path / f"{stem}_labels.tif", labels)
    assert_written(tmp_path / f"{stem}_means.tif", means)
    # The outputs name their axes too, T where it was, C only in the means.
    assert recorded_axes(tmp_path / f"{stem}_labels.tif") == axes.replace("C", "")
    assert recorded_axes(tmp_path / f"{stem}_means.tif") == axes
    # Labels start again at 1 in each time point; the line counts the regions of them all.
    time_points = np.moveaxis(labels, axes.replace("C", "").index("T"), 0)
    assert all(point.min() == 1 for point in time_points)
    regions = sum(int(point.max()) for point in time_points)
    assert f": {regions} regions (" in done.stderr.splitlines()[0], done.stderr


@pytest.mark.parametrize(
    ("name", "flag", "axis"),
    [
        ("cyx.npy", "0", 0),
        ("yxc.npy", "-1", -1),
        ("pages.tif", "0", 0),  # a plain multi-page TIFF does not say what its pages are
        ("channels.nii.gz", "3", 3),
        ("rgb.tif", "-1", -1),  # agrees with the file
        ("hyper_zcyx.tif", "-3", 1),  # agrees with the file
    ],
)
def test_channel_axis_names_the_channels_of_files_that_do_not(mixed, microscopy, tmp_path, name, flag, axis):
    source = mixed / name if name == "hyper_zcyx.tif" else microscopy / name
    array = good(name).written if name == "hyper_zcyx.tif" else MICROSCOPY[name][0]
    run(source, "-o", tmp_path, "--q", Q, "--output", "both", "--channel-axis", flag, check_status=0)
    labels, means = qor_srm.segment(array, Q, channel_axis=axis, return_means=True)
    base, suffix = output_base(name), name[len(output_base(name)):]
    assert_written(tmp_path / f"{base}_labels{suffix}", labels)
    assert_written(tmp_path / f"{base}_means{suffix}", means)


@pytest.mark.parametrize(
    ("name", "options", "reason"),
    [
        ("ome_ayx.tif", [], "its axes AYX hold an axis A (angle): only Z, Y, X, C (channels), S (colour) and T "
         "(time) are read"),
        ("t_zcyx.tif", ["--channel-axis", "1"], "--channel-axis 1 is its Z axis, but its axes TZCYX hold the "
         "channels in axis 2 (C)"),
        ("rgb.tif", ["--channel-axis", "0"], "--channel-axis 0 is its Y axis, but its axes YXS hold the "
         "channels in axis 2 (S)"),
        ("t_zyx.tif", ["--channel-axis", "0"], "--channel-axis 0 is its T axis (axes TZYX), which holds no channels"),
        ("cyx.npy", ["--channel-axis", "3"], "--channel-axis 3 is not an axis of its 3D array"),
        ("pages.tif", ["--channel-axis", "-4"], "--channel-axis -4 is not an axis of its 3D array (QYX)"),
        ("t_zcyx.tif", ["--grey"], "--grey takes the luminance of red, green and blue, and its channel axis "
         "holds 2 channels"),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_a_layout_that_cannot_be_segmented_fails_its_file_in_one_line(microscopy, tmp_path, name, options, reason):
    done = run(microscopy / name, "-o", tmp_path, *options, check_status=1)
    assert done.stderr.splitlines()[0] == f"qor-srm: [1/1] {microscopy / name}: failed: {reason}"
    assert not list(tmp_path.iterdir())


def test_grey_takes_the_luminance_of_three_channels_named_by_channel_axis(microscopy, tmp_path):
    color = pytest.importorskip("skimage.color")
    util = pytest.importorskip("skimage.util")
    run(microscopy / "rgb_first.npy", "-o", tmp_path, "--q", Q, "--grey", "--channel-axis", "0", "--output", "both",
        check_status=0)
    luminance = util.img_as_ubyte(color.rgb2gray(MICROSCOPY["rgb_first.npy"][0], channel_axis=0))
    labels, means = qor_srm.segment(luminance, Q, return_means=True)
    assert_written(tmp_path / "rgb_first_labels.npy", labels)
    assert_written(tmp_path / "rgb_first_means.npy", means)


@pytest.mark.parametrize(
    ("name", "data_range"),
    [("twelve.tif", (0, 4095)), ("twelve.npy", (100, 2000)), ("float.tif", (-900, 3300))],
    ids=str,
)
def test_data_range_reaches_integer_and_floating_point_files(mixed, microscopy, tmp_path, name, data_range):
    source = mixed / name if name == "float.tif" else microscopy / name
    array = good(name).written if name == "float.tif" else MICROSCOPY[name][0]
    done = run(source, "-o", tmp_path, "--q", Q, "--output", "both", "--data-range", *data_range, check_status=0)
    axes = "TZYX" if name == "twelve.tif" else "YX"
    labels, means = segment_by_axes(array, axes, data_range=data_range)
    assert_written(tmp_path / f"{output_base(name)}_labels{Path(name).suffix}", labels)
    assert_written(tmp_path / f"{output_base(name)}_means{Path(name).suffix}", means)
    assert "warning" not in done.stderr
    # The range counts: the file's own levels give other regions.
    assert not np.array_equal(labels, segment_by_axes(array, axes)[0])


@pytest.mark.parametrize(
    ("name", "data_range", "reason"),
    [
        ("grey.jpeg", ("0", "4095"), "uint8 array of shape (38, 48): data_range of a uint8 image must be integers "
         "with 0 <= low < high <= 255, not (0, 4095)"),
        ("moon.npy", ("0.5", "4095"), "uint32 array of shape (64, 64): data_range of a uint32 image must be a "
         "pair of integers"),
    ],
)
def test_a_data_range_an_integer_file_cannot_take_fails_that_file(mixed, tmp_path, name, data_range, reason):
    done = run(mixed / name, "-o", tmp_path, "--data-range", *data_range, check_status=1)
    (line,) = lines_naming(done.stderr, name)
    assert line.startswith(f"qor-srm: [1/1] {mixed / name}: failed: {reason}"), line


def test_a_file_of_few_levels_warns_once_in_one_line(mixed, microscopy, tmp_path):
    # Three time points of twelve-bit data, each of which would warn, in a warning for the
    # whole file in the command's terms; a picture that uses its levels.
    names = [microscopy / "twelve.tif", microscopy / "twelve.npy", mixed / "camera.png"]
    done = run(*names, "-o", tmp_path, "--q", Q, check_status=0)
    assert all(line.startswith("qor-srm: ") for line in done.stderr.splitlines()), done.stderr
    for path, values in zip(names, [TWELVE_BIT, MICROSCOPY["twelve.npy"][0]]):
        (line,) = [line for line in done.stderr.splitlines() if line.startswith(f"qor-srm: {path}: warning: ")]
        assert f"span {values.max() - values.min() + 1} of the 65536 levels" in line, line
        assert f"pass --data-range {values.min()} {values.max()} to segment" in line, line
    assert "data_range" not in done.stderr
    assert "camera.png: warning" not in done.stderr
    assert_written(tmp_path / "twelve_labels.tif", segment_by_axes(TWELVE_BIT, "TZYX")[0])
    quiet = run(names[0], "-o", tmp_path / "ranged", "--q", Q, "--data-range", "0", "4095", check_status=0)
    assert "warning" not in quiet.stderr


@pytest.fixture(scope="module")
def mask() -> np.ndarray:
    return MICROSCOPY["mask.png"][0] != 0


@pytest.mark.parametrize("scheduler", [[], ["--scheduler", "local"]], ids=["threads", "dask-local"])
def test_mask_leaves_out_the_same_pixels_of_every_input(mixed, microscopy, tmp_path, mask, scheduler):
    names = ["rgb.tif", "grey.npy", "t_yx.tif"]
    done = run(*(microscopy / name for name in names), mixed / "camera.png", "-o", tmp_path, "--q", Q,
               "--output", "both", "--mask", microscopy / "mask.png", "--workers", "2", *scheduler, check_status=1)
    for name, axes in zip(names, ["YXC", "YX", "TYX"]):
        labels, means = segment_by_axes(MICROSCOPY[name][0], axes, mask=mask)
        assert (labels[..., ~mask] == 0).all() and (labels[..., mask] > 0).all()
        assert_written(tmp_path / f"{output_base(name)}_labels{Path(name).suffix}", labels)
        assert_written(tmp_path / f"{output_base(name)}_means{Path(name).suffix}", means)
    (line,) = lines_naming(done.stderr, "camera.png")
    assert line.endswith(f"camera.png: failed: the mask's shape (48, 64) is not its spatial shape (64, 64)"), line


@pytest.mark.parametrize(
    ("name", "reason"),
    [
        ("missing.png", "no such file"),
        ("rgb.tif", "a mask has neither channels nor time points, and its axes YXS hold S"),
        ("t_yx.tif", "a mask has neither channels nor time points, and its axes TYX hold T"),
        ("corrupt.tif", "cannot read it as TIFF: "),
    ],
)
def test_a_mask_that_cannot_be_one_is_one_line_and_exit_status_2(mixed, microscopy, tmp_path, name, reason):
    path = mixed / name if name == "corrupt.tif" else microscopy / name
    outdir = tmp_path / "out"
    done = run(mixed / "camera.png", "-o", outdir, "--mask", path)
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"qor-srm: error: argument --mask: {path}: {reason}"), line
    assert not outdir.exists()


def test_zarr_volumes_take_channel_axis_and_a_mask_of_their_spatial_shape(microscopy, tmp_path):
    zarr = pytest.importorskip("zarr")
    qor_srm_dask = pytest.importorskip("qor_srm_dask")
    da = pytest.importorskip("dask.array")
    channels = np.stack([volume(np.uint8, 16)[:, :32, :32], 255 - volume(np.uint8, 16)[:, 16:48, 32:]])
    source = tmp_path / "cells.zarr"
    zarr.open_array(str(source), mode="w", shape=channels.shape, chunks=(2, 16, 16, 32), dtype=channels.dtype)[:] = channels

    run(source, "-o", tmp_path / "out", "--q", Q, "--channel-axis", "0", check_status=0)
    want = qor_srm_dask.segment(da.from_array(channels, chunks=(2, 16, 16, 32)), Q, channel_axis=0).compute()
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "out" / "cells_labels.zarr"), mode="r")[:], want)

    done = run(source, "-o", tmp_path / "masked", "--channel-axis", "0", "--mask", microscopy / "mask.png",
               check_status=1)
    (line,) = lines_naming(done.stderr, "cells.zarr")
    assert "cells.zarr: failed: uint8 array of shape (2, 16, 32, 32): mask must have the spatial shape (16, 32, 32) " \
        "of image, not" in line, line


def test_a_zarr_volume_of_few_levels_warns_once(tmp_path):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("qor_srm_dask")
    twelve = (volume(np.uint8, 16).astype(np.uint16) * 16 + 5)[:, :32, :48]
    source = tmp_path / "twelve.zarr"
    zarr.open_array(str(source), mode="w", shape=twelve.shape, chunks=(16, 16, 16), dtype=twelve.dtype)[:] = twelve
    done = run(source, "-o", tmp_path / "out", "--q", Q, check_status=0)
    (line,) = [line for line in done.stderr.splitlines() if "warning" in line.lower()]
    low, high = int(twelve.min()), int(twelve.max())
    assert line.startswith(f"qor-srm: {source}: warning: the values of this uint16 image span {high - low + 1} "), line
    assert line.endswith(f"pass --data-range {low} {high} to segment them with {high - low + 1} levels, which gives "
                         "Q its 8-bit meaning"), line
    full = twelve.astype(np.uint32) * 4096 * 4096
    zarr.open_array(str(tmp_path / "full.zarr"), mode="w", shape=full.shape, chunks=(16, 16, 16), dtype=full.dtype)[:] = full
    assert "warning" not in run(tmp_path / "full.zarr", "-o", tmp_path / "out", "--q", Q, check_status=0).stderr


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


def first_line(descriptor: int) -> str:
    """The first line a pipe brings, read a byte at a time: a buffered reader could take in
    lines after it too, which communicate(), reading the pipe itself, would then not see."""
    line = b""
    while not line.endswith(b"\n") and (byte := os.read(descriptor, 1)):
        line += byte
    return line.decode()


@pytest.mark.parametrize("scheduler", [[], ["--scheduler", "local"]], ids=["threads", "dask-local"])
def test_an_interrupt_leaves_only_whole_outputs(many, tmp_path, scheduler):
    # Ctrl-C signals the whole foreground process group, worker processes included.
    command = [COMMAND, many, "-o", tmp_path, "--output", "both", "--workers", "2", *scheduler]
    with subprocess.Popen(command, stderr=subprocess.PIPE, start_new_session=True) as child:
        try:
            first = first_line(child.stderr.fileno())
            os.killpg(child.pid, signal.SIGINT)
            rest = child.communicate(timeout=120)[1].decode()
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
    assert "[1/40]" in first, first + rest
    assert child.returncode == 128 + signal.SIGINT, rest
    assert "qor-srm: interrupted" in rest
    # Every file whose outputs were written is reported and counted, those finished while
    # the run wound down included; a file counts only once both its outputs are written.
    written = sorted(p.name for p in tmp_path.iterdir())
    stems = sorted({name.rsplit("_", 1)[0] for name in written})
    assert 0 < len(stems) < 40, rest
    assert written == sorted(f"{stem}_{kind}.npy" for stem in stems for kind in ("labels", "means"))
    # Files in progress are interrupted, counted apart from those not started.
    interrupted = sum(line.endswith(": interrupted, nothing written") for line in rest.splitlines())
    summary = (f"qor-srm: {len(stems)} done, 0 skipped, 0 failed, {interrupted} interrupted, "
               f"{40 - len(stems) - interrupted} not started;")
    assert rest.splitlines()[-1].startswith(summary), rest
    for stem in stems:
        assert len(lines_naming(first + rest, f"{stem}.npy")) == 1, first + rest
        labels, means = qor_srm.segment(np.load(many / f"{stem}.npy"), 32, return_means=True)
        np.testing.assert_array_equal(np.load(tmp_path / f"{stem}_labels.npy"), labels)
        np.testing.assert_array_equal(np.load(tmp_path / f"{stem}_means.npy"), means)


@pytest.mark.parametrize("files, threads", [(1, 3), (2, 1)])
def test_a_lone_file_takes_every_thread_and_several_one_each(mixed, tmp_path, monkeypatch, signal_handlers, files,
                                                              threads):
    import qor_srm_cli

    # The pool's threads and each segmentation's never multiply.
    segment, seen = qor_srm.segment, []

    def recorded(*args, workers=1, **kwargs):
        seen.append(workers)
        return segment(*args, workers=workers, **kwargs)

    monkeypatch.setattr(qor_srm, "segment", recorded)
    names = ["three.npy", "signed.npy"][:files]
    assert qor_srm_cli.main([*(str(mixed / name) for name in names), "-o", str(tmp_path), "--workers", "3"]) == 0
    assert seen == [threads] * files
    for name in names:
        case = good(name)
        labels = np.load(tmp_path / f"{Path(name).stem}_labels.npy")
        np.testing.assert_array_equal(labels, segment(case.segmented, 32, channel_axis=case.channel_axis))


@pytest.fixture
def signal_handlers():
    """main() run in this process sets SIGTERM to raise KeyboardInterrupt; the handlers of
    the test run come back afterwards."""
    saved = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGTERM)}
    yield
    for number, handler in saved.items():
        signal.signal(number, handler)


@pytest.fixture
def in_process_cluster():
    """A Dask cluster whose worker is a thread of this process, where a patched function of
    the command is the one the tasks run."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as running:
        yield running.scheduler_address


@pytest.mark.parametrize("where", ["threads", "dask"])
def test_a_file_finished_after_ctrl_c_is_counted(tmp_path, monkeypatch, capsys, signal_handlers, request, where):
    import qor_srm_cli
    from qor_srm_cli import writers

    # Ctrl-C arrives while the first output is being written: the file is finished, and
    # counted, while the run winds down; the files after it are not started, and they are
    # counted apart from the file skipped and the one failed before.
    write, interrupted = writers.write, []

    def write_slowly_after_ctrl_c(path, *args):
        if not interrupted:
            interrupted.append(path)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.5)  # long enough for the run to see the interrupt first
        write(path, *args)

    monkeypatch.setattr(writers, "write", write_slowly_after_ctrl_c)
    folder = tmp_path / "in"
    folder.mkdir()
    for k in range(3):
        np.save(folder / f"image{k}.npy", data.camera()[::8, ::8] + np.uint8(k))
    (folder / "a_bad.npy").write_bytes(b"not an array")
    np.save(folder / "b_done.npy", data.camera()[::8, ::8])
    outdir = tmp_path / "out"
    outdir.mkdir()
    (outdir / "b_done_labels.npy").write_bytes(b"from an earlier run")
    scheduler = ["--scheduler", request.getfixturevalue("in_process_cluster")] if where == "dask" else []
    command = [str(folder), "-o", str(outdir), "--workers", "1", *scheduler]

    status = qor_srm_cli.main(command)
    lines = [line for line in capsys.readouterr().err.splitlines() if line.startswith("qor-srm: ")]
    assert status == 128 + signal.SIGINT, lines
    written = sorted(p.name for p in outdir.iterdir())
    assert len(interrupted) == 1
    stem = Path(interrupted[0]).name.removesuffix("_labels.npy")
    assert written == ["b_done_labels.npy", f"{stem}_labels.npy"]
    (finished,) = [line for line in lines if line.startswith("qor-srm: [") and " regions (" in line]
    assert f" {folder / stem}.npy: " in finished, lines
    assert lines[-2] == "qor-srm: interrupted"
    assert lines[-1].startswith("qor-srm: 1 done, 1 skipped, 1 failed, 0 interrupted, 2 not started;"), lines

    # A second run starts the files the first did not.
    monkeypatch.setattr(writers, "write", write)
    assert qor_srm_cli.main(command) == 1
    lines = capsys.readouterr().err.splitlines()
    assert lines[-1].startswith("qor-srm: 2 done, 2 skipped, 1 failed;"), lines
    for k in range(3):
        labels = qor_srm.segment(np.load(folder / f"image{k}.npy"))
        np.testing.assert_array_equal(np.load(outdir / f"image{k}_labels.npy"), labels)
