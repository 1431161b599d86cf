"""Q measured against a truth: qor_srm.segment on the synthetic 12-bit nuclei stack, 16-bit
reflectance scene and CT volume of bench/scenes.py, under integer data_range, over Q,
max_bound_size, sigma and min_size; prints one table per scene for the guide's pages.

    python bench/q_tables.py [--quick] [--workers 3]

Adapted Rand error (skimage.metrics.adapted_rand_error, the truth's 0 left out) against the
parcels, the tissues or the nuclei, and for the nuclei the number found one-to-one (a region
whose intersection over union with the nucleus exceeds 0.5).  Region counts and errors do
not depend on the machine's load.
"""

import argparse
import itertools
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import qor_srm
from skimage.metrics import adapted_rand_error

import scenes

QS = (4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048)
CAPS = (None, 1000, 10000)
SMOOTHING = ((0.0, 0), (0.0, 50), (1.0, 0), (1.0, 50))  # (sigma, min_size)

# Each scene: how it is made (full, quick), the call's fixed arguments, the Qs measured.
SCENES = {
    "nuclei": (lambda quick: scenes.nuclei((16, 128, 128), 30) if quick else scenes.nuclei(),
               {"data_range": (0, 4095)}, QS[:9]),
    "reflectance": (lambda quick: scenes.reflectance(192, 40) if quick else scenes.reflectance(),
                    {"data_range": (0, 10000), "channel_axis": -1}, QS[3:]),
    "ct": (lambda quick: scenes.ct((8, 128, 128)) if quick else scenes.ct(),
           {"data_range": (-1024, 3071)}, QS[:9]),
}

_made = {}


def found_one_to_one(truth, labels):
    """How many objects of truth (labels > 0) one region matches with an IoU above 0.5."""
    t, s = truth.ravel().astype(np.int64), labels.ravel().astype(np.int64)
    width = int(s.max()) + 1
    overlap = np.bincount(t[t > 0] * width + s[t > 0])
    pair = np.flatnonzero(overlap)
    objects, regions, shared = pair // width, pair % width, overlap[pair]
    union = np.bincount(t)[objects] + np.bincount(s, minlength=width)[regions] - shared
    return len(np.unique(objects[shared / union > 0.5]))


def measure(case):
    name, quick, Q, cap, sigma, min_size = case
    if name not in _made:
        _made[name] = SCENES[name][0](quick)
    image, truth = _made[name]
    labels = qor_srm.segment(image, Q, sigma=sigma, min_size=min_size, max_bound_size=cap, **SCENES[name][1])
    error = adapted_rand_error(truth, labels)[0]
    found = found_one_to_one(truth, labels) if name == "nuclei" else None
    return case, int(labels.max()), float(error), found


# The settings each table shows, of those measured: (max_bound_size, sigma, min_size).
SHOWN = {
    "nuclei": [(None, 0.0, 0), (None, 0.0, 50), (None, 1.0, 0), (1000, 0.0, 0), (10000, 0.0, 0)],
    "reflectance": [(None, 0.0, 0), (None, 0.0, 50), (None, 1.0, 50), (1000, 0.0, 0), (10000, 0.0, 50)],
    "ct": [(None, 0.0, 0), (None, 0.0, 50), (None, 1.0, 50), (1000, 0.0, 50), (10000, 0.0, 50)],
}


def table(name, results, objects, shown=None):
    """The scene's rows, one per Q, with the error (and nuclei found) and the regions per
    setting: those of SHOWN, or every one measured."""
    settings = shown or [(cap, sigma, size) for cap, (sigma, size) in itertools.product(CAPS, SMOOTHING)]
    heads = [f"cap {cap or 'none'}, σ {sigma:g}, min {min_size}" for cap, sigma, min_size in settings]
    width = max(map(len, heads)) + 1
    found = ", nuclei found one-to-one" if name == "nuclei" else ""
    lines = [f"{name}, {objects} regions in the truth: adapted Rand error{found} (regions)",
             "Q     " + "".join(f"{h:>{width}}" for h in heads)]
    for Q in SCENES[name][2]:
        cells = []
        for setting in settings:
            regions, error, found = results[(Q, *setting)]
            cells.append(f"{error:.3f} ({regions})" if found is None else f"{error:.3f} {found} ({regions})")
        lines.append(f"{Q:<6}" + "".join(f"{cell:>{width}}" for cell in cells))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller scenes, to check the script")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--all", action="store_true", help="every setting measured, not those of the guide")
    args = parser.parse_args()
    cases = [(name, args.quick, Q, cap, sigma, min_size)
             for name, (_, _, qs) in SCENES.items()
             for Q, cap, (sigma, min_size) in itertools.product(qs, CAPS, SMOOTHING)]
    with ProcessPoolExecutor(args.workers) as pool:
        done = list(pool.map(measure, cases, chunksize=4))
    for name in SCENES:
        results = {case[2:]: rest for case, *rest in done if case[0] == name}
        truth = SCENES[name][0](args.quick)[1]
        objects = len(np.unique(truth[truth > 0]))
        print(table(name, results, objects, SHOWN[name] if not args.all else None), end="\n\n")


if __name__ == "__main__":
    main()
