"""
A floating-point image and its data range
=========================================

Floating-point pixels are mapped onto 256 levels before they are segmented, so that ``Q``
means what it means for 8-bit pictures whatever the data's units.  By default the levels
span the image's own smallest and largest value; ``data_range=(lo, hi)`` fixes them, so
that every image of a series is treated alike, the range of a detector or a scanner say.
The region means come back as float64 means of the original values.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import qor_srm

# %%
# A series of two exposures of the same scene, in physical units: the second one is half as
# bright.  Each image's own range stretches both onto all 256 levels, so they come out alike;
# one fixed range for the series keeps the dim one dim, and its smaller differences merge more.

scene = data.camera().astype(np.float64) / 255 * 40.0  # 0 … 40, say photons per pixel
exposures = {"bright": scene, "dim": scene / 2}

figure, axes = plt.subplots(2, 2, figsize=(8, 8.4), dpi=80, layout="constrained")
for row, (name, image) in zip(axes, exposures.items()):
    for axis, data_range in zip(row, (None, (0.0, 40.0))):
        labels, means = qor_srm.segment(image, Q=32, data_range=data_range, return_means=True)
        axis.imshow(means, cmap="gray", vmin=0, vmax=40, interpolation="nearest")
        axis.set_title(f"{name}, data_range={data_range}:\n{labels.max()} regions")
        axis.set_axis_off()
        print(f"{name:6} data_range={data_range}: {labels.max()} regions, means {means.dtype}")

# %%
# Values beyond ``data_range`` are clipped onto levels 0 and 255, and NaN or infinite pixels
# are refused with a ``ValueError``, as a range cannot be taken from them.

try:
    qor_srm.segment(np.array([[0.0, np.nan], [1.0, 2.0]]))
except ValueError as error:
    print("ValueError:", error)
plt.show()
