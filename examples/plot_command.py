"""
The qor-srm command on a folder
===============================

``qor-srm`` segments files: PNG, JPEG and TIFF images, grey or colour, TIFF stacks and
NIfTI volumes, ``.npy`` and zarr arrays.  Each output goes to the output folder under the
input's name.  Here it runs on three grey pictures that ship with scikit-image, a colour
one, and a volume of noisy blobs saved as NIfTI, and the regions it wrote are drawn as
boundaries, the volume by its middle slice.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

import imageio.v3 as iio
import matplotlib.pyplot as plt
import nibabel
import numpy as np
import tifffile
from skimage import data, segmentation

folder = Path(tempfile.mkdtemp())
(folder / "pictures").mkdir()
for name in ("camera", "coins", "moon", "astronaut"):
    iio.imwrite(folder / "pictures" / f"{name}.png", getattr(data, name)())
blobs = data.binary_blobs(64, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
noise = np.random.default_rng(0).normal(0, 15, blobs.shape)
volume = (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)
nibabel.save(nibabel.Nifti1Image(volume, np.diag([0.5, 0.5, 0.5, 1])), folder / "blobs.nii.gz")

# %%
# ``python -m qor_srm_cli`` is the same command as ``qor-srm``.  It reports one line per
# file on standard error, then a summary.

command = [sys.executable, "-m", "qor_srm_cli", "pictures", "blobs.nii.gz", "-o", "segmented", "--workers", "1"]
done = subprocess.run(command, cwd=folder, capture_output=True, text=True, check=True)
print(done.stderr, end="")
print(*sorted(path.name for path in (folder / "segmented").iterdir()))

# %%
# Colour pictures are segmented in colour, grey ones as grey, the NIfTI file as a volume;
# the labels come back as TIFF, and as NIfTI with the input's affine for NIfTI.

labels = np.asanyarray(nibabel.load(folder / "segmented" / "blobs_labels.nii.gz").dataobj)
middle = len(volume) // 2
panels = []
for name in ("camera", "coins", "moon", "astronaut"):
    regions = tifffile.imread(folder / "segmented" / f"{name}_labels.tif")
    panels.append((f"{name}.png: {regions.max()} regions", iio.imread(folder / "pictures" / f"{name}.png"), regions))
panels.append((f"blobs.nii.gz: {labels.max()} regions\n(slice {middle})", volume[middle], labels[middle]))

figure, axes = plt.subplots(1, len(panels), figsize=(4 * len(panels), 4.4), dpi=80, layout="constrained")
for axis, (title, image, regions) in zip(axes, panels):
    axis.imshow(segmentation.mark_boundaries(image / 255, regions, color=(1, 0.15, 0.1)), interpolation="nearest")
    axis.set_title(title)
    axis.set_axis_off()
figure.suptitle("qor-srm pictures blobs.nii.gz -o segmented  (Q = 32; region boundaries in red)")
plt.show()
