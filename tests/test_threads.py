"""Calls from many threads at once, to the classes and to the function that runs without
the interpreter lock: no crash, no deadlock, and every answer the one a single thread gets."""

import os
import resource
import signal
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import qor_srm

# Far beyond what these small images take; reaching it means a thread is stuck.
DEADLOCK_SECONDS = 120


def jobs():
    rng = np.random.default_rng(11)
    cases = []
    for name, shape, high in [
        ("SRM2D_u8", (40, 50), 256),
        ("SRM2D_u16", (30, 30), 2000),
        ("SRM2D_u32", (20, 40), 2**32),
        ("SRM3D_u8", (6, 12, 14), 256),
        ("SRM3D_u16", (5, 10, 10), 500),
        ("SRM3D_u32", (4, 9, 11), 2**32),
    ]:
        cls = getattr(qor_srm, name)
        dtype = np.dtype(f"uint{name.split('_u')[1]}")
        image = rng.integers(0, high, shape, dtype=np.uint64).astype(dtype)
        cases.append((cls, image, 16.0))
    return cases


def segment(cls, image, Q):
    grid = cls(image, Q)
    grid.segment()
    return grid.get_result()


def run_all(workers, calls):
    """Runs every call on its own thread, all released together; returns their results."""
    start = threading.Barrier(len(calls))

    def released(call):
        start.wait(DEADLOCK_SECONDS)
        return call()

    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(released, call) for call in calls]
        return [future.result(timeout=DEADLOCK_SECONDS) for future in futures]


def test_separate_instances_on_many_threads():
    # Four instances of every class, those of one class sharing one input array.
    cases = jobs() * 4
    expected = [segment(*case) for case in cases]
    results = run_all(len(cases), [lambda case=case: segment(*case) for case in cases])
    for got, want in zip(results, expected, strict=True):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


# The uint16 inputs span a few of their levels; the warning about it is not what is tested.
@pytest.mark.filterwarnings("ignore:the values of this:UserWarning")
def test_the_function_on_many_threads_at_once():
    # Without the lock the calls really overlap: each must still work on its own copy.
    cases = [(image, Q) for _, image, Q in jobs()] * 4
    expected = [qor_srm.segment(image, Q, return_means=True) for image, Q in cases]
    results = run_all(len(cases), [lambda c=case: qor_srm.segment(*c, return_means=True) for case in cases])
    for (labels, means), (want_labels, want_means) in zip(results, expected, strict=True):
        np.testing.assert_array_equal(labels, want_labels)
        np.testing.assert_array_equal(means, want_means)


def test_the_function_and_an_instance_share_one_input():
    # The class reads the array in place while function calls on other threads copy it.
    cls, image, Q = jobs()[0]
    grid = cls(image, Q)
    want_labels = qor_srm.segment(image, Q)

    def segment_instance():
        for _ in range(10):
            grid.segment()
        return grid.get_labels()

    results = run_all(6, [segment_instance] + [lambda: qor_srm.segment(image, Q)] * 5)
    for labels in results:
        np.testing.assert_array_equal(labels, want_labels)


@pytest.mark.parametrize("cls, image, Q", jobs(), ids=lambda v: getattr(v, "__name__", None))
def test_one_instance_shared_by_many_threads(cls, image, Q):
    expected = segment(cls, image, Q)
    grid = cls(image, Q)
    grid.segment()

    expected_labels = grid.get_labels()

    def segment_and_read():
        results = []
        for _ in range(10):
            grid.segment()
            results.append((grid.get_result(), grid.get_labels(), grid.region_count()))
            results.append((grid.get_result(), grid.get_labels(), grid.region_count()))
        return results

    def read_only():
        return [(grid.get_result(), grid.get_labels(), grid.region_count()) for _ in range(20)]

    results = run_all(8, [segment_and_read, read_only] * 4)
    for thread_results in results:
        for got, labels, count in thread_results:
            np.testing.assert_array_equal(got, expected)
            np.testing.assert_array_equal(labels, expected_labels)
            assert count == expected_labels.max()
    np.testing.assert_array_equal(grid.get_result(), expected)


class RewriterInsideTheCall:
    """A thread that rewrites an array over and over, let in only once a call into the compiled
    module has copied what it needs: it knocks (SIGUSR1 to the main thread) until the handler
    runs with that call under way.  Python runs signal handlers between bytecodes or where C
    code checks for signals, and no bytecode of the calling frame runs while the call is
    under way: a handler that finds that frame there runs at one of the call's Ctrl-C polls,
    which come only while it computes."""

    def __init__(self, array, states):
        self.array, self.states = array, states
        self.let_in, self.stop = threading.Event(), threading.Event()
        self.calling = None  # the frame that made a call into the module now under way
        self.writes = 0

    def __enter__(self):
        main = threading.main_thread().ident
        self.previous = signal.signal(signal.SIGUSR1, self.knocked)
        sys.setprofile(self.follow_calls)
        self.thread = threading.Thread(target=self.rewrite, args=(main,))
        self.thread.start()
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)
        self.stop.set()
        self.thread.join()
        signal.signal(signal.SIGUSR1, self.previous)

    def follow_calls(self, frame, event, function):
        if getattr(function, "__module__", None) == "qor_srm":
            self.calling = frame if event == "c_call" else None if event in ("c_return", "c_exception") else self.calling

    def knocked(self, signum, frame):
        if self.calling is not None and frame is self.calling:
            self.let_in.set()

    def rewrite(self, main):
        while not self.let_in.wait(0.001):
            if self.stop.is_set():
                return
            signal.pthread_kill(main, signal.SIGUSR1)
        while not self.stop.is_set():
            np.copyto(self.array, self.states[self.writes % len(self.states)])
            self.writes += 1


@pytest.mark.parametrize(
    ("dtype", "shape"),
    [(np.uint8, (120, 160)), (np.uint16, (120, 160)), (np.uint32, (120, 160)), (np.uint16, (12, 40, 40))],
    ids=["uint8", "uint16", "uint32", "uint16-volume"],
)
def test_the_function_reads_its_own_copy_while_another_thread_rewrites_the_input(dtype, shape):
    rng = np.random.default_rng(5)
    top = np.iinfo(dtype).max
    image, *states = (rng.integers(0, top, shape, endpoint=True, dtype=np.uint64).astype(dtype) for _ in range(3))
    before = image.copy()
    # Runs of a few pairs: each starts with a poll that lets the rewriting in, and is placed
    # by a fresh pass over the pixels.
    previous = qor_srm._pairs_at_once(64)
    try:
        want_labels, want_means = qor_srm.segment(before, 16.0, return_means=True)
        with RewriterInsideTheCall(image, states) as rewriter:
            labels, means = qor_srm.segment(image, 16.0, return_means=True)
            writes = rewriter.writes
    finally:
        qor_srm._pairs_at_once(previous)
    assert writes > 0, "the input was never rewritten while the call computed"
    np.testing.assert_array_equal(labels, want_labels)
    np.testing.assert_array_equal(means, want_means)


WRITER_DURING_SEGMENT = """
import sys, threading
import numpy as np
import qor_srm

cls = getattr(qor_srm, sys.argv[1])
qor_srm._pairs_at_once(int(sys.argv[2]))
dtype = np.dtype("uint" + sys.argv[1].split("_u")[1])
shape = (1000, 1000) if sys.argv[1].startswith("SRM2D") else (40, 160, 160)
image = np.zeros(shape, dtype)
grid = cls(image, 32.0)  # reads image in place
threes = np.full(shape, 3, dtype)
exponents = np.random.default_rng(1).integers(2**20, 2**30, shape).astype(np.uint32)

def rewrite(started):
    started.set()
    # A long NumPy loop, run without the GIL: every pixel changes while segment() reads.
    np.power(threes, exponents, out=image, casting="unsafe")

for round in range(6):
    image[...] = np.arange(image.size).reshape(shape) if round % 2 else 0
    started = threading.Event()
    writer = threading.Thread(target=rewrite, args=(started,))
    writer.start()
    started.wait()
    grid.segment()
    writer.join()

# The object is unharmed: it now segments the final pixels as a fresh one does.
grid.segment()
fresh = cls(image.copy(), 32.0)
fresh.segment()
assert np.array_equal(grid.get_result(), fresh.get_result())
print("ok")
"""


@pytest.mark.parametrize("pairs_at_once", [0, 150_000], ids=["one run", "runs"])
def test_pixels_written_during_segment_cannot_corrupt_memory(run_python, grid_class, pairs_at_once):
    # Another thread (or process, through shared memory) may write an array that the object
    # reads in place; the result is then meaningless, but the process must survive, whether
    # the pairs are sorted in one run or in several, each from a pass of its own.
    script, name = WRITER_DURING_SEGMENT, grid_class[0].__name__
    assert run_python(script, name, str(pairs_at_once), timeout=300).strip() == "ok"


CONCURRENT_INIT = """
import gc, sys, threading, time
import numpy as np
import qor_srm

cls = getattr(qor_srm, sys.argv[1])
dtype = np.dtype("uint" + sys.argv[1].split("_u")[1])
rank = 2 if sys.argv[1].startswith("SRM2D") else 3
images = [np.full((1,) * (rank - 1) + (3,), 4, dtype), np.full((2,) * rank, 9, dtype)]  # each its own result


class SlowToConvert:
    # Converting it lets the other thread run, so both __init__ calls are under way at once.
    def __init__(self, image):
        self.image = image

    def __array__(self, dtype=None, copy=None):
        time.sleep(0.05)
        return self.image


grid = cls.__new__(cls)
both = threading.Barrier(2)


def init(image):
    both.wait()
    grid.__init__(SlowToConvert(image), 32.0)


threads = [threading.Thread(target=init, args=(image,)) for image in images]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
grid.segment()
result = grid.get_result()
assert any(result.shape == image.shape and np.array_equal(result, image) for image in images)
del grid
gc.collect()
print("ok")
"""


@pytest.mark.parametrize("name", ["SRM2D_u8", "SRM3D_u32"])
def test_two_concurrent_inits_of_one_instance_build_it_once(run_python, name):
    # One __init__ wins and the other is ignored, as a second __init__ always is; both
    # storing their object would leave the instance unable to be freed.
    assert run_python(CONCURRENT_INIT, name, timeout=300).strip() == "ok"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer build keeps the ordinary heap")
def test_a_worker_thread_reuses_the_labels_its_caller_dropped():
    # A pool's worker hands the labels to its caller, whose thread frees them.  Were the
    # freed working memory kept per thread, every call on the worker would map and fault in
    # its labels afresh (16 MiB here: 8 huge pages, or 4096 small ones).
    image = (np.add.outer(np.arange(2048), np.arange(2048)) // 16).astype(np.uint8)

    def faults_of_one_call():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        labels = qor_srm.segment(image, 32.0)
        return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before, labels

    with ThreadPoolExecutor(max_workers=1) as pool:
        faults = []
        for _ in range(4):
            count, labels = pool.submit(faults_of_one_call).result(timeout=DEADLOCK_SECONDS)
            del labels  # freed here, on the caller's thread
            faults.append(count)
    assert min(faults[1:]) < 8, faults
