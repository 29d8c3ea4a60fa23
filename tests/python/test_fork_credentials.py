"""Credentials refreshed in children of fork(): a control plane made in the parent, whose
credentials come from the container endpoint and expire inside the refresh window, so that every
call refreshes them. A child makes its own fetcher on first use and never runs, registers in or
destroys the parent's: the parent and every child go on working. Each scenario runs in its own
interpreter, so that a crash of the parent fails the test instead of the test runner."""

import os
import subprocess
import sys

import pytest

from peers.credential_endpoints import CredentialEndpoints
from peers.sigv4 import StaticCredentials

# What the container endpoint hands out (see CredentialEndpoints.container_document).
CONTAINER = StaticCredentials("ASIACONTAINER0000001", "container-SECRET-key", "container-SECRET-session")

PRELUDE = """
import os, signal, sys, threading, time
import tarnwick
signal.alarm(50)  # a hang fails the run rather than the suite's budget
plane = tarnwick.ControlPlane(tarnwick.Region.us_east_1())
plane.list()
failures = []
stop = threading.Event()
def keep_calling():
    while not stop.is_set():
        try:
            plane.list()
        except Exception as e:
            failures.append(repr(e))
callers = [threading.Thread(target=keep_calling) for _ in range(2)]
for t in callers:
    t.start()
"""

FORKS = PRELUDE + """
children = []
for _ in range(5):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            signal.alarm(20)
            for _ in range(5):
                plane.list()
        except BaseException as e:
            print("child:", repr(e), file=sys.stderr)
            code = 3
        os._exit(code)
    children.append(pid)
    time.sleep(0.05)
statuses = [os.waitpid(pid, 0)[1] for pid in children]
time.sleep(0.3)  # the parent's callers go on after the children have gone
stop.set()
for t in callers:
    t.join()
print("statuses", statuses, "failures", failures[:3])
assert statuses == [0] * 5 and not failures
print("leaving")
"""

POOL = PRELUDE + """
import multiprocessing

def call(_):
    return len(plane.list())

with multiprocessing.get_context("fork").Pool(4) as pool:
    counts = pool.map_async(call, range(12)).get(timeout=30)
stop.set()
for t in callers:
    t.join()
print("counts", counts, "failures", failures[:3])
assert len(counts) == 12 and not failures
print("leaving")
"""


@pytest.fixture(scope="module")
def container_endpoint(tmp_path_factory):
    with CredentialEndpoints(tmp_path_factory.mktemp("endpoints")) as e:
        e.lifetime = 200  # inside the 300 s refresh window: every call refreshes
        yield e


def run_with_container_credentials(program, control_plane, make_peer_env, endpoint):
    """Runs `program` in its own interpreter, its credentials from `endpoint` alone."""
    control_plane.credentials[CONTAINER.access_key] = CONTAINER
    env = make_peer_env(credentials=None)
    env.update({"AWS_CONTAINER_CREDENTIALS_FULL_URI": endpoint.url + "/creds",
                "AWS_CONTAINER_AUTHORIZATION_TOKEN": endpoint.container_token,
                "PYTHONPATH": os.pathsep.join(sys.path)})
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=90, env=env)


@pytest.mark.parametrize("scenario", [FORKS, POOL], ids=["forks", "multiprocessing-pool"])
def test_children_refresh_credentials_and_leave_the_parent_whole(scenario, control_plane, make_peer_env,
                                                                   container_endpoint):
    out = run_with_container_credentials(scenario, control_plane, make_peer_env, container_endpoint)
    assert out.returncode == 0 and out.stdout.endswith("leaving\n"), (out.returncode, out.stdout, out.stderr[-3000:])
    # Every call refreshed: the children's and the parent's requests all reached the endpoint.
    assert len(container_endpoint.requests) > 10
