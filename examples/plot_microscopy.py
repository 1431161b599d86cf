"""
Microscopy: a 12-bit frame and a two-channel z-stack
====================================================

Scientific cameras write 12-bit frames into uint16, where the merge bound counts the 65,536
levels of the type rather than the 4,096 the camera uses: every difference looks sixteen
times smaller than it is, and the default ``Q`` merges the frame into one region.
``data_range=(0, 4095)`` segments it with the camera's levels.  A z-stack adds channels, a
z step coarser than its pixels and tissue that covers part of the field: ``channel_axis``,
``spacing`` and ``mask``.  The data here are made up, as a microscope would make them.
"""

import warnings

import matplotlib.pyplot as plt
import numpy as np
from skimage import color

import qor_srm

# %%
# A 12-bit frame
# --------------
#
# Three cells of different brightness on a dim background, with the camera's noise.  Without
# ``data_range`` the frame is one region, and ``segment`` warns, naming the fix.

rng = np.random.default_rng(0)
y, x = np.mgrid[:256, :256]
frame = np.full((256, 256), 300.0)
for (cy, cx, r), level in zip([(80, 70, 40), (170, 180, 50), (190, 60, 28)], [2300, 1500, 900]):
    frame[(y - cy) ** 2 + (x - cx) ** 2 < r**2] = level
frame = (frame + rng.normal(0, 80, frame.shape)).clip(0, 4095).astype(np.uint16)

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    plain = qor_srm.segment(frame)
print("without data_range:", plain.max(), "region;", caught[0].message)
ranged = qor_srm.segment(frame, data_range=(0, 4095), min_size=20)
print("data_range=(0, 4095):", ranged.max(), "regions")

figure, axes = plt.subplots(1, 3, figsize=(10, 3.6), dpi=80, layout="constrained")
axes[0].imshow(frame, cmap="gray", vmin=0, vmax=4095)
axes[0].set_title("12-bit frame in uint16")
for axis, result, title in zip(axes[1:], (plain, ranged), ("default", "data_range=(0, 4095)")):
    axis.imshow(color.label2rgb(result, image=frame / 4095, alpha=0.4, bg_label=0))
    axis.set_title(f"{title}: {result.max()} region{'s' if result.max() > 1 else ''}")
for axis in axes:
    axis.set_axis_off()

# %%
# A two-channel z-stack
# ---------------------
#
# ImageJ's Z, C, Y, X order: 24 slices 2 µm apart, pixels of 0.5 µm, a nucleus in channel 0
# and the cell's membrane in channel 1.  ``spacing`` gives the voxel's size per axis, and the
# single-number ``sigma``, in the same µm, is divided by it per axis as
# ``skimage.segmentation.slic`` divides it: half a slice in z, two pixels in y and x.  The
# mask keeps the field's round aperture; outside it the labels are 0.

rng = np.random.default_rng(1)
z, y, x = np.mgrid[:24, :128, :128]
distance = np.sqrt(((z - 12) * 4.0) ** 2 + (y - 60) ** 2 + (x - 64) ** 2)
stack = np.stack([200 + 1500 * (distance < 30), 200 + 900 * (np.abs(distance - 45) < 4)], axis=1)
stack = (stack + rng.normal(0, 120, stack.shape)).clip(0, 4095).astype(np.uint16)
aperture = np.broadcast_to((y - 64) ** 2 + (x - 64) ** 2 < 62**2, z.shape)

labels = qor_srm.segment(stack, channel_axis=1, data_range=(0, 4095), mask=aperture, sigma=1.0,
                         spacing=(2.0, 0.5, 0.5), min_size=50)
print("z-stack", stack.shape, "->", labels.shape, labels.max(), "regions")
isotropic = qor_srm.segment(stack, channel_axis=1, data_range=(0, 4095), mask=aperture, sigma=2.0, min_size=50)
print("the same sigma in pixels on every axis:", isotropic.max(), "regions")
# %%
# Smoothed by two pixels along every axis, the thin membrane is blurred over two slices, 4 µm,
# in z but over 1 µm in y and x, and breaks apart in the section; with ``spacing`` the
# smoothing reaches 1 µm in every direction and the membrane keeps its shape.  The merging itself is the same
# in both: neighbours along z are taken as those along x and y.


def overlay(nucleus, membrane):
    """The two channels as one colour picture: the nucleus green, the membrane magenta."""
    return (np.stack([membrane, nucleus, membrane], axis=-1) / 2000).clip(0, 1)


# A slice across the stack, and a section along z drawn four times as tall per slice, so
# that both are in µm.
views = {"slice z = 12": (stack[12], np.s_[12], 1), "section y = 60": (stack[:, :, 60].swapaxes(0, 1), np.s_[:, 60], 4)}
figure, axes = plt.subplots(2, 3, figsize=(10, 7), dpi=80, layout="constrained")
for row, (name, (channels, cut, aspect)) in zip(axes, views.items()):
    row[0].imshow(overlay(*channels), aspect=aspect, interpolation="nearest")
    row[0].set_title(f"{name}: nucleus, membrane")
    for axis, result, title in zip(row[1:], (labels, isotropic), ("sigma=1 µm with spacing", "sigma=2 pixels")):
        axis.imshow(color.label2rgb(result[cut], bg_label=0), aspect=aspect, interpolation="nearest")
        axis.set_title(f"{title}: {result.max()} regions")
for axis in axes.ravel():
    axis.set_axis_off()
plt.show()
