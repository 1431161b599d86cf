"""Statistical Region Merging of volumes larger than one machine, on Dask.

    import dask.array as da
    import qor_srm_dask

    labels = qor_srm_dask.segment(da.from_zarr("scan.zarr"), Q=32)
    labels.to_zarr("labels.zarr")

The method, deterministic, so that its result can be reasoned about:

1. each chunk is segmented by the engine with the merge bound of the whole volume (its
   voxel count N, not the chunk's) together with a margin of MARGIN voxels of each
   neighbour, and its regions are cut back to the chunk (a region cut in pieces there
   becomes one region per piece);
2. two regions that meet across a face where chunks meet are joined where both chunks'
   segmentations put the two voxels of a pair across the face in one region (each saw
   both voxels with what lies beyond the face), and where the two regions' voxels on the
   face pass the merge test (means per channel, their counts as sizes, the whole volume's
   N): the joins are that relation made transitive;
3. min_size as in qor_srm.segment, after the join: a second pass over the pairs that touch
   a region smaller than min_size, within the chunks and across their faces, in
   (difference, edge index) order;
4. one relabelling pass numbers the regions by their first voxel in C order.

Joining on what the segmentations say about the voxels at a face, and testing the regions
only where they meet, not as they stand, keeps the chunk grid out of the labels: large
regions whose level drifts across the volume, which a test of their whole means would
refuse, are joined wherever both sides see them continue.  The test keeps apart an object
and its ground where the chunks share out a soft rim differently: each then agrees on a
pair of rim voxels, but the object's face and the ground's differ.  With a single chunk
the result is exactly qor_srm.segment's.  The volume and the labels stay on the workers: the join gathers only
what each chunk's regions are (sizes, first voxels) and per voxel on its faces a label, its
value and whether the segmentation continues its region across the face, and each chunk is
segmented a second time when its labels are written, then looked up in the join's table.
"""

import dataclasses
import math
import numbers
import operator

import numpy as np
from numpy.lib.array_utils import normalize_axis_index

import qor_srm
import qor_srm_xarray
from qor_srm_function import (_COUNTED_LEVELS, _at_most_pixels, _cap, _checked, _few_levels_message, _per_axis,
                              _pixels_of)

MIN_CHUNK = 16
# Voxels of each neighbour that a chunk is segmented with: enough for the regions at a face
# to be decided on both sides with what lies beyond it, at most half the smallest chunk.
MARGIN = 8


def segment(array, Q=32.0, *, channel_axis=None, min_size=0, sigma=0.0, spacing=None, data_range=None, mask=None,
            max_bound_size=None):
    """Segments a 2D image or 3D volume held as a dask array, chunk by chunk.

    Parameters
    ----------
    array : dask.array.Array
        uint8, uint16, uint32, bool, int8, int16, int32 or floating point, 2D or 3D (plus one
        channel axis if channel_axis is given), in chunks of at least 16 voxels along every
        axis that is split.  A masked array (``dask.array.ma``) is segmented with its masked
        voxels outside, as qor_srm.segment segments a `numpy.ma.MaskedArray`.  Or an
        `xarray.DataArray`, Dask-backed (its chunks are kept) or NumPy-backed (split in
        dask's automatic chunks), whose NaN are outside the mask.
    Q, min_size, sigma, spacing, data_range, max_bound_size
        As in qor_srm.segment: integer ``data_range=(lo, hi)`` segments with hi - lo + 1
        levels, and without it a 16- or 32-bit volume of few levels gives the same warning
        (its values' span is found before the call returns, in one pass over the array).
        The smoothing is that of the whole volume: along each axis the chunks overlap by
        int(4 * sigma + 0.5) voxels of that axis's sigma while they are smoothed, and an axis
        that the kernel reaches across from end to end is smoothed in one chunk.
        Floating-point values are mapped onto 256 levels through data_range, by
        default the smallest and largest value of the whole array.
    channel_axis : int, str or None, optional
        The axis of the channels, if any; their chunks are joined into one.  For a
        DataArray, also a dimension's name; None, its dimension ``band`` if it has one
        (rename that dimension to segment it as a spatial one).
    mask : numpy or dask array of bool, optional
        The voxels to segment, True inside, of the spatial shape; a dask array is rechunked
        to the volume's chunks.  As in qor_srm.segment, voxels outside get label 0 and join
        no region, and the merge bound counts the voxels inside.

    Returns
    -------
    labels : dask.array.Array or xarray.DataArray
        Lazy labels of the spatial shape, in the input's spatial chunks, int32 (int64
        beyond 2**31 - 1 voxels), the regions numbered 1, 2, ... in the C order of their
        first voxel, 0 outside the mask.  For a DataArray, a DataArray of its spatial
        dimensions with their coordinates, and the CRS where rioxarray is imported, as
        `qor_srm.segment` gives.

    Notes
    -----
    Each chunk is segmented with a margin of 8 voxels of its neighbours, and regions are
    joined across a face where both chunks continue them across it and their voxels on
    the face pass the merge test, so that the chunk grid does not show, in shaded volumes
    neither, and objects with soft edges are not joined to their ground.  What one chunk
    joins the result joins: where regions are chains along smooth shading with no edge
    between them, large regions come out coarser than on one machine.
    """
    if qor_srm_xarray.is_dataarray(array):
        return qor_srm_xarray.segment(segment, locals(), explicit=channel_axis is not None, lazy=True)
    return _segment_graph(array, Q, channel_axis=channel_axis, min_size=min_size, sigma=sigma, spacing=spacing,
                          data_range=data_range, mask=mask, max_bound_size=max_bound_size)[0]


def _segment_graph(array, Q, *, channel_axis=None, min_size=0, sigma=0.0, spacing=None, data_range=None, mask=None,
                   max_bound_size=None):
    """The labels, and a dask.delayed of their number of regions from the same join."""
    import dask
    import dask.array as da

    if not isinstance(array, da.Array):
        raise TypeError(
            f"qor_srm_dask.segment takes a dask array, not {type(array).__module__}.{type(array).__qualname__}: "
            "for an array in memory use qor_srm.segment, or split it with dask.array.from_array(image, chunks=...)"
        )
    Q, min_size, sigma = _checked(Q, min_size, sigma)
    cap = _cap(max_bound_size) or None
    dtype = array.dtype
    array, hidden = _masked_parts(array)
    volume = _channels_last(array, channel_axis)
    inside = _inside(mask, hidden, volume, channel_axis)
    sigma = _per_axis(sigma, spacing, volume.ndim - 1)
    volume, levels = _levels(volume, data_range, inside)
    if data_range is None:
        _warn_few_levels(volume, inside, dtype)
    grid = _Grid.of(volume, Q, min_size, cap, levels, data_range is not None and dtype.kind != "f", inside is not None)
    if grid.pixels == 0:
        return da.zeros(grid.shape, dtype=grid.label_dtype, chunks=grid.chunks), dask.delayed(0)
    if any(s > 0 for s in sigma):
        volume = _smoothed(volume, sigma)
    bound = grid.pixels
    if inside is not None:
        bound = dask.delayed(int)(inside.sum())
        # The mask rides along as one more channel, through the same margins and tasks.
        carried = [volume, inside[..., np.newaxis].astype(volume.dtype)]
        volume = da.concatenate(carried, axis=-1).rechunk({grid.ndim: -1})
    if any(grid.margins):
        spatial = dict(enumerate(grid.margins)) | {grid.ndim: 0}
        volume = da.overlap.overlap(volume, depth=spatial, boundary=dict.fromkeys(spatial, "none"))

    blocks = volume.to_delayed().reshape(grid.counts)
    summarise = dask.delayed(_summarise, pure=True)
    summaries = [summarise(blocks[index], grid, index, bound) for index in np.ndindex(*grid.counts)]
    tables = dask.delayed(_join, pure=True)(summaries, grid, bound)
    labels = da.map_blocks(_label_chunk, volume, tables, bound, grid=grid, drop_axis=grid.ndim, chunks=grid.chunks,
                           dtype=grid.label_dtype, meta=np.empty((0,) * grid.ndim, grid.label_dtype))
    return labels, tables.regions


def _channels_last(array, channel_axis):
    """The array with its channels on the last axis, in one chunk there; a grey array gets a
    channel axis of length 1."""
    if array.dtype.kind not in "uibf" or array.dtype.itemsize > 4 and array.dtype.kind != "f":
        raise TypeError(
            "qor_srm_dask.segment takes arrays of uint8, uint16, uint32, bool, int8, int16, int32 or floating "
            f"point, not {array.dtype}: convert the array first, for example with array.astype(numpy.uint32) "
            "where the values fit"
        )
    if channel_axis is None:
        volume = array[..., np.newaxis]
    else:
        if isinstance(channel_axis, bool) or not isinstance(channel_axis, numbers.Integral):
            raise TypeError(f"channel_axis must be an int or None, not {type(channel_axis).__name__}")
        channel_axis = normalize_axis_index(operator.index(channel_axis), array.ndim)
        volume = array.rechunk({channel_axis: -1}).transpose(*_moved_last(array.ndim, channel_axis))
    spatial = volume.ndim - 1
    if spatial not in (2, 3):
        channels = " with a channel axis" if channel_axis is not None else ""
        raise ValueError(f"qor_srm_dask.segment takes a 2D image or a 3D volume{channels}, not {spatial} spatial axes")
    if channel_axis is not None and volume.shape[-1] == 0:
        raise ValueError("the channel axis of the array has no channels")
    for axis, chunks in enumerate(volume.chunks[:-1]):
        if len(chunks) > 1 and min(chunks) < MIN_CHUNK:
            original = axis if channel_axis is None or axis < channel_axis else axis + 1
            raise ValueError(
                f"qor_srm_dask.segment needs chunks of at least {MIN_CHUNK} voxels along every axis that is split; "
                f"axis {original} has one of {min(chunks)}: rechunk the array, for example with "
                f"array.rechunk({{{original}: {max(max(chunks), 4 * MIN_CHUNK)}}})"
            )
    return volume


def _masked_parts(array):
    """A masked dask array's data and its mask (True where hidden, lazily); anything else and
    None.  Each masked chunk is taken apart in the task that makes it, into one plain array:
    distributed cannot hand some masked chunks from one worker to another (a uint8 chunk
    with NumPy's default fill value fails to load)."""
    if not isinstance(array._meta, np.ma.MaskedArray):
        return array, None
    both = array.map_blocks(_data_and_hidden, new_axis=array.ndim, chunks=array.chunks + ((2,),), dtype=array.dtype,
                            meta=np.empty((0,) * (array.ndim + 1), array.dtype))
    return both[..., 0], both[..., 1] != 0


def _data_and_hidden(chunk):
    return np.stack([np.ma.getdata(chunk), np.ma.getmaskarray(chunk)], axis=-1)


def _inside(mask, hidden, volume, channel_axis):
    """The voxels to segment as a dask bool array of the spatial shape in the volume's spatial
    chunks (True inside), from mask and a masked array's hidden voxels, or None for all."""
    import dask.array as da

    spatial, chunks = volume.shape[:-1], volume.chunks[:-1]
    if mask is not None:
        given = mask if isinstance(mask, da.Array) else np.asarray(mask)
        if given.dtype != np.bool_:
            raise TypeError(
                f"mask must be an array of bool, not of {given.dtype}; for labels or 0/1 values pass mask != 0"
            )
        if given.shape != spatial:
            raise ValueError(f"mask must have the spatial shape {spatial} of image, not {given.shape}")
        mask = given.rechunk(chunks) if isinstance(given, da.Array) else da.from_array(given, chunks=chunks)
    if hidden is not None:
        if channel_axis is not None:
            hidden = hidden.any(axis=normalize_axis_index(channel_axis, hidden.ndim))
        hidden = hidden.rechunk(chunks)
        mask = ~hidden if mask is None else mask & ~hidden
    return mask


def _levels(volume, data_range, inside):
    """The volume in the pixels the engine segments, as qor_srm.segment converts them, and the
    number of levels the merge bound counts: floating-point values mapped onto 256, by
    default between the smallest and largest value of the whole array (inside); integers
    clipped and shifted for an integer data_range, as they are without."""
    import dask

    dtype = volume.dtype
    if dtype.kind != "f":
        # Checks the range now, not in every chunk, and gives the levels of its rule.
        _, levels, _ = _pixels_of(np.zeros((0, 1), dtype), data_range, None)
        if data_range is None:
            return volume, 2 ** (8 * dtype.itemsize)
        return volume.map_blocks(_integer_levels, data_range, dtype=np.dtype(f"u{dtype.itemsize}")), levels
    if data_range is None:
        low, high = _span(volume, inside)
        data_range = dask.delayed(_range)(low, high)
    else:
        _pixels_of(np.zeros((0, 1), dtype), data_range, None)
    if inside is None:
        return volume.map_blocks(_float_levels, data_range, None, dtype=np.uint8), 256
    return volume.map_blocks(_float_levels, data_range, inside[..., np.newaxis], dtype=np.uint8), 256


def _span(volume, inside):
    """The smallest and largest value inside, lazily: outside, each reads the other's end."""
    import dask.array as da

    if inside is None:
        return volume.min(), volume.max()
    inside = inside[..., np.newaxis]
    if volume.dtype.kind == "f":
        top, bottom = np.inf, -np.inf
    else:
        top, bottom = np.iinfo(volume.dtype).max, np.iinfo(volume.dtype).min
    return da.where(inside, volume, top).min(), da.where(inside, volume, bottom).max()


def _float_levels(values, data_range, inside):
    return _pixels_of(values, data_range, None if inside is None else inside[..., 0])[0]


def _integer_levels(values, data_range):
    return _pixels_of(values, data_range, None)[0]


def _warn_few_levels(volume, inside, dtype):
    """qor_srm.segment's warning for values of few levels, at the caller's line: its rule reads
    only the span of the values inside, found here in one pass over the array."""
    import warnings

    import dask

    if dtype.kind not in "ui" or dtype.itemsize == 1:
        return
    low, high, anything = dask.compute(*_span(volume, inside), True if inside is None else inside.any())
    message = _few_levels_message(dtype, int(low), int(high)) if anything else None
    if message is not None:
        warnings.warn(message, UserWarning, stacklevel=4)


def _range(low, high):
    low, high = float(low), float(high)
    if low == math.inf and high == -math.inf:
        return 0.0, 0.0  # nothing inside the mask
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError("the array holds NaN or infinite values")
    return low, high


def _moved_last(ndim, axis):
    axis %= ndim
    return [a for a in range(ndim) if a != axis] + [axis]


def _smoothed(volume, sigma):
    """Each chunk smoothed with its neighbours' voxels up to the filter's reach around it, and
    the volume's own border repeated beyond it, as qor_srm._smooth does on the whole.  A
    kernel longer than its axis is folded by the engine at the ends of the line it smooths,
    so such an axis is smoothed whole, in one chunk: the lines are then the whole volume's,
    and so are the sums, to the last bit."""
    spatial = volume.ndim - 1
    radius = [int(4 * s + 0.5) if s > 0 else 0 for s in sigma]
    across = {axis: -1 for axis in range(spatial) if radius[axis] > volume.shape[axis] - 1}
    source = volume.rechunk(across) if across else volume
    depth = {axis: 0 if axis in across else radius[axis] for axis in range(spatial)} | {spatial: 0}
    boundary = dict.fromkeys(range(spatial), "nearest") | {spatial: "none"}
    smooth = source.map_overlap(qor_srm._smooth, depth=depth, boundary=boundary, sigma=sigma, channel_axis=-1,
                                dtype=volume.dtype)
    # Dask widens chunks narrower than the overlap; the labels keep the input's.
    return smooth if smooth.chunks == volume.chunks else smooth.rechunk(volume.chunks)


@dataclasses.dataclass(frozen=True)
class _Grid:
    """The spatial geometry of the volume and what every task needs to know of the run."""

    shape: tuple
    chunks: tuple
    Q: float
    min_size: int
    max_bound_size: int | None = None
    levels: int = 256
    shifted: bool = False
    masked: bool = False
    dtype: np.dtype = np.dtype(np.uint8)

    @classmethod
    def of(cls, volume, Q, min_size, max_bound_size=None, levels=256, shifted=False, masked=False):
        """levels: those of the merge bound; shifted: the volume holds an integer data_range's
        shifted values, whose levels the bound counts as qor_srm.segment counts them."""
        return cls(volume.shape[:-1], volume.chunks[:-1], Q, _at_most_pixels(min_size, volume), max_bound_size, levels,
                   shifted, masked, volume.dtype)

    @property
    def counted_levels(self):
        return _COUNTED_LEVELS if self.shifted else 0

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def pixels(self):
        return math.prod(self.shape)

    @property
    def counts(self):
        return tuple(len(c) for c in self.chunks)

    @property
    def label_dtype(self):
        return np.dtype(np.int32 if self.pixels <= np.iinfo(np.int32).max else np.int64)

    @property
    def margins(self):
        """The margin along each axis: none along an axis that is not split."""
        return tuple(MARGIN if len(c) > 1 else 0 for c in self.chunks)

    def low_margin(self, index):
        """How many voxels the chunk's block holds before the chunk along each axis."""
        return tuple(m if i > 0 else 0 for m, i in zip(self.margins, index))

    @property
    def direction_bits(self):
        return 1 if self.ndim == 2 else 2

    def origin(self, index):
        return tuple(sum(c[:i]) for c, i in zip(self.chunks, index))

    def extent(self, index):
        return tuple(c[i] for c, i in zip(self.chunks, index))

    def edges(self, lower_pixels, axis):
        """Edge indices of the pairs from these pixels (flat indices in the whole grid) along
        axis: the pixel above the direction code, 0 for the last axis, 1 the one before, 2
        the first axis of a volume."""
        code = self.ndim - 1 - axis
        return (lower_pixels.astype(np.uint64) << np.uint64(self.direction_bits)) | np.uint64(code)

    def flat(self, coordinates):
        return np.ravel_multi_index(coordinates, self.shape).astype(np.int64)


def _pixels_and_inside(block, grid):
    """The block's pixels, and where a mask rides along as the last channel, the voxels inside."""
    if not grid.masked:
        return block, None
    return block[..., :-1].astype(grid.dtype, copy=False), block[..., -1] != 0


def _regions(block, inside, grid, bound):
    """The engine's segmentation of one block with the whole volume's merge bound."""
    return qor_srm._segment_regions(block, grid.Q, channel_axis=-1, bound_pixels=max(bound, 1),
                                    max_bound_size=grid.max_bound_size, levels=grid.levels if grid.shifted else 0,
                                    mask=inside)


def _chunk_labels(block, grid, index, bound):
    """The labels of the chunk's regions, numbered by first voxel (0 outside the mask), those
    of the whole block, its margins included, and the chunk's pixels."""
    pixels, inside = _pixels_and_inside(block, grid)
    labels = _regions(pixels, inside, grid, bound)[0]
    low = grid.low_margin(index)
    core = tuple(slice(m, m + e) for m, e in zip(low, grid.extent(index)))
    if not any(grid.margins):
        return labels, labels, pixels
    # A region cut back to the chunk may fall apart where it ran through a margin: each
    # piece becomes a region of its own.
    pieces = qor_srm._connected_pieces(labels[core]).astype(labels.dtype)
    if inside is not None:
        # The voxels outside are pieces too: they leave the numbering, which keeps its order.
        outside = labels[core] == 0
        pieces[outside] = 0
        kept = np.unique(pieces)
        pieces = (np.searchsorted(kept, pieces) + (kept[0] != 0)).astype(labels.dtype)
    return pieces, labels, pixels[core]


def _layers(ndim, axis):
    """The index of every voxel but the last along axis, and that of every voxel but the first."""
    cut = [slice(None)] * ndim
    cut[axis] = slice(None, -1)
    low = tuple(cut)
    cut[axis] = slice(1, None)
    return low, tuple(cut)


@dataclasses.dataclass
class _Summary:
    """What the join needs of one chunk: its regions' sizes and first voxels; on each face it
    shares with a neighbour, by (axis, 0 for the low side, 1 for the high one), its labels,
    whether the block's segmentation continues each voxel's region across the face into the
    margin, and the voxels' values (for the face test and min_size); and the inner pairs of
    min_size."""

    sizes: np.ndarray
    first: np.ndarray
    faces: dict
    inner: tuple | None


def _summarise(block, grid, index, bound):
    labels, whole, values = _chunk_labels(block, grid, index, bound)
    origin, low = grid.origin(index), grid.low_margin(index)
    core = tuple(slice(m, m + e) for m, e in zip(low, grid.extent(index)))
    faces = {}
    for axis in range(grid.ndim):
        across = core[:axis] + core[axis + 1:]
        neighbours = (index[axis] > 0, index[axis] < grid.counts[axis] - 1)
        for side, inside, beyond in ((0, 0, -1), (1, -1, 1)):
            if neighbours[side]:
                layer = low[axis] + (0 if side == 0 else grid.extent(index)[axis] - 1)
                continues = (whole.take(layer, axis) == whole.take(layer + beyond, axis))[across]
                faces[axis, side] = (labels.take(inside, axis), continues, values.take(inside, axis))
    sizes = np.bincount(labels.ravel(), minlength=1)[1:]
    inner = _small_pairs(labels, values, sizes < grid.min_size, grid, origin) if grid.min_size > 1 else None
    return _Summary(sizes, _first_voxels(labels, grid, origin), faces, inner)


def _first_voxels(labels, grid, origin):
    """Each region's first voxel as a flat index of the whole volume.  The engine numbers a
    chunk's regions by their first voxel, so the running maximum of the labels first
    reaches k there; the chunk's C order is the volume's, restricted to the chunk."""
    top = np.maximum.accumulate(labels.ravel())
    starts = np.searchsorted(top, np.arange(1, top[-1] + 1, dtype=top.dtype))
    local = np.unravel_index(starts, labels.shape)
    return grid.flat(tuple(c + o for c, o in zip(local, origin)))


def _differences(lower, upper):
    """The pairs' differences: the largest over the channels (the last axis)."""
    return np.abs(lower.astype(np.int64) - upper.astype(np.int64)).max(axis=-1)


def _small_pairs(labels, block, small, grid, origin):
    """The pairs within the chunk that join two regions of which at least one is smaller than
    min_size here.  A region smaller than min_size in the whole volume is smaller here too,
    so these are all the inner pairs that the min_size pass can merge.  Returns their edge
    indices, differences and the chunk labels of their two voxels."""
    small = np.concatenate([[False], small])
    found = []
    for axis in range(grid.ndim):
        low, high = _layers(grid.ndim, axis)
        lower, upper = labels[low], labels[high]
        mask = small[lower]
        mask |= small[upper]
        mask &= lower != upper
        # Label 0 is outside the mask, where no pair is.
        mask &= lower > 0
        mask &= upper > 0
        where = np.nonzero(mask)
        pixels = grid.flat(tuple(c + o for c, o in zip(where, origin)))
        found.append((grid.edges(pixels, axis), _differences(block[low][where], block[high][where]),
                      lower[where], upper[where]))
    return tuple(np.concatenate(parts) for parts in zip(*found))


@dataclasses.dataclass
class _Tables:
    """Per chunk, in C order of the chunks, the final label of each chunk label (index 0
    unused); and the number of regions."""

    lookups: list
    regions: int


def _join(summaries, grid, bound):
    sizes = np.concatenate([s.sizes for s in summaries]).astype(np.int64)
    first = np.concatenate([s.first for s in summaries])
    # Chunk label k of chunk n is row offsets[n] + k - 1 of the region table.
    offsets = np.cumsum([0] + [len(s.sizes) for s in summaries]) - 1
    numbers = {index: n for n, index in enumerate(np.ndindex(*grid.counts))}
    faces = []
    for index, n in numbers.items():
        for axis in range(grid.ndim):
            if index[axis] < grid.counts[axis] - 1:
                above = index[:axis] + (index[axis] + 1,) + index[axis + 1:]
                faces.append((index, axis, n, numbers[above]))
    parts = [_face_candidates(summaries[n].faces[axis, 1], summaries[m].faces[axis, 0], offsets[n], offsets[m])
             for _, axis, n, m in faces]
    if not parts:
        parts = [(np.empty(0, np.int64),) * 2 + (np.empty((0, 1), np.int64),) * 2 + (np.empty(0, np.int64),) * 2]
    joined_lower, joined_upper, lower_sums, upper_sums, lower_counts, upper_counts = (
        np.concatenate(column) for column in zip(*parts))
    face = (lower_counts, lower_sums, upper_counts, upper_sums, grid.Q, grid.levels, grid.counted_levels, max(bound, 1),
            grid.max_bound_size or 0)
    pairs = _PairList(0)
    if grid.min_size > 1:
        # The face pairs are most of what the pass holds: each goes straight to its place.
        # No pair has a voxel outside the mask, labelled 0.
        within = [(summaries[n].faces[axis, 1][0] > 0) & (summaries[m].faces[axis, 0][0] > 0)
                  for _, axis, n, m in faces]
        pairs = _PairList(sum(map(np.count_nonzero, within)) + sum(len(s.inner[0]) for s in summaries))
        for (index, axis, n, m), inside in zip(faces, within):
            lower_labels, _, lower_values = summaries[n].faces[axis, 1]
            upper_labels, _, upper_values = summaries[m].faces[axis, 0]
            pairs.add(grid.edges(_face_pixels(grid, index, axis)[inside], axis),
                      _differences(lower_values[inside], upper_values[inside]), lower_labels[inside], offsets[n],
                      upper_labels[inside], offsets[m])
        for n, summary in enumerate(summaries):
            edges, diffs, lower, upper = summary.inner
            pairs.add(edges, diffs, lower, offsets[n], upper, offsets[n])
    labels = qor_srm._join_regions(sizes, first, (joined_lower, joined_upper), pairs.arrays,
                                   min_size=grid.min_size, face=face)
    dtype = grid.label_dtype
    lookups = [np.concatenate([[0], labels[offsets[n] + 1:offsets[n + 1] + 1]]).astype(dtype)
               for n in range(len(summaries))]
    return _Tables(lookups, int(labels.max(initial=0)))


def _face_candidates(lower, upper, lower_offset, upper_offset):
    """The pairs of regions (rows of the region table) that meet across one face where both
    chunks' segmentations continue them across it, each once, with the counts and sums per
    channel of each one's voxels on its side of the face."""
    lower_labels, lower_continues, lower_values = lower
    upper_labels, upper_continues, upper_values = upper
    both = lower_continues & upper_continues
    both &= lower_labels > 0
    both &= upper_labels > 0
    width = np.int64(upper_labels.max(initial=0)) + 1
    found = np.unique(lower_labels[both].astype(np.int64) * width + upper_labels[both])
    a, b = found // width, found % width
    statistics = []
    for labels, values, rows in ((lower_labels, lower_values, a), (upper_labels, upper_values, b)):
        flat = labels.ravel()
        counts = np.bincount(flat, minlength=int(rows.max(initial=0)) + 1)
        channels = values.reshape(flat.size, -1)
        # Sums of integers in float64 are exact up to 2**53: 2**32 levels times 2**21 voxels.
        sums = np.stack([np.bincount(flat, weights=channels[:, c], minlength=counts.size) for c in
                         range(channels.shape[1])], axis=-1).astype(np.int64)
        statistics.append((sums[rows], counts[rows]))
    (lower_sums, lower_counts), (upper_sums, upper_counts) = statistics
    return a + lower_offset, b + upper_offset, lower_sums, upper_sums, lower_counts, upper_counts


class _PairList:
    """Pairs as qor_srm._join_regions takes them: edge indices, differences, and the rows of
    the region table of their lower and upper voxel; filled part by part."""

    def __init__(self, size):
        self.arrays = (np.empty(size, np.uint64), np.empty(size, np.uint32), np.empty(size, np.int64),
                       np.empty(size, np.int64))
        self.filled = 0

    def add(self, edges, diffs, lower_labels, lower_offset, upper_labels, upper_offset):
        part = slice(self.filled, self.filled + edges.size)
        edge, diff, lower, upper = self.arrays
        edge[part] = edges.ravel()
        diff[part] = diffs.ravel()
        np.add(lower_labels.ravel(), lower_offset, out=lower[part])
        np.add(upper_labels.ravel(), upper_offset, out=upper[part])
        self.filled = part.stop


def _face_pixels(grid, index, axis):
    """Flat indices in the whole volume of the chunk's voxels on its high face along axis."""
    origin, extent = grid.origin(index), grid.extent(index)
    strides = [math.prod(grid.shape[k + 1:]) for k in range(grid.ndim)]
    pixels = np.int64((origin[axis] + extent[axis] - 1) * strides[axis])
    others = [k for k in range(grid.ndim) if k != axis]
    for position, k in enumerate(others):
        along = (origin[k] + np.arange(extent[k], dtype=np.int64)) * strides[k]
        pixels = pixels + along.reshape([-1 if p == position else 1 for p in range(len(others))])
    return pixels


def _label_chunk(block, tables, bound, grid, block_id=None):
    index = block_id[:grid.ndim]
    labels, _, _ = _chunk_labels(block, grid, index, bound)
    return tables.lookups[np.ravel_multi_index(index, grid.counts)][labels]
