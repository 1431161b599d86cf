"""Prints the table of the README's "Choosing Q": how many regions qor_srm.segment finds in
one picture, scikit-image's camera, held in different pixel types, at a few values of Q.

    python examples/choosing_q.py

The merge bound is counted in the levels of the pixel type, so the same picture needs very
different values of Q in different types unless it fills the type's range; floating-point
data, mapped onto 256 levels over their data_range, or data converted to uint8, do not.
"""

import numpy as np
from skimage import data, exposure

import qor_srm

QS = (8, 32, 128, 512, 2048, 8192)


def pictures() -> list[tuple[str, str, np.ndarray, dict]]:
    """What the row calls the picture, its values, the array and segment's other arguments."""
    camera = data.camera()
    # Data that use a tenth of int16's levels, as a 12- or 13-bit detector's do.
    tenth = camera.astype(np.int16) * 26 - 3315
    return [
        ("uint8", "0 … 255", camera, {}),
        ("uint16, × 257", "0 … 65535", camera.astype(np.uint16) * 257, {}),
        ("int16, × 26 − 3315", "−3315 … 3315", tenth, {}),
        ("that int16 as float32", "−3315 … 3315 → 0 … 255", tenth.astype(np.float32), {}),
        ("that int16 as float32, `data_range=(-4000, 4000)`", "−3315 … 3315 → 22 … 233",
         tenth.astype(np.float32), {"data_range": (-4000, 4000)}),
        ("that int16 as uint8, `exposure.rescale_intensity(image, out_range=np.uint8)`", "0 … 255",
         exposure.rescale_intensity(tenth, out_range=np.uint8), {}),
    ]


def main() -> None:
    print("| the camera picture as | values | " + " | ".join(f"Q = {q}" for q in QS) + " |")
    print("|---|---|" + "---:|" * len(QS))
    for name, values, image, arguments in pictures():
        counts = (int(qor_srm.segment(image, q, **arguments).max()) for q in QS)
        print(f"| {name} | {values} | " + " | ".join(map(str, counts)) + " |")


if __name__ == "__main__":
    main()
