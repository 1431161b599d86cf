"""A plain, slow reference of the hierarchy's merge rule, its cuts and its contour map.

Regions 1 .. n of a labelling (0 outside) with their means are merged two at a time: of the
pairs of adjacent regions, the one of lowest level first, ties by the nodes' numbers (the
smaller first, then the larger), nodes numbered as SciPy numbers them.  The level of a pair:

    sqrt(dm² / ((term_a + term_b) · scale(Q = 1) · 0.1f)) · (contrast / (dm + floor)) ** power
        · (contrast / (within + floor)) ** texture

dm the largest channel difference of the means, the terms the merge test's, contrast the
mean over the pairs of neighbouring pixels across the regions' shared boundary of the largest
channel difference of `cue`, within the mean of that difference over the pairs inside both
regions (0 if there are none; a merged region's pairs are its parts' and their boundary's).  A merge's level is the running maximum; a merged region's
mean per channel is (m_a n_a + m_b n_b) / (n_a + n_b).  What never touches is then joined at
+inf, the remaining nodes in their order: the first two, then that node with the next.
"""
import math

import numpy as np

from reference import _TENTH, log_delta_for, region_term, scale_for


def _pairs(shape):
    """Every pair of neighbouring pixels (flat indices), lower pixel first, along each axis."""
    flat = np.arange(math.prod(shape)).reshape(shape)
    for axis in range(len(shape)):
        low = tuple(slice(None, -1) if a == axis else slice(None) for a in range(len(shape)))
        high = tuple(slice(1, None) if a == axis else slice(None) for a in range(len(shape)))
        yield from zip(flat[low].ravel().tolist(), flat[high].ravel().tolist())


def merges(labels, means, cue, levels, n_pixels, *, power, floor, texture=0.0, max_bound_size=None):
    """The linkage rows [a, b, level, count] of the tree over labels (see the module)."""
    labels = np.asarray(labels)
    flat = labels.ravel().tolist()
    n = len(means)
    values = np.asarray(cue).reshape(labels.size, -1).astype(np.int64).tolist()
    scale = scale_for(levels, 1.0)
    log_delta = log_delta_for(n_pixels)
    cap = math.inf if max_bound_size is None else max_bound_size

    def term(size):
        return region_term(min(size, cap), levels, log_delta)

    boundary = {}
    inner = {r: (0, 0) for r in range(n)}
    for p, q in _pairs(labels.shape):
        a, b = flat[p], flat[q]
        if a == 0 or b == 0:
            continue
        contrast = max(abs(x - y) for x, y in zip(values[p], values[q]))
        if a == b:
            inner[a - 1] = (inner[a - 1][0] + contrast, inner[a - 1][1] + 1)
            continue
        key = (min(a, b) - 1, max(a, b) - 1)
        total, pairs = boundary.get(key, (0, 0))
        boundary[key] = (total + contrast, pairs + 1)

    size = {r: flat.count(r + 1) for r in range(n)}
    mean = {r: [float(v) for v in means[r]] for r in range(n)}
    count = {r: 1 for r in range(n)}
    alive = set(range(n))

    def level(a, b):
        dm = max(abs(x - y) for x, y in zip(mean[a], mean[b]))
        bound = (term(size[a]) + term(size[b])) * (scale * _TENTH)
        total, pairs = boundary[(a, b)]
        contrast = float(total) / float(pairs)
        inside, inside_pairs = inner[a][0] + inner[b][0], inner[a][1] + inner[b][1]
        within = float(inside) / float(inside_pairs) if inside_pairs else 0.0
        return (math.sqrt(dm * dm / bound) * math.pow(contrast / (dm + floor), power)
                * math.pow(contrast / (within + floor), texture))

    rows, running, node = [], 0.0, n
    while True:
        candidates = [(level(a, b), a, b) for (a, b) in boundary if a in alive and b in alive]
        if not candidates:
            break
        value, a, b = min(candidates)
        running = max(running, value)
        size[node] = size[a] + size[b]
        mean[node] = [(x * float(size[a]) + y * float(size[b])) / float(size[node]) for x, y in zip(mean[a], mean[b])]
        count[node] = count[a] + count[b]
        inner[node] = tuple(x + y + z for x, y, z in zip(inner[a], inner[b], boundary[(a, b)]))
        alive -= {a, b}
        for (c, d), (total, pairs) in list(boundary.items()):
            other = d if c in (a, b) else c if d in (a, b) else None
            if other is not None and other in alive:
                t, s = boundary.get((other, node), (0, 0))
                boundary[(other, node)] = (t + total, s + pairs)
        alive.add(node)
        rows.append([a, b, running, count[node]])
        node += 1
    rest = sorted(alive)
    for k in range(1, len(rest)):
        a = rest[0] if k == 1 else node - 1
        count[node] = count[a] + count[rest[k]]
        rows.append([min(a, rest[k]), max(a, rest[k]), math.inf, count[node]])
        node += 1
    return np.array(rows, np.float64).reshape(len(rows), 4)


def _groups(n, rows):
    """Each finest region's group after the given merges: the smallest region in it."""
    group = list(range(n))
    members = {r: [r] for r in range(n)}
    for k, (a, b, *_) in enumerate(rows):
        joined = members.pop(int(a)) + members.pop(int(b))
        members[n + k] = joined
        for r in joined:
            group[r] = min(joined)
    return group


def cut(labels, linkage, merged):
    """The labels after the first `merged` merges, numbered 1 .. k by first pixel."""
    n = int(np.asarray(labels).max(initial=0))
    group = _groups(n, linkage[:merged])
    number = {}
    out = []
    for label in np.asarray(labels).ravel().tolist():
        out.append(0 if label == 0 else number.setdefault(group[label - 1], len(number) + 1))
    return np.array(out, np.asarray(labels).dtype).reshape(np.shape(labels))


def contours(labels, linkage):
    """Each pixel: the largest level at which it joins a neighbour after it along an axis that
    lies in another region; 0 elsewhere and next to pixels outside."""
    labels = np.asarray(labels)
    n = int(labels.max(initial=0))
    joined_at = {}
    members = {r: {r} for r in range(n)}
    for k, (a, b, value, _) in enumerate(linkage):
        left, right = members.pop(int(a)), members.pop(int(b))
        for x in left:
            for y in right:
                joined_at[(min(x, y), max(x, y))] = value
        members[n + k] = left | right
    flat = labels.ravel().tolist()
    out = [0.0] * labels.size
    for p, q in _pairs(labels.shape):
        a, b = flat[p], flat[q]
        if a and b and a != b:
            out[p] = max(out[p], joined_at[(min(a, b) - 1, max(a, b) - 1)])
    return np.array(out, np.float64).reshape(labels.shape)
