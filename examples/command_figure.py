"""Runs qor-srm on the folder of the README's example (three grey pictures that ship with
scikit-image, a colour one, and a NIfTI volume of noisy blobs) and draws each input with the
boundaries of the regions the command wrote, the volume by its middle slice.

    python examples/command_figure.py [--out examples/command_srm.png]
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import imageio.v3 as iio
import matplotlib.pyplot as plt
import nibabel
import numpy as np
import tifffile
from skimage import data, segmentation


def make_inputs(folder: Path) -> None:
    """The same files as the README's example."""
    pictures = folder / "pictures"
    pictures.mkdir()
    for name in ("camera", "coins", "moon", "astronaut"):
        iio.imwrite(pictures / f"{name}.png", getattr(data, name)())
    blobs = data.binary_blobs(64, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
    noise = np.random.default_rng(0).normal(0, 15, blobs.shape)
    volume = (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)
    nibabel.save(nibabel.Nifti1Image(volume, np.diag([0.5, 0.5, 0.5, 1])), folder / "blobs.nii.gz")


def main() -> None:
    parse = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parse.add_argument("--out", type=Path, default=Path(__file__).with_name("command_srm.png"))
    args = parse.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        make_inputs(folder)
        command = Path(sys.executable).with_name("qor-srm")
        subprocess.run([command, "pictures", "blobs.nii.gz", "-o", "segmented"], cwd=folder, check=True)
        volume = np.asanyarray(nibabel.load(folder / "blobs.nii.gz").dataobj)
        labels = np.asanyarray(nibabel.load(folder / "segmented" / "blobs_labels.nii.gz").dataobj)
        middle = len(volume) // 2
        panels = []
        for name in ("camera", "coins", "moon", "astronaut"):
            regions = tifffile.imread(folder / "segmented" / f"{name}_labels.tif")
            panels.append((f"{name}.png: {regions.max()} regions", iio.imread(folder / "pictures" / f"{name}.png"), regions))
        panels.append((f"blobs.nii.gz: {labels.max()} regions\n(slice {middle})", volume[middle], labels[middle]))

    fig, axes = plt.subplots(1, len(panels), figsize=(4 * len(panels), 4.4), dpi=80, layout="constrained")
    for ax, (title, image, regions) in zip(axes, panels):
        ax.imshow(segmentation.mark_boundaries(image / 255, regions, color=(1, 0.15, 0.1)), interpolation="nearest")
        ax.set_title(title)
        ax.set_axis_off()
    fig.suptitle("qor-srm pictures blobs.nii.gz -o segmented  (Q = 32; region boundaries in red)")
    fig.savefig(args.out)
    plt.close(fig)


if __name__ == "__main__":
    main()
