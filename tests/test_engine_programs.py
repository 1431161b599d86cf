"""The engine tested on its own, in programs compiled from tests/engine/: what needs grids far
too large to segment here (the label width either side of 2^31 pixels) or a poll that the
module does not let a test choose (Ctrl-C within each long loop of a segmentation)."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ENGINE_TESTS = Path(__file__).resolve().parent / "engine"
FLAGS = ["-std=c++20", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror"]


def without_sanitizers():
    """The environment, less the sanitizer runtime that the sanitizer run preloads into every
    process: the compiler and these programs are built and run without it."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def build(source, output, *flags):
    # CXX and CXXFLAGS choose another compiler and library, as the Clang and libc++ pass does.
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        pytest.skip("needs a C++ compiler (g++, or CXX) to build the engine on its own")
    command = [compiler, *FLAGS, *shlex.split(os.environ.get("CXXFLAGS", "")), *flags, "-o", str(output),
               str(ENGINE_TESTS / source)]
    subprocess.run(command, check=True, env=without_sanitizers())


@pytest.mark.parametrize("source", ["label_width.cpp", "interrupts.cpp"])
def test_engine_program(tmp_path, source):
    program = tmp_path / "program"
    build(source, program, "-O1")
    run = subprocess.run([program], capture_output=True, text=True, env=without_sanitizers(), timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


# Calls one of the module's functions on a grid of the given shape whose pixels take only
# address space, with the address space then capped: the labels array cannot be made, and
# NumPy's MemoryError names the dtype it was asked for.
LABELS_DTYPE = """
import importlib.util, resource, sys
import numpy as np

spec = importlib.util.spec_from_file_location("label_dtype", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
make = getattr(module, sys.argv[2])
image = np.empty(tuple(int(n) for n in sys.argv[3:]), np.uint8)
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    print(make(image).dtype)
except MemoryError as error:
    print(error.dtype)
"""

BOUNDARY = 2**31
SHAPES = [
    ((1, BOUNDARY - 1), "int32"),
    ((2**15, 2**16), "int64"),
    ((1, 1, BOUNDARY - 1), "int32"),
    ((2**11, 2**10, 2**10), "int64"),
]


@pytest.fixture(scope="module")
def label_dtype_module(tmp_path_factory):
    pybind11 = pytest.importorskip("pybind11")
    module = tmp_path_factory.mktemp("label_dtype") / f"label_dtype{sysconfig.get_config_var('EXT_SUFFIX')}"
    headers = [sysconfig.get_paths()["include"], pybind11.get_include()]
    # -O0 keeps the build short; the system headers' own warnings are not this test's.
    build("label_dtype.cpp", module, "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
          *(flag for path in headers for flag in ("-isystem", path)))
    return module


# One process of a pytest-xdist run takes every case, so that the module is compiled once.
@pytest.mark.xdist_group("label_dtype")
@pytest.mark.parametrize(("shape", "dtype"), SHAPES, ids=lambda v: "x".join(map(str, v)) if isinstance(v, tuple) else v)
@pytest.mark.parametrize("function", ["class_labels", "function_labels"])
def test_labels_dtype_either_side_of_2_31_pixels(label_dtype_module, function, shape, dtype):
    if function == "function_labels":
        shape = (*shape, 1)
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LABELS_DTYPE), str(label_dtype_module), function, *map(str, shape)],
        capture_output=True, text=True, env=without_sanitizers(), timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == dtype
