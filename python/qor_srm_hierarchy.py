"""The front end of qor_srm.hierarchy(): every scale of a segmentation in one call, as a tree
of regions that a threshold cuts.

The module qor_srm exposes these names as its own; import them from there.
"""

import inspect
import math
import numbers
import operator

import numpy as np

import qor_srm_function as _front

__all__ = ["Hierarchy", "hierarchy"]


def hierarchy(image, Q=128.0, *, channel_axis=_front._UNSET, sigma=0.5, min_size=20, spacing=None, data_range=None,
              mask=None, max_bound_size=None, boundary_sigma=1.5, boundary_power=0.75, texture_power=0.75, workers=1):
    """Segment an image or volume into fine regions, then merge them two at a time into a tree.

    The finest regions are those of `qor_srm.segment` with the same arguments.  They are then
    merged pairwise, the adjacent pair of lowest level first, until no two regions touch; a
    merge's level is the largest pair level met so far, so levels never decrease and every
    cut of the tree is a coarser version of every finer cut.

    Parameters
    ----------
    image : (M, N) or (P, M, N) array_like, with one more axis if channel_axis is given
        As `qor_srm.segment` takes it.
    Q : float, optional
        The complexity of the finest regions, as in `qor_srm.segment`: the larger, the more
        and the smaller; the tree can only merge them.
    channel_axis, sigma, min_size, spacing, data_range, mask, max_bound_size
        As `qor_srm.segment` takes them, for the finest regions; `max_bound_size` and `mask`
        also apply to the merge levels.  The defaults differ from segment's: the finest
        regions are small (`Q` 128, `sigma` 0.5, `min_size` 20), and the tree merges them.
    boundary_sigma : float or sequence of float, optional
        The Gaussian smoothing, per spatial axis as `sigma` takes it, of the image on which
        the contrast across each boundary is measured.
    boundary_power : float, optional
        How much that contrast, over the difference of the means, weighs in a pair's level;
        0 or more, 0 leaves it out.
    texture_power : float, optional
        How much that contrast, over the contrast inside the two regions, weighs in a pair's
        level; 0 or more, 0 leaves it out.  It keeps apart regions whose boundary is stronger
        than their texture, and lets textured regions merge across their inner edges.
    workers : int, optional
        The threads for the finest regions and the smoothing of the contrast image, as
        `qor_srm.segment` takes them; the tree is the same for every number.  The merging
        into the tree runs on one thread.

    Returns
    -------
    Hierarchy
        The finest labels, the merges as a SciPy linkage matrix, their levels; cut it with
        `Hierarchy.cut`, draw it with `Hierarchy.contours`.

    Raises
    ------
    TypeError, ValueError
        As `qor_srm.segment` raises them, and for a `boundary_sigma`, `boundary_power` or
        `texture_power` of the wrong kind or value.

    Notes
    -----
    The level of two adjacent regions a and b is

    .. math::

        \\frac{d}{\\sqrt{b_a^2 + b_b^2}} \\left(\\frac{c}{d + f}\\right)^p \\left(\\frac{c}{w + f}\\right)^r

    where d is the largest of the channels' mean differences, :math:`b_a^2 + b_b^2` the
    bound the merge test of `qor_srm.segment` compares :math:`d^2` with at Q = 1 (so that
    with both powers 0 cutting at t merges what the test at Q = 1 / t² would merge,
    the sizes being those of the tree), c the mean, over the neighbouring pixel pairs of
    their shared boundary, of the largest channel difference across it on the image smoothed
    with `boundary_sigma`, w the mean of that contrast over the pixel pairs inside the two
    regions, f one level of an 8-bit image (``levels / 256``), p `boundary_power` and r
    `texture_power`.  A weak edge between two regions of different means then merges early;
    a strong one between flat regions of close means, late.  The defaults were chosen on the
    300 train and val photos of BSDS500 (see the guide's page on the hierarchy).  Ties fall
    by the nodes' numbers, so the tree is the same on every machine.

    Regions that never touch (in pieces of a mask that do not meet) are never merged by a
    level: the linkage joins what is left by merges at level +inf, so that SciPy takes it
    as a whole tree, and `Hierarchy.cut` never applies them.

    The interpreter lock is released while the tree is computed; Ctrl-C interrupts it.

    Examples
    --------
    >>> import qor_srm
    >>> from skimage import data
    >>> tree = qor_srm.hierarchy(data.astronaut(), channel_axis=-1)
    >>> labels = tree.cut(n_regions=30)
    >>> int(labels.max())
    30
    """
    try:
        prepared = _prepared(image, Q, channel_axis, sigma, min_size, spacing, data_range, mask, max_bound_size,
                             boundary_sigma, boundary_power, texture_power)
    except (TypeError, ValueError) as error:
        # The checks are segment()'s: their messages name the function called.
        raise type(error)(str(error).replace("qor_srm.segment", "qor_srm.hierarchy")) from None
    pixels, levels, counted, inside, dtype, Q, min_size, sigma, cap, boundary_sigma, boundary_power, texture_power = (
        prepared)
    if data_range is None:
        _front._warn_partial_range(pixels, inside, dtype)
    threads = _front._threads(workers)
    min_size = _front._at_most_pixels(min_size, pixels)
    core = _front._core()
    labels, _, means = core._segment_core(pixels, Q, min_size, sigma, 0, False, True, levels, inside, cap, counted,
                                          threads)
    cue = _unsigned(core._smooth_core(pixels, boundary_sigma, threads))
    levels = levels or 2 ** (8 * cue.dtype.itemsize)
    inside_count = int(inside.sum()) if inside is not None else math.prod(labels.shape)
    linkage = core._hierarchy_core(labels, len(means), means, cue, levels, max(inside_count, 1), cap, boundary_power,
                                   levels / 256, texture_power, counted)
    return Hierarchy(labels, linkage)


def _prepared(image, Q, channel_axis, sigma, min_size, spacing, data_range, mask, max_bound_size, boundary_sigma,
              boundary_power, texture_power):
    """The arguments checked and converted as segment() converts them."""
    explicit_axis = channel_axis is not _front._UNSET
    channel_axis = None if channel_axis is _front._UNSET else channel_axis
    Q, min_size, sigma = _front._checked(Q, min_size, sigma)
    boundary_sigma = _renamed(_front._sigma, boundary_sigma)
    boundary_power = _power("boundary_power", boundary_power)
    texture_power = _power("texture_power", texture_power)
    cap = _front._cap(max_bound_size)
    image, hidden = _front._unmasked(image)
    # Warnings go to the caller of hierarchy(), one frame further up than segment()'s.
    image, values, axis = _front._laid_out(image, channel_axis, explicit_axis, stacklevel=4)
    spatial = values.ndim - 1
    sigma = _front._per_axis(sigma, spacing, spatial)
    boundary_sigma = _renamed(_front._per_axis, boundary_sigma, spacing, spatial)
    inside = _front._inside(mask, hidden, values.shape[:-1], axis)
    pixels, levels, low = _front._pixels_of(values, data_range, inside)
    # Integer data_range levels are counted as segment() counts them.
    counted = _front._COUNTED_LEVELS if low is not None else 0
    return pixels, levels, counted, inside, image.dtype, Q, min_size, sigma, cap, boundary_sigma, boundary_power, texture_power


class Hierarchy:
    """A tree of regions: the finest labels and the merges that join them, pairwise, into
    ever coarser regions.  Made by `qor_srm.hierarchy`.

    Parameters
    ----------
    labels : (M, N) or (P, M, N) ndarray of int32 or int64
        The finest regions, 1 .. n numbered by first pixel in C order, 0 outside.
    linkage : (n - 1, 4) ndarray of float64
        The merges in SciPy's form: rows ``[a, b, level, count]``, nodes 0 .. n - 1 being
        the regions labelled 1 .. n, merge k making node n + k of `count` finest regions.

    Notes
    -----
    The tree is SciPy's linkage matrix rather than Higra's parent array: SciPy is a
    dependency of every scientific Python installation this module meets (and of
    scikit-image), so ``scipy.cluster.hierarchy.fcluster``, ``dendrogram`` and
    ``is_valid_linkage`` take it at once; Higra's parent array with altitudes is one step
    away (a node's parent is the row that names it, plus n).
    """

    def __init__(self, labels, linkage):
        labels = np.asarray(labels)
        linkage = np.asarray(linkage, dtype=np.float64)
        if labels.dtype not in (np.int32, np.int64) or labels.ndim not in (2, 3):
            raise TypeError("labels must be a 2D or 3D array of int32 or int64")
        regions = int(labels.max(initial=0))
        if linkage.shape != (max(regions - 1, 0), 4):
            raise ValueError(f"linkage must have one row per merge of {regions} regions, {max(regions - 1, 0)} "
                             f"rows of 4, not the shape {linkage.shape}")
        self._labels = np.ascontiguousarray(labels)
        self._linkage = np.ascontiguousarray(linkage)
        self._labels.flags.writeable = self._linkage.flags.writeable = False
        self._regions = regions
        self._finite = int(np.isfinite(linkage[:, 2]).sum())

    def __repr__(self):
        return (f"<qor_srm.Hierarchy of {self._regions} region{'s' * (self._regions != 1)} of a {'×'.join(map(str, self._labels.shape))} grid, "
                f"{self.n_components} at the top>")

    @property
    def labels(self):
        """The finest regions (read-only): 1 .. n by first pixel, 0 outside the mask."""
        return self._labels

    @property
    def linkage(self):
        """The merges as SciPy's linkage matrix (read-only): ``[a, b, level, count]`` a row, count the finest regions under the new node."""
        return self._linkage

    @property
    def levels(self):
        """The level of each merge, in the order of the merges: never decreasing."""
        return self._linkage[:, 2]

    @property
    def n_regions(self):
        """The number of finest regions."""
        return self._regions

    @property
    def n_components(self):
        """The number of regions at the top of the tree: pieces that never touch stay apart."""
        return self._regions - self._finite

    def cut(self, level=None, *, n_regions=None):
        """The regions of one scale of the tree.

        Parameters
        ----------
        level : float, optional
            Apply every merge of at most this level: finite and 0 or more.
        n_regions : int, optional
            Apply the merges in their order until this many regions are left: between
            `n_components` and `n_regions` of the finest.  Where merges share a level, it may
            stop among them; elsewhere it equals the cut at a level.

        Returns
        -------
        ndarray of the labels' dtype
            Labels 1 .. k numbered by first pixel in C order, as `qor_srm.segment` gives
            them; 0 outside the mask.

        Raises
        ------
        TypeError
            If neither or both are given, or one is not a number.
        ValueError
            If the level is negative or not finite, or the count out of range.
        """
        if (level is None) == (n_regions is None):
            raise TypeError("cut() takes either a level or n_regions")
        if level is not None:
            if isinstance(level, bool) or not isinstance(level, numbers.Real):
                raise TypeError(f"level must be a real number, not {type(level).__name__}")
            level = float(level)
            if not (math.isfinite(level) and level >= 0):
                raise ValueError(f"level must be finite and 0 or more, not {level!r}")
            return self._merged(int(np.searchsorted(self.levels[: self._finite], level, side="right")))
        if isinstance(n_regions, bool) or not isinstance(n_regions, numbers.Integral):
            raise TypeError(f"n_regions must be an integer, not {type(n_regions).__name__}")
        n_regions = operator.index(n_regions)
        if not self.n_components <= n_regions <= self._regions:
            raise ValueError(f"n_regions must be between {self.n_components} and {self._regions}, not {n_regions}")
        return self._merged(self._regions - n_regions)

    def contours(self):
        """The ultrametric contour map: every boundary at the level at which it disappears.

        Returns
        -------
        ndarray of float64, of the labels' shape
            Each pixel holds the largest level at which it joins its next neighbour along
            an axis (the pixel to its right, below it, and in a volume in the next slice)
            where that neighbour lies in another finest region; 0 elsewhere, and next to
            pixels outside the mask.  ``contours() > t`` marks exactly the pixels whose
            right, lower (or next-slice) neighbour lies in another region of ``cut(t)``.
        """
        return _front._core()._contours_core(self._labels, self._regions, self._linkage)

    def _merged(self, merges):
        """The labels after the first `merges` merges."""
        n = self._regions
        if n == 0:
            return np.zeros_like(self._labels)
        parent = np.arange(2 * n - 1)
        joined = self._linkage[:merges, :2].astype(np.intp)
        made = n + np.arange(merges)
        parent[joined[:, 0]] = made
        parent[joined[:, 1]] = made
        # Pointer jumping: each pass halves the distance to the top of every node's subtree.
        while True:
            up = parent[parent]
            if np.array_equal(up, parent):
                break
            parent = up
        # Leaves are in the order of their first pixels, so a region's first leaf is its first.
        _, first, region = np.unique(parent[:n], return_index=True, return_inverse=True)
        number = np.empty(first.size, dtype=self._labels.dtype)
        number[np.argsort(first)] = np.arange(1, first.size + 1, dtype=self._labels.dtype)
        lookup = np.concatenate([np.zeros(1, self._labels.dtype), number[region]])
        return lookup[self._labels]


def _renamed(check, sigma, *args):
    """segment()'s check of sigma, its messages naming boundary_sigma."""
    try:
        return check(sigma, *args)
    except (TypeError, ValueError) as error:
        raise type(error)(str(error).replace("sigma", "boundary_sigma", 1)) from None


def _power(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    value = float(value)
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"{name} must be finite and 0 or more, not {value!r}")
    return value


def _unsigned(cue):
    """Smoothed pixels as the unsigned type of their width, signed ones shifted by half the
    range, which keeps every difference."""
    if cue.dtype.kind == "b":
        return cue.view(np.uint8)
    if cue.dtype.kind == "i":
        unsigned = np.dtype(f"u{cue.dtype.itemsize}")
        return cue.view(unsigned) ^ unsigned.type(1 << (8 * cue.dtype.itemsize - 1))
    return cue


# What help() and inspect show, as for segment().
hierarchy.__signature__ = inspect.signature(hierarchy).replace(
    parameters=[
        p.replace(default=None) if p.name == "channel_axis" else p
        for p in inspect.signature(hierarchy).parameters.values()
    ]
)
hierarchy.__module__ = Hierarchy.__module__ = "qor_srm"
