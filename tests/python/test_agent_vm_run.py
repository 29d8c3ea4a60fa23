"""AgentVm launched and torn down, with agent access and prompts, over the control-plane and
guest-daemon stand-ins (every launched VM's daemon is the guest stand-in)."""

import asyncio
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick
from frame_helpers import cancel_after, cancel_when
from peers.scripting import Answer, service_error

R = tarnwick.Region.us_east_1()
CLAUDE = tarnwick.AgentSpec.claude_code()
CODEX = tarnwick.AgentSpec.codex()
CHOWN = ("chown -R 1000:1000 /workspace",)
NOT_LAUNCHED = "this agent VM has not been launched; call `launch` first."
DURATION = "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"
CONNECTOR = "arn:aws:lambda:us-east-1:123456789012:network-connector:vpc1"


@pytest.fixture
def world(control_plane, guest_daemon, use_peers):
    env = use_peers()
    guest_daemon.serve_launches(control_plane)
    # The ownership hand-off's chown must not run on this machine: a stand-in command answers.
    guest_daemon.exec_settings.substitutes[CHOWN] = ["exit 0"]
    return control_plane.add_image("img"), env


def ops(control_plane):
    return [e.operation for e in control_plane.requests()]


def run_bodies(control_plane):
    return [e.json() for e in control_plane.requests("RunRozuzed")]


def launched(world, agents=None, **kw):
    arn, _ = world
    vm = tarnwick.AgentVm(R, agents)
    vm.launch(image_identifier=arn, **kw)
    return vm


def agent_line(spec, task):
    """The command line a prompt of `task` sends for `spec` (the default permission mode)."""
    quoted = "'" + task.replace("'", "'\\''") + "'"
    return spec.headless_command.replace("'<TASK>'", quoted)


def script_agent(guest_daemon, spec, task, script):
    guest_daemon.exec_settings.substitutes[(agent_line(spec, task),)] = [script]


def token_for(region=R, ttl=3600):
    return tarnwick.mint_bedrock_token_with_credentials(
        region, access_key_id="AKIDEXAMPLE", secret_access_key="secret", credentials_expires_at=time.time() + ttl)


# ----- launch ------------------------------------------------------------------------------


def test_launch_request_and_what_it_leaves(world, control_plane, guest_daemon):
    arn, _ = world
    vm = tarnwick.AgentVm(R, [CODEX, CLAUDE])
    assert vm.session is None
    assert repr(vm) == 'AgentVm(agents=["codex", "claude-code"], lifecycle="PENDING", rozuzed_id=None)'
    session = vm.launch(image_identifier=arn)
    assert isinstance(session, tarnwick.Session)
    (body,) = run_bodies(control_plane)
    assert re.fullmatch(r"run-agent-vm-claude-code-codex-[0-9a-f]{16}", body["clientToken"])
    (managed,) = body["egressNetworkConnectors"]
    assert managed != CONNECTOR and ":network-connector:" in managed
    assert body["idlePolicy"]["maxIdleDurationSeconds"] == 600
    assert body["idlePolicy"]["suspendedDurationSeconds"] == 600
    assert body["maximumDurationInSeconds"] == 3600
    token = json.loads(body["runHookPayload"])["agent_token"]
    vm_id = vm.sandbox.rozuzed_id
    assert repr(vm) == f'AgentVm(agents=["codex", "claude-code"], lifecycle="RUNNING", rozuzed_id=Some("{vm_id}"))'
    assert token not in repr(vm)
    first, second = vm.session, vm.session
    assert first is not second and first.endpoint == second.endpoint == session.endpoint
    assert vm.sandbox is not vm.sandbox and vm.sandbox.lifecycle == "RUNNING"

    control_plane.journal.clear()
    # The sandbox's own refusal, InvalidArg as the launch defines it, whatever the agent VM's summary says.
    with pytest.raises(tarnwick.InvalidArgError, match=r"\(STATE-3\)"):
        vm.launch(image_identifier=arn)
    assert ops(control_plane) == []

    for connectors, want in [([], [managed]), ([CONNECTOR], [CONNECTOR])]:
        other = launched(world, egress_network_connectors=connectors, client_token=f"mine-{len(connectors)}", agent_token="f" * 64,
                         max_idle_sec=900,
                         suspended_sec=60, max_duration_sec=7200)
        body = run_bodies(control_plane)[-1]
        assert body["egressNetworkConnectors"] == want
        assert body["clientToken"] == f"mine-{len(connectors)}" and body["maximumDurationInSeconds"] == 7200
        assert (body["idlePolicy"]["maxIdleDurationSeconds"], body["idlePolicy"]["suspendedDurationSeconds"]) == \
            (900, 60)
        other.terminate()


@pytest.mark.parametrize("kw,kind,match", [
    (dict(ready_timeout=-1.0), tarnwick.InvalidArgError, f"^{re.escape(DURATION)}$"),
    (dict(disable_logging=True, log_group="/g"), tarnwick.InvalidArgError,
     "^disabling logging cannot be combined with log_group or log_stream$"),
    (dict(log_stream="s"), tarnwick.InvalidArgError, "^log_stream names a stream inside log_group"),
    (dict(max_idle_sec=-1), OverflowError, None),
    (dict(egress=True), TypeError, None),
    (dict(image_identifier=None), TypeError, None),
    (dict(image_identifier=...), TypeError, None),
])
def test_launch_refusals_send_nothing(world, control_plane, kw, kind, match):
    arn, _ = world
    kw = dict(dict(image_identifier=arn), **kw)
    if kw["image_identifier"] is ...:
        del kw["image_identifier"]
    vm = tarnwick.AgentVm(R)
    with pytest.raises(kind, match=match):
        vm.launch(**kw)
    with pytest.raises(kind, match=match):
        asyncio.run(vm.launch_async(**kw))
    assert ops(control_plane) == [] and vm.session is None


def test_a_cancelled_launch_async_still_launches(world, control_plane):
    arn, _ = world
    vm = tarnwick.AgentVm(R)
    control_plane.script.add("RunRozuzed", Answer(delay=0.5))

    cancel_after(vm.launch_async(image_identifier=arn), 0.1)
    report = vm.terminate()  # waits for the launch the cancelled twin left running
    assert report.terminate_accepted and ops(control_plane).count("RunRozuzed") == 1


# ----- teardown ----------------------------------------------------------------------------


def test_teardown_settings(world, control_plane):
    vm = launched(world)
    control_plane.journal.clear()
    for kw in (dict(delete_backoff=-1.0), dict(delete_backoff=-1.0, wait_for_terminated="x")):
        with pytest.raises((tarnwick.InvalidArgError, TypeError)):
            vm.terminate(**kw)
    with pytest.raises(tarnwick.InvalidArgError, match=re.escape(DURATION)):
        vm.terminate(delete_backoff=-1.0, wait_for_terminated=-1.0)
    assert ops(control_plane) == [] and vm.sandbox.lifecycle == "RUNNING"

    report = vm.terminate()
    assert report.terminate_accepted and report.lifecycle == "TERMINATING" and report.image_deleted is None
    assert ops(control_plane) == ["TerminateRozuzed"] and vm.session is None
    assert vm.terminate(wait_for_terminated=True).lifecycle == "TERMINATED"

    # An int is seconds, not a flag: the wait gives up after one second.
    stuck = launched(world)
    control_plane.transitions["terminate"] = ["TERMINATING"]
    started = time.monotonic()
    report = stuck.terminate(wait_for_terminated=1)
    assert report.lifecycle == "TERMINATING" and report.terminate_accepted
    assert 0.9 < time.monotonic() - started < 10


def test_with_blocks(world, control_plane):
    arn, _ = world

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with tarnwick.AgentVm(R) as vm:
            assert vm.__enter__() is vm
            vm.launch(image_identifier=arn)
            raise Boom("inside")
    assert vm.sandbox.lifecycle == "TERMINATING" and ops(control_plane)[-1] == "TerminateRozuzed"
    assert vm.__exit__() is False

    async def block():
        async with tarnwick.AgentVm(R) as other:
            assert await other.__aenter__() is other
            await other.launch_async(image_identifier=arn)
        return other

    other = asyncio.run(block())
    assert other.sandbox.lifecycle == "TERMINATING"


def test_a_cancelled_aexit_still_terminates(world, control_plane):
    vm = launched(world)
    control_plane.script.delays["TerminateRozuzed"] = 0.4

    async def block():
        async with vm:
            pass

    cancel_after(block(), 0.1)
    assert vm.sandbox.lifecycle == "TERMINATING" and ops(control_plane).count("TerminateRozuzed") == 1


def test_a_with_block_names_its_leak_once(world, control_plane):
    arn, env = world
    control_plane.script.add("TerminateRozuzed", service_error(409, "ConflictException", "not now", repeat=2))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import asyncio, tarnwick
        R = tarnwick.Region.us_east_1()
        with tarnwick.AgentVm(R) as vm:
            vm.launch(image_identifier={arn!r})
        print(vm.sandbox.rozuzed_id)
        async def main():
            async with tarnwick.AgentVm(R) as other:
                await other.launch_async(image_identifier={arn!r})
            return other.sandbox.rozuzed_id
        print(asyncio.run(main()))
        with tarnwick.AgentVm(R) as third:
            third.launch(image_identifier={arn!r})
            third.terminate()
    """)], capture_output=True, text=True, timeout=120, env=dict(env, PYTHONPATH=":".join(sys.path)))
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.split()
    lines = [line for line in out.stderr.splitlines() if line.startswith("warning: the sandbox's teardown")]
    assert len(lines) == 2, out.stderr
    assert first in lines[0] and second in lines[1] and "not now" in lines[0]
    for body in run_bodies(control_plane):
        assert json.loads(body["runHookPayload"])["agent_token"] not in out.stderr


def test_detach_and_adopt_with_the_same_agents(world, control_plane):
    vm = launched(world, [CODEX])
    d = vm.detach()
    assert isinstance(d, tarnwick.Detached) and vm.session is None
    with pytest.raises(tarnwick.PreconditionError):
        vm.detach()
    again = tarnwick.AgentVm.adopt(R, d.rozuzed_id, d.endpoint, d.agent_token, [CODEX])
    assert again.session is not None and again.sandbox.adopted
    assert repr(again) == f'AgentVm(agents=["codex"], lifecycle="RUNNING", rozuzed_id=Some("{d.rozuzed_id}"))'
    again.terminate()


# ----- agent access ------------------------------------------------------------------------


def test_install_access(world, guest_daemon):
    vm = launched(world, [CODEX, CLAUDE])
    minted = vm.install_access()
    assert isinstance(minted, tarnwick.BearerToken) and minted.region == R
    assert time.time() < minted.expires_at <= time.time() + 43200 + 1
    env_file = open(guest_daemon.guest_path("/workspace/.agent-env")).read()
    assert minted.expose() in env_file and 'AWS_REGION="us-east-1"' in env_file
    assert os.path.exists(guest_daemon.guest_path("/workspace/.codex/config.toml"))
    marker = json.loads(open(guest_daemon.guest_path("/workspace/.agent-vm.json")).read())
    assert [row["agent"] for row in marker["agents"]] == ["claude-code", "codex"]
    assert minted.expose() not in repr(vm) + repr(minted)

    # A caller's token is installed with its own region; its ttl_seconds is never read.
    given = token_for(tarnwick.Region.us_west_2())
    used = asyncio.run(vm.install_access_async(token=given, ttl_seconds=-5.0))
    assert used.expose() == given.expose() and used is not given
    assert given.expose() in open(guest_daemon.guest_path("/workspace/.agent-env")).read()
    short = vm.install_access(ttl_seconds=60.0)
    assert short.expires_at <= time.time() + 61


def test_install_access_refusals(world, control_plane, use_peers):
    arn, _ = world
    with pytest.raises(tarnwick.PreconditionError, match=f"^{re.escape(NOT_LAUNCHED)}$"):
        tarnwick.AgentVm(R).install_access()  # minted first, then refused
    with pytest.raises(tarnwick.InvalidArgError, match=f"^{re.escape(DURATION)}$"):
        tarnwick.AgentVm(R).install_access(ttl_seconds=-1.0)
    vm = tarnwick.AgentVm(R)
    with pytest.raises(TypeError):
        vm.install_access(token="bedrock-api-key-x")
    # Without credentials: the mint fails at once, even while another thread holds the lock.
    control_plane.script.add("RunRozuzed", Answer(delay=3.0))
    t = threading.Thread(target=lambda: vm.launch(image_identifier=arn))
    t.start()
    control_plane.journal.wait_for(lambda es: any(e.operation == "RunRozuzed" for e in es))
    use_peers(credentials=None)
    started = time.monotonic()
    with pytest.raises(tarnwick.InvalidArgError, match=re.escape("-5.0 seconds is not a duration")):
        vm.install_access(ttl_seconds=-5.0)
    with pytest.raises(tarnwick.CredentialsError):
        vm.install_access()
    assert time.monotonic() - started < 1.5
    t.join()
    vm.terminate()
    with pytest.raises(tarnwick.PreconditionError, match=f"^{re.escape(NOT_LAUNCHED)}$"):
        vm.install_access(token=token_for())
    with pytest.raises(tarnwick.CredentialsError):
        vm.install_access()


# ----- prompts -----------------------------------------------------------------------------


def test_prompt_sync_returns_the_acknowledged_result(world, control_plane, guest_daemon):
    vm = launched(world)
    script_agent(guest_daemon, CLAUDE, "fix it", "echo done; exit 3")
    result = vm.prompt_sync("claude-code", "fix it")
    assert result.exit_code == 3 and result.stdout == "done\n"
    (start,) = [e.json() for e in guest_daemon.requests("exec_start")][-1:]
    assert start["timeout_sec"] == 900.0 and (start["user"], start["group"]) == (1000, 1000)
    assert start["cwd"] == "/workspace" and start["command"] == [agent_line(CLAUDE, "fix it")]
    assert [e for e in guest_daemon.requests() if e.operation == "exec_ack"]
    again = asyncio.run(vm.prompt_sync_async(agent="claude-code", task="fix it", timeout=30.0, exec_id="x-mine"))
    assert again.exit_code == 3 and again.exec_id == "x-mine"
    assert [e.json() for e in guest_daemon.requests("exec_start")][-1]["timeout_sec"] == 30.0


def test_prompt_returns_while_the_task_runs(world, guest_daemon):
    vm = launched(world)
    script_agent(guest_daemon, CLAUDE, "slow", "sleep 4; exit 0")
    started = time.monotonic()
    handle = vm.prompt("claude-code", "slow", timeout_sec=30.0)
    assert time.monotonic() - started < 2.0
    assert repr(vm).startswith("AgentVm(")  # the lock is free while the task runs
    assert handle.wait(timeout=30).exit_code == 0
    handle = asyncio.run(vm.prompt_async("claude-code", "slow", exec_id="x-two"))
    assert handle.exec_id == "x-two"


@pytest.mark.parametrize("args,kw,message", [
    (("codex", "t"), {}, "this VM carries claude-code, not codex."),
    (("gemini", "t"), {}, 'unknown agent "gemini". An agent VM installs one or both of: claude-code, codex.'),
    (("claude-code", "t"), dict(permission_mode="Unrestricted"), "permission mode must be agent-default or unrestricted"),
    (("codex", "t"), dict(permission_mode="x", timeout_sec=-1.0), DURATION),
])
def test_prompt_refusals_come_before_the_lock(world, control_plane, args, kw, message):
    arn, _ = world
    vm = tarnwick.AgentVm(R)
    control_plane.script.add("RunRozuzed", Answer(delay=3.0))
    t = threading.Thread(target=lambda: vm.launch(image_identifier=arn))
    t.start()
    control_plane.journal.wait_for(lambda es: any(e.operation == "RunRozuzed" for e in es))
    started = time.monotonic()
    sync_kw = {("timeout" if k == "timeout_sec" else k): v for k, v in kw.items()}
    for call in (lambda: vm.prompt(*args, **kw), lambda: vm.prompt_sync(*args, **sync_kw),
                 lambda: asyncio.run(vm.prompt_async(*args, **kw))):
        with pytest.raises(tarnwick.InvalidArgError) as e:
            call()
        assert str(e.value) == message
    assert time.monotonic() - started < 1.5
    t.join()
    vm.terminate()


def test_prompt_checks_after_the_launched_check(world, guest_daemon):
    unlaunched = tarnwick.AgentVm(R)
    for call in (lambda: unlaunched.prompt_sync("claude-code", "\n", timeout=0.0),
                 lambda: unlaunched.prompt("claude-code", " ", timeout_sec=0.0)):
        with pytest.raises(tarnwick.PreconditionError, match=f"^{re.escape(NOT_LAUNCHED)}$"):
            call()
    vm = launched(world)
    for call, message in [
        (lambda: vm.prompt_sync("claude-code", "\n"), "the task is empty."),
        (lambda: vm.prompt("claude-code", "  ", timeout_sec=0.0), "the task is empty."),
        (lambda: vm.prompt_sync("claude-code", "t", timeout=0.0), "execution timeout must be positive"),
    ]:
        with pytest.raises(tarnwick.InvalidArgError, match=f"^{re.escape(message)}"):
            call()
    with pytest.raises(TypeError):
        vm.prompt_sync("claude-code", "t", timeout=None)
    assert guest_daemon.requests("exec_start") == []
    vm.terminate()
    for call in (lambda: vm.prompt("claude-code", "t"), lambda: vm.prompt_sync("claude-code", "t"),
                 lambda: vm.install_access(token=token_for())):
        with pytest.raises(tarnwick.PreconditionError, match=f"^{re.escape(NOT_LAUNCHED)}$"):
            call()


def test_prompt_sync_holds_the_lock_and_a_cancel_frees_it(world, guest_daemon):
    vm = launched(world)
    script_agent(guest_daemon, CLAUDE, "long", "sleep 1.2; exit 0")
    done = {}
    t = threading.Thread(target=lambda: done.setdefault("result", vm.prompt_sync("claude-code", "long")))
    t.start()
    while not guest_daemon.requests("exec_start"):
        time.sleep(0.02)
    text = repr(vm)  # waits until the prompt_sync ends
    # The acknowledgement went out before the lock came free.
    assert guest_daemon.requests("exec_ack") and text.startswith("AgentVm(")
    t.join()

    script_agent(guest_daemon, CLAUDE, "longer", "sleep 5; exit 0")

    cancel_when(vm.prompt_sync_async("claude-code", "longer"), lambda: len(guest_daemon.requests("exec_start")) == 2)
    started = time.monotonic()
    assert vm.session is not None  # the lock is free again while the task runs on
    assert time.monotonic() - started < 2.5
    exec_id = guest_daemon.requests("exec_start")[-1].json()["exec_id"]
    assert vm.session.exec(exec_id).wait(timeout=30).exit_code == 0


def test_surface_texts():
    cls = tarnwick.AgentVm
    assert cls.launch.__doc__.startswith("Launches with egress and waits for the daemon to answer.")
    assert cls.launch_async.__doc__.startswith("The awaitable twin of `launch`, with its keywords.")
    assert cls.terminate_async.__doc__ == "The awaitable twin of `terminate`; see `Sandbox.terminate_async`."
    assert cls.prompt.__text_signature__ == (
        '($self, agent, task, *, timeout_sec=None, exec_id=None, permission_mode="agent-default", '
        "reap_group_on_exit=False)")
    assert cls.prompt_sync.__doc__ == ("Start, wait, ack: one task's whole result. `timeout` defaults to 900 seconds,\n"
                                       "because agent tasks run minutes, and is also the daemon-side budget.")
    assert cls.prompt_sync_async.__doc__ == (
        "The awaitable twin of `prompt_sync`. Cancelling it stops the wait; the task keeps\n"
        "running in the VM until its own timeout.")
    assert cls.install_access.__text_signature__ == "($self, *, token=None, ttl_seconds=None)"
    assert cls.__enter__.__text_signature__ == "($self)"
    assert cls.session.__doc__ == "The session, once `launch` has run."
