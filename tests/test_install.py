"""The checkout installs the way the README tells users to install it: pip builds it without
build isolation into a fresh virtual environment, where the module imports and its type
stubs sit where editors and type checkers look for them."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

CHECKOUT = Path(__file__).resolve().parents[1]


def run(*command: str | Path, cwd: Path) -> str:
    done = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done.stdout


PROBE = """
import pathlib, qor_srm
print(pathlib.Path(qor_srm.__file__).resolve())
srm = qor_srm.SRM2D_u8([[0, 30, 60]], 32)
srm.segment()
print(srm.get_result().tolist())
"""


def test_pip_install_into_fresh_venv_imports_and_ships_stubs(tmp_path):
    # A copy, so that the build writes nothing into the checkout; build/ holds other builds.
    source = tmp_path / "src"
    shutil.copytree(CHECKOUT, source, ignore=shutil.ignore_patterns("build", "out", ".git", "__pycache__", "*.so"))
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv, cwd=tmp_path)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--disable-pip-version-check", ".", cwd=source)

    # Run from tmp_path so that nothing in the checkout can shadow the installed module.
    found = run(python, "-c", PROBE, cwd=tmp_path).split("\n")
    assert found[1] == "[[15, 15, 60]]"
    module = Path(found[0])
    assert module.is_relative_to(venv.resolve())
    stub = (CHECKOUT / "qor_srm.pyi").read_bytes()
    assert module.with_name("qor_srm.pyi").read_bytes() == stub
    assert (module.parent / "qor_srm-stubs" / "__init__.pyi").read_bytes() == stub
    assert (module.parent / "qor_srm-stubs" / "py.typed").is_file()

    # The venv sees the system's tifffile, nibabel and Dask, as the command's extra would bring.
    usage = run(venv / "bin" / "qor-srm", "--help", cwd=tmp_path)
    assert usage.startswith("usage: qor-srm [-h] -o OUTDIR")
    assert "(default: 32.0)" in usage
