"""The documentation site builds with warnings as errors, so that a failing gallery example, a
renamed function or a stale cross-reference fails the test run, and its pages render in a
browser: the index with its picture, the gallery with a thumbnail per example, the API
reference with every public name."""

import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
GALLERY = sorted(path.stem for path in (ROOT / "examples").glob("plot_*.py"))

# One process of a pytest-xdist run takes the module, so that the site is built once.
pytestmark = [pytest.mark.slow, pytest.mark.xdist_group("docs_site")]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site built from a copy of docs/, so that the gallery's output stays out of the
    checkout; examples/ and bench/ are seen where the copy expects them."""
    for module in ("sphinx", "sphinx_gallery", "numpydoc", "pydata_sphinx_theme", "sphinx_copybutton", "sphinxarg"):
        pytest.importorskip(module)
    top = tmp_path_factory.mktemp("site")
    shutil.copytree(ROOT / "docs", top / "docs", ignore=shutil.ignore_patterns("_build", "auto_examples"))
    for folder in ("examples", "bench", "python"):
        (top / folder).symlink_to(ROOT / folder)
    out = top / "html"
    done = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html", "-d", top / "doctrees", top / "docs", out],
        capture_output=True, text=True, timeout=900, env=os.environ | {"MPLBACKEND": "Agg"},
    )
    assert done.returncode == 0, done.stderr[-4000:]
    return out


def screenshot(page: Path, width: int = 1280, height: int = 1600) -> np.ndarray:
    """The page as headless Chromium draws it, as an (height, width, channels) array in 0 … 1."""
    chromium = shutil.which("chromium") or pytest.skip("chromium is not installed")
    import matplotlib.pyplot as plt

    with tempfile.TemporaryDirectory() as profile:
        picture = Path(profile) / "page.png"
        done = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}/data", f"--screenshot={picture}", f"--window-size={width},{height}",
             page.as_uri()],
            capture_output=True, text=True, timeout=120,
        )
        assert picture.is_file(), done.stderr[-2000:]
        return plt.imread(picture)


def colourful(picture: np.ndarray) -> float:
    """The share of pixels of a clear colour: the theme's text and rules are grey or pale,
    pictures are not."""
    rgb = picture[..., :3]
    return float((rgb.max(axis=-1) - rgb.min(axis=-1) > 0.25).mean())


def test_index_renders_with_its_picture(site):
    picture = screenshot(site / "index.html")
    assert picture.shape[:2] == (1600, 1280)
    # A blank or unstyled page is nearly one colour; the camera figure adds grey levels and red.
    assert picture[..., :3].std() > 0.1
    assert len(np.unique(picture[..., :3].reshape(-1, 3).round(2), axis=0)) > 200
    assert colourful(picture) > 0.005


def test_gallery_shows_a_thumbnail_per_example(site):
    index = (site / "auto_examples" / "index.html").read_text()
    thumbnails = re.findall(r'<img[^>]+src="([^"]*sphx_glr_(\w+?)_thumb\.png)"', index)
    assert sorted(name for _, name in thumbnails) == GALLERY
    for source, _ in thumbnails:
        assert (site / "auto_examples" / html.unescape(source)).stat().st_size > 2000
    # Drawn, the thumbnails colour about 0.6 % of the page; missing, the links alone 0.15 %.
    assert colourful(screenshot(site / "auto_examples" / "index.html")) > 0.003


@pytest.mark.parametrize("example", GALLERY)
def test_gallery_page_shows_its_figure_and_output(site, example):
    page = (site / "auto_examples" / f"{example}.html").read_text()
    figures = re.findall(rf'src="[^"]*sphx_glr_{example}_\d+\.png"', page)
    assert figures, f"{example}: no figure on its page"
    assert "sphx-glr-script-out" in page or example in {"plot_napari"}, f"{example}: no printed output"


def test_api_page_documents_every_public_name(site):
    page = (site / "api" / "index.html").read_text()
    objects = ["qor_srm.segment", "qor_srm_dask.segment", "qor_srm_napari.widget.SegmentWidget"]
    classes = [f"qor_srm.SRM{grid}_u{bits}" for grid in ("2D", "3D") for bits in (8, 16, 32)]
    objects += classes + [f"{name}.{method}" for name in classes for method in ("segment", "get_result", "get_labels", "region_count")]
    assert [name for name in objects if f'id="{name}"' not in page] == []
    # Each class shows its constructor's arguments, which the compiled class keeps in __init__.
    for name in classes:
        signature = re.search(rf'id="{re.escape(name)}">(.*?)</dt>', page, re.S)[1]
        assert re.search(r">image<.*>Q<", signature, re.S), name
    # The command's options, from its own parser.
    assert all(option in page for option in ("--min-size", "--sigma", "--data-range", "--scheduler"))
    picture = screenshot(site / "api" / "index.html")
    assert picture[..., :3].std() > 0.1


def test_index_shows_the_install_line_and_the_guide_in_reading_order(site):
    index = html.unescape(re.sub(r"<[^>]+>", "", (site / "index.html").read_text()))
    assert "pip install qor-srm" in index
    guide = html.unescape(re.sub(r"<[^>]+>", "", (site / "guide" / "index.html").read_text()))
    order = [guide.index(title) for title in ("The qor-srm command", "Microscopy files with the command", "Errors")]
    assert order == sorted(order)
