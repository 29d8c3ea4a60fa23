"""What the parent stops or ends while a child of os.fork() lives. The child holds a copy of
every descriptor of its parent, listeners and connections among them, and a close() ends
nothing while a copy is open: a stopped tunnel or port forward must still free its port at
once, and the client of a connection the parent ended must see that end at once."""

import contextlib
import os
import signal
import socket
import time

import pytest

from forward_support import handshake, needs_port_forward, read_response, recv_head, request_bytes
from peers.tunnel_route import drop, silence
from test_tunnel import address, direct, free_port, peers, scripted_tunnel  # noqa: F401 - fixtures

SOON = 5.0  # an end that waits for the child would wait for as long as it lives


@contextlib.contextmanager
def child_holding_copies():
    """A child of fork() that only sleeps, with a copy of every descriptor of this process,
    for as long as the block runs (bounded by its alarm)."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(30)
            time.sleep(30)
        finally:
            os._exit(0)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def end_seen(c):
    """What the client reads until its connection ends: the bytes, and "eof", "reset" or
    "nothing" when no end came within SOON seconds."""
    got = bytearray()
    c.settimeout(SOON)
    try:
        while chunk := c.recv(1 << 16):
            got += chunk
    except ConnectionResetError:
        return bytes(got), "reset"
    except socket.timeout:
        return bytes(got), "nothing"
    return bytes(got), "eof"


def ask(c, host, target="/hello"):
    c.sendall(request_bytes("GET", target, [("Host", host)]))
    return read_response(c).status


# ---- the port of a stopped listener ----------------------------------------------------------


def serve_tunnel(session, guest_services, guest_http, bind):
    t = session.tunnel(guest_services.ports["echo"], bind=bind)

    def served():
        # Ended from the client's side and read to its end: the connection is over when the
        # child is made, and never waits for a stand-in whose socket the child holds a copy of.
        with socket.create_connection(address(t), timeout=10) as c:
            c.sendall(b"x")
            echoed = c.recv(1)
            c.shutdown(socket.SHUT_WR)
            return echoed == b"x" and end_seen(c) == (b"", "eof")

    return t, served


def serve_forward(session, guest_services, guest_http, bind):
    f = session.port_forward(guest_http.port, bind=bind)

    def served():
        with socket.create_connection(address(f), timeout=10) as c:
            status = ask(c, f.local_address)
            c.shutdown(socket.SHUT_RDWR)
            return status == 200

    return f, served


STARTS = [pytest.param(serve_tunnel, id="tunnel"),
          pytest.param(serve_forward, id="port forward", marks=needs_port_forward)]


@pytest.mark.parametrize("start", STARTS)
def test_a_stopped_listener_frees_its_port_at_once_while_a_child_lives(start, direct, guest_services, guest_http):
    session = direct()
    bind = f"127.0.0.1:{free_port()}"
    first, served = start(session, guest_services, guest_http, bind)
    assert served()
    with child_holding_copies():
        assert first.stop(SOON).served == 1
        # Nothing listens there any more: no connection is queued for a loop that is gone.
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(address(first), timeout=SOON).close()
        # And the same bind= is had again at once.
        second, served = start(session, guest_services, guest_http, bind)
        assert second.local_address == bind and served()
        assert second.stop(SOON).served == 1


# ---- the end of a connection ------------------------------------------------------------------


def plain_echo(guest_daemon, guest_services, direct):
    t = direct().tunnel(guest_services.ports["echo"])
    c = socket.create_connection(address(t), timeout=10)
    c.sendall(b"abc")
    assert c.recv(3) == b"abc"  # accepted and relayed before the fork
    return t, c


def ended_by_the_daemon(verified, script):
    """A tunnel through a daemon that ends the connection a second after it came, by `script`."""

    def make(guest_daemon, guest_services, direct):
        t = scripted_tunnel(guest_daemon, direct, guest_services.ports["echo"], verified, script)
        c = socket.create_connection(address(t), timeout=10)
        deadline = time.monotonic() + SOON
        while not guest_daemon.tunnel.requests:  # accepted, and its tunnel asked for, before the fork
            assert time.monotonic() < deadline, "the tunnel never reached the daemon"
            time.sleep(0.01)
        return t, c

    return make


def read_by_the_server(c):
    """Whether the server end of client socket `c` was accepted and has read all `c` sent."""
    client_port = c.getsockname()[1]
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == client_port:
                unread = int(fields[4].split(":")[1], 16)
                return fields[9] != "0" and unread == 0  # an inode once accepted
    return False


def forward_inside_a_body(guest_daemon, guest_http, direct):
    f = direct().port_forward(guest_http.port)
    c = socket.create_connection(address(f), timeout=10)
    c.sendall(request_bytes("POST", "/echo", [("Host", f.local_address), ("Content-Length", "100")], b"abc"))
    deadline = time.monotonic() + SOON
    while not read_by_the_server(c):  # the head read, the body awaited, before the fork
        assert time.monotonic() < deadline, "the forward never read the request"
        time.sleep(0.01)
    return f, c


def forward_upgraded(guest_daemon, guest_http, direct):
    f = direct().port_forward(guest_http.port)
    c = socket.create_connection(address(f), timeout=10)
    c.sendall(handshake("/ws", f.local_address))
    head, _ = recv_head(c)
    assert head.startswith(b"HTTP/1.1 101")  # accepted and switched before the fork
    return f, c


def cut(handle, c):
    handle.stop(0)


def nothing(handle, c):
    pass


def established_to(port):
    """The remote ports of this machine's established loopback connections on local `port`."""
    ports = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                ports.add(int(remote.split(":")[1], 16))
    return ports


# The daemon's end is a FIN sent with shutdown(), which reaches the module although the child
# holds a copy of the stand-in's socket too (the stand-ins run in this process); a close() there
# would not, nor would a WebSocket close, whose handshake waits for the stand-in's close().
# id, how the connection is made, what ends it once the child lives, what its client sees, and
# whether the daemon must see the tunnel's WebSocket end too
ENDS = [
    pytest.param(ended_by_the_daemon(False, {"after_upgrade": [silence(1.0), drop()]}), nothing, (b"", "eof"), False,
                 id="tunnel: ended by the daemon"),
    pytest.param(ended_by_the_daemon(True, {"after_confirmation": [silence(1.0), drop()]}), nothing, (b"", "reset"),
                 False, id="verified tunnel: truncated by the daemon, a reset"),
    pytest.param(plain_echo, cut, (b"", "eof"), True, id="tunnel: cut by stop(0)"),
    pytest.param(forward_inside_a_body, cut, (b"", "eof"), False, id="port forward: cut inside a request body",
                 marks=needs_port_forward),
    pytest.param(forward_upgraded, cut, (b"", "eof"), False, id="port forward: an upgraded connection cut",
                 marks=needs_port_forward),
]


@pytest.mark.parametrize("make, ending, seen, daemon_end", ENDS)
def test_a_connection_the_parent_ends_ends_for_its_client_while_a_child_lives(make, ending, seen, daemon_end, request,
                                                                             direct, guest_daemon):
    forwarded = make in (forward_inside_a_body, forward_upgraded)
    service = request.getfixturevalue("guest_http" if forwarded else "guest_services")
    daemon_port = int(guest_daemon.url().rsplit(":", 1)[1])
    before = established_to(daemon_port)
    handle, c = make(guest_daemon, service, direct)
    websocket = established_to(daemon_port) - before  # the daemon's side of the tunnel's WebSocket
    assert websocket or not daemon_end
    with c, child_holding_copies():
        started = time.monotonic()
        ending(handle, c)
        assert end_seen(c) == seen
        while daemon_end and websocket & established_to(daemon_port):
            assert time.monotonic() - started < SOON, "the daemon never saw the tunnel's WebSocket end"
            time.sleep(0.01)
        assert time.monotonic() - started < SOON
    handle.stop(SOON)
