"""
Choosing Q
==========

``Q`` sets the scale of the result: two neighbouring regions merge when their means differ
by less than a bound that shrinks as the regions grow and as ``Q`` grows.  A small ``Q``
merges freely and leaves a few large regions, a large ``Q`` keeps more, smaller ones.  The
bound is counted in the levels of the pixel type, so the same picture needs very different
values of ``Q`` in different types unless it fills the type's range; floating-point data,
mapped onto 256 levels over their ``data_range``, or data converted to uint8, do not.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, exposure
from skimage.segmentation import mark_boundaries

import qor_srm

camera = data.camera()  # 512 × 512, uint8

# %%
# The camera picture at the default, Q = 32: each pixel of the middle panel carries its
# region's mean grey level.

labels, means = qor_srm.segment(camera, Q=32, return_means=True)
figure, axes = plt.subplots(1, 3, figsize=(12, 4.4), dpi=80, layout="constrained")
panels = [(camera, "input"), (means, "result"), (mark_boundaries(camera, labels, color=(1, 0.15, 0.1)), "region boundaries")]
for axis, (picture, title) in zip(axes, panels):
    axis.imshow(picture, cmap="gray", vmin=0, vmax=255, interpolation="nearest")
    axis.set_title(title)
    axis.set_axis_off()
figure.suptitle(f"camera (512×512 uint8), Q = 32: {labels.max()} regions")

# %%
# Each fourfold step of ``Q`` from 8 to 128 gives five to ten times as many regions: a
# poster of coat, face, camera, tripod, sky and lawn at 8; the buildings and the shading of
# the face at 32; the sky in bands and the lawn in thousands of small regions at 128.

figure, axes = plt.subplots(1, 3, figsize=(12, 4.4), dpi=80, layout="constrained")
for axis, q in zip(axes, (8, 32, 128)):
    labels, means = qor_srm.segment(camera, Q=q, return_means=True)
    axis.imshow(means, cmap="gray", vmin=0, vmax=255, interpolation="nearest")
    axis.set_title(f"Q = {q}: {labels.max()} regions")
    axis.set_axis_off()

# %%
# The same picture held in several pixel types.  Scaled to fill uint16 it comes out close
# to uint8; as int16 data spanning a tenth of the type's range, as a 12- or 13-bit
# detector's do, ``Q = 32`` leaves one region.  As floating point, mapped onto 256 levels
# over its own range or a fixed ``data_range``, or converted to uint8, ``Q`` means what it
# means for 8-bit pictures again.

QS = (8, 32, 128, 512, 2048, 8192)
tenth = camera.astype(np.int16) * 26 - 3315
pictures = [
    ("uint8", "0 … 255", camera, {}),
    ("uint16, × 257", "0 … 65535", camera.astype(np.uint16) * 257, {}),
    ("int16, × 26 − 3315", "−3315 … 3315", tenth, {}),
    ("that int16 as float32", "→ 0 … 255", tenth.astype(np.float32), {}),
    ("… data_range=(-4000, 4000)", "→ 22 … 233", tenth.astype(np.float32), {"data_range": (-4000, 4000)}),
    ("that int16 rescaled to uint8", "0 … 255", exposure.rescale_intensity(tenth, out_range=np.uint8), {}),
]
print(f"{'the camera picture as':28} {'values':14}" + "".join(f"{f'Q={q}':>7}" for q in QS))
for name, values, image, arguments in pictures:
    counts = [int(qor_srm.segment(image, q, **arguments).max()) for q in QS]
    print(f"{name:28} {values:14}" + "".join(f"{count:>7}" for count in counts))
plt.show()
