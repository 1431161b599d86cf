import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import qor_srm

# AddressSanitizer reserves terabytes of shadow address space, so a cap on the address space
# cannot work under it, and its operator new aborts where the real one throws bad_alloc.
SANITIZED = bool(os.environ.get("QOR_SRM_SANITIZED"))


def pytest_addoption(parser):
    parser.addoption(
        "--thread-counts",
        default=None,
        help="comma-separated workers= the exactness tests check segment() with "
        "(default: 1, 2, 3, 4, 8 and the machine's core count)",
    )


# The thread counts the differential corpus checks segment() with, and the fewer the other
# exactness tests check it with (an odd count, which leaves a share over, and all cores);
# pytest_configure applies --thread-counts to both.
THREAD_COUNTS = sorted({1, 2, 3, 4, 8, os.process_cpu_count() or 1})
FEW_THREAD_COUNTS = sorted({1, 3, os.process_cpu_count() or 1})


def pytest_configure(config):
    given = config.getoption("--thread-counts")
    if given:
        THREAD_COUNTS[:] = FEW_THREAD_COUNTS[:] = sorted({int(t) for t in given.split(",")} | {1})
    # napari's pytest plugin, where napari is installed, imports napari for every test, and
    # napari still uses pydantic features that pydantic marks as deprecated.
    try:
        import pydantic.warnings  # noqa: F401
    except ImportError:
        return
    config.addinivalue_line("filterwarnings", "ignore::pydantic.warnings.PydanticDeprecatedSince20")


def pytest_collection_modifyitems(items):
    skip = pytest.mark.skip(reason="address-space caps do not work under AddressSanitizer")
    for item in items:
        if SANITIZED and item.get_closest_marker("needs_real_allocator"):
            item.add_marker(skip)


GRID_CLASSES = [
    (qor_srm.SRM3D_u8, np.uint8, 3),
    (qor_srm.SRM3D_u16, np.uint16, 3),
    (qor_srm.SRM3D_u32, np.uint32, 3),
    (qor_srm.SRM2D_u8, np.uint8, 2),
    (qor_srm.SRM2D_u16, np.uint16, 2),
    (qor_srm.SRM2D_u32, np.uint32, 2),
]


@pytest.fixture(params=GRID_CLASSES, ids=[cls.__name__ for cls, _, _ in GRID_CLASSES])
def grid_class(request):
    """Each of the six classes, with the dtype it takes and the rank of its arrays."""
    cls, dtype, rank = request.param
    return cls, np.dtype(dtype), rank


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter, where a crash ends only that process, and returns
    what it printed; the test fails if the script does not exit cleanly."""

    def run(script, *args, timeout):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True, timeout=timeout
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run


# What a child process runs first: cap(extra) limits its address space to what it uses now
# plus `extra` bytes, so that a runaway allocation fails there instead of taxing the machine;
# uncap() lifts the limit again; report(call, *expected) prints which of the expected
# exception classes call() raised, or else the class of what it did raise, so that a failed
# assertion names it, or "returned"; on_own_thread(call) returns call() run on a thread that
# then ends, and leaves no working memory kept.
CHILD_PREAMBLE = """\
import resource
import threading
import numpy as np
import qor_srm

HARD = resource.getrlimit(resource.RLIMIT_AS)[1]

def cap(extra):
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, HARD))

def uncap():
    resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))

def on_own_thread(call):
    # The process keeps the working memory of its last segmentations for its next ones;
    # what runs here leaves none behind for a later, capped call to reuse.
    out = []
    worker = threading.Thread(target=lambda: out.append(call()))
    worker.start()
    worker.join()
    qor_srm._release_working_memory()
    return out[0]

def report(call, *expected):
    try:
        call()
    except BaseException as error:
        print(next((kind for kind in expected if isinstance(error, kind)), type(error)).__name__)
    else:
        print("returned")
"""


@pytest.fixture
def child_output(run_python):
    """Runs code after CHILD_PREAMBLE in a fresh interpreter, which must exit cleanly, and
    returns the lines it printed."""
    return lambda code, timeout=120: run_python(CHILD_PREAMBLE + textwrap.dedent(code), timeout=timeout).splitlines()


@pytest.fixture(params=[0, 3, 29])
def pairs_at_once(request):
    """Segmentations that hold all their pairs at once (0) or only a few at a time, as large
    grids do."""
    before = qor_srm._pairs_at_once(request.param)
    yield request.param
    qor_srm._pairs_at_once(before)


def _same(got, want):
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(got) == len(want) and all(map(_same, got, want))
    return type(got) is type(want) and got.dtype == want.dtype and np.array_equal(got, want)


def _on_thread_counts(call, counts):
    """call (segment() or a relative taking workers=) run with each of counts, checked to give
    one result, bit for bit, which it returns; as workers=1 raises, it raises."""

    def every(*args, **kwargs):
        want = call(*args, **kwargs, workers=1)
        # The warnings are the first call's; the test checks those.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for workers in counts[1:]:
                got = call(*args, **kwargs, workers=workers)
                assert _same(got, want), f"workers={workers} gave another result than workers=1"
        return want

    return every


def _checked_on(counts, monkeypatch):
    for name in ("segment", "_segment_regions", "_smooth"):
        monkeypatch.setattr(qor_srm, name, _on_thread_counts(getattr(qor_srm, name), counts))
    before = qor_srm._smallest_share(1)
    yield counts
    qor_srm._smallest_share(before)


@pytest.fixture
def every_thread_count(monkeypatch):
    """Makes qor_srm.segment, _segment_regions and _smooth run every call with each of
    THREAD_COUNTS and check they agree, with every pass shared out over the threads as finely
    as it goes, so that the smallest grids take the paths of large ones: a test that compares
    their results with a reference then checks every thread count against it."""
    yield from _checked_on(THREAD_COUNTS, monkeypatch)


@pytest.fixture
def few_thread_counts(monkeypatch):
    """every_thread_count with FEW_THREAD_COUNTS."""
    yield from _checked_on(FEW_THREAD_COUNTS, monkeypatch)
