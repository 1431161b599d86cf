import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.slow
def test_64_bit_indices_segment_like_32_bit_ones(tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("needs g++ to build the engine on its own")
    program = tmp_path / "wide_indices"
    subprocess.run(
        [compiler, "-std=c++20", "-O1", "-ffp-contract=off", "-Wall", "-Wextra", "-Werror",
         "-o", str(program), str(ROOT / "tests" / "engine" / "wide_indices.cpp")],
        check=True,
    )
    run = subprocess.run([str(program)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    passed, failed = (int(word) for word in run.stdout.split()[-4::2])
    assert passed > 0 and failed == 0
