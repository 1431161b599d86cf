"""
Fields of a multispectral scene as polygons
===========================================

A made-up scene of the kind object-based image analysis starts from: six bands of
reflectance (0 to 10,000 in uint16), fields with their own spectra, a river, sensor noise,
10 m pixels in UTM zone 33N, and nodata beyond a slanted swath edge.  ``qor_srm.segment``
segments it with the nodata left out, and ``qor_srm_geo.polygons`` turns the segments
into polygons in the scene's CRS, each with its area, perimeter and per-band mean and
standard deviation: enough to classify them, here by the NDVI of their mean reflectances.
"""

import matplotlib.pyplot as plt
import numpy as np
from rasterio.transform import from_origin

import qor_srm
import qor_srm_geo

BANDS = ("B02", "B03", "B04", "B08", "B11", "B12")  # blue, green, red, near and short-wave infrared
rng = np.random.default_rng(4)
rows, cols = np.mgrid[:240, :320]

# Fields: the pixels nearest to each of 45 centres; crops, bare soil and meadows, each with
# a spectrum of its own.
centres = rng.uniform((0, 0), (240, 320), (45, 2))
fields = np.argmin((rows[..., None] - centres[:, 0]) ** 2 + (cols[..., None] - centres[:, 1]) ** 2, axis=-1)
vegetation = rng.uniform(0, 1, 45)
spectra = np.stack([600 - 300 * vegetation, 900 - 200 * vegetation, 1200 - 900 * vegetation,
                    1800 + 3500 * vegetation, 2600 - 600 * vegetation, 2000 - 1100 * vegetation])
spectra = spectra * rng.uniform(0.85, 1.15, (1, 45))
reflectance = spectra[:, fields]

# A river: water is dark in the infrared.
river = np.abs(rows - 150 - 30 * np.sin(cols / 45)) < 5
reflectance[:, river] = np.array([[500], [450], [300], [200], [100], [60]])

scene = (reflectance + rng.normal(0, 60, reflectance.shape)).clip(1, 10000).astype(np.uint16)
inside = rows > 70 - cols // 4  # the swath: nodata (0) above its edge
scene[:, ~inside] = 0
transform = from_origin(500000, 4200000, 10, 10)

# %%
# The bands come first, as rasterio reads them: ``channel_axis=0``.  The reflectance uses
# 0 to 10,000 of uint16's levels, and ``data_range`` says so.  Neighbouring fields differ
# by a few hundred of those 10,000 in most bands, a few of the levels an 8-bit photo's
# edges span: ``Q`` is larger than a photo's 32.  ``min_size`` joins the specks that noise
# leaves along the edges.

labels = qor_srm.segment(scene, Q=128, channel_axis=0, data_range=(0, 10000), mask=inside, min_size=20)
segments = qor_srm_geo.polygons(labels, transform, "EPSG:32633", image=scene, band_names=BANDS)
print(len(segments), "segments;", segments.crs.name)
print(segments.iloc[:4, :8].round(1).to_string(index=False))

# %%
# Each segment's mean reflectances give its NDVI, (near infrared - red) / (near infrared +
# red): fields of crops are high, bare soil low, water below zero.  The polygons are drawn
# in map coordinates, coloured by it, over a false-colour composite (near infrared, red,
# green) of the scene.

segments["ndvi"] = (segments["mean_B08"] - segments["mean_B04"]) / (segments["mean_B08"] + segments["mean_B04"])
composite = np.moveaxis(scene[[3, 2, 1]], 0, -1) / np.array([5500, 1500, 2000])
left, bottom, right, top = 500000, 4200000 - 2400, 500000 + 3200, 4200000

figure, axes = plt.subplots(1, 2, figsize=(10, 4.2), dpi=80, layout="constrained")
axes[0].imshow(composite.clip(0, 1), extent=(left, right, bottom, top))
axes[0].set_title("the scene, near infrared / red / green")
axes[1].imshow(composite.clip(0, 1), extent=(left, right, bottom, top), alpha=0.35)
segments.plot(column="ndvi", cmap="RdYlGn", vmin=-0.5, vmax=0.9, edgecolor="black", linewidth=0.4, ax=axes[1],
              legend=True, legend_kwds={"label": "NDVI of the segment's mean", "shrink": 0.8})
axes[1].set_title(f"{len(segments)} segments as polygons, EPSG:32633")
for axis in axes:
    axis.set_xlim(left, right)
    axis.set_ylim(bottom, top)
    axis.ticklabel_format(style="plain")
    axis.tick_params(labelsize=7)
plt.show()

# %%
# ``segments.to_file("segments.gpkg")`` writes them as a GeoPackage, and
# ``qor_srm_geo.table`` gives the same attributes without the geometry for a CSV or
# Parquet file.  The areas are in square metres, the CRS's unit: the largest segments here
# cover some 60 hectares.

print(segments.nlargest(3, "area")[["label", "area", "perimeter", "ndvi"]].round(2).to_string(index=False))
