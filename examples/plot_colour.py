"""
A colour photo, smoothed, without specks
========================================

A photo is segmented by its colours with ``channel_axis=-1``: a pair of neighbouring pixels
differs by the largest of its channels' differences, and two regions merge only when every
channel passes the merge test.  Left alone, texture and noise leave hundreds of specks; a
light smoothing (``sigma``) and a smallest region size (``min_size``) give regions that
follow the objects instead.
"""

import matplotlib.pyplot as plt
from skimage import data
from skimage.segmentation import mark_boundaries

import qor_srm

photo = data.astronaut()  # 512 × 512 × 3, uint8

# %%
# The same Q, three ways: the photo's grey levels, its colours, and its colours smoothed by
# a Gaussian of 0.8 pixels with no region under 100 pixels left.

grey = qor_srm.segment(photo.mean(axis=-1).round().astype("uint8"), Q=32)
colour = qor_srm.segment(photo, Q=32, channel_axis=-1)
tidy, means = qor_srm.segment(photo, Q=32, channel_axis=-1, sigma=0.8, min_size=100, return_means=True)
print(grey.max(), colour.max(), tidy.max(), "regions")

# %%
# With ``return_means=True`` every pixel carries its region's mean colour, in the photo's
# dtype: the picture the regions make.

panels = [(photo, "astronaut, 512 × 512 RGB"), (means, f"region means: {tidy.max()} regions"),
          (mark_boundaries(photo, tidy), "boundaries")]
figure, axes = plt.subplots(1, 3, figsize=(12, 4.3))
for axis, (picture, title) in zip(axes, panels):
    axis.imshow(picture)
    axis.set_title(title)
    axis.axis("off")
figure.suptitle("qor_srm.segment(photo, Q=32, channel_axis=-1, sigma=0.8, min_size=100)")
figure.tight_layout(rect=(0, 0, 1, 0.95))

# %%
# Without the smoothing and the smallest size, the colour result keeps the specks of the
# texture: the same part of the photo, the suit and the helmet, three ways.

corner = (slice(250, 450), slice(150, 350))
figure, axes = plt.subplots(1, 3, figsize=(12, 4.3))
for axis, (labels, title) in zip(axes, [(grey, "grey"), (colour, "colour"), (tidy, "colour, sigma 0.8, min_size 100")]):
    axis.imshow(mark_boundaries(photo[corner], labels[corner]))
    axis.set_title(f"{title}: {labels.max()} regions")
    axis.axis("off")
figure.tight_layout()
plt.show()
