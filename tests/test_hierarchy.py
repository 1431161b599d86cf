"""qor_srm.hierarchy(): the tree, its levels, cuts and contour map against the plain reference
bit for bit, and what a user relies on: cuts nest, counts are exact, the contour map
thresholds to the cuts' boundaries, SciPy takes the linkage, and clear errors."""

import math

import numpy as np
import pytest
import scipy.cluster.hierarchy as sch

import qor_srm
import reference
import reference_hierarchy


def blocks(shape, values, size):
    """Pixels in blocks of `size` along every axis, block k of value values[k % len(values)]."""
    index = np.indices(shape) // size
    strides = np.cumprod((1,) + tuple(math.ceil(s / size) for s in shape[:0:-1]))[::-1]
    block = sum(i * s for i, s in zip(index, strides))
    return np.asarray(values, np.int64)[block % len(values)]


def noisy(shape, seed, dtype=np.uint8, spread=40, values=(30, 120, 200, 90)):
    rng = np.random.default_rng(seed)
    image = blocks(shape[:3] if len(shape) > 3 else shape, values, 4)
    if len(shape) > image.ndim:
        image = np.stack([np.roll(image, c, axis=0) for c in range(shape[-1])], axis=-1)
    image = image + rng.integers(-spread, spread + 1, image.shape)
    top = np.iinfo(dtype).max
    return np.clip(image * (top // 255), 0, top).astype(dtype)


TWO_PIECES = np.zeros((12, 14), bool)
TWO_PIECES[:, :5] = TWO_PIECES[:, 8:] = True

# image, channels, keywords of hierarchy(): each case takes another path of the rule.
CASES = {
    "grey": (noisy((12, 14), 0), False, {}),
    "colour": (noisy((12, 14, 3), 1), True, {}),
    "volume": (noisy((5, 6, 7), 2), False, {}),
    "colour volume": (noisy((4, 5, 6, 2), 3), True, {}),
    "uint16": (noisy((12, 14), 4, np.uint16), False, {"Q": 2000.0}),
    "min_size": (noisy((12, 14), 5), False, {"min_size": 4}),
    "mask in two pieces": (noisy((12, 14), 6), False, {"mask": TWO_PIECES}),
    "max_bound_size": (noisy((12, 14), 7), False, {"max_bound_size": 6}),
    "no boundary term": (noisy((12, 14), 8), False, {"boundary_power": 0.0}),
    "smoothed boundary": (noisy((12, 14, 3), 9), True, {"boundary_sigma": 1.5}),
    "texture": (noisy((12, 14, 3), 10), True, {"boundary_sigma": 1.0, "texture_power": 0.5}),
    "texture alone": (noisy((5, 6, 7), 13), False, {"boundary_power": 0.0, "texture_power": 1.0}),
    # Equal blocks of two values: every pair has the same level, so the order of the nodes
    # alone decides, at every step.
    "ties": (blocks((8, 8), (0, 100, 100, 0), 4).astype(np.uint8), False, {"Q": 1e6}),
    "ties in a volume": (blocks((4, 4, 4), (10, 60), 2).astype(np.uint8), False, {"Q": 1e6}),
}


def tree_of(image, channels, keywords):
    keywords = {"Q": 64.0, "sigma": 0.0, "min_size": 0, "boundary_sigma": 0.0, "boundary_power": 0.75,
                "texture_power": 0.0} | keywords
    return qor_srm.hierarchy(image, channel_axis=-1 if channels else None, **keywords), keywords


def reference_of(image, channels, keywords):
    """The reference's finest regions, means and linkage for hierarchy(image, **keywords)."""
    mask = keywords.get("mask")
    _, labels, _, means = reference.regions(
        image, keywords["Q"], channels=channels, min_size=keywords["min_size"], mask=mask,
        max_bound_size=keywords.get("max_bound_size"),
    )
    sigma = keywords["boundary_sigma"]
    cue = qor_srm._smooth(image, sigma, channel_axis=-1 if channels else None) if sigma else image
    levels = 2 ** (8 * image.dtype.itemsize)
    linkage = reference_hierarchy.merges(
        labels, means, cue, levels, image.size // (image.shape[-1] if channels else 1) if mask is None else mask.sum(),
        power=keywords["boundary_power"], floor=levels / 256, texture=keywords["texture_power"],
        max_bound_size=keywords.get("max_bound_size"),
    )
    return labels, linkage


@pytest.mark.parametrize("case", CASES)
def test_the_tree_its_cuts_and_contours_match_the_reference(case):
    tree, keywords = tree_of(*CASES[case])
    labels, linkage = reference_of(*CASES[case][:2], keywords)
    np.testing.assert_array_equal(tree.labels, labels)
    np.testing.assert_array_equal(tree.linkage, linkage)
    np.testing.assert_array_equal(tree.contours(), reference_hierarchy.contours(labels, linkage))
    finite = linkage[np.isfinite(linkage[:, 2]), 2]
    for level in np.unique(np.concatenate([[0.0], finite])):
        for at in (np.nextafter(level, -1.0), level):
            if at >= 0:
                want = reference_hierarchy.cut(labels, linkage, int((finite <= at).sum()))
                np.testing.assert_array_equal(tree.cut(at), want)


def test_ties_fall_by_the_order_of_the_nodes():
    tree, _ = tree_of(*CASES["ties"])
    # Four blocks of a checkerboard: its four pairs tie, and the upper two (nodes 0 and 1)
    # go first.
    assert tree.n_regions == 4
    assert tree.linkage[0, :2].tolist() == [0, 1]


PHOTO = noisy((40, 48, 3), 11, spread=60)
VOLUME = noisy((10, 12, 14), 12, spread=60)


@pytest.fixture(scope="module", params=["photo", "volume", "masked photo"])
def tree(request):
    if request.param == "volume":
        return qor_srm.hierarchy(VOLUME, Q=4096, min_size=5)
    mask = None
    if request.param == "masked photo":
        mask = np.ones(PHOTO.shape[:2], bool)
        mask[:, 20:24] = False
    return qor_srm.hierarchy(PHOTO, Q=512, channel_axis=-1, mask=mask)


def distinct_levels(tree):
    finite = tree.levels[np.isfinite(tree.levels)]
    return np.unique(finite)


def test_levels_never_decrease_and_scipy_takes_the_linkage(tree):
    assert tree.n_regions > 15
    assert np.all(np.diff(tree.levels) >= 0)
    assert sch.is_valid_linkage(tree.linkage)
    assert sch.is_monotonic(tree.linkage)
    firsts = _first_pixels(tree)
    for level in distinct_levels(tree)[::7]:
        flat = sch.fcluster(tree.linkage, level, criterion="distance")
        cut = tree.cut(level).ravel()[firsts]
        # The same partition of the finest regions, whatever the numbering.
        pairs = np.unique(np.stack([flat, cut]), axis=1)
        assert pairs.shape[1] == flat.max() == cut.max()


def _first_pixels(tree):
    """The flat index of each finest region's first pixel, regions in order."""
    values, firsts = np.unique(tree.labels.ravel(), return_index=True)
    return firsts[values > 0]


def test_cuts_nest(tree):
    coarser_of = None
    for level in distinct_levels(tree)[::5]:
        cut = tree.cut(level)
        inside = tree.labels > 0
        if coarser_of is not None:
            # Every region of the finer cut lies in one region of this one.
            pairs = np.unique(np.stack([coarser_of[inside], cut[inside]]), axis=1)
            assert np.unique(pairs[0]).size == pairs.shape[1]
        coarser_of = cut


def test_a_cut_by_count_has_exactly_that_many_regions(tree):
    for k in sorted({tree.n_components, tree.n_components + 1, 5, tree.n_regions // 2, tree.n_regions}):
        labels = tree.cut(n_regions=k)
        assert np.unique(labels[tree.labels > 0]).tolist() == list(range(1, k + 1))
    # Where the tree has a level with k regions, the count cuts there.
    for level in distinct_levels(tree)[::9]:
        by_level = tree.cut(level)
        np.testing.assert_array_equal(tree.cut(n_regions=int(by_level.max())), by_level)


def test_cut_labels_are_numbered_by_first_pixel(tree):
    labels = tree.cut(n_regions=max(tree.n_components, 6))
    order = np.unique(labels.ravel(), return_index=True)
    firsts = labels.ravel()[np.sort(order[1])]
    assert firsts[firsts > 0].tolist() == list(range(1, labels.max() + 1))
    assert np.array_equal(labels == 0, tree.labels == 0)


def test_thresholded_contours_are_the_boundaries_of_the_cut(tree):
    contours = tree.contours()
    assert contours.shape == tree.labels.shape and contours.dtype == np.float64
    for level in distinct_levels(tree)[::6]:
        cut = tree.cut(level)
        boundary = np.zeros(cut.shape, bool)
        for axis in range(cut.ndim):
            low = tuple(slice(None, -1) if a == axis else slice(None) for a in range(cut.ndim))
            high = tuple(slice(1, None) if a == axis else slice(None) for a in range(cut.ndim))
            boundary[low] |= (cut[low] != cut[high]) & (cut[low] > 0) & (cut[high] > 0)
        np.testing.assert_array_equal(contours > level, boundary)


@pytest.mark.parametrize(
    "image, keywords",
    [(PHOTO, {"Q": 300.0, "sigma": 0.8, "min_size": 5, "channel_axis": -1}),
     (np.add.outer(np.arange(40), np.arange(60)).astype(np.uint16) * 30, {"Q": 4.0, "sigma": 0.5, "min_size": 4,
                                                                          "data_range": (0, 4095)})],
    ids=["colour", "12-bit data_range"],
)
def test_the_finest_regions_are_those_of_segment(image, keywords):
    np.testing.assert_array_equal(qor_srm.hierarchy(image, **keywords).labels, qor_srm.segment(image, **keywords))


def test_regions_that_never_touch_join_only_at_infinity():
    tree, _ = tree_of(*CASES["mask in two pieces"])
    assert tree.n_components == 2
    assert np.isinf(tree.levels[-1]) and np.isfinite(tree.levels[:-1]).all()
    assert sch.is_valid_linkage(tree.linkage)
    top = tree.cut(n_regions=2)
    assert set(np.unique(top[:, :5])) == {1} and set(np.unique(top[:, 8:])) == {2}
    np.testing.assert_array_equal(tree.cut(1e300), top)
    with pytest.raises(ValueError, match=r"^n_regions must be between 2 and \d+, not 1$"):
        tree.cut(n_regions=1)


@pytest.mark.parametrize("mask", [np.zeros((6, 7), bool), None], ids=["nothing inside", "one region"])
def test_a_tree_without_merges(mask):
    tree = qor_srm.hierarchy(np.full((6, 7), 9, np.uint8), mask=mask)
    assert tree.linkage.shape == (0, 4)
    assert tree.n_regions == (0 if mask is not None else 1)
    np.testing.assert_array_equal(tree.cut(0.0), tree.labels)
    np.testing.assert_array_equal(tree.contours(), np.zeros((6, 7)))


def test_the_arrays_it_gives_are_read_only():
    tree = qor_srm.hierarchy(PHOTO, channel_axis=-1)
    for array in (tree.labels, tree.linkage, tree.levels):
        with pytest.raises(ValueError, match="read-only"):
            array[...] = 0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: t.cut(), TypeError, "cut() takes either a level or n_regions"),
        (lambda t: t.cut(1.0, n_regions=3), TypeError, "cut() takes either a level or n_regions"),
        (lambda t: t.cut(-0.5), ValueError, "level must be finite and 0 or more, not -0.5"),
        (lambda t: t.cut(math.nan), ValueError, "level must be finite and 0 or more, not nan"),
        (lambda t: t.cut(math.inf), ValueError, "level must be finite and 0 or more, not inf"),
        (lambda t: t.cut("1"), TypeError, "level must be a real number, not str"),
        (lambda t: t.cut(True), TypeError, "level must be a real number, not bool"),
        (lambda t: t.cut(n_regions=0), ValueError, "n_regions must be between 1 and {n}, not 0"),
        (lambda t: t.cut(n_regions=t.n_regions + 1), ValueError, "n_regions must be between 1 and {n}, not {n1}"),
        (lambda t: t.cut(n_regions=2.0), TypeError, "n_regions must be an integer, not float"),
    ],
)
def test_cut_errors(call, error, message):
    tree = qor_srm.hierarchy(PHOTO, channel_axis=-1)
    with pytest.raises(error) as raised:
        call(tree)
    assert str(raised.value) == message.format(n=tree.n_regions, n1=tree.n_regions + 1)


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        ({"boundary_power": -1}, ValueError, "boundary_power must be finite and 0 or more, not -1.0"),
        ({"boundary_power": "1"}, TypeError, "boundary_power must be a real number, not str"),
        ({"texture_power": math.inf}, ValueError, "texture_power must be finite and 0 or more, not inf"),
        ({"boundary_sigma": -1}, ValueError, "boundary_sigma must be finite and 0 or more, not -1.0"),
        ({"boundary_sigma": (1, 2, 3)}, ValueError,
         "boundary_sigma must be one number or one per spatial axis (2), not 3"),
        ({"Q": 0}, ValueError, "Q must be finite and greater than 0, not 0.0"),
    ],
)
def test_hierarchy_errors(keywords, error, message):
    with pytest.raises(error) as raised:
        qor_srm.hierarchy(PHOTO, channel_axis=-1, **keywords)
    assert str(raised.value) == message


def test_input_errors_name_the_hierarchy():
    with pytest.raises(ValueError) as raised:
        qor_srm.hierarchy(np.zeros((2,) * 5, np.uint8))
    assert str(raised.value) == "qor_srm.hierarchy takes a 2D image or a 3D volume, not a 5D array"


@pytest.mark.parametrize(
    "image, message",
    [
        (np.arange(100, dtype=np.uint16).reshape(10, 10), "the values of this uint16 image span 100"),
        (np.zeros((6, 7, 3), np.uint8), r"an array of shape \(6, 7, 3\) is segmented as a volume"),
    ],
    ids=["partial range", "looks like colour"],
)
def test_warnings_point_at_the_caller(image, message):
    with pytest.warns(UserWarning, match=message) as caught:
        qor_srm.hierarchy(image)
    assert [warning.filename for warning in caught] == [__file__]


def test_trees_made_on_several_threads_at_once_are_the_same():
    from concurrent.futures import ThreadPoolExecutor

    alone = qor_srm.hierarchy(PHOTO, channel_axis=-1)
    with ThreadPoolExecutor(3) as pool:
        trees = list(pool.map(lambda _: qor_srm.hierarchy(PHOTO, channel_axis=-1), range(6)))
    for tree in trees:
        np.testing.assert_array_equal(tree.linkage, alone.linkage)
        np.testing.assert_array_equal(tree.contours(), alone.contours())


def test_without_the_cue_a_level_is_the_merge_test_at_q_one_over_its_square():
    image = CASES["grey"][0]
    tree = qor_srm.hierarchy(image, Q=64.0, sigma=0.0, min_size=0, boundary_power=0.0, texture_power=0.0)
    _, labels, sizes, means = reference.regions(image, 64.0)
    a, b, level, _ = tree.linkage[0]
    a, b = int(a), int(b)
    log_delta = reference.log_delta_for(image.size)
    for q, passes in ((1 / level**2 * (1 - 1e-9), True), (1 / level**2 * (1 + 1e-9), False)):
        scale = reference.scale_for(256, q)
        assert bool(reference.merge_test(means[a, 0], sizes[a], means[b, 0], sizes[b], 256, scale, log_delta)) is passes


@pytest.mark.parametrize(
    "labels, linkage, error, message",
    [
        (np.ones((3, 3), np.uint8), np.zeros((0, 4)), TypeError, "labels must be a 2D or 3D array of int32 or int64"),
        (np.arange(1, 5, dtype=np.int32).reshape(2, 2), np.zeros((2, 4)), ValueError,
         "linkage must have one row per merge of 4 regions, 3 rows of 4, not the shape (2, 4)"),
    ],
    ids=["labels", "linkage"],
)
def test_a_hierarchy_made_by_hand_is_checked(labels, linkage, error, message):
    with pytest.raises(error) as raised:
        qor_srm.Hierarchy(labels, linkage)
    assert str(raised.value) == message
