"""Every script in examples/ and bench/ describes itself in --help by the whole first
paragraph of its docstring, not by a sentence cut off at the end of a line."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = sorted(
    path for folder in ("examples", "bench") for path in (ROOT / folder).glob("*.py") if "ArgumentParser(" in path.read_text()
)


def words(text: str) -> str:
    return " ".join(text.split())


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_help_shows_the_first_paragraph_of_the_docstring(script):
    source = script.read_text()
    # Libraries without a build for the interpreter (a free-threaded one) skip the script;
    # modules beside it are its own.
    for module in set(re.findall(r"^(?:from|import) (\w+)", source, re.M)):
        if not (script.parent / f"{module}.py").exists():
            pytest.importorskip(module)
    done = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True, timeout=120, cwd=script.parent)
    assert done.returncode == 0, done.stderr
    paragraph = ast.get_docstring(ast.parse(source)).split("\n\n")[0]
    assert words(done.stdout.split("\n\n")[1]) == words(paragraph)
    assert paragraph.rstrip().endswith(".")
