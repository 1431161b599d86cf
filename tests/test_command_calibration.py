"""The qor-srm command on microscopy files as a bioimage analyst has them: the voxel size of
ImageJ hyperstacks and OME-TIFF files read as spacing and written back in the same form,
--spacing and a --sigma per axis, files cut short refused and not counted, --grey on a
time series of channels, negative numbers in the argument forms argparse takes, and Ctrl-C
that ends the segmentations of every worker."""

import os
import signal
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy as np
import pytest

import qor_srm
from test_command import COMMAND, Q, assert_written, run, segment_by_axes, volume

tifffile = pytest.importorskip("tifffile")
pytestmark = pytest.mark.filterwarnings("ignore:the values of this:UserWarning")

STACK = np.stack([volume(np.uint16, 4) * 250 + np.uint16(400 * t) for t in range(2)])  # T, Z, Y, X
PLANES = volume(np.uint8, 3)[:, None].repeat(2, axis=1) // np.array([1, 2], np.uint8)[None, :, None, None]  # Z, C, Y, X


def imagej(axes: str, **calibration):
    return lambda array, path: tifffile.imwrite(path, array, imagej=True, metadata={"axes": axes, **calibration.get(
        "metadata", {})}, resolution=calibration.get("resolution"))


def ome(axes: str, **sizes):
    return lambda array, path: tifffile.imwrite(path, array, ome=True, metadata={"axes": axes, **sizes})


def ome_sizes(path: Path) -> dict:
    with tifffile.TiffFile(path) as tiff:
        assert tiff.is_ome
        pixels = next(e for e in ElementTree.fromstring(tiff.ome_metadata).iter() if e.tag.endswith("Pixels"))
        return {name: float(pixels.get(name)) for name in ("PhysicalSizeX", "PhysicalSizeY", "PhysicalSizeZ")
                if pixels.get(name) is not None}


def imagej_calibration(path: Path) -> tuple:
    with tifffile.TiffFile(path) as tiff:
        assert tiff.is_imagej
        page = tiff.pages.first
        sizes = tuple(den / num for num, den in (page.tags[t].value for t in ("XResolution", "YResolution")))
        return sizes, tiff.imagej_metadata.get("spacing"), tiff.imagej_metadata.get("unit")


# (file name, array, writer, its axes, options, spacing segment() must be given, outputs'
#  suffix, how the outputs record the calibration)
CALIBRATED = [
    ("hyper.tif", STACK, imagej("TZYX", resolution=(4.0, 4.0), metadata={"spacing": 1.5, "unit": "micron"}),
     "TZYX", ["--sigma", "1"], (1.5, 0.25, 0.25), ".tif", ("imagej", ((0.25, 0.25), 1.5, "micron"))),
    # A 2D hyperstack has no z step; x and y may differ.
    ("plane.tif", STACK[0, 0], imagej("YX", resolution=(2.0, 0.5)), "YX", ["--sigma", "2"], (2.0, 0.5), ".tif",
     ("imagej", ((0.5, 2.0), None, None))),
    ("zstack.ome.tif", PLANES, ome("ZCYX", PhysicalSizeX=0.5, PhysicalSizeY=0.5, PhysicalSizeZ=2.0), "ZCYX",
     ["--sigma", "1"], (2.0, 0.5, 0.5), ".ome.tif",
     ("ome", {"PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 2.0})),
    # --spacing says otherwise; the outputs still record the file's own voxel size.
    ("given.ome.tif", PLANES, ome("ZCYX", PhysicalSizeX=0.5, PhysicalSizeY=0.5, PhysicalSizeZ=2.0), "ZCYX",
     ["--sigma", "1", "--spacing", "1", "1", "1"], (1.0, 1.0, 1.0), ".ome.tif",
     ("ome", {"PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 2.0})),
    # A sigma per axis is in pixels, whatever the spacing.
    ("per_axis.tif", STACK, imagej("TZYX", resolution=(4.0, 4.0), metadata={"spacing": 1.5}), "TZYX",
     ["--sigma", "0", "1", "2"], None, ".tif", ("imagej", ((0.25, 0.25), 1.5, None))),
    ("plain.npy", STACK[0], lambda a, p: np.save(p, a), "ZYX", ["--sigma", "2", "--spacing", "4", "1", "1"],
     (4.0, 1.0, 1.0), ".npy", None),
]


@pytest.mark.parametrize(("name", "array", "save", "axes", "options", "spacing", "suffix", "recorded"),
                         CALIBRATED, ids=[case[0] for case in CALIBRATED])
def test_the_voxel_size_is_the_spacing_and_the_outputs_keep_it(tmp_path, name, array, save, axes, options, spacing,
                                                               suffix, recorded):
    save(array, tmp_path / name)
    done = run(tmp_path / name, "-o", tmp_path / "out", "--q", Q, "--output", "both", *options, check_status=0)
    assert all(line.startswith("qor-srm: ") for line in done.stderr.splitlines()), done.stderr
    given = options[options.index("--sigma") + 1:]
    sigma = [float(v) for v in given[: next((k for k, v in enumerate(given) if v.startswith("--")), len(given))]]
    sigma = sigma[0] if len(sigma) == 1 else tuple(sigma)
    labels, means = segment_by_axes(array, axes, sigma=sigma, spacing=spacing)
    stem = name.removesuffix(".ome.tif").removesuffix(".tif").removesuffix(".npy")
    outputs = {kind: tmp_path / "out" / f"{stem}_{kind}{suffix}" for kind in ("labels", "means")}
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(p.name for p in outputs.values())
    assert_written(outputs["labels"], labels)
    assert_written(outputs["means"], means)
    # The calibration counts: without it, the smoothing reaches as far along every axis.
    if spacing is not None and set(spacing) != {1.0}:
        assert not np.array_equal(labels, segment_by_axes(array, axes, sigma=sigma)[0])
    if recorded is None:
        return
    form, want = recorded
    for kind, path in outputs.items():
        with tifffile.TiffFile(path) as tiff:
            assert tiff.series[0].axes == (axes.replace("C", "") if kind == "labels" else axes)
        assert (ome_sizes(path) if form == "ome" else imagej_calibration(path)) == want


def test_grey_looks_the_time_axis_up_again_once_the_channels_are_gone(tmp_path):
    # C before T: once --grey takes the channels away, time is the first axis.
    color = pytest.importorskip("skimage.color")
    util = pytest.importorskip("skimage.util")
    ctyx = np.stack([volume(np.uint8, 3), 255 - volume(np.uint8, 3), volume(np.uint8, 3)[:, ::-1]])
    ome("CTYX")(ctyx, tmp_path / "ctyx.ome.tif")
    run(tmp_path / "ctyx.ome.tif", "-o", tmp_path / "out", "--q", Q, "--grey", check_status=0)
    luminance = util.img_as_ubyte(color.rgb2gray(ctyx, channel_axis=0))
    labels = np.stack([qor_srm.segment(point, Q) for point in luminance])
    assert_written(tmp_path / "out" / "ctyx_labels.ome.tif", labels)


def cut(path: Path, fraction: float) -> None:
    whole = path.read_bytes()
    path.write_bytes(whole[: int(len(whole) * fraction)])


def fewer_planes(path: Path) -> None:
    """An OME-TIFF of 3 planes whose header names 5, as a file cut short whose header comes
    first does."""
    ome("ZYX")(STACK[0, :3], path)
    path.write_bytes(path.read_bytes().replace(b'SizeZ="3"', b'SizeZ="5"'))


# (name, how the file is made, the reason its line gives)
CUT_SHORT = [
    ("pages.tif", lambda p: (imagej("TZYX")(STACK, p), cut(p, 0.6)),
     "cut short: it holds 1 of the 8 images its ImageJ header names"),
    # One page, its data after it: the page is whole, its data not.
    ("data.tif", lambda p: (tifffile.imwrite(p, STACK[0, 0], photometric="minisblack"), cut(p, 0.6)),
     "cut short: it ends at byte "),
    ("chain.tif", lambda p: (tifffile.imwrite(p, STACK, photometric="minisblack"), cut(p, 0.99)),
     "cut short: a page starts at byte "),
    ("ome.ome.tif", lambda p: (ome("ZCYX", PhysicalSizeZ=2.0)(PLANES, p), cut(p, 0.6)),
     "cut short: a tag's value starts at byte "),
    ("planes.ome.tif", fewer_planes, "cut short: it holds 3 of the 5 planes its OME header names"),
    ("ome_data.ome.tif", lambda p: (ome("ZCYX")(PLANES, p), cut(p, 0.95)),
     "cannot read it as TIFF (corrupted IFD structure): cut short or corrupt"),
]


def test_a_file_cut_short_fails_in_one_line_and_is_not_counted(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name, make, _ in CUT_SHORT:
        make(folder / name)
    imagej("TZYX")(STACK, folder / "whole.tif")
    done = run(folder, "-o", tmp_path / "out", "--q", Q, check_status=1)
    # tifffile's own log stays off standard error.
    assert all(line.startswith("qor-srm: ") for line in done.stderr.splitlines()), done.stderr
    for name, _, reason in CUT_SHORT:
        (line,) = [line for line in done.stderr.splitlines() if f"/{name}:" in line]
        assert f"/{name}: failed: {reason}" in line, line
    assert done.stderr.splitlines()[-1].startswith(f"qor-srm: 1 done, 0 skipped, {len(CUT_SHORT)} failed;")
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["whole_labels.tif"]


@pytest.mark.parametrize(("options", "data_range"), [
    (["--data-range", "-1024", "3071"], (-1024, 3071)),
    (["--data-range", "-1024", "-1"], (-1024, -1)),
    (["--data-range", "-1e3", "3e3"], (-1000, 3000)),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_negative_numbers_reach_data_range(tmp_path, options, data_range):
    ct = (volume(np.int16, 3) * 9 - 1100).astype(np.int16)
    np.save(tmp_path / "ct.npy", ct)
    run(tmp_path / "ct.npy", "-o", tmp_path / "out", "--q", Q, *options, check_status=0)
    assert_written(tmp_path / "out" / "ct_labels.npy", qor_srm.segment(ct, Q, data_range=data_range))


@pytest.mark.parametrize(("options", "message"), [
    (["--data-range=-1024", "3071"], "argument --data-range: takes LO and HI after a space, as in "
     "--data-range -1024 HI (after '=' only one value follows it)"),
    (["--data-range=0"], "argument --data-range: takes LO and HI after a space, as in --data-range 0 HI"),
    (["--spacing", "1", "-2"], "argument --spacing: expected a finite number above 0, not '-2'"),
    (["--sigma", "1", "-0.5"], "argument --sigma: expected a finite number, 0 or more, not '-0.5'"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_a_wrong_form_is_one_line_that_shows_the_right_one(tmp_path, options, message):
    np.save(tmp_path / "ct.npy", volume(np.int16, 3))
    done = run(tmp_path / "ct.npy", "-o", tmp_path / "out", *options, check_status=2)
    assert done.stderr.startswith(f"qor-srm: error: {message}"), done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "out").exists()


def test_spacing_of_another_length_fails_its_file(tmp_path):
    np.save(tmp_path / "stack.npy", STACK[0])
    done = run(tmp_path / "stack.npy", "-o", tmp_path / "out", "--spacing", "2", "1", check_status=1)
    assert "failed: uint16 array of shape (4, 48, 64): spacing must have one number per spatial axis (3), not 2" in \
        done.stderr.splitlines()[0], done.stderr


# The interrupted run is given this long to end; the files take minutes each, so a run that
# let its segmentations finish would not end within it.  A bound on a hang, not a timing.
GRACE_SECONDS = 60


@pytest.mark.slow
@pytest.mark.parametrize("scheduler", [[], ["--scheduler", "local"]], ids=["threads", "dask-local"])
def test_ctrl_c_ends_the_segmentations_of_both_workers(tmp_path, scheduler):
    folder = tmp_path / "in"
    folder.mkdir()
    # A first file done at once, then files whose smoothing takes minutes: when the first
    # one's line comes, both workers are inside a long one.
    np.save(folder / "a_quick.npy", np.zeros((64, 64), np.uint8))
    rng = np.random.default_rng(5)
    for k in range(2):
        np.save(folder / f"b_long{k}.npy", rng.integers(0, 256, (5000, 5000), dtype=np.uint8))
    command = [COMMAND, folder, "-o", tmp_path / "out", "--sigma", "1e6", "--workers", "2", *scheduler]
    with subprocess.Popen(command, stderr=subprocess.PIPE, text=True, start_new_session=True) as child:
        try:
            first = child.stderr.readline()
            os.killpg(child.pid, signal.SIGINT)
            started = time.monotonic()
            rest = child.communicate(timeout=GRACE_SECONDS)[1]
            assert time.monotonic() - started < GRACE_SECONDS
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
    assert "a_quick.npy: 1 region" in first, first + rest
    assert child.returncode == 128 + signal.SIGINT, rest
    interrupted = [line for line in rest.splitlines() if line.endswith(": interrupted, nothing written")]
    assert 1 <= len(interrupted) <= 2, rest
    assert rest.splitlines()[-1].startswith(
        f"qor-srm: 1 done, 0 skipped, 0 failed, {len(interrupted)} interrupted, {2 - len(interrupted)} not started;")
    # Nothing of the long files, not even a temporary file.
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["a_quick_labels.npy"]
