"""
A 3D volume and its regions measured
====================================

Volumes are segmented like images, with face-adjacent (6-connected) voxels as neighbours.
The labels start at 1 and leave 0 free, as scikit-image's own segmentations do, so
``skimage.measure.regionprops`` measures the regions directly.  Here, noisy blobs of two
grey levels come back as their connected pieces plus a few specks of noise.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, measure
from skimage.segmentation import mark_boundaries

import qor_srm

blobs = data.binary_blobs(64, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
noise = np.random.default_rng(0).normal(0, 15, blobs.shape)
volume = (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)  # 64 × 64 × 64

labels = qor_srm.segment(volume, Q=8)
print(measure.label(blobs, connectivity=1, background=-1).max(), "pieces,", labels.max(), "regions")

# %%
# Volume, centroid and mean grey level of the largest regions, measured by ``regionprops``
# with the volume as the intensity image.

regions = measure.regionprops(labels, intensity_image=volume)
for region in sorted(regions, key=lambda r: r.area, reverse=True)[:5]:
    centre = ", ".join(f"{c:4.1f}" for c in region.centroid)
    print(f"region {region.label:3}: {region.area:6.0f} voxels, mean {region.intensity_mean:5.1f}, centroid ({centre})")

# %%
# Three slices through the volume with the boundaries of the regions they cut, and the
# distribution of region sizes: a few large pieces and a handful of specks.

figure, axes = plt.subplots(1, 4, figsize=(14, 3.8), dpi=80, layout="constrained")
for axis, k in zip(axes, (8, 32, 56)):
    axis.imshow(mark_boundaries(volume[k] / 255, labels[k], color=(1, 0.15, 0.1)), interpolation="nearest")
    axis.set_title(f"slice {k}")
    axis.set_axis_off()
sizes = np.array([region.area for region in regions])
axes[-1].hist(sizes, bins=np.logspace(0, np.log10(sizes.max()) + 0.1, 20))
axes[-1].set(xscale="log", xlabel="voxels per region", ylabel="regions")
plt.show()
