"""The napari widget's hierarchy mode: Segment computes the tree once, and the regions slider
cuts it at once, the labels equal to qor_srm.hierarchy's cuts, with no run while it moves."""

import logging
import os

import numpy as np
import pytest

import qor_srm
from qor_srm import hierarchy  # the tests compare with it while qor_srm.hierarchy is watched

pytest.importorskip("napari", reason="napari has no build for this interpreter")
pytest.importorskip("pytestqt", reason="the napari tests run in pytest-qt")
if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
    pytest.skip("napari's viewer needs a display: run pytest under xvfb-run -a", allow_module_level=True)

from skimage import data  # noqa: E402

logging.getLogger("vispy").setLevel(logging.ERROR)
pytestmark = pytest.mark.xdist_group("napari")

PLUGIN, WIDGET = "qor-srm", "Statistical Region Merging"
TIMEOUT_MS = 60_000
CAMERA = data.camera()[100:228, 150:310]
ASTRONAUT = data.astronaut()[:128, 100:260]


@pytest.fixture
def recorded(monkeypatch):
    """Every call of qor_srm.hierarchy, with its arguments."""
    calls = []

    def recording(image, **keywords):
        calls.append((image, keywords))
        return hierarchy(image, **keywords)

    monkeypatch.setattr(qor_srm, "hierarchy", recording)
    return calls


@pytest.mark.parametrize("image", [CAMERA, ASTRONAUT], ids=["grey", "rgb"])
def test_the_slider_cuts_the_tree_computed_once(qtbot, make_napari_viewer, recorded, image):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    viewer.add_image(image, name="picture")
    mode = widget.hierarchy_mode
    mode.hierarchy.value = True
    widget.Q.value = 128.0
    widget()
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    ((given, keywords),) = recorded
    tree = hierarchy(given, **keywords)
    assert (mode.regions.min, mode.regions.max) == (tree.n_components, tree.n_regions)
    layer = viewer.layers["picture regions"]
    np.testing.assert_array_equal(layer.data, tree.cut(n_regions=mode.regions.value))
    for k in (3, tree.n_regions, 1):
        mode.regions.value = k
        # At once: no run starts, and the layer already shows the cut.
        assert not widget.busy
        np.testing.assert_array_equal(layer.data, tree.cut(n_regions=k))
    assert len(recorded) == 1


def test_without_the_mode_segment_runs_as_before(qtbot, make_napari_viewer, recorded):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    viewer.add_image(CAMERA, name="picture")
    widget()
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    assert recorded == []
    assert not widget.hierarchy_mode.regions.enabled
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, qor_srm.segment(CAMERA))
