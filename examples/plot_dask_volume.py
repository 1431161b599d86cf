"""
A chunked volume with Dask
==========================

``qor_srm_dask.segment`` segments a Dask array chunk by chunk and returns the labels as a
lazy Dask array in the input's chunks, numbered as ``qor_srm.segment`` numbers them.  Each
chunk is segmented with the merge bound of the whole volume and a margin of its
neighbours' voxels, regions of neighbouring chunks are joined where both chunks continue
them across the face, and neither the volume nor the labels ever pass through one task: a
volume stored as zarr is segmented into zarr.
"""

import tempfile
from pathlib import Path

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from skimage import data
from skimage.segmentation import mark_boundaries

import qor_srm
import qor_srm_dask

blobs = data.binary_blobs(128, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
noise = np.random.default_rng(0).normal(0, 15, blobs.shape)
volume = (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)

# %%
# The volume goes to zarr in 8 chunks of 64³ voxels; the labels are computed and written
# chunk by chunk into another zarr array.

folder = Path(tempfile.mkdtemp())
da.from_array(volume, chunks=64).to_zarr(folder / "volume.zarr")
labels = qor_srm_dask.segment(da.from_zarr(folder / "volume.zarr"), Q=8)
print(labels.dtype, labels.shape, labels.chunksize)
labels.to_zarr(folder / "labels.zarr")

# %%
# Where regions keep one level, as these blobs do, the chunks change nothing against one
# machine's result.

stored = da.from_zarr(folder / "labels.zarr").compute()
whole = qor_srm.segment(volume, Q=8)
print(stored.max(), "regions;", (stored != whole).sum(), "voxel(s) labelled otherwise on one machine")

# %%
# A slice across the chunks' faces (at 64 along each axis, drawn dotted): the regions run
# through them.

k = 70
figure, axes = plt.subplots(1, 2, figsize=(9, 4.6), dpi=80, layout="constrained")
for axis, (result, title) in zip(axes, [(stored, "qor_srm_dask.segment, chunks of 64³"), (whole, "qor_srm.segment")]):
    axis.imshow(mark_boundaries(volume[k] / 255, result[k], color=(1, 0.15, 0.1)), interpolation="nearest")
    axis.axhline(63.5, color="cyan", linestyle=":")
    axis.axvline(63.5, color="cyan", linestyle=":")
    axis.set_title(f"{title}: slice {k}")
    axis.set_axis_off()
plt.show()
