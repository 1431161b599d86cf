"""Times qor_srm.segment on a 12-bit two-channel z-stack in uint16 with data_range, a mask
and spacing (with sigma), beside the plain call on the same stack, in the same run.

    python bench/microscopy.py [--quick] [--rounds N] [--shape Z Y X]

prints a table: time per voxel of each call and its time over the plain call's.
"""
import argparse
import statistics
import sys
import time
import warnings

import numpy as np
from scipy import ndimage

import qor_srm
from run import cpu_name

Q = 32
SIGMA, SPACING = 1.0, (2.0, 0.5, 0.5)  # µm: 2 µm slices of 0.5 µm pixels, so sigma is (0.5, 2, 2) pixels
PLAIN = "plain: channel_axis=1"


def z_stack(shape, seed=0):
    """Nuclei (channel 0) and their rims (channel 1) as a confocal microscope would record
    them, in Z, C, Y, X order, with the camera's noise on 12 bits; and a round aperture as
    the mask.  The nuclei are about 8 µm across: 4 slices, 16 pixels."""
    rng = np.random.default_rng(seed)
    coarse = rng.normal(size=(shape[0] // 4 + 2, shape[1] // 16 + 2, shape[2] // 16 + 2))
    nuclei = ndimage.zoom(coarse, (4, 16, 16), order=3)[: shape[0], : shape[1], : shape[2]] > 0.8
    rims = ndimage.morphological_gradient(nuclei.astype(np.uint8), size=3) > 0
    stack = np.stack([300 + 1800 * nuclei, 300 + 1000 * rims], axis=1) + rng.normal(0, 90, (shape[0], 2, *shape[1:]))
    y, x = np.ogrid[: shape[1], : shape[2]]
    aperture = (y - shape[1] / 2) ** 2 + (x - shape[2] / 2) ** 2 < (min(shape[1:]) / 2 * 0.95) ** 2
    return stack.clip(0, 4095).astype(np.uint16), np.broadcast_to(aperture, shape)


def calls(stack, aperture):
    """The calls timed, by name: the plain one first."""
    return {
        PLAIN: lambda: qor_srm.segment(stack, Q, channel_axis=1),
        "data_range, mask, sigma with spacing": lambda: qor_srm.segment(
            stack, Q, channel_axis=1, data_range=(0, 4095), mask=aperture, sigma=SIGMA, spacing=SPACING),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a 16×128×128 stack and one round: checks the script")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of timing, interleaved (default: %(default)s)")
    parser.add_argument("--shape", type=int, nargs=3, default=(64, 512, 512), metavar=("Z", "Y", "X"),
                        help="the stack's spatial shape (default: 64 512 512)")
    args = parser.parse_args()
    shape, rounds = ((16, 128, 128), 1) if args.quick else (tuple(args.shape), args.rounds)
    # The plain call warns that the stack uses a sixteenth of uint16's levels; that is the point.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        # Once on a small stack first, so that lazy imports and one-time set-up are not timed.
        for call in calls(*z_stack((4, 32, 32))).values():
            call()
        cases = calls(*z_stack(shape))
        times = {name: [] for name in cases}
        voxels = np.prod(shape)
        for r in range(rounds):
            for name, call in cases.items():
                start = time.perf_counter()
                call()
                times[name].append((time.perf_counter() - start) / voxels * 1e9)
                print(f"  round {r + 1}/{rounds} {name:38} {times[name][-1]:9.1f} ns/voxel", file=sys.stderr)
    median = {name: statistics.median(t) for name, t in times.items()}
    plain = median[PLAIN]
    print(f"{cpu_name()}; a {'×'.join(map(str, shape))} z-stack of 2 channels, 12-bit values in uint16, "
          f"Q = {Q}, sigma = {SIGMA} with spacing = {SPACING}; median over {rounds} round{'s' * (rounds > 1)}.\n")
    print("| call | ns/voxel | ÷ plain |")
    print("|---|---:|---:|")
    for name in cases:
        print(f"| {name} | {median[name]:.1f} | {median[name] / plain:.2f} |")


if __name__ == "__main__":
    main()
