"""README.md's examples run as written.  Every ```python block runs on its own; when the next
block is a ```text block, that is exactly what the example prints, and whatever it writes to
standard error is quoted in the README, so numbers and messages shown to users cannot rot."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def examples() -> list:
    text = README.read_text()
    fences = list(FENCE.finditer(text))
    cases = []
    for here, after in zip(fences, fences[1:] + [None]):
        if here[1] != "python":
            continue
        shown = None
        if after is not None and after[1] == "text" and not text[here.end() : after.start()].strip():
            shown = after[2]
        line = text.count("\n", 0, here.start()) + 1
        cases.append(pytest.param(here[2], shown, id=f"README.md:{line}"))
    return cases


def test_readme_examples_are_found_with_their_output():
    assert any(shown is not None for _, shown in (case.values for case in examples()))


@pytest.mark.parametrize(("code", "shown"), examples())
def test_readme_example_runs_and_prints_what_is_shown(code, shown, capfd, tmp_path, monkeypatch):
    # Where a library an example uses has no build (scikit-image on a free-threaded
    # interpreter), the example is skipped rather than failed.
    for module in re.findall(r"^(?:from|import) (\w+)", code, re.M):
        pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, str(README), "exec"), {"__name__": "__readme__"})
    out, err = capfd.readouterr()
    if shown is not None:
        assert out == shown
    readme = README.read_text()
    for line in err.splitlines():
        assert f"`{line}`" in readme


@pytest.mark.parametrize("target", re.findall(r"!\[[^\]]*\]\(([^)]+)\)", README.read_text()))
def test_readme_pictures_exist(target):
    assert (README.parent / target).is_file()


def test_choosing_q_table_is_what_its_script_prints():
    pytest.importorskip("skimage")
    script = README.parent / "examples" / "choosing_q.py"
    done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("\n") > 2 and done.stdout in README.read_text()
