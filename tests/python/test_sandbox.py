"""The Sandbox class end to end: launches, waits, adoption and hand-off, suspend and resume,
teardown and the context managers, over the control-plane stand-in (TLS, signatures checked)
and the guest-daemon stand-in that serves every launched VM."""

import asyncio
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import urllib.error
import urllib.request

import pytest

import tarnwick
from frame_helpers import THREADS, run_fresh
from peers.scripting import Answer, service_error

R = tarnwick.Region.us_east_1()


@pytest.fixture
def world(control_plane, guest_daemon, use_peers):
    """The stand-ins with one built image; every launched VM's daemon is the guest stand-in."""
    env = use_peers()
    guest_daemon.serve_launches(control_plane)
    arn = control_plane.add_image("img")
    return arn, env


def ops(control_plane):
    return [e.operation for e in control_plane.requests()]


def run_body(control_plane):
    (entry,) = control_plane.requests("RunRozuzed")
    return entry.json()


def launched(world):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=arn)
    return sb


def cancelled_then(coro, after, then=lambda: None):
    """Awaits coro as a task, cancels it `after` seconds in and, once the cancellation is seen,
    answers `then()` (a read of the sandbox waits for work the cancelled task left running)."""

    async def main():
        task = asyncio.create_task(coro)
        await asyncio.sleep(after)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return then()

    return asyncio.run(main())


def in_subprocess(env, code):
    """Runs code in a fresh interpreter with the stand-ins' environment; answers (stdout, stderr)."""
    env = dict(env, PYTHONPATH=":".join(sys.path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout, out.stderr


# ----- the class ---------------------------------------------------------------------------


def test_a_new_sandbox_and_its_surface(world, control_plane):
    sb = tarnwick.Sandbox(R)
    assert sb.lifecycle == "PENDING" and sb.bootstrap_count == 0
    for flag in ("token_installed", "image_exists", "was_terminated", "adopted", "is_detached"):
        assert getattr(sb, flag) is False, flag
    for absent in ("rozuzed_id", "endpoint", "launch_image_arn", "state_reason", "suspended_window_seconds",
                   "tunnel_identity", "session"):
        assert getattr(sb, absent) is None, absent
    assert repr(sb) == 'Sandbox(lifecycle="PENDING", rozuzed_id=None, bootstrap_count=0)'
    with sb as entered:
        assert entered is sb

    async def aenter():
        async with tarnwick.Sandbox(R) as other:
            return other, await other.__aenter__()

    other, again = asyncio.run(aenter())
    assert other is again
    assert ops(control_plane) == []
    with pytest.raises(AttributeError):
        sb.lifecycle = "RUNNING"
    assert tarnwick.Sandbox.__text_signature__ == "(region)"
    assert tarnwick.Sandbox.terminate_async.__text_signature__ == (
        "($self, *, delete_image=False, delete_log_group=False, delete_attempts=None, delete_backoff=None, "
        "wait_for_terminated=...)")
    assert tarnwick.Sandbox.__exit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"
    assert tarnwick.Sandbox.__aexit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"
    assert tarnwick.Sandbox.wait_until_running.__text_signature__ == "($self, *, timeout=None)"
    for cls in (tarnwick.Detached, tarnwick.TeardownReport):
        with pytest.raises(TypeError):
            cls()


def test_construction_refusals_and_credentials(control_plane, use_peers):
    use_peers(credentials=None)
    with pytest.raises(tarnwick.CredentialsError):
        tarnwick.Sandbox(R)
    with pytest.raises(TypeError):
        tarnwick.Sandbox("us-east-1")
    assert control_plane.requests() == []


def test_create_async(world):
    async def main():
        return await tarnwick.Sandbox.create_async(R)

    sb = asyncio.run(main())
    assert isinstance(sb, tarnwick.Sandbox) and sb.lifecycle == "PENDING"


# ----- launch ------------------------------------------------------------------------------


def test_run_launches_waits_and_records(world, control_plane, guest_daemon):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    session = sb.run(image_identifier=arn, launch_env={"A": "1"}, max_idle_sec=4294967295)
    assert isinstance(session, tarnwick.Session)
    assert sb.lifecycle == "RUNNING" and sb.bootstrap_count == 1 and sb.token_installed and sb.image_exists
    vm = sb.rozuzed_id
    assert repr(sb) == f'Sandbox(lifecycle="RUNNING", rozuzed_id=Some("{vm}"), bootstrap_count=1)'
    assert sb.endpoint == guest_daemon.url("https") and sb.launch_image_arn == arn
    assert sb.suspended_window_seconds == 600.0 and sb.state_reason is None
    assert ops(control_plane) == ["RunRozuzed", "GetRozuzed", "CreateRozuzedAuthToken"]
    body = run_body(control_plane)
    assert list(body) == ["imageIdentifier", "ingressNetworkConnectors", "idlePolicy", "maximumDurationInSeconds",
                          "runHookPayload", "clientToken"]
    payload = json.loads(body["runHookPayload"])
    assert list(payload) == ["agent_token", "env"] and payload["env"] == {"A": "1"}
    assert re.fullmatch(r"[0-9a-f]{64}", payload["agent_token"])
    assert re.fullmatch(r"run-.+-[0-9a-f]{16}", body["clientToken"]) and arn[-20:] in body["clientToken"]
    assert body["idlePolicy"]["maxIdleDurationSeconds"] == 4294967295
    # The daemon got the payload once and answered bootstrapped with its token as bearer.
    assert guest_daemon.guest(vm).agent_token == payload["agent_token"]
    assert [(e.operation, e.status) for e in guest_daemon.requests()] == [("health", 200)]
    assert guest_daemon.deliver_run_hook(vm, body["runHookPayload"]) is False
    assert guest_daemon.refused_deliveries == [vm]
    # The session runs commands in the VM, its token the payload's.
    result = session.run_sync(["echo", "hello"])
    assert result.stdout == "hello\n" and result.exit_code == 0
    assert session.agent_token == payload["agent_token"] and session.endpoint == sb.endpoint
    assert payload["agent_token"] not in repr(session) + repr(sb)


def test_a_bare_name_is_resolved_first(world, control_plane):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier="img")
    assert ops(control_plane)[:2] == ["ListRozuzedImages", "RunRozuzed"]
    assert run_body(control_plane)["imageIdentifier"] == arn and sb.launch_image_arn == arn
    control_plane.journal.clear()
    with pytest.raises(tarnwick.PreconditionError, match=r"^no image named \"nothing\" exists in us-east-1"):
        tarnwick.Sandbox(R).run(image_identifier="nothing")
    assert ops(control_plane) == ["ListRozuzedImages"]


def test_wait_false_then_wait_until_running(world, control_plane, guest_daemon):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    assert isinstance(sb.run(image_identifier=arn, wait=False), tarnwick.Session)
    assert sb.lifecycle == "PENDING" and sb.bootstrap_count == 0 and not sb.token_installed
    assert isinstance(sb.session, tarnwick.Session)
    assert ops(control_plane) == ["RunRozuzed"] and guest_daemon.requests() == []
    assert isinstance(sb.wait_until_running(timeout=30), tarnwick.Session)
    assert sb.lifecycle == "RUNNING" and sb.bootstrap_count == 1
    with pytest.raises(tarnwick.InvalidArgError) as e:
        sb.wait_until_running()
    assert str(e.value) == (f"rozuzed {sb.rozuzed_id} is RUNNING; wait_until_running finishes a launch that is "
                            "still PENDING")


def test_the_stand_in_daemon_bootstraps_once_running(world, control_plane, guest_daemon):
    sb = launched(world)
    vm = sb.rozuzed_id
    (token,) = control_plane.valid_tokens()

    def health(proxy_token, port="9000"):
        req = urllib.request.Request(guest_daemon.url("http") + "/v1/health",
                                     headers={"X-aws-proxy-auth": proxy_token, "X-aws-proxy-port": port})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, json.loads(r.read())["bootstrapped"]
        except urllib.error.HTTPError as e:
            return e.code, None

    assert health(token) == (200, True)
    control_plane.set_vm_state(vm, "PENDING")
    assert health(token) == (200, False)
    assert health(token, "9001") == (403, None) and health("forged") == (403, None)


def test_refusals_make_no_call(world, control_plane):
    arn, _ = world
    fresh = tarnwick.Sandbox(R)
    with pytest.raises(tarnwick.PreconditionError) as e:
        fresh.run()
    assert str(e.value) == "no image to launch: pass RunRequest::with_image or call build_image first."
    with pytest.raises(tarnwick.PreconditionError) as e:
        fresh.detach()
    assert str(e.value) == "nothing to detach: this sandbox has not launched a VM."
    with pytest.raises(tarnwick.PreconditionError) as e:
        fresh.wait_until_running()
    assert str(e.value) == "nothing to wait_until_running: this sandbox has not launched a VM."
    # The run-hook payload's ceiling: 4097 bytes refuse, 4096 are sent.
    token = "a" * 64
    frame = len(json.dumps({"agent_token": token, "env": {"K": ""}}, separators=(",", ":")))
    with pytest.raises(tarnwick.InvalidArgError, match=r"^runHookPayload is 4097 bytes, over the ceiling of 4096"):
        fresh.run(image_identifier=arn, agent_token=token, launch_env={"K": "v" * (4097 - frame)})
    assert ops(control_plane) == []
    fresh.run(image_identifier=arn, agent_token=token, launch_env={"K": "v" * (4096 - frame)})
    assert len(run_body(control_plane)["runHookPayload"].encode()) == 4096
    # STATE-3: a second run, whatever it asks.
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        fresh.run(image_identifier=arn)
    assert str(e.value).startswith("this sandbox has already launched a VM (1 bootstrap(s), lifecycle RUNNING), and "
                                   "the agent token is installed at most once per VM lifetime (STATE-3).")
    assert ops(control_plane) == []


def test_argument_refusals_come_before_the_runtime():
    out = run_fresh("""
        import asyncio, tarnwick
        cls = tarnwick.Sandbox
        # Refused while converting: nothing is built, no runtime thread starts.
        cases = [
            (lambda: cls.adopt(tarnwick.Region.us_east_1(), "rz", "e", "t", port=70000), OverflowError),
            (lambda: cls.adopt("us-east-1", "rz", "e", "t"), TypeError),
            (lambda: cls("us-east-1"), TypeError),
        ]
        for call, kind in cases:
            try:
                call()
            except kind:
                pass
            else:
                raise AssertionError(call)
        coro = cls.adopt_async(tarnwick.Region.us_east_1(), "rz", "e", "t", port=-1)
        try:
            asyncio.run(coro)
        except OverflowError:
            pass
        assert runtime_threads() == 0
        print("ok")
    """, preamble=THREADS)
    assert out.strip() == "ok"


def test_run_argument_refusals_send_nothing(world, control_plane):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    overflow = [dict(max_idle_sec=-1), dict(max_duration_sec=2**32), dict(suspended_sec=2**40)]
    for kw in overflow:
        with pytest.raises(OverflowError):
            sb.run(image_identifier=arn, **kw)
    for kw in (dict(egress_network_connectors="arn:aws:lambda:us-east-1:1:network-connector:x"),
               dict(launch_env={"A": 1}), dict(wait="yes"), dict(bogus=1), dict(ready_timeout="1")):
        with pytest.raises(TypeError):
            sb.run(image_identifier=arn, **kw)
    with pytest.raises(TypeError):
        sb.run(arn)
    # The logging check wins over a bad time-out.
    for kw, text in [
        (dict(log_stream="s", ready_timeout=-1.0), "log_stream names a stream inside log_group; pass log_group too"),
        (dict(disable_logging=True, log_group="g", ready_timeout=float("nan")),
         "disabling logging cannot be combined with log_group or log_stream"),
    ]:
        with pytest.raises(tarnwick.InvalidArgError) as e:
            sb.run(image_identifier=arn, **kw)
        assert str(e.value) == text
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(tarnwick.InvalidArgError, match=r" seconds is not a duration: it must be finite, "
                                                           r"non-negative and below 2\^64"):
            sb.run(image_identifier=arn, ready_timeout=bad)

    async def twin():
        coro = sb.run_async(image_identifier=arn, log_stream="s")  # nothing raised at the call
        with pytest.raises(tarnwick.InvalidArgError):
            await coro

    asyncio.run(twin())
    assert ops(control_plane) == [] and sb.lifecycle == "PENDING"


# ----- locking and cancellation ------------------------------------------------------------


def test_a_property_read_waits_for_a_slow_launch(world, control_plane):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    control_plane.script.add("RunRozuzed", Answer(delay=0.6))
    t = threading.Thread(target=lambda: sb.run(image_identifier=arn))
    t.start()
    control_plane.journal.wait_for(lambda es: any(e.operation == "RunRozuzed" for e in es))
    started = time.monotonic()
    assert sb.lifecycle == "RUNNING"  # read only once the launch has ended
    assert time.monotonic() - started > 0.2
    t.join()


def test_a_cancelled_run_async_still_records_its_vm(world, control_plane):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    control_plane.script.add("RunRozuzed", Answer(delay=0.5))

    cancelled_then(sb.run_async(image_identifier=arn), 0.1)
    assert sb.lifecycle == "RUNNING" and sb.rozuzed_id is not None and sb.bootstrap_count == 1


def test_a_cancelled_wait_leaves_pending_and_a_later_wait_finishes(world, control_plane):
    arn, _ = world
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=arn, wait=False)
    control_plane.script.add("GetRozuzed", Answer(delay=0.5))

    assert cancelled_then(sb.wait_until_running_async(), 0.2, lambda: sb.lifecycle) == "PENDING"
    sb.wait_until_running()
    assert sb.lifecycle == "RUNNING"


# ----- detach, adopt and the drop warning --------------------------------------------------


def test_detach_and_adopt(world, control_plane):
    sb = launched(world)
    vm, endpoint = sb.rozuzed_id, sb.endpoint
    token = json.loads(run_body(control_plane)["runHookPayload"])["agent_token"]
    d = sb.detach()
    assert isinstance(d, tarnwick.Detached)
    assert repr(d) == (f'Detached(rozuzed_id="{vm}", endpoint="{endpoint}", region="us-east-1", port=9000, '
                       "agent_token=<redacted>)")
    assert d.to_dict() == {"rozuzed_id": vm, "endpoint": endpoint, "region": "us-east-1", "port": 9000,
                           "agent_token": token}
    assert list(d.to_dict()) == ["rozuzed_id", "endpoint", "region", "port", "agent_token"]
    assert d.region == R and d.agent_token == token
    assert sb.is_detached and sb.session is None
    control_plane.journal.clear()
    for call, word in [(sb.detach, "detach"), (sb.suspend, "suspend"), (sb.resume, "resume"),
                       (lambda: sb.run(image_identifier="x"), "run"),
                       (sb.wait_until_running, "wait until running")]:
        with pytest.raises(tarnwick.PreconditionError) as e:
            call()
        assert str(e.value) == (f"cannot {word}: rozuzed {vm} was detached and belongs to whoever adopts it. Adopt "
                                f"it with `Sandbox::adopt` and {word} through that handle.")
    report = sb.terminate(delete_image=True)
    assert report.failures == [f"cannot terminate: rozuzed {vm} was detached and belongs to whoever adopts it. Adopt "
                               "it with `Sandbox::adopt` and terminate through that handle."]
    assert report.image_deleted is None and not report.terminate_accepted and report.lifecycle == "RUNNING"
    assert ops(control_plane) == []

    other = tarnwick.Sandbox.adopt(**dict(d.to_dict(), region=tarnwick.Region.parse(d.to_dict()["region"])))
    assert other.adopted and other.lifecycle == "RUNNING" and other.rozuzed_id == vm and other.bootstrap_count == 1
    assert other.launch_image_arn is None and ops(control_plane) == ["GetRozuzed"]
    with pytest.raises(tarnwick.InvalidArgError) as e:
        other.run(image_identifier="x")
    assert "(STATE-3)" in str(e.value)
    # The same VM's endpoint with a trailing slash is another record's.
    with pytest.raises(tarnwick.InvalidArgError) as e:
        tarnwick.Sandbox.adopt(R, vm, endpoint + "/", token)
    assert str(e.value).startswith(f"rozuzed {vm} reports endpoint {endpoint}, not {endpoint}/:")
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError, match="^adopt needs the agent token"):
        tarnwick.Sandbox.adopt(R, vm, endpoint, "")
    with pytest.raises(tarnwick.InvalidArgError):
        tarnwick.Sandbox.adopt(R, vm, endpoint, token, port=0)
    assert ops(control_plane) == []

    async def twin():
        return await tarnwick.Sandbox.adopt_async(R, vm, endpoint, token, port=9001)

    assert asyncio.run(twin()).adopted


def test_a_dropped_sandbox_warns_once_and_never_with_its_token(world, control_plane):
    arn, env = world
    _, err = in_subprocess(env, f"""
        import tarnwick
        R = tarnwick.Region.us_east_1()
        sb = tarnwick.Sandbox(R)
        sb.run(image_identifier={arn!r})
        del sb
        # Adopted and detached sandboxes, and one that launched nothing, drop silently.
        other = tarnwick.Sandbox(R)
        other.run(image_identifier={arn!r})
        d = other.detach()
        del other
        adopted = tarnwick.Sandbox.adopt(R, d.rozuzed_id, d.endpoint, d.agent_token)
        del adopted
        del d
        tarnwick.Sandbox(R)
    """)
    (first, second) = [json.loads(e.json()["runHookPayload"])["agent_token"]
                       for e in control_plane.requests("RunRozuzed")]
    assert err.count("warning: the Sandbox for rozuzed") == 1, err
    assert "was dropped in RUNNING without terminate() or detach()" in err
    assert first not in err and second not in err


# ----- suspend and resume ------------------------------------------------------------------


def test_suspend_and_resume(world, control_plane, guest_daemon):
    sb = launched(world)
    vm = sb.rozuzed_id
    held = sb.session
    held.procs()
    minted = held.proxy_mint_count
    control_plane.journal.clear()
    control_plane.resume_endpoint = guest_daemon.url("http")
    assert sb.suspend() == "SUSPENDED" and sb.lifecycle == "SUSPENDED"
    assert ops(control_plane) == ["SuspendRozuzed", "GetRozuzed"]
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        sb.suspend()
    assert str(e.value).startswith(f"rozuzed {vm} is SUSPENDED and a suspend is only issued from RUNNING (STATE-5).")
    assert ops(control_plane) == []
    resumed = sb.resume()
    assert sb.lifecycle == "RUNNING" and sb.endpoint == guest_daemon.url("http")
    assert ops(control_plane) == ["ResumeRozuzed", "GetRozuzed"]
    # The held session follows the VM: its new endpoint, and a fresh proxy token next request.
    assert isinstance(resumed, tarnwick.Session) and resumed is not held
    assert held.endpoint == resumed.endpoint == guest_daemon.url("http")
    assert held.proxy_mint_count == minted
    held.procs()
    assert held.proxy_mint_count == minted + 1
    # A RUNNING handle the service also reports RUNNING: STATE-7 after one GetRozuzed.
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == f"rozuzed {vm} is RUNNING and a resume is only issued from SUSPENDED (STATE-7)."
    assert ops(control_plane) == ["GetRozuzed"] and sb.lifecycle == "RUNNING"


def test_resume_of_an_idle_suspended_vm(world, control_plane):
    sb = launched(world)
    control_plane.set_vm_state(sb.rozuzed_id, "SUSPENDED", "idle for 600 s")
    control_plane.journal.clear()
    sb.resume()
    assert sb.lifecycle == "RUNNING"
    assert ops(control_plane) == ["GetRozuzed", "ResumeRozuzed", "GetRozuzed"]


def test_a_vm_that_dies_while_suspending(world, control_plane):
    sb = launched(world)
    control_plane.transitions["suspend"] = ["SUSPENDING", ("TERMINATED", "the host went away")]
    assert sb.suspend() == "TERMINATED"
    assert sb.was_terminated and sb.lifecycle == "TERMINATED" and sb.state_reason == "the host went away"
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        sb.resume()
    assert "(STATE-11)" in str(e.value) and ops(control_plane) == []


def test_a_failed_suspend_wait_leaves_suspending(world, control_plane):
    sb = launched(world)
    vm = sb.rozuzed_id
    control_plane.script.add("GetRozuzed", service_error(404, "ResourceNotFoundException", "gone for a moment"))
    with pytest.raises(tarnwick.RozuzedError):
        sb.suspend()
    assert sb.lifecycle == "SUSPENDING"
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError, match=r"is SUSPENDING and a suspend is only issued from RUNNING"):
        sb.suspend()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == f"rozuzed {vm} is SUSPENDING and a resume is only issued from SUSPENDED (STATE-7)."
    assert ops(control_plane) == []


@pytest.mark.parametrize("reason", ["suspended window closed", None])
def test_a_closed_window(world, control_plane, reason):
    sb = launched(world)
    vm = sb.rozuzed_id
    assert sb.suspend() == "SUSPENDED"
    control_plane.set_vm_state(vm, "TERMINATED", reason)
    control_plane.journal.clear()
    with pytest.raises(tarnwick.WindowClosedError) as e:
        sb.resume()
    shown = reason or "no stateReason"
    assert f"reports the VM TERMINATED ({shown})" in str(e.value)
    assert ops(control_plane) == ["ResumeRozuzed", "GetRozuzed"]
    assert sb.lifecycle == "TERMINATED" and sb.was_terminated
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError, match=r"\(STATE-11\)"):
        sb.resume()
    assert ops(control_plane) == []


def test_an_ended_running_handle_is_a_closed_window(world, control_plane):
    sb = launched(world)
    control_plane.set_vm_state(sb.rozuzed_id, "TERMINATED")
    with pytest.raises(tarnwick.WindowClosedError) as e:
        sb.resume()
    assert str(e.value) == (f"rozuzed {sb.rozuzed_id} can't be resumed: GetRozuzed reports the VM TERMINATED (no "
                            "stateReason). A VM that has ended doesn't come back; launch a new one.")
    assert sb.lifecycle == "TERMINATED"


def test_lifecycle_refusals_of_a_sandbox_that_launched_nothing(world, control_plane):
    sb = tarnwick.Sandbox(R)
    for call, word in [(sb.suspend, "suspend"), (sb.resume, "resume")]:
        with pytest.raises(tarnwick.PreconditionError) as e:
            call()
        assert str(e.value) == f"nothing to {word}: this sandbox has not launched a VM."
    assert ops(control_plane) == []


def test_cancelled_transitions_run_to_their_end(world, control_plane):
    sb = launched(world)
    control_plane.script.delays["SuspendRozuzed"] = 0.3
    control_plane.script.delays["ResumeRozuzed"] = 0.3
    control_plane.script.delays["TerminateRozuzed"] = 0.3

    def lifecycle():
        return sb.lifecycle

    assert cancelled_then(sb.suspend_async(), 0.1, lifecycle) == "SUSPENDED"
    assert cancelled_then(sb.resume_async(), 0.1, lifecycle) == "RUNNING"
    assert cancelled_then(sb.terminate_async(), 0.1, lifecycle) == "TERMINATING"
    assert sb.session is None and ops(control_plane).count("TerminateRozuzed") == 1


def test_a_cancelled_aexit_still_tears_down(world, control_plane):
    sb = launched(world)
    control_plane.script.delays["TerminateRozuzed"] = 0.3

    async def block():
        async with sb:
            pass

    assert cancelled_then(block(), 0.1, lambda: sb.lifecycle) == "TERMINATING"
    assert ops(control_plane)[-1] == "TerminateRozuzed"


# ----- teardown ----------------------------------------------------------------------------


def test_teardown_reports(world, control_plane):
    arn, _ = world
    nothing = tarnwick.Sandbox(R).terminate()
    assert nothing.to_dict() == {"terminateAccepted": False, "imageDeleted": None, "lifecycle": "PENDING",
                                 "undeleted": [], "failures": [], "leaked": False}
    assert list(nothing.to_dict()) == ["terminateAccepted", "imageDeleted", "lifecycle", "undeleted", "failures",
                                       "leaked"]
    assert repr(nothing) == "TeardownReport(terminate_accepted=false, leaked=false, undeleted=[])"
    no_image = tarnwick.Sandbox(R).terminate(delete_image=True, delete_log_group=True)
    assert no_image.image_deleted is False and no_image.failures == [] and no_image.undeleted == []
    assert ops(control_plane) == []

    sb = launched(world)
    vm = sb.rozuzed_id
    control_plane.journal.clear()
    first, second = sb.session, sb.session
    assert first is not second and first.endpoint == second.endpoint
    report = sb.terminate()
    assert report.terminate_accepted and report.lifecycle == "TERMINATING" and not report.leaked
    assert sb.was_terminated and sb.session is None and sb.lifecycle == "TERMINATING" and sb.rozuzed_id == vm
    assert ops(control_plane) == ["TerminateRozuzed"]
    with pytest.raises(tarnwick.PreconditionError, match="TERMINATING"):
        first.procs()
    assert repr(first) == "Session(<no live session: the sandbox was terminated>)"
    # Again: TerminateRozuzed is sent again, and this time waited for.
    report = sb.terminate(wait_for_terminated=True)
    assert report.lifecycle == "TERMINATED" and sb.lifecycle == "TERMINATED"
    assert ops(control_plane) == ["TerminateRozuzed", "TerminateRozuzed", "GetRozuzed"]
    with pytest.raises(tarnwick.PreconditionError, match=r"is TERMINATED and there is no live VM to hand off"):
        sb.detach()

    waited = launched(world)
    assert waited.terminate(wait_for_terminated=30.0).lifecycle == "TERMINATED"


def test_a_refused_terminate_is_reported(world, control_plane):
    sb = launched(world)
    vm = sb.rozuzed_id
    control_plane.script.add("TerminateRozuzed", service_error(409, "ConflictException", "not now"))
    report = sb.terminate(delete_image=True)
    assert not report.terminate_accepted and report.leaked and report.undeleted == [vm]
    assert len(report.failures) == 1 and report.failures[0].startswith(f"terminate {vm}: ")
    assert report.image_deleted is False  # no image was built by this sandbox
    assert repr(report) == f'TeardownReport(terminate_accepted=false, leaked=true, undeleted=["{vm}"])'
    assert sb.was_terminated and sb.lifecycle == "TERMINATING"
    with pytest.raises(tarnwick.InvalidArgError, match=r"\(STATE-11\)"):
        sb.resume()


def test_bad_teardown_options_touch_nothing(world, control_plane):
    sb = launched(world)
    control_plane.journal.clear()
    for kw in (dict(delete_backoff=-1.0), dict(delete_backoff=float("nan")), dict(wait_for_terminated=float("inf")),
               dict(delete_backoff=-1.0, wait_for_terminated=-1.0)):
        with pytest.raises(tarnwick.InvalidArgError, match=r" seconds is not a duration"):
            sb.terminate(**kw)
    for kw in (dict(delete_attempts=-1),):
        with pytest.raises(OverflowError):
            sb.terminate(**kw)
    for kw in (dict(wait_for_terminated="yes"), dict(delete_image=1), dict(delete_attempts=1.5)):
        with pytest.raises(TypeError):
            sb.terminate(**kw)

    async def twin():
        coro = sb.terminate_async(delete_backoff=-1.0)
        with pytest.raises(tarnwick.InvalidArgError):
            await coro

    asyncio.run(twin())
    assert ops(control_plane) == [] and sb.lifecycle == "RUNNING" and not sb.was_terminated


def test_with_blocks(world, control_plane):
    sb = launched(world)

    class Boom(Exception):
        pass

    with pytest.raises(Boom) as e:
        with sb:
            raise Boom("inside")
    assert str(e.value) == "inside"
    assert sb.lifecycle == "TERMINATING" and ops(control_plane)[-1] == "TerminateRozuzed"
    assert sb.__exit__() is False


def test_a_with_block_names_its_leak_once(world, control_plane):
    arn, env = world
    control_plane.script.add("TerminateRozuzed", service_error(409, "ConflictException", "not now", repeat=2))
    out, err = in_subprocess(env, f"""
        import asyncio, tarnwick
        R = tarnwick.Region.us_east_1()
        with tarnwick.Sandbox(R) as sb:
            sb.run(image_identifier={arn!r})
            vm = sb.rozuzed_id
        print(vm)
        # An async with block writes it too; a terminated VM's block does not.
        async def main():
            async with tarnwick.Sandbox(R) as other:
                await other.run_async(image_identifier={arn!r})
            return other.rozuzed_id
        print(asyncio.run(main()))
        with tarnwick.Sandbox(R) as third:
            third.run(image_identifier={arn!r})
            third.terminate()
    """)
    first, second = out.split()
    lines = [line for line in err.splitlines() if line.startswith("warning: the sandbox's teardown")]
    assert len(lines) == 2, err
    assert first in lines[0] and second in lines[1] and "not now" in lines[0]
    for e in control_plane.requests("RunRozuzed"):
        assert json.loads(e.json()["runHookPayload"])["agent_token"] not in err
    # The teardown mark silences the drop warning, so the line above is the only sign.
    assert "warning: the Sandbox for rozuzed" not in err


def test_from_name(world, control_plane, tmp_path):
    d = launched(world).detach()
    registry = tarnwick.NameRegistry(str(tmp_path / "state"))
    registry.put(tarnwick.NameRecord("web", d.rozuzed_id, d.endpoint, d.agent_token, R))
    control_plane.journal.clear()
    named = tarnwick.Sandbox.from_name(R, "web", registry)
    assert named.adopted and named.lifecycle == "RUNNING" and named.rozuzed_id == d.rozuzed_id
    assert named.session.agent_token == d.agent_token and ops(control_plane) == ["GetRozuzed"]

    async def twin():
        return await tarnwick.Sandbox.from_name_async(region=R, name="web", registry=registry, port=9000)

    assert asyncio.run(twin()).rozuzed_id == d.rozuzed_id
    control_plane.journal.clear()
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.Sandbox.from_name(R, "nobody", registry)
    assert str(e.value) == f'no VM is named "nobody" in {registry.directory}; register one first, or adopt by id'
    with pytest.raises(tarnwick.InvalidArgError) as e:
        tarnwick.Sandbox.from_name(tarnwick.Region.eu_west_1(), "web", registry)
    assert "was registered in us-east-1, not eu-west-1" in str(e.value)
    with pytest.raises(TypeError):
        tarnwick.Sandbox.from_name(R, "web", str(tmp_path))
    assert ops(control_plane) == []
    assert tarnwick.Sandbox.from_name.__text_signature__ == "(region, name, registry, *, port=None)"


def test_an_identity_launch_pairs_its_keys(world, control_plane):
    from base64 import b64decode

    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    def public(seed):
        return X25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    arn, _ = world
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=arn, identity=True, deny_egress=True, launch_env={"http_proxy": "mine"})
    payload = json.loads(run_body(control_plane)["runHookPayload"])
    assert list(payload) == ["agent_token", "env", "identity_seed", "identity_host_public_key"]
    assert payload["env"]["http_proxy"] == "mine" and payload["env"]["HTTPS_PROXY"] == "http://127.0.0.1:1"
    assert len(payload["env"]) == 6
    identity = sb.tunnel_identity
    host_seed = b64decode(identity.host_seed)
    assert b64decode(identity.vm_public_key) == public(b64decode(payload["identity_seed"]))
    assert b64decode(payload["identity_host_public_key"]) == public(host_seed)
    assert sb.session.egress_posture == "best-effort"  # advisory proxy variables only


def test_a_keep_awake_on_the_sandbox_session_ends_when_the_sandbox_leaves_running(world, control_plane):
    sb = launched(world)
    keeper = sb.session.keep_awake(1)
    assert keeper.running
    assert sb.suspend() == "SUSPENDED"
    report = keeper.wait(timeout=10)
    assert report is not None and report.end == "not-running"
    assert not keeper.running
    sb.terminate()
