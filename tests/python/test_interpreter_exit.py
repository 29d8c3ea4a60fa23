"""Leaving the interpreter while the runtime's workers still wake awaiting tasks: the workers
must stay out of a finalizing interpreter, which would otherwise end them half-way through a
call and abort the process."""
import os
import pathlib
import subprocess
import sys

import pytest
from provision_support import clean_env  # noqa: F401

HERE = pathlib.Path(__file__).parent

STORM = """
import asyncio, sys, tempfile
sys.path.insert(0, {here!r})
from provision_support import elf, sidecar, write_cache
import tarnwick
state = tempfile.mkdtemp()
write_cache(state, elf(), sidecar(elf()))
loop = asyncio.new_event_loop()
tasks = [loop.create_task(tarnwick.provision_redave_async(state_dir=state)) for _ in range(64)]
loop.run_until_complete(asyncio.sleep(0.001))
print("leaving")
"""


@pytest.mark.parametrize("run", range(12))
def test_exit_with_wakers_in_flight_is_clean(run, clean_env, tmp_path):
    out = subprocess.run([sys.executable, "-c", STORM.format(here=str(HERE))], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "leaving\n"
