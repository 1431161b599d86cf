"""The picture of the napari plugin in the guide and the gallery: the astronaut photo
segmented in colour by the qor-srm widget, its regions drawn as outlines over the photo, the
widget docked beside it.

    xvfb-run -a python examples/napari_screenshot.py [--out out/napari_srm.png]

It drives the widget as a user would: picks the layer, sets Q, presses Segment and waits
for the worker thread; then it takes the screenshot of the whole window.  The picture the
guide shows is examples/napari_srm.png, kept in the repository: --out examples/napari_srm.png
replaces it.
"""

import argparse
import time
from pathlib import Path

import napari
from qtpy.QtWidgets import QApplication
from skimage import data


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path("out/napari_srm.png"),
                        help="the picture to write (default: out/napari_srm.png)")
    args = parser.parse_args()
    args.out.parent.mkdir(parents=True, exist_ok=True)

    viewer = napari.Viewer(title="qor-srm in napari")
    viewer.window.resize(1200, 700)
    viewer.add_image(data.astronaut(), name="astronaut")
    _, widget = viewer.window.add_plugin_dock_widget("qor-srm", "Statistical Region Merging")
    widget.native.setMinimumWidth(320)  # room for the dock's whole title
    widget.Q.value = 32.0
    widget.min_size.value = 50
    widget()
    while widget.busy:
        QApplication.processEvents()
        time.sleep(0.01)
    regions = viewer.layers["astronaut regions"]
    regions.contour = 1
    regions.opacity = 0.9
    QApplication.processEvents()
    viewer.screenshot(str(args.out), canvas_only=False)
    print(f"{args.out}: {regions.data.max()} regions")
    viewer.close()


if __name__ == "__main__":
    main()
