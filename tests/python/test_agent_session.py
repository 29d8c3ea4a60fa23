"""The agent module functions on a session, against the guest-daemon stand-in: the files the
install writes (path, mode, bytes), the commands it and the prompts start, the marker read
back, and the refusals that send nothing. The ownership hand-off's `chown` never runs here:
the stand-in runs a scripted stand-in command in its place."""

import asyncio
import json
import os
import re
import stat
import subprocess
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from tarnwick import AgentSpec
from peers.guest_daemon import Fault
from peers.scripting import Answer

from test_agent_files import HOSTILE, uploads

R = tarnwick.Region.us_west_2()
CHOWN = ("chown -R 1000:1000 /workspace",)
ENV, CODEX, MARKER = "/workspace/.agent-env", "/workspace/.codex/config.toml", "/workspace/.agent-vm.json"
DEFAULT_MODELS = {"claude-code": "global.anthropic.claude-opus-5", "codex": "global.openai.gpt-5.6-sol"}
NO_MARKER = ("/workspace/.agent-vm.json is not in this VM, so it was not provisioned as an agent VM. `tarnwick "
             "agent-up --vm-name <NAME>` installs an agent and writes the marker; `--agent` names one explicitly when "
             "the marker is absent.")


def token_for(region=R):
    return tarnwick.mint_bedrock_token_with_credentials(
        region, access_key_id="AKIDEXAMPLE", secret_access_key="secret", credentials_expires_at=time.time() + 3600)


def handoff_outcome(daemon, script):
    daemon.exec_settings.substitutes[CHOWN] = [script]  # run through the shell, as the hand-off is


@pytest.fixture
def direct(guest_daemon):
    handoff_outcome(guest_daemon, "exit 0")
    guest_daemon.exec_settings.start_answers_at_exit = True  # the hand-off's first poll finds it done
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


@pytest.fixture(params=["direct", "sandbox-held"])
def session(request, direct):
    return direct if request.param == "direct" else testing.sandbox_cell(direct).session()


def exec_starts(daemon):
    return [e.json() for e in daemon.requests("exec_start")]


def guest_file(daemon, path):
    place = daemon.guest_path(path)
    with open(place, "rb") as f:
        return f.read(), stat.S_IMODE(os.stat(place).st_mode)


def wire_rows(specs):
    rows = []
    for s in specs:
        row = {"agent": s.agent}
        if s.model is not None:
            row["model"] = s.model
        if s.cli_version is not None:
            row["cli_version"] = s.cli_version
        rows.append(row)
    return rows


# ----- install -----------------------------------------------------------------------------


@pytest.mark.parametrize("specs", [
    [AgentSpec("claude-code")],
    [AgentSpec("codex", cli_version="0.154.0"), AgentSpec("claude-code", model='m"$`\\')],
    [AgentSpec("codex", model="gpt")],
])
def test_install_writes_the_files_then_hands_off_as_root(session, guest_daemon, specs):
    token = token_for()
    assert tarnwick.install_agent_access(session, specs, token) is None
    expected = uploads(wire_rows(specs), token=token.expose(), region="us-west-2")
    for path, upload in expected.items():
        data, mode = guest_file(guest_daemon, path)
        assert data == upload["bytes"].encode() and mode == int(upload["mode"], 8), path
    assert os.path.exists(guest_daemon.guest_path(CODEX)) == any(s.agent == "codex" for s in specs)
    puts = [dict(e.query)["path"] for e in guest_daemon.requests("file_put")]
    assert puts == list(expected)
    (start,) = exec_starts(guest_daemon)
    assert start["command"] == list(CHOWN) and start["shell"] is True and start["user"] == 0
    assert start["timeout_sec"] == 60.0 and re.fullmatch(r"x-[0-9a-f]{16}", start["exec_id"])
    assert "cwd" not in start or start["cwd"] is None
    # What the install wrote is what installed_agents reads: each row with its resolved model.
    got = tarnwick.installed_agents(session)
    order = {"claude-code": 0, "codex": 1}
    want = [AgentSpec(s.agent, model=s.model or DEFAULT_MODELS[s.agent], cli_version=s.cli_version)
            for s in sorted(specs, key=lambda s: order[s.agent])]
    assert got == want


def sourced(daemon, name):
    done = subprocess.run(["env", "-i", "/bin/sh", "-c", f'. "$1" && printf %s "${name}"', "sh",
                           daemon.guest_path(ENV)], capture_output=True, check=True, timeout=30)
    return done.stdout.decode()


def test_the_written_env_file_gives_hostile_models_back(direct, guest_daemon):
    for model in HOSTILE:
        tarnwick.install_agent_access(direct, [AgentSpec("claude-code", model=model)], token_for())
        assert sourced(guest_daemon, "ANTHROPIC_MODEL") == model
        assert sourced(guest_daemon, "AWS_REGION") == "us-west-2"
        assert sourced(guest_daemon, "AWS_BEARER_TOKEN_BEDROCK").startswith("bedrock-api-key-")


def test_a_failed_hand_off_is_the_exact_exec_failure(direct, guest_daemon):
    handoff_outcome(guest_daemon, "printf 'nope\\n' >&2; exit 1")
    with pytest.raises(tarnwick.ExecFailedError) as info:
        tarnwick.install_agent_access(direct, [AgentSpec("codex")], token_for())
    assert str(info.value) == "handing /workspace to uid 1000 failed (exit Some(1)): nope"
    handoff_outcome(guest_daemon, "kill -9 $$")
    with pytest.raises(tarnwick.ExecFailedError, match=r"failed \(exit None\): $"):
        asyncio.run(tarnwick.install_agent_access_async(direct, [AgentSpec("codex")], token_for()))


def test_a_failing_second_upload_keeps_the_first_and_starts_nothing(direct, guest_daemon):
    guest_daemon.script.add("file_put", Answer(), Answer(status=500, body="disk full"))
    with pytest.raises(tarnwick.RozuzedError):
        tarnwick.install_agent_access(direct, [AgentSpec("codex")], token_for())
    assert os.path.exists(guest_daemon.guest_path(ENV))
    assert not os.path.exists(guest_daemon.guest_path(CODEX)) and not os.path.exists(guest_daemon.guest_path(MARKER))
    assert len(guest_daemon.requests("file_put")) == 2 and exec_starts(guest_daemon) == []


def test_a_cancelled_install_keeps_its_finished_uploads(direct, guest_daemon):
    guest_daemon.script.add("file_put", Answer(), Fault(delay=1.0))

    async def scenario():
        task = asyncio.ensure_future(tarnwick.install_agent_access_async(direct, [AgentSpec("codex")], token_for()))
        while len(guest_daemon.requests("file_put")) < 2:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    time.sleep(1.3)  # the delayed write may still land; nothing after it may
    assert os.path.exists(guest_daemon.guest_path(ENV))
    assert not os.path.exists(guest_daemon.guest_path(MARKER)) and exec_starts(guest_daemon) == []


def test_a_held_session_stays_held_for_the_whole_install(direct, guest_daemon):
    held = testing.sandbox_cell(direct).session()

    def blocked_for(through):
        guest_daemon.script.add("file_put", Fault(delay=0.5, repeat=2))
        installing = threading.Thread(target=tarnwick.install_agent_access,
                                      args=(through, [AgentSpec("claude-code")], token_for()))
        installing.start()
        while not guest_daemon.requests("file_put"):
            time.sleep(0.01)
        started = time.monotonic()
        through.file_exists("/nothing")
        waited = time.monotonic() - started
        installing.join()
        return waited

    assert blocked_for(held) >= 0.7  # the rest of the first upload, then the second and the hand-off
    assert blocked_for(direct) < 0.4


def test_refusals_before_anything_reaches_the_guest(direct, guest_daemon):
    cases = [
        (lambda: tarnwick.install_agent_access(direct, [], token_for()), tarnwick.InvalidArgError),
        (lambda: tarnwick.install_agent_access(direct, [AgentSpec("codex"), AgentSpec("codex")], token_for()),
         tarnwick.InvalidArgError),
        (lambda: tarnwick.install_agent_access(direct, [AgentSpec("codex")], token_for(tarnwick.Region.unlisted(
            "x.example/#"))), tarnwick.InvalidArgError),
        (lambda: tarnwick.install_agent_access(direct, [AgentSpec("codex")], "token"), TypeError),
        (lambda: tarnwick.install_agent_access(direct, ["codex"], token_for()), TypeError),
        (lambda: tarnwick.installed_agents("session"), TypeError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
    assert guest_daemon.requests() == []


def test_a_refused_argument_carries_one_note_naming_it(direct, guest_daemon):
    cases = [
        (lambda: tarnwick.install_agent_access(direct, [AgentSpec("codex"), "codex"], token_for()), "agents",
         "'str' object is not an instance of 'AgentSpec'"),
        (lambda: tarnwick.install_agent_access(direct, "codex", token_for()), "agents", None),
        (lambda: tarnwick.install_agent_access(direct, [AgentSpec("codex")], None), "token",
         "'None' is not an instance of 'BearerToken'"),
        (lambda: tarnwick.prompt_agent(direct, AgentSpec("codex"), "t", permission_mode=None), "permission_mode",
         None),
    ]
    for call, name, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
        if text is not None:
            assert str(info.value) == text
    assert guest_daemon.requests() == []


# ----- the marker read back ----------------------------------------------------------------


def test_installed_agents_reads_the_marker_and_refuses_bad_ones(session, guest_daemon):
    with pytest.raises(tarnwick.PreconditionError) as info:
        tarnwick.installed_agents(session)
    assert str(info.value) == NO_MARKER
    place = guest_daemon.guest_path(MARKER)
    for text, kind, message in [
        ("not json", tarnwick.ProtocolError, "/workspace/.agent-vm.json is not the JSON agent-up wrote: "),
        ('{"agents": {}}', tarnwick.ProtocolError, "/workspace/.agent-vm.json carries no `agents` array"),
        ('{"agents": [{"agent": "Codex"}]}', tarnwick.ProtocolError,
         '/workspace/.agent-vm.json names an agent this client has no profile for: "Codex"'),
        ('{"agents": []}', tarnwick.InvalidArgError, ""),
    ]:
        with open(place, "w") as f:
            f.write(text)
        with pytest.raises(kind) as info:
            asyncio.run(tarnwick.installed_agents_async(session))
        assert str(info.value).startswith(message)
    with open(place, "w") as f:
        json.dump({"agents": [{"agent": "codex", "model": 3, "cliVersion": "1.0", "x": 1}], "version": 9}, f)
    assert tarnwick.installed_agents(session) == [AgentSpec("codex", cli_version="1.0")]


# ----- prompts -----------------------------------------------------------------------------


def test_prompt_starts_one_exec_as_the_agent_user(session, guest_daemon):
    handle = tarnwick.prompt_agent(session, AgentSpec("claude-code"), "list files")
    (start,) = exec_starts(guest_daemon)
    assert start["command"] == [". /workspace/.agent-env && claude -p 'list files' --allowedTools "
                                "Bash,Read,Edit,Write,Grep,Glob"]
    assert start["shell"] is True and start["cwd"] == "/workspace"
    assert (start["user"], start["group"]) == (1000, 1000)
    assert start.get("timeout_sec") is None and not start.get("reap_group_on_exit")
    assert handle.exec_id == start["exec_id"] and re.fullmatch(r"x-[0-9a-f]{16}", handle.exec_id)
    # No env file in this VM: the command fails in the guest, which the exec's result shows.
    assert handle.wait(timeout=30).exit_code != 0


def test_prompt_options_travel(direct, guest_daemon):
    handle = asyncio.run(tarnwick.prompt_agent_async(
        direct, AgentSpec("codex"), " it's ", timeout_sec=0.5, exec_id="x-mine", permission_mode="unrestricted",
        reap_group_on_exit=True))
    (start,) = exec_starts(guest_daemon)
    assert handle.exec_id == start["exec_id"] == "x-mine"
    assert start["timeout_sec"] == 0.5 and start["reap_group_on_exit"] is True
    assert start["command"][0].endswith("--dangerously-bypass-approvals-and-sandbox ' it'\\''s '")


DURATION = "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"


@pytest.mark.parametrize("kw,task,kind,message", [
    ({}, " \n\t ", tarnwick.InvalidArgError,
     "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call."),
    ({"timeout_sec": 0.0}, "t", tarnwick.InvalidArgError, "execution timeout must be positive"),
    ({"permission_mode": "Unrestricted"}, "t", tarnwick.InvalidArgError,
     "permission mode must be agent-default or unrestricted"),
    ({"timeout_sec": -1.0}, "t", tarnwick.InvalidArgError, DURATION),
    ({"timeout_sec": -1.0, "permission_mode": "x"}, " ", tarnwick.InvalidArgError, DURATION),
    ({"permission_mode": None}, "t", TypeError, None),
])
def test_prompt_refusals_send_nothing(direct, guest_daemon, kw, task, kind, message):
    for call in (lambda: tarnwick.prompt_agent(direct, AgentSpec("codex"), task, **kw),
                 lambda: asyncio.run(tarnwick.prompt_agent_async(direct, AgentSpec("codex"), task, **kw))):
        with pytest.raises(kind) as info:
            call()
        if message is not None:
            assert str(info.value) == message.replace("-1.0", str(kw.get("timeout_sec")))
    assert guest_daemon.requests() == []


def test_a_terminated_sandbox_session_is_refused_unsent(direct, guest_daemon):
    cell = testing.sandbox_cell(direct)
    held = cell.session()
    cell.publish("TERMINATED")
    cell.drop_session()
    calls = [lambda: tarnwick.install_agent_access(held, [AgentSpec("codex")], token_for()),
             lambda: tarnwick.installed_agents(held),
             lambda: asyncio.run(tarnwick.installed_agents_async(held)),
             lambda: tarnwick.prompt_agent(held, AgentSpec("codex"), "t")]
    for call in calls:
        with pytest.raises(tarnwick.PreconditionError, match="it is TERMINATED"):
            call()
    assert guest_daemon.requests() == []


def test_signatures():
    assert tarnwick.prompt_agent.__text_signature__ == (
        '(session, agent, task, *, timeout_sec=None, exec_id=None, permission_mode="agent-default", '
        "reap_group_on_exit=False)")
    for name in ("install_agent_access", "installed_agents", "prompt_agent"):
        assert getattr(tarnwick, name + "_async").__text_signature__ == getattr(tarnwick, name).__text_signature__
    assert tarnwick.install_agent_access.__text_signature__ == "(session, agents, token)"
    assert tarnwick.installed_agents.__text_signature__ == "(session)"
