"""Sample data of the qor-srm plugin."""

import numpy as np


def noisy_blobs() -> list[tuple]:
    """The volume of the guide's first examples: 64³ blobs of two grey levels under Gaussian
    noise, uint8.  At Q = 8 the widget finds its 62 connected blob and background pieces and a
    few specks."""
    from skimage import data

    blobs = data.binary_blobs(64, blob_size_fraction=0.1, n_dim=3, volume_fraction=0.3, rng=1)
    noise = np.random.default_rng(0).normal(0, 15, blobs.shape)
    volume = (60 + 120 * blobs + noise).clip(0, 255).astype(np.uint8)
    return [(volume, {"name": "noisy blobs"}, "image")]
