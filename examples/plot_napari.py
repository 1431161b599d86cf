"""
In napari
=========

The napari plugin ``qor-srm`` docks a widget (**Plugins ▸ Statistical Region Merging
(qor-srm)**) that segments the chosen image layer into a Labels layer, "*name* regions",
over the image.  ``Q``, ``min size`` and ``sigma`` mean what they mean to
``qor_srm.segment``, with the same defaults; the work runs in a worker thread, so the viewer
stays usable.  A window cannot be opened while the site is built, so this page shows the
screenshot that ``examples/napari_screenshot.py`` takes of the widget on the astronaut
photo: it opens the viewer, docks the widget, sets ``Q`` to 32 and ``min size`` to 50,
presses **Segment** and waits for the result, as a user would::

    viewer = napari.Viewer()
    viewer.add_image(data.astronaut(), name="astronaut")
    _, widget = viewer.window.add_plugin_dock_widget("qor-srm", "Statistical Region Merging")
    widget.Q.value = 32.0
    widget.min_size.value = 50
    widget()

It needs a display, which ``xvfb-run`` gives it where there is none::

    tools/env.sh run xvfb-run -a python examples/napari_screenshot.py --out examples/napari_srm.png
"""

from pathlib import Path

import matplotlib.pyplot as plt

# Examples run in their own folder, examples/, as the site build runs them.
SCREENSHOT = Path("napari_srm.png")

screenshot = plt.imread(SCREENSHOT)
figure = plt.figure(figsize=(screenshot.shape[1] / 100, screenshot.shape[0] / 100), dpi=100)
figure.figimage(screenshot)
plt.show()
