"""The examples of README.md and of the user guide (docs/guide/*.rst) run as written.  Every
Python block runs on its own; when the next block is a text block, that is exactly what the
example prints, and whatever it writes to standard error is quoted in the page, so numbers
and messages shown to users cannot rot."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs" / "guide").glob("*.rst"))]
MARKDOWN_BLOCK = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
# A code-block directive and its body: the lines indented below it, blank lines included.
RST_BLOCK = re.compile(r"^\.\. code-block:: (\w+)\n\n((?:(?:   .*)?\n)+)", re.M)


def blocks(page: Path) -> list:
    """(language, code, start, end) of every code block of the page, in order."""
    text = page.read_text()
    if page.suffix == ".md":
        return [(m[1], m[2], m.start(), m.end()) for m in MARKDOWN_BLOCK.finditer(text)]
    return [(m[1], re.sub(r"^   ", "", m[2], flags=re.M).rstrip("\n") + "\n", m.start(), m.end())
            for m in RST_BLOCK.finditer(text)]


def examples() -> list:
    cases = []
    for page in PAGES:
        text = page.read_text()
        found = blocks(page)
        for here, after in zip(found, found[1:] + [None]):
            if here[0] != "python":
                continue
            shown = None
            if after is not None and after[0] == "text" and not text[here[3] : after[2]].strip():
                shown = after[1]
            line = text.count("\n", 0, here[2]) + 1
            cases.append(pytest.param(page, here[1], shown, id=f"{page.relative_to(ROOT)}:{line}"))
    return cases


def quoted(line: str, page: Path) -> bool:
    mark = "`" if page.suffix == ".md" else "``"
    return f"{mark}{line}{mark}" in page.read_text()


def test_examples_are_found_with_their_output():
    found = {page: shown for page, _, shown in (case.values for case in examples()) if shown is not None}
    assert README in found and len(found) > 5


@pytest.mark.parametrize(("page", "code", "shown"), examples())
def test_example_runs_and_prints_what_is_shown(page, code, shown, capfd, tmp_path, monkeypatch):
    # Where a library an example uses has no build (scikit-image on a free-threaded
    # interpreter), the example is skipped rather than failed.
    for module in re.findall(r"^(?:from|import) (\w+)", code, re.M):
        pytest.importorskip(module)
        # geopandas imports without its compiled file engine, and fails only when it reads.
        if module == "geopandas":
            pytest.importorskip("pyogrio._ogr")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, str(page), "exec"), {"__name__": "__readme__"})
    out, err = capfd.readouterr()
    if shown is not None:
        assert out == shown
    for line in err.splitlines():
        assert quoted(line, page)


def pictures() -> list:
    found = [(README, target) for target in re.findall(r"!\[[^\]]*\]\(([^)]+)\)", README.read_text())]
    for page in PAGES[1:]:
        found += [(page, target) for target in re.findall(r"^\.\. image:: (.+)$", page.read_text(), re.M)]
    return [pytest.param(page, target, id=f"{page.name}:{target}") for page, target in found]


@pytest.mark.parametrize(("page", "target"), pictures())
def test_pictures_exist(page, target):
    assert (page.parent / target).is_file()


def test_readme_pictures_are_made_by_the_gallery():
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import readme_figures
    finally:
        sys.path.remove(str(ROOT / "tools"))
    drawn = set(readme_figures.FIGURES) | {"napari_srm.png"}  # a window's screenshot
    shown = {Path(target).name for _, target in (case.values for case in pictures()) if target.endswith(".png")
             and Path(target).parent.name == "examples"}
    assert shown <= drawn
    for script, _ in readme_figures.FIGURES.values():
        assert (ROOT / "examples" / script).is_file()


def test_choosing_q_table_is_what_its_script_prints():
    pytest.importorskip("skimage")
    pytest.importorskip("matplotlib")
    script = ROOT / "examples" / "plot_choosing_q.py"
    done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=300, cwd=script.parent,
                          env=os.environ | {"MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stderr
    guide = (ROOT / "docs" / "guide" / "choosing_q.rst").read_text()
    assert done.stdout.count("\n") > 2
    assert "".join(f"   {line}\n" if line else "\n" for line in done.stdout.splitlines()) in guide
