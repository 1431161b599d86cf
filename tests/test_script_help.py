"""Every script in examples/ and bench/ describes itself in --help by the whole first
paragraph of its docstring, not by a sentence cut off at the end of a line.  A script skips
only where a library it (or a module beside it) imports is not installed, as on a
free-threaded interpreter that has no build of it."""

import ast
import importlib.util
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


def imported_on_load(tree: ast.AST) -> list[str]:
    """The top-level names of the modules a module imports as it loads; a function's imports
    wait for its call, which --help makes none of."""
    names = []
    for node in ast.iter_child_nodes(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            continue
        if isinstance(node, ast.Import):
            names += [alias.name.partition(".")[0] for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.append(node.module.partition(".")[0])
        names += imported_on_load(node)
    return names


def missing_library(script: Path) -> str | None:
    """The first library that is not installed among those the script imports as it loads,
    through the modules beside it that it imports too; None when all are."""
    seen, unread = {script}, [script]
    while unread:
        for name in imported_on_load(ast.parse(unread.pop().read_text())):
            sibling = script.parent / f"{name}.py"
            if sibling.exists():
                if sibling not in seen:
                    seen.add(sibling)
                    unread.append(sibling)
            elif importlib.util.find_spec(name) is None:
                return name
    return None


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_help_shows_the_first_paragraph_of_the_docstring(script):
    if (missing := missing_library(script)) is not None:
        pytest.skip(f"{script.name} needs {missing}, which is not installed")
    source = script.read_text()
    done = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True, timeout=120, cwd=script.parent)
    assert done.returncode == 0, done.stderr
    paragraph = ast.get_docstring(ast.parse(source)).split("\n\n")[0]
    assert words(done.stdout.split("\n\n")[1]) == words(paragraph)
    assert paragraph.rstrip().endswith(".")


NOT_INSTALLED = "qor_srm_no_such_library"


@pytest.mark.parametrize(
    ("files", "missing"),
    [
        # Words in a docstring are no import, nor is an import a function makes when called.
        ({"script.py": '"""Made\nfrom an earlier commit.\nimport this line\n"""\nimport json\n\n\n'
                       f"def later():\n    import {NOT_INSTALLED}\n"}, None),
        ({"script.py": f"import os.path\nfrom {NOT_INSTALLED}.sub import thing\n"}, NOT_INSTALLED),
        ({"script.py": f"if True:\n    import {NOT_INSTALLED} as alias\n"}, NOT_INSTALLED),
        # What a module beside the script imports, and one beside that, counts too.
        ({"script.py": "from run import cpu_name\n", "run.py": "import json\nimport worker\n",
          "worker.py": f"import numpy\nimport {NOT_INSTALLED}\n"}, NOT_INSTALLED),
        ({"script.py": "import run\n", "run.py": "import script\nimport numpy\n"}, None),
    ],
    ids=["docstring and function", "dotted", "in a block", "sibling of a sibling", "siblings in a circle"],
)
def test_a_script_skips_only_for_a_library_that_is_not_installed(tmp_path, files, missing):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert missing_library(tmp_path / "script.py") == missing
