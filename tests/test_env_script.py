"""tools/env.sh and tools/build-and-run.sh, sourced for their functions: which directories of
this machine `tools/env.sh run` may mount in the Debian root at their own paths (those that
hide nothing of the root and lead no mkdir out of it), which ones a command line names, and
the stamp that spares an unchanged checkout its rebuild."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
ENV_SH = ROOT / "tools" / "env.sh"
BUILD_AND_RUN = ROOT / "tools" / "build-and-run.sh"


def bash(script, *args, cwd=None):
    return subprocess.run(["bash", "-c", script, "bash", *map(str, args)], capture_output=True, text=True, cwd=cwd)


@pytest.fixture
def fake_root(tmp_path, monkeypatch):
    """A cache whose root has a system directory with a file, a link as merged-/usr roots have,
    mount points left by earlier runs and a file deep down in /var."""
    cache = tmp_path / "cache"
    root = cache / "sid"
    (root / "usr" / "lib").mkdir(parents=True)
    (root / "usr" / "bin").mkdir()
    (root / "usr" / "bin" / "python3").write_text("")
    (root / "lib").symlink_to("usr/lib")
    (root / "work" / "wt" / "other-checkout").mkdir(parents=True)
    (root / "home").mkdir()
    (root / "var" / "lib" / "dpkg").mkdir(parents=True)
    (root / "var" / "lib" / "dpkg" / "status").write_text("")
    monkeypatch.setenv("QOR_SRM_CACHE", str(cache))
    return cache


def refusal(path):
    done = bash('source "$1"; mount_refusal "$2"', ENV_SH, path)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize(
    ("path", "reason"),
    [
        ("/data/photos", ""),
        ("/home", ""),
        ("/work/wt", ""),  # holds only other checkouts' empty mount points
        ("/", "the environment has its own /"),
        ("/usr", "the environment has its own /usr"),
        ("/var", "the environment has its own /var"),
        ("/usr/bin/python3/x", "the environment has its own file /usr/bin/python3"),
        ("/lib/data", "the environment's /lib is a link of its own"),
        ("/proc/1", "the environment has its own /proc/1"),
        ("/dev", "the environment has its own /dev"),
    ],
)
def test_a_directory_is_mounted_only_where_it_hides_nothing_of_the_root(fake_root, path, reason):
    assert refusal(path) == reason


def test_the_cache_is_never_mounted_into_its_own_root(fake_root):
    assert refusal(str(fake_root / "sid" / "home")) == f"it is inside the environment's cache {fake_root}"
    assert refusal(str(fake_root.parent)) == f"it holds the environment's cache {fake_root}"


def mounts_for_run(cwd, *args):
    done = bash('source "$1"; mounts_for_run "${@:2}"; printf "%s\\n" "${mounts[@]}"', ENV_SH, *args, cwd=cwd)
    return done.returncode, done.stdout.splitlines(), done.stderr


def test_run_mounts_its_directory_and_the_directories_its_arguments_name(fake_root, tmp_path):
    for folder in ("data/in", "results", "sibling", "here"):
        (tmp_path / "host" / folder).mkdir(parents=True)
    (tmp_path / "host" / "data" / "mask.png").write_text("")
    host, here = tmp_path / "host", tmp_path / "host" / "here"
    status, mounts, err = mounts_for_run(
        here, "qor-srm", ".", "plain/relative",
        host / "data" / "in",  # a directory: itself
        "--mask=" + str(host / "data" / "mask.png"),  # a file after --option=: its directory
        "-o", host / "results" / "new",  # yet to be made: the directory that will hold it
        "../sibling",
        ROOT / "tests",  # inside the checkout, which is always mounted
        host / "nowhere" / "out",  # nothing there to mount
        "/usr/bin",  # the root's own
    )
    assert status == 0, err
    assert mounts == [str(here), str(host / "data" / "in"), str(host / "data"), str(host / "results"),
                      str(host / "sibling")]
    assert err == "env: /usr/bin: the command sees the environment's /usr/bin, not this machine's: the environment " \
                  "has its own /usr/bin\n"


def test_run_refuses_a_directory_of_the_roots_own(fake_root):
    status, mounts, err = mounts_for_run("/usr", "ls")
    assert (status, mounts) == (2, [])
    assert err == "env: cannot run in /usr: the environment has its own /usr; run from a directory outside the " \
                  "environment's own\n"


SOURCES = ["engine/srm.hpp", "module/qor_srm.cpp", "python/qor_srm_function.py", "CMakeLists.txt", "pyproject.toml",
           "qor_srm.pyi", "py.typed"]


def edit(path):
    path.write_text(path.read_text() + "\n")


@pytest.mark.parametrize(
    ("change", "rebuilds"),
    [
        (lambda top: edit(top / "engine" / "srm.hpp"), True),
        (lambda top: edit(top / "pyproject.toml"), True),
        (lambda top: (top / "python" / "qor_srm_new.py").write_text(""), True),  # not yet in git
        (lambda top: (top / "module" / "qor_srm.cpp").rename(top / "module" / "renamed.cpp"), True),
        (lambda top: (top / "tests" / "test_new.py").write_text(""), False),
        (lambda top: (top / "python" / "__pycache__" / "qor_srm_function.cpython-314.pyc").write_text("x"), False),
    ],
    ids=["engine header", "pyproject", "new front-end file", "renamed source", "a test", "bytecode"],
)
def test_the_build_stamp_changes_with_what_the_module_is_built_from(tmp_path, change, rebuilds):
    pytest.importorskip("pybind11")
    top = tmp_path / "checkout"
    for name in SOURCES:
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ROOT / name, top / name)
    (top / "tests").mkdir()
    (top / "python" / "__pycache__").mkdir()

    def stamp(*pip_args):
        done = bash('source "$1"; sources_stamp "${@:2}"', BUILD_AND_RUN, sys.executable, *pip_args, cwd=top)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    before = stamp()
    assert stamp() == before
    assert stamp("--config-settings=cmake.define.QOR_SRM_SANITIZE=ON") != before
    change(top)
    assert (stamp() != before) == rebuilds
