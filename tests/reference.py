"""A plain, slow Statistical Region Merging reference for the differential tests.

It follows the engine's algorithm step by step and deliberately stays naive: bucket chains
built by insertion at the head, a union-find without path shortening, and a merge test
whose single- and double-precision steps are spelled out one by one, so that its merge
decisions agree with the compiled module bit for bit.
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
    """levels**2 / (Q + Q) in double, with IEEE results for a zero, infinite or NaN divisor."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        q = np.float64(Q)
        return float(np.float64(float(levels) ** 2) / (q + q))


def log_delta_for(n_pixels):
    """2 ln(6 N) rounded to single precision; ln 0 is -inf as in the C library."""
    six_n = 6 * n_pixels
    ln = math.log(six_n) if six_n > 0 else -math.inf
    return np.float32(ln + ln)


def region_term(n, levels, log_delta):
    """A region's share of the merge bound, from its size n alone."""
    x = np.float32(n) + np.float32(1.0)
    l = logf(x)
    c = np.float32(min(levels, n))
    y = l * c
    return (float(y) + float(log_delta)) / float(n)


def merge_test(m_a, n_a, m_b, n_b, levels, scale, log_delta):
    """True when the regions (mean m_a, size n_a) and (m_b, n_b) merge."""
    diff = m_a - m_b
    sq = diff * diff
    t_b = region_term(n_b, levels, log_delta)
    t_a = region_term(n_a, levels, log_delta)
    s = t_b + t_a
    f = scale * _TENTH
    return sq < s * f


def find_root(parent, i):
    v = parent[i]
    while v < 0:
        v = parent[~v]
    return v


def _bucket_edges(values, shape, levels):
    """Chains every neighbour pair into the bucket of its absolute difference.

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
            if not present[d]:
                continue
            k = abs(values[p] - values[p + offsets[d]])
            e = ndim * p + d
            next_edge[e] = bucket_head.get(k, -1)
            bucket_head[k] = e
    return bucket_head, next_edge


def segment(image, Q):
    """Segments a 2D image or 3D volume of uint8, uint16 or uint32 and returns the result."""
    return partition(image, Q)[0]


def partition(image, Q):
    """Segments as segment() does and returns the result with the regions as int32 labels,
    numbered 1, 2, ... in the order of each region's first pixel."""
    image = np.asarray(image)
    dtype = image.dtype
    levels = _LEVELS[dtype]
    if image.ndim not in (2, 3):
        raise ValueError("expected a 2D image or a 3D volume")
    shape = image.shape
    ndim = image.ndim
    width = shape[-1]
    height = shape[-2]
    offsets = [1, width, width * height]

    values = [int(v) for v in image.reshape(-1).tolist()]
    n = len(values)
    scale = scale_for(levels, Q)
    log_delta = log_delta_for(n)

    mean = [float(v) for v in values]
    size = [1] * n
    parent = list(range(n))

    bucket_head, next_edge = _bucket_edges(values, shape, levels)

    for b in sorted(bucket_head):
        e = bucket_head[b]
        while e >= 0:
            p, d = divmod(e, ndim)
            q = p + offsets[d]
            r_a = find_root(parent, p)
            r_b = find_root(parent, q)
            if r_a != r_b and merge_test(mean[r_a], size[r_a], mean[r_b], size[r_b], levels, scale, log_delta):
                n_a, n_b = size[r_a], size[r_b]
                n_ab = n_a + n_b
                m = (mean[r_b] * float(n_b) + mean[r_a] * float(n_a)) / float(n_ab)
                k, j = min(r_a, r_b), max(r_a, r_b)
                mean[k] = m
                size[k] = n_ab
                parent[j] = ~k
            e = next_edge[e]

    labels = []
    label_of_root = {}
    for i in range(n):
        root = find_root(parent, i)
        mean[i] = mean[root]
        labels.append(label_of_root.setdefault(root, len(label_of_root) + 1))

    result = np.array(mean, dtype=np.float64).reshape(shape)
    return result.astype(_TRUNCATE_TO[dtype]).astype(dtype), np.array(labels, np.int32).reshape(shape)
