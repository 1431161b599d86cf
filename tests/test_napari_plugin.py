"""The napari plugin qor-srm, in a viewer that is never shown: its manifest, its widget on
grey, colour, floating-point, volume and higher-dimensional layers against qor_srm.segment,
re-runs, live mode, errors as notifications, and a viewer that keeps working while a volume
segments or closes under a run."""

import logging
import os
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import qor_srm
from qor_srm import segment  # the tests compare with it while qor_srm.segment may be watched

pytest.importorskip("napari", reason="napari has no build for this interpreter")
pytest.importorskip("pytestqt", reason="the napari tests run in pytest-qt")
if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
    pytest.skip("napari's viewer needs a display: run pytest under xvfb-run -a", allow_module_level=True)

from napari.layers import Labels  # noqa: E402
from napari.utils.notifications import NotificationSeverity, notification_manager  # noqa: E402
from qor_srm_napari.plan import CONTRAST_LIMITS, FULL_RANGE, OWN_RANGE  # noqa: E402
from qor_srm_napari.widget import LIVE_DELAY_MS  # noqa: E402
from skimage import data  # noqa: E402

# Under Xvfb vispy finds no screen resolution and warns so for every canvas.
logging.getLogger("vispy").setLevel(logging.ERROR)

PLUGIN, WIDGET = "qor-srm", "Statistical Region Merging"
SCREENSHOT = Path(__file__).resolve().parents[1] / "examples" / "napari_screenshot.py"
TIMEOUT_MS = 60_000

# One process of a pytest-xdist run takes every viewer, so that windows of several never
# share the virtual display at once.
pytestmark = pytest.mark.xdist_group("napari")


@pytest.fixture
def viewer_and_widget(make_napari_viewer):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    return viewer, widget


def run(qtbot, widget, **settings):
    """Presses Segment with these settings and waits until the run has ended."""
    for name, value in settings.items():
        widget[name].value = value
    widget()
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)


def new_errors(since):
    return [n for n in notification_manager.records[since:] if n.severity == NotificationSeverity.ERROR]


def test_manifest_validates_and_its_python_names_import():
    done = subprocess.run(
        [sys.executable, "-m", "npe2", "validate", PLUGIN, "--imports"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "valid!" in done.stdout


def test_sample_data_is_the_readme_volume(make_napari_viewer):
    viewer = make_napari_viewer()
    viewer.open_sample(PLUGIN, "noisy_blobs")
    (layer,) = viewer.layers
    assert (layer.name, layer.data.shape, layer.data.dtype) == ("noisy blobs", (64, 64, 64), np.uint8)
    assert segment(layer.data, Q=8).max() == 66  # the guide's "66 regions"


CAMERA = data.camera()[100:228, 150:310]
ASTRONAUT = data.astronaut()[:128, 100:260]
ALPHA = np.random.default_rng(1).integers(0, 256, ASTRONAUT.shape[:2], dtype=np.uint8)


def volume_4d():
    """Three noisy copies of a small camera stack, so that every time point segments apart."""
    stack = np.stack([CAMERA[:, :64]] * 5)
    noise = np.random.default_rng(2).normal(0, 20, (3, *stack.shape))
    return (stack + noise).clip(0, 255).astype(np.uint8)


# (id, image layer to add, its keyword arguments, widget settings, viewer set-up,
#  the labels' shape, the part of the layer segmented, keyword arguments of qor_srm.segment)
CASES = [
    ("grey", CAMERA, {}, {}, None, CAMERA.shape, (), {}),
    ("grey, all settings", CAMERA, {}, {"Q": 64.0, "min_size": 20, "sigma": 1.5}, None, CAMERA.shape, (),
     {"Q": 64.0, "min_size": 20, "sigma": 1.5}),
    ("grey, capped bound", CAMERA, {}, {"Q": 256.0, "max_bound_size": 50}, None, CAMERA.shape, (),
     {"Q": 256.0, "max_bound_size": 50}),
    ("rgb", ASTRONAUT, {}, {"min_size": 10}, None, ASTRONAUT.shape[:2], (),
     {"channel_axis": -1, "min_size": 10}),
    ("rgba: alpha dropped", np.dstack([ASTRONAUT, ALPHA]), {}, {}, None, ASTRONAUT.shape[:2],
     (Ellipsis, slice(0, 3)), {"channel_axis": -1}),
    ("float: contrast limits", CAMERA / 255.0, {"contrast_limits": (0.2, 0.7)}, {"Q": 16.0}, None, CAMERA.shape, (),
     {"Q": 16.0, "data_range": (0.2, 0.7)}),
    ("volume", np.stack([CAMERA[:40, :60]] * 6) // np.arange(1, 7, dtype=np.uint8)[:, None, None], {},
     {"Q": 8.0}, None, (6, 40, 60), (), {"Q": 8.0}),
    ("4D shown as 2D: the current slice", volume_4d(), {}, {}, lambda v: v.dims.set_point((0, 1), (2, 3)),
     (1, 1, 128, 64), (2, 3), {}),
    ("4D shown as 3D: the current volume", volume_4d(), {}, {}, lambda v: (v.dims.set_point(0, 1),
     setattr(v.dims, "ndisplay", 3)), (1, 5, 128, 64), (1,), {}),
]


@pytest.mark.parametrize(
    "image, layer_options, settings, set_up, shape, part, expected", [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_widget_gives_the_labels_of_segment(qtbot, viewer_and_widget, image, layer_options, settings, set_up,
                                            shape, part, expected):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(image, name="picture", **layer_options)
    if set_up:
        set_up(viewer)
    run(qtbot, widget, **settings)
    labels = viewer.layers["picture regions"]
    assert isinstance(labels, Labels)
    assert labels.data.shape == shape
    wanted = segment(image[part], **{"channel_axis": None, **expected})
    np.testing.assert_array_equal(labels.data.reshape(wanted.shape), wanted)
    # The labels lie over the part of the image they came from.
    fixed = [index for index in part if isinstance(index, int)]
    corner = fixed + [0] * (layer.ndim - len(fixed))
    np.testing.assert_allclose(labels.data_to_world([0] * labels.ndim), layer.data_to_world(corner))


FRAME = (CAMERA.astype(np.uint16) * 12 + np.random.default_rng(4).integers(0, 8, CAMERA.shape)).astype(np.uint16)
CELLS = (CAMERA > 100).astype(np.int32) + (CAMERA > 200)
STACK = np.stack([CAMERA[:40, :60]] * 6) // np.arange(1, 7, dtype=np.uint8)[:, None, None]
TWO_CHANNELS = np.stack([CAMERA, CAMERA[::-1]])
TIME_SERIES = volume_4d()[:, 0]
TIME_CHANNELS = np.stack([TIME_SERIES, TIME_SERIES[:, ::-1]], axis=1)


def without_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


# (id, image layer, its keyword arguments, extra layers, widget settings (a name of a layer
#  for mask), the labels that qor_srm.segment gives with the same settings)
CONTROLS = [
    ("uint16: contrast limits as data_range", FRAME, {"contrast_limits": (200, 3000)}, {}, {},
     lambda: segment(FRAME, data_range=(200, 3000))),
    ("uint16: limits between levels widen to both", FRAME, {"contrast_limits": (199.5, 3000.5)}, {}, {},
     lambda: segment(FRAME, data_range=(199, 3001))),
    ("uint16: limits beyond the dtype clipped to it", FRAME, {"contrast_limits": (-50.0, 70000.0)}, {}, {},
     lambda: segment(FRAME, data_range=(0, 65535))),
    ("uint16: full range", FRAME, {"contrast_limits": (200, 3000)}, {}, {"data_range": FULL_RANGE},
     lambda: without_warnings(lambda: segment(FRAME))),
    ("uint16: own numbers", FRAME, {}, {}, {"data_range": OWN_RANGE, "low": 100.0, "high": 2000.0},
     lambda: segment(FRAME, data_range=(100, 2000))),
    ("float: full range", CAMERA / 255.0, {"contrast_limits": (0.2, 0.7)}, {}, {"data_range": FULL_RANGE},
     lambda: segment(CAMERA / 255.0)),
    ("float: own numbers", CAMERA / 255.0, {}, {}, {"data_range": OWN_RANGE, "low": 0.1, "high": 0.5},
     lambda: segment(CAMERA / 255.0, data_range=(0.1, 0.5))),
    ("a Labels layer as mask", CAMERA, {}, {"cells": CELLS}, {"mask": "cells"},
     lambda: segment(CAMERA, mask=CELLS != 0)),
    ("an Image layer as mask", CAMERA, {}, {"tissue": CAMERA > 60}, {"mask": "tissue", "min_size": 5},
     lambda: segment(CAMERA, mask=CAMERA > 60, min_size=5)),
    ("scale as spacing", STACK, {"scale": (4, 1, 0.5)}, {}, {"sigma": 2.0},
     lambda: segment(STACK, sigma=2.0, spacing=(4, 1, 0.5))),
    ("scale not as spacing", STACK, {"scale": (4, 1, 0.5)}, {}, {"sigma": 2.0, "spacing_from_scale": False},
     lambda: segment(STACK, sigma=2.0)),
    ("a channel axis", TWO_CHANNELS, {}, {}, {"channel_axis": 0, "min_size": 10},
     lambda: segment(TWO_CHANNELS, channel_axis=0, min_size=10)),
    ("a time series frame by frame", TIME_SERIES, {}, {}, {"time_axis": 0},
     lambda: np.stack([segment(frame) for frame in TIME_SERIES])),
    ("a time series with one mask for every time point", TIME_SERIES, {}, {"cells": CELLS[:, :64]},
     {"time_axis": 0, "mask": "cells"}, lambda: np.stack([segment(frame, mask=CELLS[:, :64] != 0) for frame in TIME_SERIES])),
    ("a time series with channels", TIME_CHANNELS, {}, {}, {"time_axis": 0, "channel_axis": 1},
     lambda: np.stack([segment(frame, channel_axis=0) for frame in TIME_CHANNELS])),
]


@pytest.mark.parametrize("image, layer_options, extra, settings, expected", [case[1:] for case in CONTROLS],
                         ids=[case[0] for case in CONTROLS])
def test_each_control_gives_the_labels_of_segment(qtbot, viewer_and_widget, image, layer_options, extra, settings,
                                                  expected):
    viewer, widget = viewer_and_widget
    for name, data in extra.items():
        (viewer.add_labels if data.dtype.kind == "i" else viewer.add_image)(data, name=name)
    layer = viewer.add_image(image, name="picture", **layer_options)
    widget.image.value = layer
    settings = {name: viewer.layers[value] if name == "mask" else value for name, value in settings.items()}
    since = len(notification_manager.records)
    run(qtbot, widget, **settings)
    assert new_errors(since) == []
    labels = viewer.layers["picture regions"]
    wanted = expected()
    assert labels.data.shape == wanted.shape
    np.testing.assert_array_equal(labels.data, wanted)
    # The labels lie over the image, without its channel axis.
    channel = settings.get("channel_axis")
    np.testing.assert_array_equal(labels.scale, np.delete(layer.scale, channel) if channel is not None else layer.scale)


@pytest.mark.parametrize(("limits", "data_range"), [
    ((200.0, 3000.0), (200, 3000)),
    ((199.5, 3000.5), (199, 3001)),  # halfway: widened, not rounded to even
    ((199.99, 3000.01), (199, 3001)),
    ((200.01, 2999.99), (200, 3000)),
    ((-50.0, 70000.0), (0, 65535)),
], ids=str)
def test_integer_contrast_limits_widen_to_the_levels_on_both_sides(qtbot, viewer_and_widget, counted_runs, limits,
                                                                    data_range):
    viewer, widget = viewer_and_widget
    viewer.add_image(FRAME, name="frame", contrast_limits=limits)
    run(qtbot, widget)
    assert [call["data_range"] for call in counted_runs] == [data_range]


def test_the_few_levels_warning_is_a_notification(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(FRAME, name="frame")
    since = len(notification_manager.records)
    run(qtbot, widget, data_range=FULL_RANGE)
    (note,) = [n for n in notification_manager.records[since:] if n.severity == NotificationSeverity.WARNING]
    assert note.message.startswith("qor-srm: 'frame': ") and "data_range" in note.message
    assert "\n" not in note.message
    np.testing.assert_array_equal(viewer.layers["frame regions"].data, without_warnings(lambda: segment(FRAME)))
    # With its contrast limits, the default, the frame is segmented with the levels seen.
    since = len(notification_manager.records)
    run(qtbot, widget, data_range=CONTRAST_LIMITS)
    assert notification_manager.records[since:] == []


def test_float_layer_is_mapped_through_its_contrast_limits_not_its_range(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    image = CAMERA / 255.0
    viewer.add_image(image, name="picture", contrast_limits=(0.2, 0.7))
    run(qtbot, widget)
    assert not np.array_equal(viewer.layers["picture regions"].data, segment(image))


def test_labels_follow_the_layers_scale_and_translation(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(volume_4d(), name="picture", scale=(2, 3, 0.5, 0.25), translate=(10, 20, 30, 40))
    viewer.dims.set_point((0, 1), (14, 29))  # in world coordinates: time point 2, slice 3 of the data
    run(qtbot, widget)
    labels = viewer.layers["picture regions"]
    np.testing.assert_array_equal(labels.scale, layer.scale)
    np.testing.assert_allclose(labels.data_to_world([0, 0, 0, 0]), layer.data_to_world([2, 3, 0, 0]))


def test_running_again_updates_the_same_layer(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(CAMERA, name="picture")
    run(qtbot, widget, Q=32.0)
    first = viewer.layers["picture regions"]
    run(qtbot, widget, Q=8.0)
    assert [layer.name for layer in viewer.layers] == ["picture", "picture regions"]
    assert viewer.layers["picture regions"] is first
    np.testing.assert_array_equal(first.data, segment(CAMERA, Q=8.0))
    assert widget.call_button.enabled and widget.call_button.text == "Segment"


def test_each_image_gets_its_own_labels(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    for name, image in [("one", CAMERA), ("two", CAMERA[::-1])]:
        viewer.add_image(image, name=name)
        run(qtbot, widget, image=viewer.layers[name])
    for name, image in [("one", CAMERA), ("two", CAMERA[::-1])]:
        np.testing.assert_array_equal(viewer.layers[f"{name} regions"].data, segment(image))


def huge_int64():
    image = CAMERA.astype(np.int64)
    image[0, 0] = 2**40
    return image


BAD_SETTINGS = [
    ("a mask of another shape", CAMERA, {"cells": CELLS[:100]}, {"mask": "cells"},
     "qor-srm: the mask 'cells' has shape (100, 160), and 'picture' needs (128, 160)"),
    ("a mask of the time series' shape but one time point", TIME_SERIES, {"cells": CELLS[:, :64]},
     {"mask": "cells"}, "qor-srm: the mask 'cells' has shape (128, 64), and 'picture' needs (3, 128, 64)"),
    ("time and channels on one axis", TIME_CHANNELS, {}, {"time_axis": 1, "channel_axis": 1},
     "qor-srm: axis 1 of 'picture' cannot be both its channel and its time axis"),
    ("a time series of 1D frames", TIME_SERIES[:, 0], {}, {"time_axis": 0},
     "qor-srm: 'picture' shows 1 axes to segment besides channels and time"),
    ("contrast limits below the dtype", CAMERA, {}, {"contrast_limits": (-10.0, -5.0)},
     "qor-srm: the contrast limits of 'picture' span less than one level"),
    ("own numbers not whole for integers", CAMERA, {}, {"data_range": OWN_RANGE, "low": 0.5, "high": 200.0},
     "qor-srm: 'picture': data_range of a uint8 image must be a pair of integers"),
]


@pytest.mark.parametrize("image, extra, settings, message", [case[1:] for case in BAD_SETTINGS],
                         ids=[case[0] for case in BAD_SETTINGS])
def test_bad_settings_give_a_one_line_notification(qtbot, viewer_and_widget, image, extra, settings, message):
    viewer, widget = viewer_and_widget
    for name, data in extra.items():
        viewer.add_labels(data, name=name)
    layer = viewer.add_image(image, name="picture")
    widget.image.value = layer
    if "contrast_limits" in settings:
        layer.contrast_limits = settings.pop("contrast_limits")
    settings = {name: viewer.layers[value] if name == "mask" else value for name, value in settings.items()}
    since = len(notification_manager.records)
    run(qtbot, widget, **settings)
    (error,) = new_errors(since)
    assert error.message.startswith(message)
    assert "\n" not in error.message
    assert "picture regions" not in viewer.layers


BAD_LAYERS = [
    ("int64 beyond 32 bits", lambda v: v.add_image(huge_int64(), name="picture"),
     "qor-srm: 'picture': data_range of a int64 image may span at most 2**32 levels"),
    ("NaN in a float layer", lambda v: v.add_image(np.where(CAMERA > 250, np.nan, CAMERA / 255.0), name="picture"),
     "qor-srm: 'picture': image holds NaN or infinite values"),
    ("multiscale", lambda v: v.add_image([CAMERA, CAMERA[::2, ::2]], multiscale=True, name="picture"),
     "qor-srm: 'picture' is multiscale"),
    ("no image layer", lambda v: v.add_labels(np.zeros((4, 4), np.int32)),
     "qor-srm: there is no image layer to segment"),
]


@pytest.mark.parametrize("add_layer, message", [case[1:] for case in BAD_LAYERS], ids=[c[0] for c in BAD_LAYERS])
def test_bad_layer_gives_a_one_line_notification(qtbot, viewer_and_widget, add_layer, message):
    viewer, widget = viewer_and_widget
    add_layer(viewer)
    since = len(notification_manager.records)
    run(qtbot, widget)
    (error,) = new_errors(since)
    assert error.message.startswith(message)
    assert "\n" not in error.message
    assert not any(layer.name.endswith(" regions") for layer in viewer.layers)
    assert widget.call_button.enabled


@pytest.fixture
def counted_runs(monkeypatch):
    """Every call of qor_srm.segment, by its settings, in order; a call waits while the list's
    `hold` event is clear."""

    class Calls(list):
        hold = threading.Event()

    calls = Calls()
    calls.hold.set()

    def counting(image, **settings):
        calls.append(settings)
        calls.hold.wait(TIMEOUT_MS / 1000)
        return segment(image, **settings)

    monkeypatch.setattr(qor_srm, "segment", counting)
    yield calls
    calls.hold.set()


def test_live_mode_gathers_q_changes_into_one_run_with_the_last_value(qtbot, viewer_and_widget, counted_runs):
    viewer, widget = viewer_and_widget
    viewer.add_image(CAMERA, name="picture")
    widget.live.value = True
    for q in (40.0, 48.0, 56.0, 64.0):  # as a slider drag sends them, faster than a run
        widget.Q.value = q
    qtbot.waitUntil(lambda: "picture regions" in viewer.layers and not widget.busy, timeout=TIMEOUT_MS)
    assert [call["Q"] for call in counted_runs] == [64.0]
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, segment(CAMERA, Q=64.0))

    # Changes while a run goes on end in one more run, with the settings as they are then.
    counted_runs.hold.clear()
    widget.Q.value = 8.0
    qtbot.waitUntil(lambda: len(counted_runs) == 2, timeout=TIMEOUT_MS)
    widget.Q.value, widget.sigma.value = 16.0, 1.0
    qtbot.wait(3 * LIVE_DELAY_MS)  # the changes are gathered and find the run going on
    counted_runs.hold.set()
    qtbot.waitUntil(lambda: len(counted_runs) == 3 and not widget.busy, timeout=TIMEOUT_MS)
    assert (counted_runs[-1]["Q"], counted_runs[-1]["sigma"]) == (16.0, 1.0)
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert len(counted_runs) == 3
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, segment(CAMERA, Q=16.0, sigma=1.0))


def test_live_mode_runs_during_a_drag_longer_than_its_delay(qtbot, viewer_and_widget, counted_runs):
    # A timer that each change started again would wait for the drag to end.
    viewer, widget = viewer_and_widget
    viewer.add_image(CAMERA, name="picture")
    widget.live.value = True
    qtbot.waitUntil(lambda: len(counted_runs) == 1 and not widget.busy, timeout=TIMEOUT_MS)
    steps = [36.0 + 2 * k for k in range(12)]
    for q in steps:
        widget.Q.value = q
        qtbot.wait(LIVE_DELAY_MS // 4)
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    qtbot.wait(3 * LIVE_DELAY_MS)
    during = [call["Q"] for call in counted_runs[1:]]
    assert during and during[0] != steps[-1]
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, segment(CAMERA, Q=steps[-1]))


def test_ticking_live_segments_once_with_the_settings_shown(qtbot, viewer_and_widget, counted_runs):
    viewer, widget = viewer_and_widget
    viewer.add_image(CAMERA, name="picture")
    widget.Q.value, widget.min_size.value, widget.sigma.value = 64.0, 20, 1.0
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert counted_runs == []
    widget.live.value = True
    qtbot.waitUntil(lambda: "picture regions" in viewer.layers and not widget.busy, timeout=TIMEOUT_MS)
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert [(call["Q"], call["min_size"], call["sigma"]) for call in counted_runs] == [(64.0, 20, 1.0)]
    np.testing.assert_array_equal(viewer.layers["picture regions"].data, segment(CAMERA, Q=64.0, min_size=20, sigma=1.0))

    widget.live.value = False
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert len(counted_runs) == 1


def test_live_mode_leaves_volumes_to_the_button(qtbot, viewer_and_widget, counted_runs):
    viewer, widget = viewer_and_widget
    viewer.add_image(np.stack([CAMERA] * 4), name="stack")
    since = len(notification_manager.records)
    widget.live.value = True
    (note,) = notification_manager.records[since:]
    assert note.severity == NotificationSeverity.INFO and "live mode segments 2D images" in note.message
    widget.Q.value = 8.0
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert counted_runs == [] and not widget.busy

    # Nor does a change during a run the button started bring another run of the volume.
    counted_runs.hold.clear()
    widget()
    qtbot.waitUntil(lambda: len(counted_runs) == 1, timeout=TIMEOUT_MS)
    widget.Q.value = 16.0
    qtbot.wait(3 * LIVE_DELAY_MS)
    counted_runs.hold.set()
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    qtbot.wait(3 * LIVE_DELAY_MS)
    assert [call["Q"] for call in counted_runs] == [8.0]


def test_q_slider_moves_in_round_steps_and_the_box_keeps_typed_values(viewer_and_widget):
    _, widget = viewer_and_widget
    slider, box = widget.Q._slider, widget.Q._box
    assert widget.Q.value == 32.0
    slider.value += 1
    assert widget.Q.value == 40.0
    slider.value -= 2
    assert widget.Q.value == 28.0
    widget.Q.value = 100.0  # typed: kept as it is, the slider goes to the nearest step, 96
    assert widget.Q.value == 100.0 and box.value == 100.0
    assert widget.Q._steps[slider.value] == 96.0


@pytest.fixture
def large_volume():
    return np.random.default_rng(3).integers(0, 256, (160, 160, 160), dtype=np.uint8)


def test_viewer_processes_events_while_a_volume_segments(qtbot, viewer_and_widget, large_volume, monkeypatch):
    from qtpy.QtCore import QTimer

    viewer, widget = viewer_and_widget
    viewer.add_image(large_volume, name="volume")
    inside, ticks = [False], [0]

    def watched(image, **settings):
        inside[0] = True
        try:
            return segment(image, **settings)
        finally:
            inside[0] = False

    monkeypatch.setattr(qor_srm, "segment", watched)
    timer = QTimer(interval=1)
    timer.timeout.connect(lambda: ticks.__setitem__(0, ticks[0] + inside[0]))
    timer.start()
    widget()
    assert widget.busy and not widget.call_button.enabled  # the busy indicator
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    timer.stop()
    # Holding the interpreter lock through the call would have let no tick in while it ran.
    assert ticks[0] >= 3
    np.testing.assert_array_equal(viewer.layers["volume regions"].data, segment(large_volume))


def test_closing_the_viewer_during_a_run_is_quiet(qtbot, make_napari_viewer, large_volume):
    viewer = make_napari_viewer()
    viewer.add_image(large_volume, name="volume")
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    since = len(notification_manager.records)
    widget()
    viewer.close()
    qtbot.waitUntil(lambda: not widget.busy, timeout=TIMEOUT_MS)
    qtbot.wait(50)  # for anything the end of the run still posted
    assert not any(layer.name == "volume regions" for layer in viewer.layers)
    assert new_errors(since) == []


@pytest.mark.parametrize(("options", "written"), [([], "out/napari_srm.png"), (["--out", "shots/a.png"], "shots/a.png")],
                         ids=["default", "--out"])
def test_the_screenshot_script_writes_where_it_is_told_and_by_default_into_out(tmp_path, options, written):
    tracked = SCREENSHOT.with_name("napari_srm.png")
    before = tracked.read_bytes()
    done = subprocess.run([sys.executable, SCREENSHOT, *options], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert [p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.png")] == [written]
    assert (tmp_path / written).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert done.stdout.startswith(f"{written}: ")
    assert tracked.read_bytes() == before
