"""What tools/wheels.sh hands out: an sdist of the sources alone, from which it builds a
cp314 and a cp315 wheel, repaired to a manylinux tag, each of which installs with pip
--no-index where no compiler is on PATH and segments exactly as the module under test."""

import hashlib
import io
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import pytest

import qor_srm

CHECKOUT = Path(__file__).resolve().parents[1]
SCRIPT = CHECKOUT / "tools" / "wheels.sh"
SDIST = "qor_srm-0.1.0"

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="tools/wheels.sh makes and checks manylinux wheels")

# What a working tree collects and no sdist may carry.
LITTER = [
    "build/cp314-cp314-linux_x86_64/CMakeCache.txt",
    "dist/qor_srm-0.0.9.tar.gz",
    ".hypothesis/examples/0/1",
    "docs/_build/html/index.html",
    "out/demo/camera.png",
    "bench/out/results.md",
    "python/__pycache__/qor_srm_function.cpython-314.pyc",
    "module/qor_srm.cpython-314-x86_64-linux-gnu.so",
]


def run_script(*arguments, cwd, script=SCRIPT):
    return subprocess.run(["bash", str(script), *map(str, arguments)], cwd=cwd, capture_output=True, text=True)


def sources():
    """The checkout's files that a build compiles or installs."""
    found = {"pyproject.toml", "CMakeLists.txt", "README.md", "qor_srm.pyi", "py.typed"}
    for pattern in ["engine/*.hpp", "module/*", "python/*.py", "python/qor_srm_cli/*", "python/qor_srm_napari/*"]:
        found |= {str(path.relative_to(CHECKOUT)) for path in CHECKOUT.glob(pattern) if path.is_file()}
    return found


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """tools/wheels.sh run on a copy of the checkout strewn with LITTER: the output folder
    and what the script printed."""
    for tool in ["python3.15", "auditwheel", "patchelf"]:
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} (tools/env.sh has it)")
    top = tmp_path_factory.mktemp("wheels")
    source = top / "src"
    shutil.copytree(CHECKOUT, source, ignore=shutil.ignore_patterns(
        "build", "dist", "out", ".git", ".hypothesis", "__pycache__", "*.so", "_build", "auto_examples"))
    for name in LITTER:
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text("litter\n")
    done = run_script(top / "dist", cwd=source, script=source / "tools" / "wheels.sh")
    assert done.returncode == 0, done.stdout + done.stderr
    return top / "dist", done.stdout


@pytest.mark.slow
def test_sdist_holds_every_source_and_nothing_else(made):
    out, _ = made
    (sdist,) = out.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        held = {name.removeprefix(f"{SDIST}/") for name in archive.getnames() if archive.getmember(name).isfile()}
    assert held == sources() | {"PKG-INFO"}


@pytest.mark.slow
def test_wheels_install_without_a_compiler_and_segment_as_this_build(made):
    out, printed = made
    camera = pytest.importorskip("skimage.data").camera()
    digest = hashlib.sha256(np.ascontiguousarray(qor_srm.segment(camera, Q=32)).tobytes()).hexdigest()
    checked = dict(re.findall(r"^wheel (\S+): no compiler on PATH, 1074 regions, labels sha256 (\w+)$", printed, re.M))
    assert sorted(name.split("-")[2] for name in checked) == ["cp314", "cp315"]
    assert sorted(checked) == sorted(path.name for path in out.glob("*.whl"))
    assert all("manylinux" in name for name in checked)
    assert set(checked.values()) == {digest}


@pytest.mark.slow
def test_wheels_hold_the_module_its_front_ends_and_stubs(made):
    out, _ = made
    installed = {"qor_srm.pyi", "qor_srm-stubs/__init__.pyi", "qor_srm-stubs/py.typed", "qor_srm_function.py",
                 "qor_srm_hierarchy.py", "qor_srm_dask.py", "qor_srm_xarray.py", "qor_srm_geo.py",
                 *(f"{package}/{path.name}" for package in ("qor_srm_cli", "qor_srm_napari")
                   for path in (CHECKOUT / "python" / package).iterdir() if path.is_file())}
    for wheel in out.glob("*.whl"):
        tag = wheel.name.split("-")[2]
        with zipfile.ZipFile(wheel) as archive:
            names = [entry.filename for entry in archive.infolist() if not entry.is_dir()]
            info = f"{SDIST}.dist-info"
            metadata = archive.read(f"{info}/METADATA").decode()
            entry_points = archive.read(f"{info}/entry_points.txt").decode()
        # Nothing bundled beside the module: auditwheel found only libraries manylinux allows.
        assert {name for name in names if not name.startswith(info)} == installed | {
            f"qor_srm.cpython-{tag[2:]}-{platform.machine()}-linux-gnu.so"}
        assert "Requires-Python: >=3.14\n" in metadata
        assert "Requires-Dist: numpy>=2.3.2\n" in metadata
        assert "qor-srm = qor_srm_cli:main" in entry_points
        assert "qor-srm = qor_srm_napari:napari.yaml" in entry_points


def tar_of(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name in files:
            entry = tarfile.TarInfo(f"{SDIST}/{name}")
            entry.size = 1
            archive.addfile(entry, io.BytesIO(b"x"))
    return buffer.getvalue()


def empty_zip():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("qor_srm.pyi", "")
    return buffer.getvalue()


CLEAN = ["PKG-INFO", "pyproject.toml", "engine/srm.hpp", "module/qor_srm.cpp", "python/qor_srm_cli/__init__.py"]
UNREPAIRED = ["qor_srm-0.1.0-cp314-cp314-linux_x86_64.whl", "qor_srm-0.1.0-cp315-cp315-linux_x86_64.whl"]


@pytest.mark.parametrize(("sdist", "wheels", "message"), [
    pytest.param([*CLEAN, "bench/out/results.md"], [], "the sdist holds bench, which no build reads", id="bench-output"),
    pytest.param([*CLEAN, ".hypothesis/examples/0"], [], "the sdist holds .hypothesis, which no build reads",
                 id="hypothesis"),
    pytest.param([*CLEAN, "python/qor_srm_cli/__pycache__/__init__.cpython-314.pyc"], [], "the sdist holds compiled files",
                 id="bytecode"),
    pytest.param([*CLEAN, "python/qor_srm_cli.pyc"], [], "the sdist holds compiled files", id="bytecode-beside"),
    pytest.param([*CLEAN, "python/qor_srm.cpython-314-x86_64-linux-gnu.so"], [], "the sdist holds compiled files",
                 id="module-so"),
    pytest.param(CLEAN, UNREPAIRED, f"{UNREPAIRED[0]} has no manylinux tag", id="unrepaired-wheel"),
    pytest.param(CLEAN, UNREPAIRED[:1], "holds 1 wheels, not 2", id="a-wheel-missing"),
])
def test_check_refuses(tmp_path, sdist, wheels, message):
    out = tmp_path / "dist"
    out.mkdir()
    (out / f"{SDIST}.tar.gz").write_bytes(tar_of(sdist))
    for name in wheels:
        (out / name).write_bytes(empty_zip())
    done = run_script("check", out, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].endswith(message)
