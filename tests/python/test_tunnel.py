"""Session.tunnel and the Tunnel handle against the guest-daemon stand-in's /v1/tcp route and the
loopback guest services: direct, attached and sandbox-held sessions, plain and verified, ws and
wss; the report each stop answers and what a local client sees of each way a connection ends."""

import asyncio
import gc
import math
import os
import socket
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from peers.guest_services import source_bytes
from peers.tunnel_route import close, close_and_reset, drop, ping, text
from test_tunnel_connect import HOST_SEED, VM_PRIVATE, keyed
from test_tunnel_serve import round_trip

US_EAST_1 = tarnwick.Region.us_east_1()
CUT = ("failed", None, "the connection was cut when its loop stopped")
NOT_A_DURATION = "{} seconds is not a duration: it must be finite, non-negative and below 2^64"


@pytest.fixture(autouse=True)
def peers(use_peers):
    """The test CA for wss, static credentials for attached sessions' mints."""
    use_peers()


@pytest.fixture
def direct(guest_daemon):
    return lambda scheme="http": tarnwick.Session.direct(guest_daemon.url(scheme), guest_daemon.agent_token)


@pytest.fixture
def attached(guest_daemon, control_plane):
    def make(scheme="https"):
        vm = control_plane.add_vm()
        guest_daemon.bind_proxy(control_plane, vm, scheme=scheme)
        return tarnwick.Session.attach(US_EAST_1, vm, guest_daemon.url(scheme), guest_daemon.agent_token)

    return make


def identity():
    from peers.noise_kk import public_key
    import base64

    return tarnwick.TunnelIdentity(base64.b64encode(HOST_SEED).decode(),
                                   base64.b64encode(public_key(VM_PRIVATE)).decode())


def address(t):
    host, port = t.local_address.rsplit(":", 1)
    return host.strip("[]"), int(port)


def ends(report):
    return [(e.kind, e.code, e.detail) for e in report.ended]


def finish(c, want):
    """Reads until `want` bytes came (then ends the sending side and reads on), or, with `want`
    0, until the far side ends. Answers what arrived and how the stream ended: "eof" (orderly)
    or "reset"."""
    got = bytearray()
    c.settimeout(30)
    try:
        while not want or len(got) < want:
            chunk = c.recv(1 << 20)
            if not chunk:
                return bytes(got), "eof"
            got += chunk
        c.shutdown(socket.SHUT_WR)
        while chunk := c.recv(1 << 20):
            got += chunk
    except ConnectionResetError:
        return bytes(got), "reset"
    return bytes(got), "eof"


# ---- the classes -----------------------------------------------------------------------------


def test_the_classes_cannot_be_made_and_say_what_they_are():
    for name in ("Tunnel", "PortForward", "TunnelReport", "PortForwardReport", "ConnectionEnd"):
        cls = getattr(tarnwick, name)
        with pytest.raises(TypeError, match=f"cannot create 'tarnwick.{name}' instances"):
            cls()
    assert tarnwick.Tunnel.__doc__ == ("A running tunnel. Use as a context manager, or call `stop()`.\n\n"
                                       "Keep a reference: dropping this object stops the tunnel and cuts its open "
                                       "connections.\n\n"
                                       "Only the process that started it serves: in a child of `fork()` `running` "
                                       "is False, and\n`stop()` answers at once and leaves that process's tunnel "
                                       "serving (a report of no\nconnections, unless it had already ended).")
    assert tarnwick.PortForward.running.__doc__ == "Whether the forward is still serving."
    assert tarnwick.Tunnel.stop.__text_signature__ == "($self, timeout=None)"
    assert tarnwick.Tunnel.stop_async.__text_signature__ == "($self, timeout=None)"
    assert tarnwick.Tunnel.stop_async.__doc__.startswith("The awaitable twin of `stop`.")
    assert tarnwick.Tunnel.__exit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"
    assert tarnwick.Session.tunnel.__text_signature__ == (
        "($self, guest_port, *, bind=None, verify_identity=None, max_connections=None)")
    assert tarnwick.Session.tunnel_async.__text_signature__ == tarnwick.Session.tunnel.__text_signature__
    assert tarnwick.TunnelReport.__doc__ == "What a stopped tunnel did."
    assert tarnwick.PortForwardReport.__doc__ == "What a stopped port-forward did."


# ---- echo on every road ----------------------------------------------------------------------


@pytest.mark.parametrize("verified", [False, True], ids=["plain", "verified"])
@pytest.mark.parametrize("road", ["direct-ws", "direct-wss", "attached-wss"])
def test_echo_from_one_byte_to_eight_mebibytes(guest_daemon, guest_services, direct, attached, road, verified):
    kind, scheme = road.split("-")
    session = (direct if kind == "direct" else attached)("https" if scheme == "wss" else "http")
    more = {}
    if verified:
        keyed(guest_daemon)
        more["verify_identity"] = identity()
    t = session.tunnel(guest_services.ports["echo"], **more)
    assert t.running
    for size in (1, 100_000, 8 << 20):
        payload = os.urandom(size)
        assert round_trip(address(t), payload) == payload
    report = t.stop()
    assert (report.served, report.refused, report.truncated, report.unproven) == (3, 0, 0, 0)
    assert (report.stopped, ends(report)) == ("stopped", [])
    # One proxy token serves every connection of an attached session; a direct one mints none.
    assert report.proxy_token_mints == (1 if kind == "attached" else 0)
    queries = {r["query"] for r in guest_daemon.tunnel.requests}
    port = guest_services.ports["echo"]
    assert queries == {f"port={port}&identity=true" if verified else f"port={port}"}


@pytest.mark.parametrize("verified", [False, True], ids=["plain", "verified"])
def test_frame_sizes_and_the_local_end(guest_daemon, guest_services, direct, verified):
    more = {}
    if verified:
        keyed(guest_daemon)
        more["verify_identity"] = identity()
    t = direct().tunnel(guest_services.ports["sink"], **more)
    with socket.create_connection(address(t), timeout=30) as c:
        c.sendall(os.urandom(100_000))
        c.shutdown(socket.SHUT_WR)
        assert finish(c, 1) == (b"", "eof")
    report = t.stop()
    assert ends(report) == []
    journal = [e for e in guest_daemon.tunnel.journal if e.direction == "in"]
    frames = [e.size for e in journal if e.kind == "binary"]
    if verified:
        data = frames[2:-1]  # message 1 and the confirmation first, the end marker last
        assert len(data) >= 4 and max(data) <= 32768 + 16 and sum(data) == 100_000 + 16 * len(data)
        assert frames[-1] == 16
    else:
        assert len(frames) >= 2 and max(frames) <= 65536 and sum(frames) == 100_000
    # Then a close frame without code (when the daemon's own close did not cross it).
    assert all(e.code is None for e in journal if e.kind == "close")
    for _ in range(100):
        if guest_services.sunk():
            break
        time.sleep(0.05)
    assert guest_services.sunk() == [100_000]


# ---- how a connection ends: the report and what the client sees --------------------------------

TEXT_FAILED = "a verified tunnel received a text frame, which cannot be a Noise message"

# id, verified, script, service, payload, (kind, code, detail or detail prefix), client's view
ENDINGS = [
    ("plain-echo-clean", False, {}, "echo", b"abc", None, (b"abc", "eof")),
    ("verified-end-marker-clean", True, {}, "source", b"", None, (source_bytes(3000), "eof")),
    ("verified-close-1000-without-marker", True, {"after_confirmation": [close(1000)]}, "echo", b"",
     ("truncated", 1000, ""), (b"", "reset")),
    ("verified-unannounced-close", True, {"announcement": b"\x00", "after_confirmation": [close(1000)]}, "echo",
     b"", ("unproven", None, ""), (b"", "eof")),
    ("verified-unannounced-drop", True, {"announcement": b"\x00", "after_confirmation": [drop()]}, "echo", b"",
     ("unproven", None, ""), (b"", "eof")),
    ("verified-announced-drop", True, {"after_confirmation": [drop()]}, "echo", b"", ("truncated", None, ""),
     (b"", "reset")),
    ("verified-refused-1011", True, {"after_upgrade": [close(1011, "no route to guest")]}, "echo", b"",
     ("refused", 1011, "no route to guest"), (b"", "reset")),
    ("plain-refused-1011", False, {"after_upgrade": [close(1011, "no route to guest")]}, "echo", b"",
     ("refused", 1011, "no route to guest"), (b"", "eof")),
    ("plain-drop", False, {"after_upgrade": [drop()]}, "echo", b"", None, (b"", "eof")),
    ("plain-text-reaches-the-client", False, {"after_upgrade": [text("hi")]}, "echo", b"abc", None,
     (b"hiabc", "eof")),
    ("verified-text-fails", True, {"after_confirmation": [text("hi")]}, "echo", b"", ("failed", None, TEXT_FAILED),
     (b"", "reset")),
    ("verified-altered-frame", True, {"tamper_data": True}, "source", b"",
     ("failed", None, "a tunnel frame did not authenticate: "), (b"", "reset")),
    ("plain-ping-is-not-relayed", False, {"after_upgrade": [ping()]}, "echo", b"abc", None, (b"abc", "eof")),
    ("verified-ping-is-not-relayed", True, {"after_confirmation": [ping()]}, "echo", b"abc", None,
     (b"abc", "eof")),
    ("verified-handshake-refused", True, {"vm_private": None}, "echo", b"",
     ("refused", 1008, "this VM has no tunnel identity"), (b"", "reset")),
]

def scripted_tunnel(guest_daemon, direct, port, verified, script):
    """A direct tunnel to `port`, verified or plain, through a daemon that follows `script`."""
    more = {}
    if verified:
        keyed(guest_daemon)
        more["verify_identity"] = identity()
    for key, value in script.items():
        setattr(guest_daemon.tunnel.script, key, value)
    return direct().tunnel(port, **more)


COUNTER = {"refused": "refused", "failed": "refused", "truncated": "truncated", "unproven": "unproven"}


@pytest.mark.parametrize("verified,script,service,payload,end,seen", [e[1:] for e in ENDINGS],
                         ids=[e[0] for e in ENDINGS])
def test_each_ending(guest_daemon, guest_services, direct, verified, script, service, payload, end, seen):
    guest_services.source_size = 3000
    t = scripted_tunnel(guest_daemon, direct, guest_services.ports[service], verified, script)
    try:
        c = socket.create_connection(address(t), timeout=30)
    except ConnectionResetError:
        # The tunnel may have ended the connection with a reset before connect() returned here.
        view = (b"", "reset")
    else:
        with c:
            if payload:
                c.sendall(payload)
            view = finish(c, len(seen[0]))
    report = t.stop()
    assert view == seen
    assert report.served == 1
    counters = {"refused": report.refused, "truncated": report.truncated, "unproven": report.unproven}
    if end is None:
        assert ends(report) == [] and set(counters.values()) == {0}
        return
    [e] = report.ended
    kind, code, detail = end
    assert (e.kind, e.code) == (kind, code)
    assert e.detail.startswith(detail) and (detail.endswith(": ") or e.detail == detail)
    assert e.peer == "{}:{}".format(*c_address(e))
    assert counters == {name: int(name == COUNTER[kind]) for name in counters}
    assert repr(e) == f'ConnectionEnd(peer="{e.peer}", kind="{kind}", code={"None" if code is None else f"Some({code})"})'


# A daemon that sends its close frame and resets the connection at once, without waiting for the
# client's answer: the close frame still decides how the connection ended.
SOURCED = source_bytes(100_000)
# id, verified, script, the one end listed, client's view
CLOSE_THEN_RESET = [
    ("verified-close-1000-after-the-data", True, {"at_guest_end": [close_and_reset(1000)]},
     ("truncated", 1000, ""), (SOURCED, "reset")),
    ("verified-close-1011-after-the-data", True, {"at_guest_end": [close_and_reset(1011, "guest went away")]},
     ("refused", 1011, "guest went away"), (SOURCED, "reset")),
    ("plain-close-1011-after-the-data", False, {"at_guest_end": [close_and_reset(1011, "guest went away")]},
     ("refused", 1011, "guest went away"), (SOURCED, "eof")),
    ("verified-close-1008-in-the-handshake", True, {"before_reply": [close_and_reset(1008, "not this port")]},
     ("refused", 1008, "not this port"), (b"", "reset")),
]


@pytest.mark.parametrize("verified,script,end,seen", [e[1:] for e in CLOSE_THEN_RESET],
                         ids=[e[0] for e in CLOSE_THEN_RESET])
def test_a_close_frame_counts_when_the_daemon_resets_right_after_it(guest_daemon, guest_services, direct, verified,
                                                                     script, end, seen):
    guest_services.source_size = len(SOURCED)
    t = scripted_tunnel(guest_daemon, direct, guest_services.ports["source"], verified, script)
    with socket.create_connection(address(t), timeout=30) as c:
        view = finish(c, 0)
    report = t.stop()
    (data, how), (sourced, expected_how) = view, seen
    assert how == expected_how
    if how == "reset":
        # A reset throws away what the client had not read yet, so a loaded machine may show
        # only part of the bytes; what arrived is the stream's start, in order.
        assert sourced.startswith(data)
    else:
        assert data == sourced
    assert ends(report) == [end]
    sent = [e.kind for e in guest_daemon.tunnel.journal if e.direction == "out"]
    assert sent[-2:] == ["close", "reset"]


def c_address(e):
    host, port = e.peer.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    return host, port


# ---- the loop and the handle -------------------------------------------------------------------


def test_limits_zero_and_two(guest_services, direct):
    session = direct()
    none = session.tunnel(guest_services.ports["echo"], max_connections=0)
    for _ in range(100):
        if not none.running:
            break
        time.sleep(0.02)
    assert not none.running
    report = none.stop()
    assert (report.served, report.stopped) == (0, "limit")

    two = session.tunnel(guest_services.ports["echo"], max_connections=2)
    for _ in range(2):
        assert round_trip(address(two), b"x") == b"x"
    report = two.stop()
    assert (report.served, report.stopped, ends(report)) == (2, "limit", [])


def test_stop_without_connections_and_twice(guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    assert repr(t) == f'Tunnel(local_address="{t.local_address}", running=true)'
    first, second = t.stop(), t.stop()
    assert first is not second and first.ended is not first.ended
    assert repr(first) == repr(second) == ('TunnelReport(served=0, refused=0, truncated=0, unproven=0, '
                                           'stopped="stopped")')
    assert (first.served, first.proxy_token_mints, first.ended) == (0, 0, [])
    assert not t.running and repr(t) == f'Tunnel(local_address="{t.local_address}", running=false)'
    with t as same:  # entered again after a stop: the exit answers at once
        assert same is t


def test_stop_zero_cuts_an_idle_client_and_a_timeout_waits_that_long(guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    c = socket.create_connection(address(t), timeout=30)
    c.sendall(b"x")
    assert c.recv(1) == b"x"  # the connection is up
    report = t.stop(0)
    assert ends(report) == [CUT] and (report.served, report.refused) == (1, 1)
    assert finish(c, 1)[0] == b""
    c.close()

    t = direct().tunnel(guest_services.ports["echo"])
    with socket.create_connection(address(t), timeout=30) as c:
        c.sendall(b"x")
        assert c.recv(1) == b"x"
        started = time.monotonic()
        report = t.stop(0.5)
        assert 0.4 <= time.monotonic() - started < 10
        assert ends(report) == [CUT]


def test_stop_waits_for_an_open_client(guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    c = socket.create_connection(address(t), timeout=30)
    c.sendall(b"x")
    assert c.recv(1) == b"x"
    answered = []
    waiter = threading.Thread(target=lambda: answered.append(t.stop()))
    waiter.start()
    waiter.join(0.5)
    assert waiter.is_alive() and not answered and t.running
    # Stopped: a new client is not served.
    with socket.create_connection(address(t), timeout=30) as late:
        late.sendall(b"y")
        late.settimeout(0.3)
        with pytest.raises(socket.timeout):
            late.recv(1)
    c.close()
    waiter.join(30)
    [report] = answered
    assert (report.served, ends(report)) == (1, [])


@pytest.mark.parametrize("value", [-1.0, math.inf, math.nan])
def test_refused_timeouts_leave_the_tunnel_serving(guest_services, direct, value):
    t = direct().tunnel(guest_services.ports["echo"])
    with pytest.raises(tarnwick.InvalidArgError) as e:
        t.stop(value)
    assert str(e.value) == NOT_A_DURATION.format({-1.0: "-1.0", math.inf: "inf"}.get(value, "NaN"))
    coro = t.stop_async(timeout=value)  # nothing converted yet
    with pytest.raises(tarnwick.InvalidArgError):
        asyncio.run(coro)
    with pytest.raises(TypeError, match="timeout"):
        t.stop("1")
    assert t.running
    assert round_trip(address(t), b"still") == b"still"
    assert t.stop().served == 1


def test_a_cancelled_stop_async_has_still_stopped(guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    c = socket.create_connection(address(t), timeout=30)
    c.sendall(b"x")
    assert c.recv(1) == b"x"

    async def main():
        task = asyncio.create_task(t.stop_async())
        await asyncio.sleep(0)  # its first step: the stop is fired there
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    with socket.create_connection(address(t), timeout=30) as late:
        late.sendall(b"y")
        late.settimeout(0.3)
        with pytest.raises(socket.timeout):
            late.recv(1)
    assert t.running  # draining: the first client is still open
    c.close()
    report = t.stop()
    assert (report.served, report.stopped) == (1, "stopped")


def test_async_with_and_an_exception_inside_with(guest_services, direct):
    session = direct()

    async def main():
        async with await session.tunnel_async(guest_services.ports["echo"]) as t:
            assert await asyncio.to_thread(round_trip, address(t), b"a") == b"a"
        return t

    t = asyncio.run(main())
    assert not t.running and t.stop().served == 1

    with pytest.raises(KeyError):
        with session.tunnel(guest_services.ports["echo"]) as t:
            assert round_trip(address(t), b"b") == b"b"
            raise KeyError("inside")
    assert not t.running


def test_dropping_the_tunnel_ends_its_clients_connection(guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    c = socket.create_connection(address(t), timeout=30)
    c.sendall(b"x")
    assert c.recv(1) == b"x"
    where = address(t)
    del t
    gc.collect()
    assert finish(c, 1)[0] == b""
    c.close()
    for _ in range(100):  # the loop closes its listener once it has ended
        try:
            socket.create_connection(where, timeout=1).close()
        except ConnectionRefusedError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the listener stayed open")


# ---- starting: arguments and the bind --------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_bind_forms(guest_services, direct, guest_daemon):
    session = direct()
    echo = guest_services.ports["echo"]
    t = session.tunnel(echo)
    host, port = address(t)
    assert host == "127.0.0.1" and port != 0
    t.stop()
    assert session.tunnel(echo, bind="0.0.0.0:0").local_address.startswith("0.0.0.0:")
    if socket.has_ipv6:
        try:
            v6 = session.tunnel(echo, bind="[::1]:0")
        except tarnwick.InvalidArgError:
            pass  # no IPv6 loopback here
        else:
            assert v6.local_address.startswith("[::1]:") and not v6.local_address.endswith(":0")
            assert round_trip(address(v6), b"6") == b"6"
            v6.stop()
    guest_daemon.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as e:
        session.tunnel(echo, bind="localhost:0")
    assert str(e.value) == ('"localhost:0" is not a local address to listen on, such as 127.0.0.1:0: '
                            "invalid socket address syntax")
    coro = session.tunnel_async(echo, bind="nowhere")
    with pytest.raises(tarnwick.InvalidArgError):
        asyncio.run(coro)
    assert guest_daemon.requests() == []

    fixed = f"127.0.0.1:{free_port()}"
    first = session.tunnel(echo, bind=fixed)
    with pytest.raises(tarnwick.InvalidArgError) as e:
        session.tunnel(echo, bind=fixed)
    assert str(e.value) == (f"could not bind {fixed}: Address already in use. Another process is probably already "
                            "listening there; pass a different local port.")
    assert round_trip(address(first), b"first") == b"first"
    first.stop()


def test_argument_conversions(guest_services, direct):
    session = direct()
    echo = guest_services.ports["echo"]
    with pytest.raises(OverflowError):
        session.tunnel(70000)
    with pytest.raises(OverflowError):
        session.tunnel(echo, max_connections=-1)
    for bad in ("identity", {"host_seed": "x"}):
        with pytest.raises(TypeError, match="verify_identity"):
            session.tunnel(echo, verify_identity=bad)
    with pytest.raises(TypeError, match="bind"):
        session.tunnel(echo, bind=1)
    with pytest.raises(TypeError):
        session.tunnel(echo, verify=None)
    with pytest.raises(TypeError):
        session.tunnel()
    zero = session.tunnel(0, verify_identity=None)  # any failure shows per connection
    with socket.create_connection(address(zero), timeout=30) as c:
        assert finish(c, 1) == (b"", "eof")
    [e] = zero.stop().ended
    assert (e.kind, e.code) == ("refused", 1011)


def test_a_terminated_sandbox_refuses_and_binds_nothing(guest_services, direct):
    cell = testing.sandbox_cell(direct())
    held = cell.session()
    before = held.tunnel(guest_services.ports["echo"])
    cell.publish("TERMINATED")
    cell.drop_session()
    fixed = free_port()
    with pytest.raises(tarnwick.PreconditionError, match="it is TERMINATED and terminate"):
        held.tunnel(guest_services.ports["echo"], bind=f"127.0.0.1:{fixed}")
    with pytest.raises(tarnwick.PreconditionError):
        asyncio.run(held.tunnel_async(guest_services.ports["echo"], bind=f"127.0.0.1:{fixed}"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", fixed))  # nothing was left listening there
    # A tunnel started before the terminate works from its own copies.
    assert round_trip(address(before), b"kept") == b"kept"
    assert before.stop().served == 1


def test_a_sandbox_launched_with_an_identity_verifies_only_when_asked(control_plane, guest_daemon, guest_services):
    guest_daemon.serve_launches(control_plane)
    arn = control_plane.add_image("img")
    sb = tarnwick.Sandbox(US_EAST_1)
    sb.run(image_identifier=arn, identity=True)
    echo = guest_services.ports["echo"]
    with sb.session.tunnel(echo, verify_identity=sb.tunnel_identity) as t:
        assert round_trip(address(t), b"proved") == b"proved"
    with sb.session.tunnel(echo) as t:
        assert round_trip(address(t), b"plain") == b"plain"
    assert [r["query"] for r in guest_daemon.tunnel.requests] == [f"port={echo}&identity=true", f"port={echo}"]
    assert guest_daemon.tunnel.confirmations == [b"tarnwick-tunnel-ready"]
    # Another VM's identity does not verify.
    with sb.session.tunnel(echo, verify_identity=identity()) as t:
        with socket.create_connection(address(t), timeout=30) as c:
            assert finish(c, 1) == (b"", "reset")
    [e] = t.stop().ended
    assert (e.kind, e.code, e.detail) == ("refused", 1008, "identity handshake failed")
    sb.terminate()


def test_a_tunnel_async_cancelled_while_it_waits_for_the_sandbox_lock_leaves_no_listener(guest_services, direct):
    cell = testing.sandbox_cell(direct())
    held = cell.session()
    fixed = free_port()
    holder = threading.Thread(target=cell.hold, args=(1.0,))
    holder.start()
    time.sleep(0.2)

    async def main():
        task = asyncio.create_task(held.tunnel_async(guest_services.ports["echo"], bind=f"127.0.0.1:{fixed}"))
        await asyncio.sleep(0.3)  # waiting for the lock the holder keeps
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    holder.join()
    with socket.socket() as s:
        s.bind(("127.0.0.1", fixed))  # nothing was bound, and nothing will be
    # The lock is free again and the session serves as usual.
    with held.tunnel(guest_services.ports["echo"]) as t:
        assert round_trip(address(t), b"after") == b"after"
