"""Makes the README's pictures from the gallery scripts that draw them, so that every picture
shown is made by code that runs when the site is built.

    python tools/readme_figures.py

Each script runs as the site build runs it, in examples/ with matplotlib's Agg backend, and
the figure named below is saved into examples/ under the README's name for it.  The napari
picture needs a window: examples/napari_screenshot.py --out examples/napari_srm.png takes it.
"""

import argparse
import os
import runpy
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# README picture: the gallery script and the number of its figure (1 for the first drawn).
FIGURES = {
    "camera_srm.png": ("plot_choosing_q.py", 1),
    "colour_srm.png": ("plot_colour.py", 1),
    "command_srm.png": ("plot_command.py", 1),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.parse_args()
    os.chdir(EXAMPLES)
    for picture, (script, number) in FIGURES.items():
        plt.close("all")
        runpy.run_path(script, run_name="__main__")
        plt.figure(number).savefig(picture, dpi=80)
        print(f"examples/{picture}: figure {number} of examples/{script}")


if __name__ == "__main__":
    main()
