"""
Every scale at once: a hierarchy of regions
===========================================

``qor_srm.hierarchy`` segments a photo into many small regions, then merges them two at a
time, the most alike adjacent pair first, into a tree.  One call gives every scale; a
threshold picks one.  The contour map shows each boundary at the level where it
disappears.
"""

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import PowerNorm
from skimage import data
from skimage.segmentation import mark_boundaries

import qor_srm

photo = data.coffee()  # 400 × 600 RGB
tree = qor_srm.hierarchy(photo, channel_axis=-1)
print(tree)

# %%
# The contour map: each pixel holds the level at which it joins its right or lower
# neighbour, 0 inside the finest regions.  Strong, lasting boundaries are bright; the
# faint ones vanish after the first few merges.

contours = tree.contours()
figure, axes = plt.subplots(1, 2, figsize=(12, 4.4), dpi=80, layout="constrained")
axes[0].imshow(photo)
axes[0].set_title("photo")
# A square-root scale, so that the faint boundaries show beside the strong ones.
axes[1].imshow(contours, cmap="magma", norm=PowerNorm(0.5, vmin=0, vmax=np.quantile(contours[contours > 0], 0.99)))
axes[1].set_title(f"contour map over {tree.n_regions} finest regions")
for axis in axes:
    axis.set_axis_off()

# %%
# Three cuts of the same tree: by count, so that each has exactly that many regions.  Each
# takes milliseconds, and every coarser cut only joins regions of the finer ones.

figure, axes = plt.subplots(1, 3, figsize=(12, 3.2), dpi=80, layout="constrained")
for axis, k in zip(axes, (200, 40, 8)):
    labels = tree.cut(n_regions=k)
    axis.imshow(mark_boundaries(photo, labels, color=(1, 0.15, 0.1)))
    axis.set_title(f"cut(n_regions={k})")
    axis.set_axis_off()

# %%
# A cut at a level is the contour map thresholded: the pixels above the level are the
# cut's boundaries.

level = float(np.quantile(tree.levels, 0.98))
cut = tree.cut(level)
print(f"cut({level:.3f}) has {cut.max()} regions")
boundary = np.zeros(cut.shape, bool)
boundary[:, :-1] |= cut[:, :-1] != cut[:, 1:]
boundary[:-1] |= cut[:-1] != cut[1:]
print("contours > level is the cut's boundary:", np.array_equal(contours > level, boundary))
