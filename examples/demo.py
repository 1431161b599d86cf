"""Segments images that ship with scikit-image at a few values of Q, prints how many regions
each result has and how long it took, and draws input, result and region boundaries side
by side.

    python examples/demo.py [--out DIR] [--q Q ...]
"""

import argparse
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, segmentation

import qor_srm


def coin_volume(slices: int = 32) -> np.ndarray:
    """A (slices, 256, 320) uint8 volume from the coins image: each slice is a crop that
    drifts a little further down and right, blended between whole-pixel positions so that
    structures move smoothly through depth, plus mild noise that is the same on every run."""
    coins = data.coins().astype(np.float64)
    rng = np.random.default_rng(2026)
    volume = np.empty((slices, 256, 320))
    for k in range(slices):
        shift = 1.5 * k
        whole, part = int(shift), shift - int(shift)
        a = coins[whole : whole + 256, whole : whole + 320]
        b = coins[whole + 1 : whole + 257, whole + 1 : whole + 321]
        volume[k] = (1 - part) * a + part * b
    volume += rng.normal(0.0, 3.0, volume.shape)
    return np.clip(np.rint(volume), 0, 255).astype(np.uint8)


def segment(image: np.ndarray, q: float) -> tuple[np.ndarray, np.ndarray, float]:
    """Labels, means and the seconds they took."""
    start = time.perf_counter()
    labels, means = qor_srm.segment(image, q, return_means=True)
    return labels, means, time.perf_counter() - start


def grey(image: np.ndarray) -> np.ndarray:
    """Scales any unsigned dtype to [0, 1] so that all panels share one grey scale."""
    return image / np.iinfo(image.dtype).max


def draw_row(axes, image: np.ndarray, result: np.ndarray, labels: np.ndarray) -> None:
    panels = (grey(image), grey(result), segmentation.mark_boundaries(grey(image), labels, color=(1, 0.15, 0.1)))
    for ax, panel in zip(axes, panels):
        ax.imshow(panel, cmap="gray", vmin=0, vmax=1, interpolation="nearest")
        ax.set_axis_off()


def picture_2d(path: Path, title: str, image: np.ndarray, result: np.ndarray, labels: np.ndarray) -> None:
    fig, axes = plt.subplots(1, 3, figsize=(12, 4.4), dpi=80, layout="constrained")
    draw_row(axes, image, result, labels)
    for ax, caption in zip(axes, ("input", "result", "region boundaries")):
        ax.set_title(caption)
    fig.suptitle(title)
    fig.savefig(path)
    plt.close(fig)


def picture_3d(path: Path, title: str, volume: np.ndarray, result: np.ndarray, labels: np.ndarray) -> None:
    """A montage of a few slices: one column per slice, rows input, result, boundaries."""
    picks = np.linspace(0, len(volume) - 1, 4).round().astype(int)
    fig, axes = plt.subplots(3, len(picks), figsize=(3 * len(picks), 7.5), dpi=80, layout="constrained")
    for column, k in zip(axes.T, picks):
        draw_row(column, volume[k], result[k], labels[k])
        column[0].set_title(f"slice {k}")
    for ax, caption in zip(axes[:, 0], ("input", "result", "boundaries")):
        ax.text(-0.05, 0.5, caption, rotation=90, ha="right", va="center", transform=ax.transAxes)
    fig.suptitle(title)
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path("out/demo"), help="folder for the pictures (default: out/demo)")
    parser.add_argument("--q", type=float, nargs="+", default=[8, 32, 128], help="values of Q (default: 8 32 128)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    camera = data.camera()
    cases = [
        ("camera", camera, picture_2d),
        ("camera", camera.astype(np.uint16) * 257, picture_2d),
        ("coins volume", coin_volume(), picture_3d),
    ]
    for name, image, draw in cases:
        shape = "×".join(map(str, image.shape))
        dtype = image.dtype.name
        for q in args.q:
            labels, result, seconds = segment(image, q)
            path = args.out / f"{name.replace(' ', '_')}_{dtype}_Q{q:g}.png"
            draw(path, f"{name} ({shape} {dtype}), Q = {q:g}: {labels.max()} regions", image, result, labels)
            print(f"{name:12} {shape:>12} {dtype:6}  Q = {q:<5g} {labels.max():7} regions  {seconds:6.3f} s  {path}")


if __name__ == "__main__":
    main()
