"""Synthetic 12-, 14- and 16-bit scenes with their truth, for bench/q_tables.py and
bench/float_path.py: each is made from a seed, so every run measures the same pixels.

- nuclei(): a 12-bit z-stack (uint16, 0 … 4095) of soft-edged nuclei of varied brightness
  on a shaded, noisy ground; truth: one label per nucleus, 0 for the ground.
- reflectance(): a 6-band scene in uint16 reflectance (0 … 10,000) of parcels of a few
  crop and soil classes, each parcel with its own spectrum, texture and noise; truth: one
  label per parcel.
- ct(): CT slices in Hounsfield units (int16): air, fat, muscle, organs, lungs and bone in
  an elliptic body, noise, and -3024 padding outside the scanner's circle; truth: one label
  per tissue region, the padding 0.
"""

import numpy as np
from scipy import ndimage


def nuclei(shape=(24, 192, 192), count=70, seed=0):
    """(stack uint16, truth int32): nuclei 250 to 1,100 above the ground, as ellipsoids of radius 5 to 9 voxels (half that
    along z, as in a stack of z steps twice its pixel size), edges blurred over about two
    voxels by the optics."""
    rng = np.random.default_rng(seed)
    z, y, x = np.indices(shape, dtype=np.float32)
    truth = np.zeros(shape, np.int32)
    brightness = np.zeros(shape, np.float32)
    placed = 0
    for _ in range(count * 20):
        if placed == count:
            break
        r = rng.uniform(5, 9)
        centre = [rng.uniform(r / 2, shape[0] - r / 2), rng.uniform(r, shape[1] - r), rng.uniform(r, shape[2] - r)]
        inside = ((z - centre[0]) / (r / 2)) ** 2 + ((y - centre[1]) / r) ** 2 + ((x - centre[2]) / (r * 0.8)) ** 2 < 1
        grown = ndimage.binary_dilation(inside, iterations=2)
        if truth[grown].any():
            continue
        placed += 1
        truth[inside] = placed
        brightness[inside] = rng.uniform(250, 1100)
    soft = ndimage.gaussian_filter(brightness, (0.7, 1.4, 1.4))
    ground = 200 + 250 * (x / shape[2]) + 120 * np.sin(y / shape[1] * np.pi)
    # A camera's read noise, and the shot noise of the nuclei's light at two levels an electron
    stack = ground + soft + rng.normal(0, 30, shape) + rng.poisson(np.maximum(soft, 0) / 2) * 2 - np.maximum(soft, 0)
    return np.clip(np.rint(stack), 0, 4095).astype(np.uint16), truth


# Mean reflectance per band (of 10,000) of each class: bare soil, ripe cereal, green
# cereal, grassland, maize, forest, water.
SPECTRA = np.array([
    [1600, 2000, 2400, 2800, 3200, 3500],
    [900, 1200, 1500, 2500, 3100, 2600],
    [500, 800, 500, 3800, 4200, 2100],
    [600, 900, 700, 3200, 3500, 2300],
    [400, 700, 450, 4600, 5000, 2000],
    [300, 500, 350, 2600, 2900, 1300],
    [500, 550, 400, 250, 200, 100],
], np.float32)


def reflectance(side=384, parcels=140, seed=1):
    """(scene uint16 of (side, side, 6), truth int32 of (side, side)): Voronoi parcels, each
    of a class with its own spectrum (the class's, shifted by up to 12 %), a texture of rows
    or patches, sensor noise, and a slight haze across the scene."""
    rng = np.random.default_rng(seed)
    seeds = rng.uniform(0, side, (parcels, 2))
    y, x = np.indices((side, side), dtype=np.float32)
    distance = (y[..., None] - seeds[:, 0]) ** 2 + (x[..., None] - seeds[:, 1]) ** 2
    truth = (np.argmin(distance, axis=-1) + 1).astype(np.int32)
    kinds = rng.integers(0, len(SPECTRA), parcels)
    spectra = SPECTRA[kinds] * rng.uniform(0.88, 1.12, (parcels, 1)).astype(np.float32)
    scene = spectra[truth - 1]
    texture = ndimage.gaussian_filter(rng.normal(0, 1, (side, side)), 2.0).astype(np.float32)
    rows = np.sin((x * np.cos(kinds[truth - 1]) + y * np.sin(kinds[truth - 1])) * 0.9)
    scene = scene * (1 + 0.06 * texture[..., None] + 0.03 * rows[..., None])
    scene += 300 * (y / side)[..., None] * np.linspace(1, 0.3, 6)
    scene += rng.normal(0, 60, scene.shape)
    return np.clip(np.rint(scene), 0, 10000).astype(np.uint16), truth


# Hounsfield units of each tissue: air, fat, muscle, liver, kidney, lung, bone.
TISSUES = {"air": -1000, "fat": -100, "muscle": 45, "liver": 65, "kidney": 150, "lung": -850, "bone": 900}


def ct(shape=(16, 256, 256), padding=-3024, seed=2):
    """(volume int16 in HU, truth int32): an elliptic body of fat around muscle, with a
    liver, two kidneys, two lungs, a spine and ribs, quantum noise of 25 HU, and `padding`
    outside the scanner's round field of view (truth 0 there)."""
    rng = np.random.default_rng(seed)
    z, y, x = np.indices(shape, dtype=np.float32)
    cy, cx = shape[1] / 2, shape[2] / 2
    ny, nx = (y - cy) / (shape[1] * 0.36), (x - cx) / (shape[2] * 0.46)
    regions = []
    body = ny**2 + nx**2 < 1
    regions.append(("air", ~body))
    regions.append(("fat", body))
    regions.append(("muscle", ny**2 / 0.8 + nx**2 / 0.85 < 1))
    regions.append(("lung", ((ny + 0.1) ** 2 / 0.35 + (nx + 0.45) ** 2 / 0.09 < 1) & (z < shape[0] * 0.6)))
    regions.append(("lung", ((ny + 0.1) ** 2 / 0.35 + (nx - 0.45) ** 2 / 0.09 < 1) & (z < shape[0] * 0.6)))
    regions.append(("liver", ((ny - 0.05) ** 2 / 0.12 + (nx + 0.35) ** 2 / 0.1 < 1) & (z >= shape[0] * 0.6)))
    regions.append(("kidney", (ny - 0.45) ** 2 / 0.02 + (nx - 0.3) ** 2 / 0.012 < 1))
    regions.append(("kidney", (ny - 0.45) ** 2 / 0.02 + (nx + 0.3) ** 2 / 0.012 < 1))
    regions.append(("bone", (ny - 0.62) ** 2 / 0.012 + nx**2 / 0.008 < 1))
    for angle in np.linspace(0.3, np.pi - 0.3, 6):
        regions.append(("bone", (np.abs(np.sqrt(ny**2 / 0.85 + nx**2 / 0.9) - 0.93) < 0.025)
                        & (np.abs(np.arctan2(-ny, nx) - angle) < 0.12)))
    truth = np.zeros(shape, np.int32)
    volume = np.zeros(shape, np.float32)
    for label, (tissue, where) in enumerate(regions, start=1):
        truth[where] = label
        volume[where] = TISSUES[tissue]
    volume = ndimage.gaussian_filter(volume, (0.5, 0.8, 0.8)) + rng.normal(0, 25, shape)
    outside = (y - cy) ** 2 + (x - cx) ** 2 > (min(shape[1:]) / 2) ** 2
    volume[outside] = padding
    truth[outside] = 0
    return np.clip(np.rint(volume), -32768, 32767).astype(np.int16), truth
