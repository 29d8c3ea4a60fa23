"""The Session and ExecHandle classes against the guest-daemon stand-in: direct and attached
sessions, the sandbox-held holder (through the test extension's record cell), exec control
by id, and the refusals that send nothing."""

import asyncio
import json
import math
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import seconds_on_threads
from peers.guest_daemon import Fault
from peers.scripting import Answer

US_EAST_1 = tarnwick.Region.us_east_1()
SENTENCE = ("this sandbox holds no session: it is {} and terminate() drops the session because the only remaining "
            "use of its cached proxy token would be a request against a VM that is going away. A new VM needs a "
            "new Sandbox.")
NO_LIVE_REPR = "Session(<no live session: the sandbox was terminated>)"


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


@pytest.fixture
def attached(guest_daemon, control_plane, use_peers):
    use_peers()
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    return tarnwick.Session.attach(US_EAST_1, vm, guest_daemon.url("https"), guest_daemon.agent_token)


def run(coro):
    return asyncio.run(coro)


def attempt(call):
    """Runs a call whose request is what matters: the daemon may refuse what it is asked."""
    try:
        call()
    except tarnwick.RozuzedError:
        pass


def start_bodies(daemon):
    return [json.loads(e.body) for e in daemon.requests() if e.path == "/v1/exec/start"]


# ----- the classes ---------------------------------------------------------------------


def test_class_surfaces():
    S, H = tarnwick.Session, tarnwick.ExecHandle
    for cls in (S, H, tarnwick.ExecResult, tarnwick.StdinAck, tarnwick.ProcGroup):
        with pytest.raises(TypeError):
            cls()
    assert S.__doc__ == "One running RozuzED's control API, with the proxy auth handled for you."
    assert S.direct.__text_signature__ == "(endpoint, agent_token)"
    assert S.attach_async.__text_signature__ == (
        "(region, rozuzed_id, endpoint, agent_token, *, port=None, request_timeout=None)")
    assert S.run_sync.__text_signature__ == (
        "($self, command, *, timeout=..., shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, "
        "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)")
    assert S.run_sync_async.__doc__ == (
        "The awaitable twin of `run_sync`, with its keywords. Cancelling it stops the wait, as a `timeout` would: "
        "the exec keeps running and its output stays until acked.")
    assert S.kill_async.__doc__ == "The awaitable twin of `kill`."
    assert S.procs.__doc__.startswith("Process accounting: every registered exec with its group's live pids.")
    assert S.attach.__doc__.endswith("This session owns its transport and\nshares no sandbox lock; supervisors "
                                     "should attach separately for keepalives,\nwith a short `request_timeout`. "
                                     "Never publish or log `agent_token`.")
    assert S.agent_token.__doc__.endswith("Store only in a private encrypted control record.\n"
                                          "It is never included in repr or ordinary status output.")
    # Quoted sentences stay whole on one docstring line.
    for method, sentence in [(S.direct, "The shape for a local binary, a test server, or a VM reached over a tunnel"),
                             (S.exec, "Nothing is checked against the daemon here"),
                             (S.connect_headers, "does not burn a second control-plane call"),
                             (S.connect_headers, "which is the true answer rather than a missing one")]:
        assert any(sentence in line for line in method.__doc__.splitlines()), (method.__name__, sentence)
    assert H.__doc__.startswith("One exec, addressed by its caller-minted id.\n\nThe id is the idempotency key")
    assert H.wait.__text_signature__ == "($self, timeout=...)"
    assert H.write_stdin_async.__text_signature__ == "($self, data, *, eof=False)"
    assert H.kill.__doc__ == ("Signals the whole process group. `False` means nothing was signalled because the\n"
                              "child had already been reaped \u2014 which is the outcome a kill wanted.")
    assert H.wait_async.__doc__ == ("The awaitable twin of `wait`. Cancelling it is giving up as a timeout does: "
                                    "the exec\nis untouched.")
    assert H.exec_id.__doc__ is None
    for name in ("poll", "wait", "write_stdin", "close_stdin", "ack", "kill", "wait_and_ack"):
        assert getattr(H, name + "_async").__doc__.startswith(f"The awaitable twin of `{name}`.")
    assert tarnwick.ProcGroup.__doc__ == "One exec's process group, as `GET /v1/procs` reports it."
    assert tarnwick.StdinAck.__doc__ == "What a stdin write accomplished."
    assert tarnwick.ExecResult.__doc__.startswith("An exec's phase and, once it has one, its outcome.")


def test_output_items():
    out, err, gap, backwards, signalled, clean = testing.output_items()
    assert (out.kind, out.stream, out.offset, out.data, out.end) == ("output", "stdout", 5, b"h\xffi\n", 9)
    assert out.text() == "h\ufffdi\n" and out.data is not out.data
    assert repr(out) == 'OutputChunk(stream="stdout", offset=5, len=4)'
    assert (err.stream, err.data, err.end, err.text()) == ("stderr", b"", 9, "")
    assert (gap.kind, gap.start, gap.end, gap.size, repr(gap)) == ("gap", 9, 14, 5, "Gap(start=9, end=14)")
    assert backwards.size == 0
    assert (signalled.kind, signalled.exit_code, signalled.signal, signalled.truncated, signalled.offset) == (
        "exit", None, 9, True, 20)
    assert repr(signalled) == "Exit(exit_code=None, signal=Some(9), offset=20)"
    assert (clean.exit_code, clean.timed_out, clean.writers_may_be_alive) == (0, True, True)
    assert repr(clean) == "Exit(exit_code=Some(0), signal=None, offset=0)"
    assert tarnwick.Exit.__doc__ == ("The terminal event. Its **absence** is what distinguishes a cut connection from "
                                     "a finished command \u2014 the byte sequences are otherwise identical.")
    assert [n for n in dir(tarnwick.Exit) if not n.startswith("_")] == sorted(
        ["timed_out", "kind", "exit_code", "signal", "truncated", "writers_may_be_alive", "offset"])
    for cls in (tarnwick.OutputChunk, tarnwick.Gap, tarnwick.Exit):
        with pytest.raises(TypeError):
            cls()


# ----- direct sessions ----------------------------------------------------------------------


@pytest.mark.parametrize("endpoint, shown", [
    ('http://h/"q"', r'"http://h/\"q\""'),
    ("http://h\\x", r'"http://h\\x"'),
    ("http://h\nx", r'"http://h\nx"'),
    ("127.0.0.1:9", '"127.0.0.1:9"'),
    ("https://h/", '"https://h/"'),
    ("", '""'),
])
def test_direct_sends_nothing_and_shows_the_endpoint_as_given(guest_daemon, endpoint, shown):
    s = tarnwick.Session.direct(endpoint, "secret-token")
    assert (s.endpoint, s.port, s.egress_posture, s.proxy_mint_count) == (endpoint, 9000, "unsealed", None)
    assert repr(s) == f"Session(endpoint={shown}, port=9000)"
    assert "secret-token" not in repr(s) and s.agent_token == "secret-token"
    h = s.exec("some-id")
    assert repr(h) == 'ExecHandle(exec_id="some-id")' and h.exec_id == "some-id"
    assert guest_daemon.requests() == []


def test_direct_reaches_the_daemon_with_its_token(session, guest_daemon):
    assert session.procs() == [] and run(session.procs_async()) == []
    for entry in guest_daemon.requests():
        assert entry.header("authorization") == f"Bearer {guest_daemon.agent_token}"
        assert entry.header("x-aws-proxy-auth") is None


def test_proc_groups_come_back_in_order_as_new_objects(session, guest_daemon):
    groups = [
        {"exec_id": "a\"b", "pgid": 41, "started_at": 1700000000, "child_exited": True, "reap": False, "pids": [41, 44]},
        {"exec_id": "x", "started_at": 5, "child_exited": True, "reap": True, "pids": []},
    ]
    guest_daemon.script.add("procs", Answer(status=200, body={"procs": groups}, repeat=2))
    first, second = session.procs()
    assert (first.exec_id, first.pgid, first.started_at, first.child_exited, first.reap, first.pids) == (
        'a"b', 41, 1700000000, True, False, [41, 44])
    assert repr(first) == 'ProcGroup(exec_id="a\\"b", pgid=Some(41), child_exited=true, reap=false, pids=[41, 44])'
    assert repr(second) == 'ProcGroup(exec_id="x", pgid=None, child_exited=true, reap=true, pids=[])'
    assert first.pids is not first.pids
    again = session.procs()
    assert again[0] is not first and again[0].exec_id == first.exec_id


def test_daemon_refusals_keep_their_wire_kinds(session, guest_daemon):
    guest_daemon.script.add("procs", Answer(status=409, body="busy"), Answer(status=200, body={"nope": []}))
    with pytest.raises(tarnwick.ProtocolError) as e:
        session.procs()
    assert e.value.wire_kind == "Conflict"
    with pytest.raises(tarnwick.ProtocolError, match="answered a body this client cannot read"):
        session.procs()
    unreachable = tarnwick.Session.direct("http://127.0.0.1:9", "t")
    with pytest.raises(tarnwick.RetryableError):
        unreachable.procs()
    with pytest.raises(tarnwick.TimeoutError, match=r"^exec gone was still unknown after 0s;"):
        unreachable.exec("gone").wait(timeout=0)


# ----- exec ids in paths -----------------------------------------------------------------------


ODD_IDS = [("a/b", "a%2Fb"), ("q?x=1", "q%3Fx%3D1"), ("h#f", "h%23f"), ("p%2F", "p%252F"),
           ("with space", "with%20space"), ("cr\r\nlf", "cr%0D%0Alf")]


@pytest.mark.parametrize("exec_id, encoded", ODD_IDS)
def test_odd_exec_ids_reach_their_own_route_and_no_other(session, guest_daemon, exec_id, encoded):
    handle = session.exec(exec_id)
    calls = [(lambda: session.kill(exec_id), "/kill"), (handle.poll, ""), (handle.ack, "/ack"),
             (handle.kill, "/kill"), (lambda: handle.write_stdin(b"x"), "/stdin"), (handle.close_stdin, "/stdin")]
    for call, _ in calls:
        with pytest.raises(tarnwick.ProtocolError) as e:  # no exec was started under these ids
            call()
        assert e.value.wire_kind == "NotFound"
    paths = [(e.method, e.path, e.raw_query) for e in guest_daemon.requests()]
    methods = ["POST", "GET", "POST", "POST", "POST", "POST"]
    assert paths == [(m, f"/v1/exec/{encoded}{suffix}", "") for m, (_, suffix) in zip(methods, calls)]


@pytest.mark.parametrize("exec_id", ["", ".", ".."])
def test_ids_that_are_no_path_segment_are_refused_unsent(session, guest_daemon, exec_id):
    with pytest.raises(tarnwick.InvalidArgError, match="exec_id"):
        session.kill(exec_id)
    with pytest.raises(tarnwick.InvalidArgError, match="exec_id"):
        session.exec(exec_id).poll()
    assert guest_daemon.requests() == []


def test_stdin_writes_carry_bytes_and_eof(session, guest_daemon):
    class Sub(bytes):
        pass

    handle = session.exec("e1")
    for data, eof in ((Sub(b"\x00hi"), True), (b"", False)):
        with pytest.raises(tarnwick.ProtocolError):
            handle.write_stdin(data, eof=eof)
    with pytest.raises(tarnwick.ProtocolError):
        run(handle.write_stdin_async(b"abc"))
    bodies = [json.loads(e.body) for e in guest_daemon.requests()]
    assert bodies == [{"data_b64": "AGhp", "signal": "eof"}, {"data_b64": None, "signal": None},
                      {"data_b64": "YWJj", "signal": None}]


# ----- argument refusals -----------------------------------------------------------------------


def test_exec_handle_refusals_send_nothing(session, guest_daemon):
    handle = session.exec("e1")
    for bad in (bytearray(b"x"), memoryview(b"x"), "x", [1]):
        with pytest.raises(TypeError):
            handle.write_stdin(bad)
    with pytest.raises(TypeError):
        handle.write_stdin(b"x", eof=1)
    for wait in (handle.wait, handle.wait_and_ack):
        with pytest.raises(TypeError):
            wait(timeout=None)
        for bad in (-1, math.nan, math.inf, 2.0 ** 64):
            with pytest.raises(tarnwick.InvalidArgError, match="seconds is not a duration"):
                wait(timeout=bad)
    pending = handle.wait_async(timeout=-1)  # the call itself converts nothing
    with pytest.raises(tarnwick.InvalidArgError, match=r"^-1\.0 seconds is not a duration"):
        run(pending)
    with pytest.raises(TypeError):
        run(handle.write_stdin_async(bytearray(b"x")))
    assert guest_daemon.requests() == []


def test_run_sync_converts_in_order_and_sends_nothing_on_a_refusal(session, guest_daemon):
    with pytest.raises(TypeError):
        session.run_sync(5, timeout=-1)  # command first
    with pytest.raises(TypeError):
        session.run_sync("true", timeout=None)
    with pytest.raises(TypeError):
        session.run_sync("true", timeout=-1, shell=1)  # the keywords' types before the wait's range
    with pytest.raises(tarnwick.InvalidArgError, match=r"^NaN seconds is not a duration"):
        session.run_sync("true", timeout=math.nan)
    with pytest.raises(tarnwick.InvalidArgError, match="^the start request will not serialize: timeout_sec is NaN"):
        session.run_sync(["true"], timeout_sec=math.nan)
    with pytest.raises(tarnwick.InvalidArgError, match="negative infinity"):
        session.run_sync(["true"], timeout_sec=-math.inf)
    with pytest.raises(TypeError):
        session.kill(None)
    pending = session.run_sync_async("true", timeout=-1)
    with pytest.raises(tarnwick.InvalidArgError):
        run(pending)
    assert guest_daemon.requests() == []


def test_run_sync_sends_one_start_body_with_the_given_or_a_minted_id(session, guest_daemon):
    for kwargs in ({"exec_id": "mine/1", "timeout_sec": math.inf, "stdin": True}, {"shell": "bash"}):
        attempt(lambda: session.run_sync("echo a b", timeout=0, **kwargs))
    first, second = start_bodies(guest_daemon)
    assert first["exec_id"] == "mine/1" and first["command"] == ["echo a b"]
    assert first["timeout_sec"] is None and first["stdin"] is True and first["shell"] is False
    assert second["shell"] == "bash" and second["timeout_sec"] is None
    assert len(second["exec_id"]) == 18 and second["exec_id"].startswith("x-")
    int(second["exec_id"][2:], 16)


def test_run_start_bodies(session, guest_daemon):
    calls = [(("echo a b",), {}), ((["echo", "a b"],), {}), (([],), {}), (("x",), {"shell": True}),
             (("x",), {"shell": "bash", "user": 0, "group": "staff", "env": {"K": "v"}, "cwd": "/w"}),
             (("x",), {"timeout_sec": -5, "stdin": True, "reap_group_on_exit": True, "inherit_image_env": True})]
    for args, kwargs in calls:
        attempt(lambda: session.run(*args, **kwargs))
    bodies = start_bodies(guest_daemon)
    assert [b["command"] for b in bodies] == [["echo a b"], ["echo", "a b"], [], ["x"], ["x"], ["x"]]
    assert [b["shell"] for b in bodies] == [False, False, False, True, "bash", False]
    assert (bodies[4]["user"], bodies[4]["group"], bodies[4]["env"], bodies[4]["cwd"]) == (0, "staff", {"K": "v"}, "/w")
    last = bodies[5]
    assert (last["timeout_sec"], last["stdin"], last["reap_group_on_exit"], last["inherit_image_env"]) == (
        -5.0, True, True, True)
    assert "poweroff_on_exit" not in last
    ids = [b["exec_id"] for b in bodies]
    assert len(set(ids)) == len(ids) and all(len(i) == 18 and i.startswith("x-") for i in ids)


def test_run_refusals_send_nothing(session, guest_daemon, cell):
    for kwargs in ({"shell": 1}, {"user": -1}, {"user": 2 ** 32}, {"env": {"K": 1}}, {"stdin": 1}, {"exec_id": 5}):
        with pytest.raises((TypeError, OverflowError)):
            session.run("x", **kwargs)
    pending = session.run_async("x", shell=1)
    with pytest.raises(TypeError):
        run(pending)
    assert guest_daemon.requests() == []
    with pytest.raises(tarnwick.InvalidArgError, match="^poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT$"):
        session.run("x", poweroff_on_exit=True)
    assert [e.path for e in guest_daemon.requests()] == ["/v1/health"]
    held = cell.session()
    cell.drop_session()
    for call in (lambda: held.run("x"), lambda: run(held.run_async("x"))):
        with pytest.raises(tarnwick.PreconditionError, match="it is RUNNING and terminate"):
            call()
    assert [e.path for e in guest_daemon.requests()] == ["/v1/health"]


# Each keyword of the shared start keywords reaches its own parameter in every method that
# takes it: a value of the wrong type is refused naming exactly that keyword.
LAUNCH_BAD = {"shell": 1, "cwd": 5, "env": 1, "user": 1.5, "group": 1.5, "timeout_sec": "x"}
TRACK_BAD = {"exec_id": 5, "reap_group_on_exit": 1, "poweroff_on_exit": 1, "inherit_image_env": 1}
STREAM_BAD = {"offset": None, "reconnect": 1, "max_reconnects": "x", "idle_timeout": "x", "gap_policy": 5}
KEYWORD_CASES = (
    [("run", k, v) for k, v in {**LAUNCH_BAD, "stdin": 1, **TRACK_BAD}.items()]
    + [("run_sync", k, v) for k, v in {"timeout": "x", **LAUNCH_BAD, "stdin": 1, **TRACK_BAD}.items()]
    + [("spawn", k, v) for k, v in {**LAUNCH_BAD, "stdin": 1, **TRACK_BAD, **STREAM_BAD}.items()]
    + [("run_to_completion", k, v) for k, v in {**LAUNCH_BAD, **TRACK_BAD, "client_grace_sec": "x"}.items()]
    + [("keep_awake", k, v) for k, v in {"while_busy": 1, "max_duration": "x", "idle_window": "x",
                                         "tolerated_errors": -1}.items()]
)


@pytest.mark.parametrize("method, keyword, bad", KEYWORD_CASES)
def test_each_keyword_is_converted_as_its_own_parameter(session, guest_daemon, method, keyword, bad):
    with pytest.raises((TypeError, OverflowError)) as info:
        getattr(session, method)(*(() if method == "keep_awake" else ("x",)), **{keyword: bad})
    assert info.value.__notes__ == [f"while processing '{keyword}'"]
    assert guest_daemon.requests() == []


def test_conversions_come_before_checks_and_only_they_carry_notes(session, guest_daemon):
    # A later keyword's type is refused before an earlier one's range.
    with pytest.raises(TypeError) as info:
        session.run_sync("x", timeout=-1, inherit_image_env=1)
    assert info.value.__notes__ == ["while processing 'inherit_image_env'"]
    with pytest.raises(tarnwick.InvalidArgError) as checked:
        session.run_sync("x", timeout=-1)
    assert not hasattr(checked.value, "__notes__")
    with pytest.raises(tarnwick.InvalidArgError, match='^gap policy "x" is not one of'):
        session.spawn("x", gap_policy="x", idle_timeout=-1)  # the policy is checked first
    assert guest_daemon.requests() == []


# ----- attached sessions -----------------------------------------------------------------------


def test_attach_mints_once_and_handles_share_the_cache(attached, guest_daemon):
    assert attached.proxy_mint_count == 0 and attached.port == 9000
    assert attached.egress_posture == "unsealed" and attached.endpoint == guest_daemon.url("https")
    assert guest_daemon.requests() == []
    assert attached.procs() == []
    assert attached.proxy_mint_count == 1
    handle = attached.exec("e1")
    with pytest.raises(tarnwick.ProtocolError) as e:
        handle.poll()
    assert e.value.wire_kind == "NotFound"  # admitted by the proxy, unknown to the daemon
    assert run(attached.procs_async()) == []
    with pytest.raises(tarnwick.ProtocolError):
        attached.kill("e1")
    assert attached.proxy_mint_count == 1
    tokens = {e.header("x-aws-proxy-auth") for e in guest_daemon.requests()}
    assert len(tokens) == 1 and None not in tokens
    del attached
    with pytest.raises(tarnwick.ProtocolError):
        handle.poll()  # the handle keeps the transport of a released session


def test_attach_refusals_in_order(control_plane, use_peers, make_peer_env):
    attach = tarnwick.Session.attach
    use_peers(credentials=None)
    # Zero is refused before any credential is read.
    with pytest.raises(tarnwick.InvalidArgError, match="^request timeout must be positive$"):
        attach(US_EAST_1, "vm", "https://h", "t", request_timeout=0, port=0)
    # The duration check comes before zero and credentials.
    for bad in (-1, math.nan):
        with pytest.raises(tarnwick.InvalidArgError, match="seconds is not a duration"):
            attach(US_EAST_1, "vm", "https://h", "t", request_timeout=bad)
    # The credential chain is resolved at the first mint, so without credentials the port is
    # refused here and a good attach fails at its first request.
    with pytest.raises(tarnwick.InvalidArgError, match="port"):
        attach(US_EAST_1, "vm", "https://h", "t", port=0)
    lazy = attach(US_EAST_1, "vm", "https://127.0.0.1:9", "t")
    with pytest.raises(tarnwick.CredentialsError) as e:
        lazy.procs()
    assert str(e.value).startswith("could not mint a proxy auth token for port(s) [9000]: ")
    assert lazy.proxy_mint_count == 0
    use_peers()
    with pytest.raises(tarnwick.InvalidArgError, match="port"):
        attach(US_EAST_1, "vm", "https://h", "t", port=0)
    # Types first of all.
    with pytest.raises(TypeError):
        attach("us-east-1", "vm", "https://h", "t", request_timeout=0)
    with pytest.raises(OverflowError):
        attach(US_EAST_1, "vm", "https://h", "t", port=70000, request_timeout=0)
    pending = tarnwick.Session.attach_async("us-east-1", "vm", "https://h", "t")  # converts at the await
    with pytest.raises(TypeError):
        run(pending)
    with pytest.raises(tarnwick.InvalidArgError, match="port"):
        run(tarnwick.Session.attach_async(US_EAST_1, "vm", "https://h", "t", port=0))
    s = run(tarnwick.Session.attach_async(US_EAST_1, "vm", "https://h", "t", port=8080, request_timeout=2.5))
    assert (s.port, s.proxy_mint_count, repr(s)) == (8080, 0, 'Session(endpoint="https://h", port=8080)')
    assert control_plane.requests() == []


# ----- sandbox-held sessions ----------------------------------------------------------------------


@pytest.fixture
def cell(session):
    return testing.sandbox_cell(session)


def test_a_held_session_reads_through_the_record_and_refuses_after_the_drop(cell, guest_daemon):
    held = cell.session()
    assert held is not cell.session()
    assert repr(held) == f'Session(endpoint="{guest_daemon.url()}", port=9000)'
    assert (held.port, held.egress_posture, held.proxy_mint_count) == (9000, "unsealed", None)
    assert held.procs() == []
    before = held.exec("e1")
    cell.publish("TERMINATED")
    cell.drop_session()
    guest_daemon.journal.clear()
    assert repr(held) == NO_LIVE_REPR
    sentence = SENTENCE.format("TERMINATED")
    calls = [lambda: held.endpoint, lambda: held.port, lambda: held.agent_token, lambda: held.egress_posture,
             lambda: held.proxy_mint_count, lambda: held.exec("e1"), lambda: held.run_sync("true"),
             lambda: held.kill("e1"), held.procs, lambda: run(held.run_sync_async("true")),
             lambda: run(held.kill_async("e1")), lambda: run(held.procs_async())]
    for call in calls:
        with pytest.raises(tarnwick.PreconditionError) as e:
            call()
        assert str(e.value) == sentence and e.value.wire_kind is None
    assert guest_daemon.requests() == []
    with pytest.raises(tarnwick.ProtocolError):
        before.poll()  # a handle made before the drop still reaches the daemon
    assert len(guest_daemon.requests()) == 1


def test_the_refusal_names_the_published_state(cell):
    held = cell.session()
    cell.publish("TERMINATING")
    cell.drop_session()
    with pytest.raises(tarnwick.PreconditionError, match="it is TERMINATING and terminate"):
        held.port


def test_a_getter_waiting_on_a_held_lock_lets_other_threads_run(cell):
    held = cell.session()
    holder = threading.Thread(target=cell.hold, args=(0.5,))
    holder.start()
    time.sleep(0.1)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.monotonic()
    assert held.port == 9000
    waited = time.monotonic() - started
    stop.set()
    ticker.join()
    holder.join()
    assert waited >= 0.3
    assert len(ticks) >= 20


def test_held_operations_serialise_and_owned_ones_overlap(cell, session, guest_daemon):
    def timed(target):
        guest_daemon.script.add("procs", Fault(delay=1.0, repeat=2))
        return seconds_on_threads(target)

    held = cell.session()
    assert timed(held.procs) >= 2.0
    assert timed(session.procs) < 1.9


def test_a_cancelled_held_twin_releases_the_lock(cell, guest_daemon):
    held = cell.session()

    async def scenario():
        guest_daemon.script.add("procs", Fault(delay=5))
        task = asyncio.ensure_future(held.procs_async())
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    started = time.monotonic()
    assert held.port == 9000  # the lock is free again
    assert time.monotonic() - started < 2  # the cancelled request would hold it for 5 s
