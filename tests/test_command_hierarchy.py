"""qor-srm --regions and --contours: the labels of a cut and the contour map of each file's
hierarchy, equal to qor_srm.hierarchy on the arrays the files hold."""

from pathlib import Path

import numpy as np
import pytest

import qor_srm
from test_command import GOOD, MICROSCOPY, Q, load, microscopy, mixed, output_base, run  # noqa: F401 (fixtures)

pytestmark = pytest.mark.filterwarnings("ignore:the values of this:UserWarning")


@pytest.mark.parametrize("regions", [None, 5], ids=["contours only", "5 regions"])
def test_outputs_equal_the_hierarchy(mixed, tmp_path, regions):  # noqa: F811
    options = ["--contours"] if regions is None else ["--contours", "--regions", regions]
    run(mixed, "-o", tmp_path, "--q", Q, *options, check_status=1)
    for good in GOOD:
        tree = qor_srm.hierarchy(good.segmented, Q, channel_axis=good.channel_axis, sigma=0.0, min_size=0)
        labels = tree.labels
        if regions is not None:
            labels = tree.cut(n_regions=min(regions, tree.n_regions))
        base = Path(tmp_path, output_base(good.name))
        got = load(Path(f"{base}_labels{good.suffix}"))
        assert got.dtype == labels.dtype and got.shape == labels.shape, good.name
        np.testing.assert_array_equal(got, labels, err_msg=good.name)
        np.testing.assert_array_equal(load(Path(f"{base}_contours{good.suffix}")), tree.contours(), err_msg=good.name)


def test_the_hierarchy_gives_labels_only(mixed, tmp_path):  # noqa: F811
    done = run(mixed / "camera.png", "-o", tmp_path, "--regions", 4, "--output", "both", check_status=1)
    assert "--regions and --contours give labels only: run them with --output labels" in done.stderr
    assert not any(tmp_path.iterdir())


def test_a_time_axis_gets_a_tree_per_time_point(microscopy, tmp_path):  # noqa: F811
    run(microscopy / "t_yx.tif", "-o", tmp_path, "--q", Q, "--regions", 3, "--contours", check_status=0)
    frames = MICROSCOPY["t_yx.tif"][0]
    labels, contours = load(tmp_path / "t_yx_labels.tif"), load(tmp_path / "t_yx_contours.tif")
    assert labels.shape == contours.shape == frames.shape
    for frame, got_labels, got_contours in zip(frames, labels, contours):
        tree = qor_srm.hierarchy(frame, Q, sigma=0.0, min_size=0)
        np.testing.assert_array_equal(got_labels, tree.cut(n_regions=min(3, tree.n_regions)))
        np.testing.assert_array_equal(got_contours, tree.contours())
