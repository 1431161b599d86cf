"""The region measures of bench/quality.py on small hand-made segmentations with known scores,
against a pixel-pair reference on random ones, and their totals over images."""

import importlib.util
import itertools
import math
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

spec = importlib.util.spec_from_file_location("quality", Path(__file__).parents[1] / "bench" / "quality.py")
quality = importlib.util.module_from_spec(spec)
spec.loader.exec_module(quality)


def measures(segmentation, truth):
    """Covering of the truth by the segmentation as a share of the pixels, Rand index, VI in bits."""
    a, b = quality.Labelling(segmentation), quality.Labelling(truth)
    covered, rand, vi = quality.compare(a, b)
    return covered / b.pixels, rand, vi


def reference(segmentation, truth):
    """The definitions read literally: regions as sets of pixels, every pair of pixels, and
    entropies from counted labels."""
    s, t = np.ravel(segmentation).tolist(), np.ravel(truth).tolist()
    n = len(s)
    regions = lambda labels: [{p for p in range(n) if labels[p] == value} for value in set(labels)]
    covering = sum(len(r) * max(len(r & q) / len(r | q) for q in regions(s)) for r in regions(t)) / n
    pairs = list(itertools.combinations(range(n), 2))
    rand = sum((s[p] == s[q]) == (t[p] == t[q]) for p, q in pairs) / len(pairs)
    entropy = lambda labels: -sum(c / n * math.log2(c / n) for c in Counter(labels).values())
    vi = 2 * entropy(list(zip(s, t))) - entropy(s) - entropy(t)
    return covering, rand, vi


# segmentation, truth, covering of the truth, Rand index, VI in bits, worked out by hand.
KNOWN = [
    # Truth regions {0,1,2} and {3}: the first is best met by {0,1} (2 of 3 pixels in a union
    # of 3), the second by {2,3} (1 of 2): (3 · 2/3 + 1 · 1/2) / 4.  Pairs (0,1), (0,3) and
    # (1,3) agree, the other three do not.  VI = 2 H(joint) − H(S) − H(T) = 3 − 1 − H(3/4, 1/4).
    ([0, 0, 1, 1], [0, 0, 0, 1], 0.625, 0.5, 2 + 0.75 * math.log2(0.75) + 0.25 * math.log2(0.25)),
    # The other way round: {0,1} is best met by {0,1,2} (2/3), {2,3} by {3} (1/2).
    ([0, 0, 0, 1], [0, 0, 1, 1], 7 / 12, 0.5, 2 + 0.75 * math.log2(0.75) + 0.25 * math.log2(0.25)),
    # A single truth region split in halves: each half overlaps it by 1/2; only the two pairs
    # inside a half agree; VI is the bit that tells the halves apart.
    ([5, 5, 9, 9], [1, 1, 1, 1], 0.5, 1 / 3, 1.0),
    # Every pixel alone against one region: 1 of 4 overlap, no pair agrees, VI = log2(4).
    ([[0, 1], [2, 3]], [[7, 7], [7, 7]], 0.25, 0.0, 2.0),
]


@pytest.mark.parametrize("segmentation, truth, covering, rand, vi", KNOWN)
def test_known_scores(segmentation, truth, covering, rand, vi):
    assert measures(segmentation, truth) == pytest.approx((covering, rand, vi), abs=1e-12)


@pytest.mark.parametrize("labels", [
    np.zeros((3, 4), np.uint8),
    np.arange(12).reshape(3, 4),
    np.array([[3, 3, 1], [3, 2, 1]], np.uint16),
    np.array([-2**40, 2**40, 5, 5, -2**40, 7]),  # labels far apart: counted by np.unique
])
def test_identical_segmentations_score_perfectly(labels):
    index = np.unique(labels, return_inverse=True)[1].reshape(labels.shape)
    relabelled = 3 + index.max() - index  # the same regions under other labels, in another order
    for other in (labels, relabelled):
        assert measures(other, labels) == pytest.approx((1.0, 1.0, 0.0), abs=1e-12)


@pytest.mark.parametrize("seed", range(40))
def test_random_segmentations_against_the_pixel_pair_reference(seed):
    """Few to many regions, labels near and far apart, so that both ways of counting the
    labels and both ways of counting the overlaps are met."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 40))
    segmentation = rng.integers(0, rng.integers(1, n + 1), n) * rng.choice([1, 7, 10**12])
    truth = rng.integers(0, rng.integers(1, 12), n) - rng.integers(0, 3)
    assert measures(segmentation, truth) == pytest.approx(reference(segmentation, truth), abs=1e-12)


def test_fine_segmentation_against_a_coarse_truth():
    """More region pairs than four times the pixels: the overlaps come from np.unique."""
    fine = np.arange(60).reshape(6, 10)
    coarse = np.repeat(np.arange(6), 10).reshape(6, 10)
    assert fine.size * coarse.size > 4 * fine.size
    assert measures(fine, coarse) == pytest.approx(reference(fine, coarse), abs=1e-12)
    assert measures(coarse, fine) == pytest.approx(reference(coarse, fine), abs=1e-12)


def test_score_totals_covering_and_averages_pri_and_vi_over_the_humans():
    segmentation = quality.Labelling([0, 0, 1, 1])
    humans = [quality.Labelling(h) for h in ([0, 0, 0, 1], [0, 0, 1, 1], [1, 1, 1, 1])]
    first = quality.compare(segmentation, humans[0])
    covered, pixels, pri, vi = quality.score(segmentation, humans)
    assert (covered, pixels) == pytest.approx((4 * 0.625 + 4 + 4 * 0.5, 12))
    assert pri == pytest.approx((first[1] + 1 + 1 / 3) / 3)
    assert vi == pytest.approx((first[2] + 0 + 1) / 3)


def test_humans_are_scored_each_against_the_others():
    humans = [quality.Labelling(h) for h in ([0, 0, 1, 1], [0, 0, 0, 1])]
    covered, pixels, pri, vi = quality.human_score(humans)
    assert covered / pixels == pytest.approx((4 * 0.625 + 4 * 7 / 12) / 8)
    assert (pri, vi) == pytest.approx(KNOWN[0][3:])
    covered, pixels, pri, vi = quality.human_score([quality.Labelling([[0, 1], [1, 1]])] * 3)
    assert (covered, pixels, pri, vi) == pytest.approx((24, 24, 1, 0))


def test_ods_totals_the_images_and_ois_takes_each_image_at_its_best():
    """Two images of unequal pixel totals at two values of a parameter: the covering at ODS is
    the ratio of totals, not the mean of the images' ratios; each measure picks its own value."""
    fields = np.zeros((2, 2, 6))
    # covered, pixels, PRI, VI for (image, value)
    fields[0, :, :4] = [[90, 100, 0.9, 1.0], [50, 100, 0.5, 2.0]]
    fields[1, :, :4] = [[100, 1000, 0.6, 3.0], [800, 1000, 0.8, 0.5]]
    summary = quality.summarise(fields)
    assert summary["covering"] == pytest.approx([190 / 1100, 850 / 1100])
    assert summary["pri"] == pytest.approx([0.75, 0.65])
    assert summary["vi"] == pytest.approx([2.0, 1.25])
    assert [quality.ods(summary, m) for m in ("covering", "pri", "vi")] == [1, 0, 1]
    assert summary["ois"] == pytest.approx({"covering": 890 / 1100, "pri": 0.85, "vi": 0.75})


@pytest.mark.parametrize("segmentation, truth, message", [
    ([0, 1, 1], [0, 1], "segmentations of 3 and 2 pixels cannot be compared"),
    ([4], [4], "a segmentation needs at least two pixels, got 1"),
])
def test_errors(segmentation, truth, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        measures(segmentation, truth)
