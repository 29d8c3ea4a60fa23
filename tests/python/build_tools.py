"""Where the Python tests find the test-only executables of tests/tools."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tool(name):
    """The path of a built test tool; TARNWICK_TEST_TOOLS names their folder."""
    folder = pathlib.Path(os.environ.get("TARNWICK_TEST_TOOLS", ROOT / "build" / "release" / "tests" / "tools"))
    path = folder / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build it with `make build`")
    return str(path)
