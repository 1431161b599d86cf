"""A plain, slow Statistical Region Merging reference for the differential tests.

It follows the engine's algorithm step by step and deliberately stays naive: bucket chains
built by insertion at the head, a union-find without path shortening, and a merge test
whose single- and double-precision steps are spelled out one by one, so that its merge
decisions agree with the compiled module bit for bit.

Pixels may hold several channels (on the last axis, with channels=True): a pair's difference
is then the largest of its channels' differences, two regions merge when every channel
passes the test, and each channel's mean is merged as a grey mean is.  With min_size, a
second pass over the same pairs joins the regions of a pair, untested, while either has
fewer than min_size pixels.

levels, when given, replaces the 2**bits values of the pixel type in the merge test, and
counted_levels, when given, the levels its count term counts: min(counted_levels, n) in
place of min(levels, n), the range staying levels.  With a
mask, pixels outside it take part in no pair, get label 0 and mean 0, and N counts the
pixels inside.  With max_bound_size, a region of more pixels takes the bound of a region of
max_bound_size pixels: every size in its term is the capped one.
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

# The single-precision value nearest to 0.1, widened to double.
_TENTH = float(np.float32(0.1))

_LEVELS = {np.dtype(np.uint8): 2**8, np.dtype(np.uint16): 2**16, np.dtype(np.uint32): 2**32}
# Truncation toward zero goes through int64 for 32-bit pixels so that means >= 2**31 survive.
_TRUNCATE_TO = {np.dtype(np.uint8): np.int32, np.dtype(np.uint16): np.int32, np.dtype(np.uint32): np.int64}


def logf(x):
    """The C library's single-precision natural logarithm, as a float32."""
    return np.float32(_libm.logf(float(x)))


def scale_for(levels, Q):
    """levels * levels / (Q + Q) in double, the product of two doubles (exact for powers of
    two, rounded once otherwise), with IEEE results for a zero, infinite or NaN divisor."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        q = np.float64(Q)
        return float(np.float64(float(levels) * float(levels)) / (q + q))


def log_delta_for(n_pixels):
    """2 ln(6 N) rounded to single precision; ln 0 is -inf as in the C library."""
    six_n = 6 * n_pixels
    ln = math.log(six_n) if six_n > 0 else -math.inf
    return np.float32(ln + ln)


def region_term(n, counted_levels, log_delta):
    """A region's share of the merge bound, from its size n alone."""
    x = np.float32(n) + np.float32(1.0)
    l = logf(x)
    c = np.float32(min(counted_levels, n))
    y = l * c
    return (float(y) + float(log_delta)) / float(n)


def merge_test(m_a, n_a, m_b, n_b, counted_levels, scale, log_delta, max_bound_size=None):
    """True when the regions (mean m_a, size n_a) and (m_b, n_b) merge; the levels of the
    range are in scale, those the count term counts are counted_levels."""
    if max_bound_size is not None:
        n_a, n_b = min(n_a, max_bound_size), min(n_b, max_bound_size)
    diff = m_a - m_b
    sq = diff * diff
    t_b = region_term(n_b, counted_levels, log_delta)
    t_a = region_term(n_a, counted_levels, log_delta)
    s = t_b + t_a
    f = scale * _TENTH
    return sq < s * f


def find_root(parent, i):
    v = parent[i]
    while v < 0:
        v = parent[~v]
    return v


def _difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


def _bucket_edges(values, shape, inside):
    """Chains every neighbour pair of two pixels inside into the bucket of its absolute
    difference.

    Pixels are visited from the last to the first and, for one pixel, the pair of the
    highest direction code first, so edges are pushed in descending index and every chain
    read from its head ascends.  Only differences that occur get a head.
    """
    ndim = len(shape)
    width = shape[-1]
    height = shape[-2]
    depth = shape[0] if ndim == 3 else 1
    offsets = [1, width, width * height]
    n = len(values)
    next_edge = [0] * (ndim * n)
    bucket_head = {}
    for p in range(n - 1, -1, -1):
        x = p % width
        y = (p // width) % height
        z = p // (width * height)
        present = [x < width - 1, y < height - 1, z < depth - 1]
        for d in range(ndim - 1, -1, -1):
            if not (present[d] and inside[p] and inside[p + offsets[d]]):
                continue
            k = _difference(values[p], values[p + offsets[d]])
            e = ndim * p + d
            next_edge[e] = bucket_head.get(k, -1)
            bucket_head[k] = e
    return bucket_head, next_edge


def segment(image, Q):
    """Segments a 2D image or 3D volume of uint8, uint16 or uint32 and returns the result."""
    return partition(image, Q)[0]


def partition(image, Q, *, channels=False, min_size=0, bound_pixels=None, levels=None, mask=None,
              max_bound_size=None, counted_levels=None):
    """Segments as segment() does and returns the result with the regions as int32 labels,
    numbered 1, 2, ... in the order of each region's first pixel.  With channels, the last
    axis of image holds them; bound_pixels is the pixel count of the merge bound (by default
    the image's, or the mask's inside); levels the number of pixel values (by default the
    type's); mask, True inside, the pixels segmented; max_bound_size the largest region size
    the bound is computed for (None: no cap); counted_levels the levels the count term counts
    (by default levels)."""
    return regions(
        image, Q, channels=channels, min_size=min_size, bound_pixels=bound_pixels, levels=levels, mask=mask,
        max_bound_size=max_bound_size, counted_levels=counted_levels,
    )[:2]


def regions(image, Q, *, channels=False, min_size=0, bound_pixels=None, levels=None, mask=None,
            max_bound_size=None, counted_levels=None):
    """partition()'s result and labels, then each region's size and means (float64, one row a
    region, labels in order)."""
    image = np.asarray(image)
    dtype = image.dtype
    levels = _LEVELS[dtype] if levels is None else levels
    counted_levels = levels if counted_levels is None else counted_levels
    if not channels:
        image = image[..., np.newaxis]
    shape = image.shape[:-1]
    if len(shape) not in (2, 3):
        raise ValueError("expected a 2D image or a 3D volume")
    ndim = len(shape)
    width = shape[-1]
    height = shape[-2]
    offsets = [1, width, width * height]

    values = [tuple(int(v) for v in pixel) for pixel in image.reshape(-1, image.shape[-1]).tolist()]
    n = len(values)
    inside = [True] * n if mask is None else [bool(v) for v in np.asarray(mask).ravel().tolist()]
    scale = scale_for(levels, Q)
    log_delta = log_delta_for(sum(inside) if bound_pixels is None else bound_pixels)

    mean = [[float(v) for v in pixel] for pixel in values]
    size = [1] * n
    parent = list(range(n))

    bucket_head, next_edge = _bucket_edges(values, shape, inside)

    def join(r_a, r_b):
        n_a, n_b = size[r_a], size[r_b]
        n_ab = n_a + n_b
        m = [(m_b * float(n_b) + m_a * float(n_a)) / float(n_ab) for m_a, m_b in zip(mean[r_a], mean[r_b])]
        k, j = min(r_a, r_b), max(r_a, r_b)
        mean[k] = m
        size[k] = n_ab
        parent[j] = ~k

    def ordered_pairs():
        for b in sorted(bucket_head):
            e = bucket_head[b]
            while e >= 0:
                p, d = divmod(e, ndim)
                yield find_root(parent, p), find_root(parent, p + offsets[d])
                e = next_edge[e]

    for r_a, r_b in ordered_pairs():
        if r_a != r_b and all(
            merge_test(m_a, size[r_a], m_b, size[r_b], counted_levels, scale, log_delta, max_bound_size)
            for m_a, m_b in zip(mean[r_a], mean[r_b])
        ):
            join(r_a, r_b)
    for r_a, r_b in ordered_pairs():
        if r_a != r_b and min(size[r_a], size[r_b]) < min_size:
            join(r_a, r_b)

    labels = []
    label_of_root = {}
    for i in range(n):
        root = find_root(parent, i)
        labels.append(label_of_root.setdefault(root, len(label_of_root) + 1) if inside[i] else 0)
    roots = list(label_of_root)
    outside = [0.0] * image.shape[-1]
    pixel_means = np.array(
        [mean[find_root(parent, i)] if inside[i] else outside for i in range(n)], dtype=np.float64
    ).reshape(image.shape)
    result = pixel_means.astype(_TRUNCATE_TO[dtype]).astype(dtype)
    if not channels:
        result = result[..., 0]
    sizes = np.array([size[r] for r in roots], np.int64)
    region_means = np.array([mean[r] for r in roots], np.float64).reshape(len(roots), image.shape[-1])
    return result, np.array(labels, np.int32).reshape(shape), sizes, region_means


def chunked(image, chunks, segment_block, *, channels=False, min_size=0, margin=8, test=None, mask=None):
    """qor_srm_dask's segmentation of an image cut into chunks (dask's chunks, per spatial
    axis), written plainly as one union-find over the pixels.  Each chunk is segmented by
    segment_block (pixels, channels last, and the mask's block or None -> labels, 0
    outside) together with up to `margin` pixels of each neighbour along the axes that are
    split.  Two neighbours in one chunk are one region where their block's labels are
    equal: the chunk's regions.  Two chunk regions across a face are one where, for some
    pair of neighbours across it, both blocks' labels are equal, and where `test` = (Q,
    levels, counted_levels, bound_pixels, max_bound_size) passes on the pixels each region
    holds in its chunk's layer at the face: their mean per channel (the sum over the count,
    in double), their count as the size, every channel alike.  With min_size, every pair of
    neighbours in (difference, edge index) order then joins the regions of a pair, untested,
    while either has fewer than min_size pixels.  With a mask, pixels outside take part in
    no pair and get label 0.  Returns int64 labels numbered 1, 2, ... in the order of each
    region's first pixel."""
    image = np.asarray(image)
    if not channels:
        image = image[..., np.newaxis]
    shape = image.shape[:-1]
    ndim = len(shape)
    inside = np.ones(shape, bool) if mask is None else np.asarray(mask)
    counts = [len(c) for c in chunks]
    starts = [np.cumsum((0,) + tuple(c))[:-1] for c in chunks]
    margins = [margin if len(c) > 1 else 0 for c in chunks]
    # seen[k] holds the label chunk k's block gives each pixel it holds (0 elsewhere and
    # outside), and chunk[p] is the chunk of pixel p, in C order of the chunks.
    seen = []
    for index in np.ndindex(*counts):
        low = [max(0, s[i] - m) for s, i, m in zip(starts, index, margins)]
        high = [min(n, s[i] + c[i] + m) for s, c, i, m, n in zip(starts, chunks, index, margins, shape)]
        block = tuple(slice(a, b) for a, b in zip(low, high))
        labels = np.zeros(shape, np.int64)
        labels[block] = np.asarray(segment_block(image[block], None if mask is None else inside[block]))
        seen.append(labels.ravel())
    seen = np.array(seen)
    along = np.meshgrid(*[np.repeat(np.arange(len(c)), c) for c in chunks], indexing="ij")
    chunk = np.ravel_multi_index(along, counts).ravel()

    n = math.prod(shape)
    parent = list(range(n))
    size = [1] * n

    def unite(a, b):
        a, b = find_root(parent, a), find_root(parent, b)
        if a != b:
            k, j = min(a, b), max(a, b)
            parent[j] = ~k
            size[k] += size[j]

    flat = np.arange(n).reshape(shape)
    pixels = image.reshape(n, -1).astype(np.int64)
    within = inside.ravel()
    pairs, across = [], []
    for axis in range(ndim):
        low = tuple(slice(None, -1) if a == axis else slice(None) for a in range(ndim))
        high = tuple(slice(1, None) if a == axis else slice(None) for a in range(ndim))
        p, q = flat[low].ravel(), flat[high].ravel()
        one = (seen[chunk[p], p] == seen[chunk[p], q]) & (seen[chunk[q], p] == seen[chunk[q], q])
        diff = np.abs(pixels[p] - pixels[q]).max(axis=1)
        edge = (p << (1 if ndim == 2 else 2)) | (ndim - 1 - axis)
        for a, b, joined, d, e in zip(p.tolist(), q.tolist(), one.tolist(), diff.tolist(), edge.tolist()):
            if not (within[a] and within[b]):
                continue
            if chunk[a] == chunk[b]:
                if joined:
                    unite(a, b)
            elif joined:
                across.append((a, b, axis))
            if min_size > 1:
                pairs.append((d, e, a, b))
    # The chunks' regions are complete: each face pair now names two of them, tested on what
    # each holds in its chunk's layer at the face, gathered once per region, axis and layer.
    region = [find_root(parent, i) for i in range(n)]
    layers = {}
    if test is not None:
        coordinates = np.array(np.unravel_index(np.arange(n), shape)).T.tolist()
        for i in range(n):
            if within[i]:
                for axis in range(ndim):
                    held = layers.setdefault((region[i], axis, coordinates[i][axis]), [0] * (1 + pixels.shape[1]))
                    held[0] += 1
                    for c in range(pixels.shape[1]):
                        held[1 + c] += int(pixels[i][c])
    joins = []
    for a, b, axis in across:
        if test is None or _face_test_passes(layers[region[a], axis, coordinates[a][axis]],
                                             layers[region[b], axis, coordinates[b][axis]], test):
            joins.append((a, b))
    for a, b in joins:
        unite(a, b)
    for _, _, a, b in sorted(pairs):
        a, b = find_root(parent, a), find_root(parent, b)
        if a != b and min(size[a], size[b]) < min_size:
            unite(a, b)
    label_of_root = {}
    labels = [label_of_root.setdefault(find_root(parent, i), len(label_of_root) + 1) if within[i] else 0
              for i in range(n)]
    return np.array(labels, np.int64).reshape(shape)


def _face_test_passes(held_a, held_b, test):
    """The merge test of two chunk regions on their pixels in a layer at a face: each held as
    [count, sum per channel]."""
    Q, levels, counted_levels, bound_pixels, max_bound_size = test
    scale, log_delta = scale_for(levels, Q), log_delta_for(bound_pixels)
    n_a, n_b = held_a[0], held_b[0]
    return all(merge_test(float(s_a) / float(n_a), n_a, float(s_b) / float(n_b), n_b, counted_levels or levels, scale,
                          log_delta, max_bound_size)
               for s_a, s_b in zip(held_a[1:], held_b[1:]))
