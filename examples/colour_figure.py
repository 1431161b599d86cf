"""The README's colour figure: a photo, its colour segmentation (region means) and the
region boundaries, side by side.

    python examples/colour_figure.py [--out examples/colour_srm.png]
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from skimage import data
from skimage.segmentation import mark_boundaries

import qor_srm


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="examples/colour_srm.png", help="where to write the PNG (default: %(default)s)")
    args = parser.parse_args()
    photo = data.astronaut()
    labels, means = qor_srm.segment(photo, Q=32, channel_axis=-1, sigma=0.8, min_size=100, return_means=True)
    panels = [(photo, "astronaut, 512 × 512 RGB"), (means, f"region means: {labels.max()} regions"),
              (mark_boundaries(photo, labels), "boundaries")]
    figure, axes = plt.subplots(1, 3, figsize=(12, 4.3))
    for axis, (picture, title) in zip(axes, panels):
        axis.imshow(picture)
        axis.set_title(title)
        axis.axis("off")
    figure.suptitle("qor_srm.segment(photo, Q=32, channel_axis=-1, sigma=0.8, min_size=100)")
    figure.tight_layout(rect=(0, 0, 1, 0.95))
    figure.savefig(args.out, dpi=80)


if __name__ == "__main__":
    main()
