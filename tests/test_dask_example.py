"""examples/dask_folder.py writes, page by page, what qor_srm.segment gives for each image of
the folder, in name order."""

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


@pytest.mark.parametrize(("suffix", "dtype"), [(".png", np.uint8), (".tif", np.uint16)])
def test_each_page_holds_the_labels_of_one_image(tmp_path, suffix, dtype):
    # Sizes that differ per image would fail dask's imread; names sort differently from the
    # order they are written in, which the pages must follow.
    pictures = {"b": data.camera(), "a": data.moon(), "c": data.coins()}
    scale = np.iinfo(dtype).max // 255
    images = {name: picture[:256:4, :256:4].astype(dtype) * scale for name, picture in pictures.items()}
    for name, image in images.items():
        iio.imwrite(tmp_path / f"{name}{suffix}", image)
    output = tmp_path / "labels.tif"

    done = subprocess.run(
        [sys.executable, EXAMPLE, str(tmp_path / f"*{suffix}"), output, "--q", "16"],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    pages = tifffile.imread(output)
    want = np.stack([qor_srm.segment(images[name], 16) for name in sorted(images)])
    assert pages.dtype == want.dtype
    np.testing.assert_array_equal(pages, want)
    assert done.stdout == f"3 images, {int(want.max(axis=(1, 2)).sum())} regions -> {output}\n"
