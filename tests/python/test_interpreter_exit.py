"""Leaving the interpreter while the runtime's workers still wake awaiting tasks: the workers
must stay out of a finalizing interpreter, which would otherwise end them half-way through a
call and abort the process."""
import os
import pathlib
import subprocess
from concurrent.futures import ThreadPoolExecutor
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


# Daemon threads inside each kind of blocking call while the main thread returns: a thread that
# comes back into a finalizing interpreter must wait there for the process to end, never be
# unwound through the module's frames (an abort: "terminate called without an active exception").
DAEMON_THREADS = """
import threading, time, tarnwick
s = tarnwick.Session.direct({url!r}, {token!r})
s.health()
def health():
    while True:
        s.health()
def wait():
    while True:
        s.run(["sleep", "0.05"]).wait()
def completion():
    while True:
        s.run_to_completion(["sh", "-c", "seq 300"], on_output=lambda chunk: None)
def stream():
    while True:
        for item in s.run(["sh", "-c", "for i in $(seq 100); do echo $i; sleep 0.002; done"]).stream():
            pass
for _ in range(3):
    threading.Thread(target={kind}, daemon=True).start()
time.sleep({linger})
"""


@pytest.mark.parametrize("kind", ["health", "wait", "completion", "stream"])
def test_exit_with_daemon_threads_inside_blocking_calls_is_clean(kind, guest_daemon):
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}

    def run(i):
        program = DAEMON_THREADS.format(url=guest_daemon.url(), token=guest_daemon.agent_token, kind=kind,
                                        linger=0.2 + 0.01 * (i % 10))
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60, env=env)

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run, range(20)))
    bad = [(o.returncode, o.stderr[-300:]) for o in outcomes if o.returncode != 0 or o.stderr]
    assert not bad, bad
