"""Memory: a full-size 32-bit image segments in a modest footprint, and an image whose state
cannot be allocated raises MemoryError and leaves the interpreter working.  Each case runs
in its own interpreter, so that its peak memory and address-space limit are its own and a
crash cannot take the test session with it."""

import re

import pytest

GiB = 2**30


PEAK = """
{build}
assert image.shape == (2048, 2048) and image.dtype == np.uint32
cap(4 * 2**30)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
obj = qor_srm.SRM2D_u32(image, 32.0)
obj.segment()
result = obj.get_result()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert result.shape == image.shape and result.dtype == np.uint32
print((after - before) * 1024)
"""

INPUTS = {
    "random": "image = np.random.default_rng(0).integers(0, 2**32, size=(2048, 2048), dtype=np.uint32)",
    "camera scaled to 32 bits": (
        "from skimage import data\n"
        "image = data.camera().repeat(4, axis=0).repeat(4, axis=1).astype(np.uint32) * np.uint32(16843009)"
    ),
}


@pytest.mark.parametrize("build", INPUTS.values(), ids=INPUTS.keys())
def test_2048_square_32_bit_image_segments_in_well_under_a_gibibyte(child_output, build):
    if "skimage" in build:
        pytest.importorskip("skimage")
    (growth,) = map(int, child_output(PEAK.format(build=build), timeout=600))
    assert growth < GiB, f"peak resident memory grew by {growth / 2**20:.0f} MiB"


UNALLOCATABLE = """
def segment_of(name, shape, dtype):
    return lambda: getattr(qor_srm, name)(np.broadcast_to(dtype(0), shape), 1.0).segment()

for name, shape, dtype in {cases}:
    report(segment_of(name, shape, dtype), MemoryError)
small = qor_srm.SRM2D_u8(np.array([[0, 30, 60]], np.uint8), 32.0)
small.segment()
print(small.get_result().tolist() == [[15, 15, 60]])
"""

HUGE = [
    ("SRM2D_u8", (2**31, 2**31), "np.uint8"),
    ("SRM2D_u32", (2**30, 2**30), "np.uint32"),
    ("SRM2D_u16", (2**40, 2**20), "np.uint16"),
    ("SRM3D_u8", (2**20, 2**20, 2**20), "np.uint8"),
    ("SRM3D_u32", (2**10, 2**30, 2**20), "np.uint32"),
]


def test_image_too_large_for_memory_raises_memory_error(child_output):
    cases = "[" + ", ".join(f"({name!r}, {shape}, {dtype})" for name, shape, dtype in HUGE) + "]"
    assert child_output(UNALLOCATABLE.format(cases=cases), timeout=600) == ["MemoryError"] * len(HUGE) + ["True"]


# More than 357,913,941 pixels, so 6N exceeds 2^31; np.zeros leaves the pages untouched, so
# the input itself costs address space but no memory.
BEYOND_6N = """
image = np.zeros({shape}, np.uint8)
cap(256 * 2**20)
report(lambda: qor_srm.{name}(image, 32.0).segment(), MemoryError)
uncap()
"""


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize(
    "name, shape",
    [("SRM2D_u8", (20000, 20000)), ("SRM3D_u8", (1000, 600, 600))],
)
def test_state_beyond_the_address_space_raises_memory_error(child_output, name, shape):
    assert child_output(BEYOND_6N.format(name=name, shape=shape), timeout=600) == ["MemoryError"]


# The constructor succeeds; segment() then runs out, and the object stays usable.
SEGMENT_RUNS_OUT = """
cls = qor_srm.{name}
rng = np.random.default_rng(0)
image = rng.integers(0, 40, size={shape}).astype(np.{dtype})
def segmented():
    done = cls(image, 4.0)
    done.segment()
    return done.get_result()
expected = on_own_thread(segmented)
obj = cls(image, 4.0)
cap(8 * 2**20)
report(obj.segment, MemoryError)
uncap()
print(np.array_equal(obj.get_result(), image))
obj.segment()
print(np.array_equal(obj.get_result(), expected))
"""


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("SRM2D_u8", (1500, 1500), "uint8"),
        ("SRM2D_u32", (1500, 1500), "uint32"),
        ("SRM3D_u16", (40, 200, 250), "uint16"),
    ],
)
def test_segment_that_runs_out_of_memory_leaves_a_usable_object(child_output, name, shape, dtype):
    lines = child_output(SEGMENT_RUNS_OUT.format(name=name, shape=shape, dtype=dtype), timeout=600)
    assert lines == ["MemoryError", "True", "True"]


# A volume of more than 2^24 voxels holds its sorted pairs a run at a time: beyond its
# input, its labels and the object, segment() needs means of 8 bytes a voxel and runs of
# 3.5, where holding all the pairs at once took another 12 and a copy of the input.  So
# under a cap of 12.5 bytes a voxel it segments, bit for bit as with all pairs at once.
LARGE_VOLUME = """
cls = qor_srm.{name}
depth, side = 330, 256
rng = np.random.default_rng(0)
image = (np.arange(depth)[:, None, None] // 8 * {scale} + rng.integers(0, 6, (depth, side, side)) * {scale})
image = image.astype(np.{dtype})
previous = qor_srm._pairs_at_once(2**62)
whole = cls(image, 32.0)
whole.segment()
expected = whole.get_labels()
del whole
qor_srm._pairs_at_once(previous)
obj = cls(image, 32.0)
cap(int(12.5 * image.size) + 32 * 2**20)
report(obj.segment, MemoryError)
uncap()
print(np.array_equal(obj.get_labels(), expected))
"""


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize("name, dtype, scale", [("SRM3D_u8", "uint8", 1), ("SRM3D_u16", "uint16", 257),
                                                ("SRM3D_u32", "uint32", 16843009)])
def test_volume_beyond_2_to_the_24_voxels_segments_in_runs_under_a_cap(child_output, name, dtype, scale):
    lines = child_output(LARGE_VOLUME.format(name=name, dtype=dtype, scale=scale), timeout=600)
    assert lines == ["returned", "True"]


# The pages of np.zeros are never touched, so the input costs address space but no memory.
FUNCTION_RUNS_OUT = """
image = np.zeros({shape}, np.{dtype})
cap(64 * 2**20)
try:
    qor_srm.segment(image{arguments})
except MemoryError as error:
    print(error)
uncap()
print(qor_srm.segment(np.array([[0, 30, 60]], np.uint8)).tolist())
"""


@pytest.mark.needs_real_allocator
@pytest.mark.parametrize(
    "shape, dtype, arguments, needed",
    [
        # 1 byte of copy and 14 of merging a pixel, beyond 2**24 pixels
        ((6000, 6000), "uint8", "", 15 * 6000 * 6000),
        # 2 bytes a channel of copy and 14 + 8 + 8 of merging, a byte of mask
        ((5000, 5000, 3), "uint16", ", channel_axis=-1, mask=np.ones((5000, 5000), bool)", 37 * 5000 * 5000),
        # the float path's levels and their copy; 23 bytes of merging a voxel below 2**24 voxels
        ((200, 200, 400), "float32", ", data_range=(0, 1)", 25 * 200 * 200 * 400),
    ],
    ids=["uint8", "uint16 colour, masked", "float32 volume"],
)
def test_segment_that_runs_out_says_how_much_it_needs(child_output, shape, dtype, arguments, needed):
    message, after = child_output(FUNCTION_RUNS_OUT.format(shape=shape, dtype=dtype, arguments=arguments))
    size = "×".join(map(str, shape))
    assert re.fullmatch(
        rf"qor_srm\.segment needs about [0-9.]+ [MG]iB \({needed:,} bytes\) for this {size} {dtype} image, more "
        "than it could allocate; segment images beyond memory in chunks with qor_srm_dask\\.segment", message
    ), message
    assert after == "[[1, 1, 2]]"


@pytest.mark.needs_real_allocator
def test_a_block_that_runs_out_says_how_much_it_needs(child_output):
    (message,) = child_output("""
        image = np.zeros((6000, 6000), np.uint16)
        cap(64 * 2**20)
        try:
            qor_srm._segment_regions(image, 32.0, bound_pixels=10**9)
        except MemoryError as error:
            print(error)
    """)
    assert message == (f"a block of 6000×6000 uint16 pixels needs about 549.3 MiB ({16 * 6000 * 6000:,} bytes) to "
                       "segment, more than could be allocated; choose smaller chunks")
