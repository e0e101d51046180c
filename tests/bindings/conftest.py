"""The bindings' tests: the generator's modules on the path, quelt-sim through the Python package tests' fixture,
and a runner for the programs the tests build (under the sanitizers, with their runtime loaded first)."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS.parent / "bindings" / "generator"))

_spec = importlib.util.spec_from_file_location("python_package_fixtures", TESTS / "python" / "conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
start_sim = _fixtures.start_sim

LIBRARY = os.environ.get("QUELT_LIBRARY", "")


def build(command):
    """Runs a compiler; returns its exit code and output."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def run_program(command, timeout=120):
    """Runs a built test program with libquelt found beside QUELT_LIBRARY and libquelt-card beside
    QUELT_CARD_LIBRARY; returns its exit code and output."""
    places = [str(Path(LIBRARY).parent)]
    if os.environ.get("QUELT_CARD_LIBRARY"):  # the card engine, for the programs that use it
        places.append(str(Path(os.environ["QUELT_CARD_LIBRARY"]).parent))
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(places))
    if os.environ.get("QUELT_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["QUELT_PRELOAD"]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout + result.stderr


@pytest.fixture
def library_dir():
    if not LIBRARY:
        pytest.fail("QUELT_LIBRARY names no built library")
    return str(Path(LIBRARY).parent)
