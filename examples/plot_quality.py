"""
Quality on natural photos
=========================

``bench/quality.py`` scores segmentations of the 200 test photos of the Berkeley
Segmentation Data Set (BSDS500) by the region measures of its paper: Segmentation Covering,
Probabilistic Rand Index and Variation of Information, each at the best single parameter
for the whole split (ODS), against how long a photo takes.  The benchmark needs the data
set and half an hour; it writes its tables to ``bench/quality.md``, and this example draws
them: colour, a light smoothing and a smallest region size each move qor_srm up, to
``felzenszwalb``'s covering at a fourteenth of its time.
"""

import re
from pathlib import Path

import matplotlib.pyplot as plt

# Examples run in their own folder, examples/, as the site build runs them.
TABLES = Path("../bench/quality.md")

# %%
# The first table of ``bench/quality.md`` holds, per method, each measure at its ODS (with
# the parameter value in brackets) and the seconds per photo at the covering's value.

rows = {}
for line in TABLES.read_text().split("\n\n| method")[1].splitlines()[2:]:
    if not line.startswith("|"):
        break
    cells = [cell.strip() for cell in line.strip("|").split("|")]
    numbers = [float(re.match(r"[\d.]+", cell)[0]) if cell[0].isdigit() else None for cell in cells[1:]]
    rows[cells[0]] = {"covering": numbers[0], "PRI": numbers[2], "VI": numbers[4], "seconds": numbers[7]}
for name, row in rows.items():
    print(f"{name:48} covering {row['covering']:.3f}  PRI {row['PRI']:.3f}  VI {row['VI']:.3f}")

# %%
# Each method at its ODS against the seconds per photo (log scale); the humans, each
# scored against the others, as a dotted level.

humans = rows.pop("humans, each against the others")
figure, axes = plt.subplots(1, 3, figsize=(15, 5), dpi=80)
for axis, measure in zip(axes, ("covering", "PRI", "VI")):
    for name, row in rows.items():
        marker = "o" if name.startswith("qor_srm colour") else "v" if name.startswith("qor_srm") else "s"
        axis.plot(row["seconds"], row[measure], marker, markersize=9, label=name)
    axis.axhline(humans[measure], color="black", linestyle=":", label="humans, each against the others")
    better = "lower" if measure == "VI" else "higher"
    axis.set(xscale="log", xlabel="seconds per photo (log scale)", title=f"{measure} at ODS ({better} is better)")
    axis.grid(True, which="both", alpha=0.3)
axes[-1].legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1))
figure.tight_layout()
plt.show()
