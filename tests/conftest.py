import os
import pathlib
import shutil
import subprocess
import sys

import pytest

# Make the table of public functions importable as a plain module from the tests.
sys.path.insert(0, os.path.dirname(__file__))

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="session")
def compile_native(tmp_path_factory):
    """Compiles a small C++ check program from tests/native plus kernel sources of the tree
    (paths relative to the repository root) and returns the executable's path."""

    def build(name, *sources):
        compiler = shutil.which("g++") or shutil.which("c++")
        if compiler is None:
            pytest.skip("no C++ compiler on this machine")
        exe = tmp_path_factory.mktemp(name) / name
        subprocess.run(
            [compiler, "-std=c++20", "-O1", "-pthread", f"-I{ROOT / 'src'}",
             str(ROOT / "tests/native" / f"{name}.cpp"), *(str(ROOT / s) for s in sources),
             "-o", str(exe)],
            check=True,
        )
        return exe

    return build
