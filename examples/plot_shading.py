"""
A shaded volume, with and without max_bound_size
================================================

Stacks from light-sheet and confocal microscopes are rarely evenly lit.  Here a volume of
blobs of many grey levels on a dark ground brightens by 20 levels from front to back, less
than its noise.  Statistical Region Merging splits the ground into pieces along that drift:
the bound that decides a merge shrinks as regions grow, until two large pieces of the ground
a level or two apart no longer merge.  With ``max_bound_size`` the bound of a region stops
shrinking beyond that size, and the ground is one region again.
"""

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, measure
from skimage.metrics import adapted_rand_error

import qor_srm

# The truth: each blob one region, the ground another.
truth = measure.label(data.binary_blobs(96, blob_size_fraction=0.06, n_dim=3, volume_fraction=0.25, rng=3)) + 1
rng = np.random.default_rng(3)
levels = rng.integers(90, 220, truth.max() + 1)
levels[1] = 40
drift = np.linspace(0, 20, 96)[:, np.newaxis, np.newaxis]  # along the first axis
volume = (levels[truth] + drift + rng.normal(0, 10, truth.shape)).clip(0, 255).astype(np.uint8)

# %%
# The same volume at Q = 32, without a cap and with ``max_bound_size=1000``, scored against
# the truth by the adapted Rand error (0 is perfect).

results = {}
for cap in (None, 1000):
    labels = qor_srm.segment(volume, Q=32, max_bound_size=cap)
    results[cap] = labels
    print(f"max_bound_size={cap}: {labels.max()} regions, "
          f"adapted Rand error {adapted_rand_error(truth, labels)[0]:.3f}")

# %%
# A slice along the drift, front at the top and back at the bottom, and the regions that
# cover the ground in it, each in its own colour.  Without the cap the ground comes apart
# into a dimmer front and a brighter back, split along a ragged line across the drift; with
# it the ground is one region, and the blobs keep their own.

x = 48
ground = truth[:, :, x] == 1
figure, axes = plt.subplots(1, 3, figsize=(12, 4.4), dpi=80, layout="constrained")
axes[0].imshow(volume[:, :, x], cmap="gray", vmin=0, vmax=255, interpolation="nearest")
axes[0].set_title("the slice, drift 0 → 20 levels")
for axis, cap in zip(axes[1:], (None, 1000)):
    pieces = np.where(ground, results[cap][:, :, x], 0)
    _, index = np.unique(pieces, return_inverse=True)
    axis.imshow(np.ma.masked_equal(index.reshape(pieces.shape), 0), cmap="tab10", interpolation="nearest")
    big = int(np.count_nonzero(np.bincount(pieces[ground]) > 100))
    axis.set_title(f"{'no cap' if cap is None else f'cap {cap}'}: the ground in {big} region{'s' * (big > 1)}")
for axis in axes:
    axis.set_axis_off()
figure.suptitle("96³ blobs on a ground 20 levels brighter at the back, noise sd 10, Q = 32")
plt.show()
