import glob
import os
import shutil
import subprocess

import pytest

try:
    from test.test_stable_abi_ctypes import SYMBOL_NAMES
except ImportError:  # pragma: no cover - a stdlib without its test package
    SYMBOL_NAMES = None

BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build", "release", "python")


def undefined_python_symbols(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True, text=True, check=True)
    names = [line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()]
    return sorted(n for n in names if n.startswith(("Py", "_Py")))


@pytest.mark.skipif(SYMBOL_NAMES is None, reason="this interpreter ships without test.test_stable_abi_ctypes")
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_modules_use_only_the_stable_abi():
    libs = glob.glob(os.path.join(BUILD, "*.abi3.so"))
    assert any(os.path.basename(p).startswith("tarnwick.") for p in libs)
    for lib in libs:
        used = undefined_python_symbols(lib)
        assert used, lib
        outside = [s for s in used if s not in SYMBOL_NAMES]
        assert outside == [], f"{os.path.basename(lib)} uses {outside}"


def test_only_the_init_function_is_exported():
    lib = glob.glob(os.path.join(BUILD, "tarnwick.*.so"))[0]
    out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in ("T", "D", "B")]
    assert exported == ["PyInit_tarnwick"]
