"""Region quality of qor_srm and its peers on the BSDS500 photographs, against the human
segmentations, with the seconds each call takes: the region benchmark of Arbelaez et al.,
"Contour detection and hierarchical image segmentation" (TPAMI 2011).

    python bench/quality.py DATASET_DIR [--split test|train|val|trainval] [--quick]
                            [--rows PATTERN] [--choose-from JSON] [--workers N] [--out DIR]

DATASET_DIR holds images/SPLIT/*.jpg and groundTruth/SPLIT/*.mat (the data/ folder of the
data set, which may also be given as its parent or grandparent).  Every row is a method swept
over one parameter; for every image and value the run records Segmentation Covering,
Probabilistic Rand Index and Variation of Information against the humans, the region count
and the seconds of the call.  It writes OUT/quality.md (the tables) and OUT/quality.png
(quality against seconds per image), and the scores to build/quality/SPLIT.json, from which a
later test run takes the settings a train+val run chose.  See bench/README.md.
"""
import argparse
import json
import os
import platform
import re
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Callable, NamedTuple

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS = HERE.parent / "build" / "quality"
SPLITS = {"train": ("train",), "val": ("val",), "test": ("test",), "trainval": ("train", "val")}
QUICK_IMAGES = 5


class Labelling:
    """A segmentation as region indices 0 … R-1 per pixel (C order), with the region sizes and
    the entropy in bits: worked out once, then compared with every segmentation of its image."""

    def __init__(self, labels):
        flat = np.asarray(labels).ravel()
        if flat.size < 2:
            raise ValueError(f"a segmentation needs at least two pixels, got {flat.size}")
        low, high = flat.min(), flat.max()
        if int(high) - int(low) < flat.size:
            offsets = (flat - low).astype(np.intp)
            counts = np.bincount(offsets)
            present = counts > 0
            self.index = (np.cumsum(present) - 1)[offsets]
            self.sizes = counts[present]
        else:
            _, self.index, self.sizes = np.unique(flat, return_inverse=True, return_counts=True)
        self.pixels = flat.size
        self.size_squares = int((self.sizes * self.sizes).sum())
        share = self.sizes / self.pixels
        self.entropy = float(-(share * np.log2(share)).sum())

    @property
    def regions(self):
        return self.sizes.size


def overlaps(a, b):
    """Region i of a, region j of b and the n > 0 pixels they share, for every such pair.  The
    table of all pairs is counted densely while it stays within a few times the pixel count,
    which covers the human segmentations against all but the finest machine ones."""
    if a.pixels != b.pixels:
        raise ValueError(f"segmentations of {a.pixels} and {b.pixels} pixels cannot be compared")
    cells = a.regions * b.regions
    key = a.index * b.regions + b.index
    if cells <= 4 * a.pixels:
        counts = np.bincount(key, minlength=cells)
        key = np.flatnonzero(counts)
        shared = counts[key]
    else:
        key, shared = np.unique(key, return_counts=True)
    return key // b.regions, key % b.regions, shared


def compare(segmentation, truth):
    """Segmentation Covering of the truth by the segmentation, as the sum over the truth's
    regions R of |R| times R's best overlap |R ∩ S| / |R ∪ S| (divided by the pixels only once
    the sums are totalled); the Rand index (the share of pixel pairs that both put together or
    both apart); the Variation of Information H(S|T) + H(T|S) in bits."""
    i, j, shared = overlaps(segmentation, truth)
    best = np.zeros(truth.regions)
    np.maximum.at(best, j, shared / (segmentation.sizes[i] + truth.sizes[j] - shared))
    covered = float(truth.sizes @ best)

    n = segmentation.pixels
    pairs = n * (n - 1) // 2
    # Pairs together in both, plus pairs apart in both: all pairs + Σ n_ij² − (Σ a_i² + Σ b_j²) / 2.
    agreeing = pairs + int((shared * shared).sum()) - (segmentation.size_squares + truth.size_squares) // 2
    share = shared / n
    joint_entropy = float(-(share * np.log2(share)).sum())
    return covered, agreeing / pairs, 2 * joint_entropy - segmentation.entropy - truth.entropy


# One image's score of one segmentation: COVERED and PIXELS are totalled (over the humans, then
# over the images) before one divides the other; PRI and VI are means over the humans.
COVERED, PIXELS, PRI, VI, SECONDS, REGIONS = range(6)


def score(segmentation, truths):
    """Covering of every human segmentation by this one, Rand index and VI against each human;
    the Probabilistic Rand Index is the mean Rand index, since its probability that two pixels
    go together is the share of humans that put them together."""
    results = np.array([compare(segmentation, truth) for truth in truths])
    return np.array([results[:, 0].sum(), segmentation.pixels * len(truths),
                     results[:, 1].mean(), results[:, 2].mean()])


def human_score(truths):
    """Each human segmentation scored against the other humans of its image, as a machine's
    would be; its totals and means then combine over the humans as over the images."""
    scores = np.array([score(truths[k], truths[:k] + truths[k + 1:]) for k in range(len(truths))])
    return np.array([scores[:, COVERED].sum(), scores[:, PIXELS].sum(), scores[:, PRI].mean(), scores[:, VI].mean()])


def summarise(scores):
    """The data set's scores of one row, scores shaped (images, values, fields): per value of
    the sweep, covering from totals over the images, mean PRI and VI, mean seconds and regions;
    and the OIS, each image at its own best value."""
    covering_per_image = scores[..., COVERED] / scores[..., PIXELS]
    best = covering_per_image.argmax(axis=1)
    images = np.arange(scores.shape[0])
    return {
        "covering": (scores[..., COVERED].sum(0) / scores[..., PIXELS].sum(0)).tolist(),
        "pri": scores[..., PRI].mean(0).tolist(),
        "vi": scores[..., VI].mean(0).tolist(),
        "seconds": scores[..., SECONDS].mean(0).tolist(),
        "regions": scores[..., REGIONS].mean(0).tolist(),
        "ois": {"covering": float(scores[images, best, COVERED].sum() / scores[images, best, PIXELS].sum()),
                "pri": float(scores[..., PRI].max(1).mean()),
                "vi": float(scores[..., VI].min(1).mean())},
    }


class Picture(NamedTuple):
    rgb: np.ndarray
    grey: np.ndarray


@dataclass(frozen=True)
class Row:
    """A method swept over one parameter.  For a hierarchy, `tree` builds it once per image
    and `call` cuts it at each value of the sweep: its seconds are those of the build."""
    name: str
    parameter: str
    sweep: tuple
    call: Callable[[Picture, float], np.ndarray]
    tree: Callable[[Picture], object] | None = None


def srm(picture, q, *, colour, sigma=0.0, min_size=0):
    import qor_srm

    if colour:
        return qor_srm.segment(picture.rgb, q, channel_axis=-1, sigma=sigma, min_size=min_size)
    return qor_srm.segment(picture.grey, q, sigma=sigma, min_size=min_size)


def srm_tree(picture, **keywords):
    import qor_srm

    return qor_srm.hierarchy(picture.rgb, channel_axis=-1, **keywords)


def cut(tree, level):
    return tree.cut(level)


def felzenszwalb(picture, scale, *, min_size):
    from skimage.segmentation import felzenszwalb

    return felzenszwalb(picture.rgb, scale=scale, sigma=0.8, min_size=min_size, channel_axis=-1)


def slic(picture, n_segments):
    from skimage.segmentation import slic

    return slic(picture.rgb, n_segments=n_segments, start_label=1, channel_axis=-1)


# Steps of about 1.5 to 2 in each method's parameter, from coarser than the best variation of
# information to finer than the best Rand index.
Q_SWEEP = (0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 128)
SCALE_SWEEP = (100, 200, 300, 400, 600, 800, 1600, 3200, 6400)
SEGMENTS_SWEEP = (6, 12, 25, 50, 100, 200)
# The hierarchy's cut level, in steps of 2^(1/4): fine enough that OIS finds each image's best.
LEVEL_SWEEP = tuple(round(0.03 * 2 ** (k / 4), 4) for k in range(28))
ROWS = [
    Row("qor_srm grey", "Q", Q_SWEEP, partial(srm, colour=False)),
    Row("qor_srm grey, sigma 0.8, min_size 100", "Q", Q_SWEEP, partial(srm, colour=False, sigma=0.8, min_size=100)),
    Row("qor_srm colour", "Q", Q_SWEEP, partial(srm, colour=True)),
    Row("qor_srm colour, sigma 0.8", "Q", Q_SWEEP, partial(srm, colour=True, sigma=0.8)),
    Row("qor_srm colour, min_size 100", "Q", Q_SWEEP, partial(srm, colour=True, min_size=100)),
    Row("qor_srm colour, sigma 0.8, min_size 20", "Q", Q_SWEEP, partial(srm, colour=True, sigma=0.8, min_size=20)),
    Row("qor_srm colour, sigma 0.8, min_size 100", "Q", Q_SWEEP, partial(srm, colour=True, sigma=0.8, min_size=100)),
    Row("felzenszwalb, sigma 0.8, min_size 20", "scale", SCALE_SWEEP, partial(felzenszwalb, min_size=20)),
    Row("felzenszwalb, sigma 0.8, min_size 100", "scale", SCALE_SWEEP, partial(felzenszwalb, min_size=100)),
    Row("slic", "n_segments", SEGMENTS_SWEEP, slic),
    Row("qor_srm hierarchy", "level", LEVEL_SWEEP, cut, srm_tree),
]
TARGET, PEER = "qor_srm colour, sigma 0.8, min_size 100", "felzenszwalb, sigma 0.8, min_size 100"
# Published rows on BSDS500 test (Arbelaez et al., TPAMI 2011, table 2): covering, PRI, VI at
# ODS, then at OIS where cited.
PUBLISHED = [("Mean Shift (published)", (0.54, 0.79, 1.85), None),
             ("gPb-owt-ucm (published)", (0.59, 0.83, 1.69), (0.65, 0.85, 1.48))]


def data_folder(path):
    for folder in (path, path / "data", path / "BSDS500" / "data"):
        if (folder / "images").is_dir() and (folder / "groundTruth").is_dir():
            return folder
    raise SystemExit(f"quality.py: no images/ and groundTruth/ in {path}, {path / 'data'} or {path / 'BSDS500/data'}")


def image_names(folder, split, quick):
    names = [(part, path.stem) for part in SPLITS[split]
             for path in sorted((folder / "groundTruth" / part).glob("*.mat"))]
    if not names:
        raise SystemExit(f"quality.py: no ground truth in {folder / 'groundTruth'} for the split {split}")
    return names[:QUICK_IMAGES] if quick else names


def load(folder, part, name):
    """The photograph, as RGB and as the grey levels rgb2gray gives rounded to uint8, and its
    human segmentations."""
    import imageio.v3 as iio
    import scipy.io
    from skimage.color import rgb2gray

    rgb = iio.imread(folder / "images" / part / f"{name}.jpg")
    grey = np.round(rgb2gray(rgb) * 255).astype(np.uint8)
    humans = scipy.io.loadmat(folder / "groundTruth" / part / f"{name}.mat")["groundTruth"][0]
    return Picture(rgb, grey), [Labelling(human["Segmentation"][0, 0]) for human in humans]


def warm_up(rows, picture):
    """One call per row on a corner of a photograph, so that lazy imports and first-call set-up
    are not timed on the first image."""
    corner = Picture(picture.rgb[:32, :32], picture.grey[:32, :32])
    for row in rows:
        if row.tree is None:
            row.call(corner, row.sweep[0])
        else:
            row.call(row.tree(corner), row.sweep[0])


def evaluate(folder, rows, item):
    """The human score of one image and the score of every row at every value of its sweep."""
    picture, truths = load(folder, *item)
    scores = {}
    for row in rows:
        scores[row.name] = np.empty((len(row.sweep), 6))
        if row.tree is not None:
            start = time.perf_counter()
            tree = row.tree(picture)
            seconds = time.perf_counter() - start
        for k, value in enumerate(row.sweep):
            if row.tree is None:
                start = time.perf_counter()
                labels = row.call(picture, value)
                seconds = time.perf_counter() - start
            else:
                labels = row.call(tree, value)
            segmentation = Labelling(labels)
            scores[row.name][k] = (*score(segmentation, truths), seconds, segmentation.regions)
    return human_score(truths), scores


def start_worker(folder, rows, item):
    warm_up(rows, load(folder, *item)[0])


def run(folder, items, rows, workers):
    """All images, in a pool of worker processes when asked (each warmed up on the first image)."""
    evaluate_item = partial(evaluate, folder, rows)
    if workers == 1:
        start_worker(folder, rows, items[0])
        return collect(map(evaluate_item, items), items, rows)
    with ProcessPoolExecutor(workers, initializer=start_worker, initargs=(folder, rows, items[0])) as pool:
        return collect(pool.map(evaluate_item, items), items, rows)


def collect(results, items, rows):
    """The humans' and every row's scores over the split, from the images' as they come."""
    humans, scores, start = [], {row.name: [] for row in rows}, time.perf_counter()
    for k, (human, image_scores) in enumerate(results, 1):
        humans.append(human)
        for name, values in image_scores.items():
            scores[name].append(values)
        print(f"  {k}/{len(items)} {items[k - 1][1]} ({time.perf_counter() - start:.0f} s)", file=sys.stderr)
    humans = np.array(humans)
    human = {"covering": float(humans[:, COVERED].sum() / humans[:, PIXELS].sum()),
             "pri": float(humans[:, PRI].mean()), "vi": float(humans[:, VI].mean())}
    return human, {row.name: {"parameter": row.parameter, "sweep": list(row.sweep)}
                   | summarise(np.array(scores[row.name])) for row in rows}


def ods(result, measure):
    """The index of the best value of the sweep for the whole split: covering and PRI highest, VI lowest."""
    values = result[measure]
    return int(np.argmin(values) if measure == "vi" else np.argmax(values))


MEASURES = {"covering": "covering", "pri": "PRI", "vi": "VI"}


def tables(results, chosen):
    rows, human = results["rows"], results["human"]
    lines = ["### The best value for the whole split (ODS) and for each image (OIS)", "",
             "Each ODS cell gives the value of the row's parameter at which it is reached; regions and seconds "
             "per image are at the covering's ODS value.", "",
             "| method (parameter) | covering ODS | covering OIS | PRI ODS | PRI OIS | VI ODS | VI OIS "
             "| regions per image | seconds per image |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    lines.append("| humans, each against the others | "
                 + " | ".join(f"{human[m]:.3f} | {human[m]:.3f}" for m in MEASURES) + " | – | – |")
    if results["split"] == "test" and results["images"] == 200:
        for name, at_ods, at_ois in PUBLISHED:
            cells = [f"{a:.2f} | {'–' if at_ois is None else f'{at_ois[k]:.2f}'}" for k, a in enumerate(at_ods)]
            lines.append(f"| {name} | " + " | ".join(cells) + " | – | – |")
    for name, result in rows.items():
        cells = [f"{result[m][ods(result, m)]:.3f} ({result['sweep'][ods(result, m)]:g}) | {result['ois'][m]:.3f}"
                 for m in MEASURES]
        k = ods(result, "covering")
        lines.append(f"| {name} ({result['parameter']}) | " + " | ".join(cells)
                     + f" | {result['regions'][k]:.0f} | {result['seconds'][k]:.4f} |")
    if TARGET in rows and PEER in rows:
        lines += ["", comparison(rows[TARGET], rows[PEER])]
    if chosen:
        lines += ["", f"### At the values chosen on {chosen['split']} ({chosen['images']} images)", "",
                  "Each measure at the value of the parameter that was its ODS there; regions and seconds per "
                  "image at the covering's.", "",
                  "| method (parameter) | covering | PRI | VI | regions per image | seconds per image |",
                  "|---|---:|---:|---:|---:|---:|"]
        for name, result in rows.items():
            if name not in chosen["rows"]:
                continue
            there = chosen["rows"][name]
            at = {m: result["sweep"].index(there["sweep"][ods(there, m)]) for m in MEASURES}
            lines.append(f"| {name} ({result['parameter']}) | "
                         + " | ".join(f"{result[m][at[m]]:.3f} ({result['sweep'][at[m]]:g})" for m in MEASURES)
                         + f" | {result['regions'][at['covering']]:.0f} | {result['seconds'][at['covering']]:.4f} |")
    lines += ["", "### Every value of the sweeps", "",
              "| method | parameter | covering | PRI | VI | regions per image | seconds per image |",
              "|---|---|---:|---:|---:|---:|---:|"]
    for name, result in rows.items():
        for k, value in enumerate(result["sweep"]):
            lines.append(f"| {name} | {result['parameter']} = {value:g} | "
                         + " | ".join(f"{result[m][k]:.3f}" for m in MEASURES)
                         + f" | {result['regions'][k]:.0f} | {result['seconds'][k]:.4f} |")
    return "\n".join(lines)


def comparison(target, peer):
    """The issue's target in one sentence: each measure at its own ODS, time at the covering's."""
    parts = [f"{MEASURES[m]} {target[m][ods(target, m)]:.3f} against {peer[m][ods(peer, m)]:.3f}" for m in MEASURES]
    speed = peer["seconds"][ods(peer, "covering")] / target["seconds"][ods(target, "covering")]
    return (f"At ODS, {TARGET} against {PEER}: {', '.join(parts)}; "
            f"{speed:.1f} times as fast at the covering's ODS values.")


def plot(results, path):
    """Each row at its ODS for each measure: the score against the mean seconds per image at that
    value; the humans as a dotted level."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 5))
    colours = plt.get_cmap("tab10").colors
    for axis, (measure, title) in zip(axes, MEASURES.items()):
        for (name, result), colour in zip(results["rows"].items(), colours):
            k = ods(result, measure)
            marker = "o" if name.startswith("qor_srm colour") else "v" if name.startswith("qor_srm") else "s"
            axis.plot(result["seconds"][k], result[measure][k], marker, markersize=9, color=colour, label=name)
        axis.axhline(results["human"][measure], color="black", linestyle=":", label="humans, each against the others")
        better = "lower" if measure == "vi" else "higher"
        axis.set(xscale="log", xlabel="seconds per image (log scale)", title=f"{title} at ODS ({better} is better)")
        axis.grid(True, which="both", alpha=0.3)
    axes[-1].legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1))
    fig.suptitle(f"BSDS500 {results['split']}, {results['images']} images: each method at its best value for the split")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def header(results, workers):
    from run import cpu_name
    import skimage

    return (f"BSDS500 {results['split']}, {results['images']} images of 481 × 321, each with 4 to 9 human "
            f"segmentations. {cpu_name()}, {os.cpu_count()} logical CPUs; {workers} process"
            f"{'es' * (workers > 1)}; Python {platform.python_version()}, NumPy {np.__version__}, "
            f"scikit-image {skimage.__version__}. Seconds are the mean over the images of one call on the "
            f"uint8 RGB photograph (grey rows: its rgb2gray levels as uint8).")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dataset", type=Path, help="the data set's folder of images/ and groundTruth/")
    parser.add_argument("--split", choices=SPLITS, default="test", help="the images scored (default test)")
    parser.add_argument("--quick", action="store_true", help=f"only the first {QUICK_IMAGES} images: checks the script")
    parser.add_argument("--rows", default="", help="only the rows whose name matches this regular expression")
    parser.add_argument("--choose-from", type=Path, default=RESULTS / "trainval.json",
                        help="the scores of a run on other images, whose ODS values are also reported here "
                             "(default build/quality/trainval.json, when present and the split is test)")
    parser.add_argument("--workers", type=int, default=1, help="processes, each taking whole images (default 1)")
    parser.add_argument("--out", type=Path, help="where quality.md and quality.png go (default: bench/ for the "
                                                 "test split, build/quality/SPLIT otherwise, build/quality-quick/SPLIT with --quick)")
    args = parser.parse_args()
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    rows = [row for row in ROWS if re.search(args.rows, row.name)]
    if not rows:
        parser.error(f"no row matches {args.rows!r}")
    folder = data_folder(args.dataset)
    items = image_names(folder, args.split, args.quick)
    tag = f"{args.split}-quick" if args.quick else args.split
    out = args.out or (HERE if args.split == "test" and not args.quick
                       else RESULTS.parent / ("quality-quick" if args.quick else "quality") / args.split)

    chosen = None
    if args.split == "test" and args.choose_from.is_file():
        chosen = json.loads(args.choose_from.read_text())
        stale = [row.name for row in rows if row.name in chosen["rows"]
                 and chosen["rows"][row.name]["sweep"] != list(row.sweep)]
        if stale:
            raise SystemExit(f"quality.py: {args.choose_from} swept other values for {', '.join(stale)}: "
                             f"run --split {chosen['split']} again")

    human, summaries = run(folder, items, rows, args.workers)
    results = {"split": args.split, "images": len(items), "human": human, "rows": summaries}
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / f"{tag}.json").write_text(json.dumps(results, indent=1))
    report = f"{header(results, args.workers)}\n\n{tables(results, chosen)}\n"
    out.mkdir(parents=True, exist_ok=True)
    (out / "quality.md").write_text(report)
    plot(results, out / "quality.png")
    print(report)
    print(f"written: {out / 'quality.md'}, {out / 'quality.png'}, {RESULTS / f'{tag}.json'}")


if __name__ == "__main__":
    main()
