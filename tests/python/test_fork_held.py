"""A child of fork() made while an operation of the parent held something: a sandbox's lock (a
suspend waiting for the service), a session's proxy-token mint, its upload-identity probe, a
credential refresh. The parent's holder never runs in the child, so nothing there may wait for
it: what the child may carry on with (its own token, probe and credentials) works, what it may
not (the sandbox the parent is changing) is refused at once, naming fork(), and a repr answers
from what was last published. The parent's operation ends as if nothing happened."""

import asyncio
import threading
import time

import pytest

import tarnwick
from peers.credential_endpoints import CredentialEndpoints
from peers.guest_daemon import Fault
from peers.scripting import Answer
from test_fork_child import in_child, refusal
from test_fork_credentials import run_with_container_credentials
from test_session import attached  # noqa: F401 - a proxied session that has minted nothing yet

R = tarnwick.Region.us_east_1()
HELD = "held by an operation of the parent process since fork()"


@pytest.fixture
def sandbox(control_plane, guest_daemon, use_peers):
    use_peers()
    guest_daemon.serve_launches(control_plane)
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=control_plane.add_image("img"))
    yield sb
    sb.terminate()


def in_background(call):
    """Starts `call` on a thread and gives it time to reach the stand-in's delayed answer."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as e:  # noqa: BLE001 - reported by the test
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(0.4)
    return thread, outcome


def test_a_sandbox_a_parents_suspend_holds(sandbox, control_plane):
    session = sandbox.session
    vm = sandbox.rozuzed_id
    control_plane.script.delays["SuspendRozuzed"] = 1.5
    thread, outcome = in_background(sandbox.suspend)
    answers = in_child({
        "repr": lambda: repr(sandbox),
        "lifecycle": lambda: sandbox.lifecycle,
        "rozuzed_id": lambda: sandbox.rozuzed_id,
        "bootstrap_count": lambda: sandbox.bootstrap_count,
        "session repr": lambda: repr(session),
        "endpoint": lambda: session.endpoint,
        "suspend": sandbox.suspend,
        "resume_async": lambda: asyncio.run(sandbox.resume_async()),
        "terminate": lambda: sandbox.terminate().failures,
    })
    thread.join()
    assert outcome == {"value": "SUSPENDED"} and sandbox.lifecycle == "SUSPENDED" and sandbox.rozuzed_id == vm
    assert answers["repr"][:2] == ("returned", f'Sandbox(lifecycle="RUNNING", <{HELD}>)')
    assert answers["lifecycle"][:2] == ("returned", "RUNNING")
    assert answers["session repr"][:2] == ("returned", "Session(<its sandbox is held by an operation of the parent "
                                                       "process since fork()>)")
    for use in ("rozuzed_id", "bootstrap_count", "endpoint", "suspend", "resume_async"):
        text = refusal(answers[use])
        assert text.startswith("this sandbox was in use by the parent process when fork() was called"), text
        assert "`Sandbox.adopt` it in this process, or make a new Sandbox here" in text
    # A teardown reports rather than raises; the child sent nothing to the service.
    (failure,) = answers["terminate"][1]
    assert failure.startswith("this sandbox was in use by the parent process when fork() was called")
    assert [e.operation for e in control_plane.requests("TerminateRozuzed")] == []


def test_a_child_mints_its_own_proxy_token_while_the_parents_mint_is_held(attached, control_plane):
    control_plane.script.add("CreateRozuzedAuthToken", Answer(delay=1.5))
    thread, outcome = in_background(attached.health)
    answers = in_child({"health": lambda: attached.health() is not None, "count": lambda: attached.proxy_mint_count})
    thread.join()
    assert "error" not in outcome, outcome
    assert answers["health"][:2] == ("returned", True) and answers["count"][:2] == ("returned", 1)
    assert attached.proxy_mint_count == 1  # the child's mint is its own
    assert len(control_plane.requests("CreateRozuzedAuthToken")) == 2


def test_a_child_probes_its_own_upload_identity_while_the_parents_probe_is_held(attached, guest_daemon):
    attached.health()  # minted: what is held below is the probe alone
    guest_daemon.script.add("health", Fault(delay=1.5))  # the probe of the guest user, held back
    thread, outcome = in_background(lambda: attached.upload_file("/tmp/parent", b"parent"))
    answers = in_child({"upload": lambda: attached.upload_file("/tmp/child", b"child")})
    thread.join()
    assert "error" not in outcome, outcome
    assert answers["upload"][:2] == ("returned", None)


# A credential refresh held by a parent thread at the fork: the child refreshes with a lock of its
# own. Run in its own interpreter, as every credential scenario is (see test_fork_credentials).
HELD_REFRESH = """
import os, signal, threading, time
import tarnwick
plane = tarnwick.ControlPlane(tarnwick.Region.us_east_1())
threading.Thread(target=plane.list).start()  # the first refresh, answered late
time.sleep(0.4)
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    started = time.monotonic()
    plane.list()
    os._exit(0 if time.monotonic() - started < 8 else 4)
_, status = os.waitpid(pid, 0)
print("child", status)
assert status == 0
print("leaving")
"""


def test_a_child_refreshes_credentials_a_parent_thread_was_refreshing(control_plane, make_peer_env, tmp_path):
    with CredentialEndpoints(tmp_path) as endpoint:
        endpoint.modes["container"] = "hang"
        endpoint.hang_seconds = 1.5
        out = run_with_container_credentials(HELD_REFRESH, control_plane, make_peer_env, endpoint)
    assert out.returncode == 0 and out.stdout.endswith("leaving\n"), (out.returncode, out.stdout, out.stderr[-3000:])
