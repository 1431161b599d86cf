"""examples/dask_folder.py writes, page by page, what qor_srm.segment gives for each image of
the folder, in name order, in each image's own size; a folder it cannot segment leaves no
output, whole or partial."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

# Skipped where the example's libraries have no build for the interpreter (a free-threaded one).
iio = pytest.importorskip("imageio.v3")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("dask.array")
from skimage import data

import qor_srm

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "dask_folder.py"
# Names sort differently from the order the pictures are listed in, which the pages follow.
PICTURES = {"b": data.camera(), "a": data.moon(), "c": data.coins()}


def run(pattern: Path, output: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, EXAMPLE, str(pattern), output, "--q", "16"], capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize(
    ("suffix", "dtype", "crops"),
    [
        (".png", np.uint8, {"b": (256, 256), "a": (256, 256), "c": (256, 256)}),
        (".tif", np.uint16, {"b": (256, 256), "a": (256, 256), "c": (256, 256)}),
        # Different sizes made dask's imread fail to broadcast, after creating the output.
        (".png", np.uint8, {"b": (256, 200), "a": (120, 256), "c": (300, 300)}),
    ],
    ids=["png", "tif", "png-of-several-sizes"],
)
def test_each_page_holds_the_labels_of_one_image(tmp_path, suffix, dtype, crops):
    scale = np.iinfo(dtype).max // 255
    images = {name: picture[: crops[name][0] : 4, : crops[name][1] : 4].astype(dtype) * scale
              for name, picture in PICTURES.items()}
    for name, image in images.items():
        iio.imwrite(tmp_path / f"{name}{suffix}", image)
    output = tmp_path / "labels.tif"

    done = run(tmp_path / f"*{suffix}", output)
    assert done.returncode == 0, done.stderr
    want = [qor_srm.segment(images[name], 16) for name in sorted(images)]
    with tifffile.TiffFile(output) as tiff:
        pages = [page.asarray() for page in tiff.pages]
    assert len(pages) == len(want)
    for page, labels in zip(pages, want):
        assert page.dtype == labels.dtype
        np.testing.assert_array_equal(page, labels)
    if len({labels.shape for labels in want}) == 1:
        np.testing.assert_array_equal(tifffile.imread(output), np.stack(want))
    assert done.stdout == f"3 images, {sum(int(labels.max()) for labels in want)} regions -> {output}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a" + suffix, "b" + suffix, "c" + suffix, "labels.tif"]


def cut_short(path: Path) -> None:
    """A PNG whose header reads but whose pixels end halfway: it fails only once the run
    has begun writing."""
    whole = iio.imwrite("<bytes>", data.camera()[::2, ::2], extension=".png")
    path.write_bytes(whole[: len(whole) // 2])


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: iio.imwrite(p, data.astronaut()[::4, ::4]), "expected a grey-level image, found one of shape "
         "(128, 128, 3); nothing written"),
        (cut_short, "cannot read it: image file is truncated; {output} not written"),
    ],
    ids=["colour", "cut-short"],
)
def test_a_folder_it_cannot_segment_leaves_the_output_as_it_was(tmp_path, make, message):
    for name, picture in PICTURES.items():
        iio.imwrite(tmp_path / f"{name}.png", picture[::4, ::4])
    make(tmp_path / "bb.png")  # second in name order
    output = tmp_path / "labels.tif"
    output.write_bytes(b"the labels of an earlier run")

    done = run(tmp_path / "*.png", output)
    assert done.returncode == 1
    assert done.stderr == f"{tmp_path / 'bb.png'}: {message.format(output=output)}\n"
    assert output.read_bytes() == b"the labels of an earlier run"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "b.png", "bb.png", "c.png", "labels.tif"]
