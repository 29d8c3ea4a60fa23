"""A whole tunnel through the tunnel_serve tool: listener, serve loop and pump against the
stand-in's /v1/tcp route (ws and wss, plain and verified) in front of a loopback echo server,
then the report its stop answers."""

import json
import os
import socket
import subprocess

import pytest

from build_tools import tool
from peers.tunnel_route import close
from test_tunnel_connect import daemon, guest_port, identity, keyed  # noqa: F401


class Served:
    def __init__(self, env, request):
        self.proc = subprocess.Popen([tool("tunnel_serve")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        self.started = json.loads(self.proc.stdout.readline())

    @property
    def address(self):
        host, port = self.started["address"].rsplit(":", 1)
        return host, int(port)

    def stop(self, timeout=None):
        self.proc.stdin.write(json.dumps({"stop": timeout}) + "\n")
        self.proc.stdin.flush()
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return json.loads(out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def serve(guest_daemon, peer_tls):
    started = []

    def run(endpoint, port, **more):
        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_CONNECT_TO"}
        env["SSL_CERT_FILE"] = peer_tls.ca_pem
        s = Served(env, {"endpoint": endpoint, "token": guest_daemon.agent_token, "guest_port": port, **more})
        started.append(s)
        return s

    yield run
    for s in started:
        s.kill()


def round_trip(address, payload):
    with socket.create_connection(address, timeout=30) as c:
        got = bytearray()
        view = memoryview(payload)
        sent = 0
        c.setblocking(True)
        # Send and read side by side in steps, so neither buffer fills up.
        while sent < len(payload):
            n = c.send(view[sent:sent + 65536])
            sent += n
            c.settimeout(0.0)
            try:
                while chunk := c.recv(1 << 20):
                    got += chunk
            except BlockingIOError:
                pass
            c.settimeout(30)
        # A local end ends the whole connection at once, so the echo is read in full first.
        while len(got) < len(payload) and (chunk := c.recv(1 << 20)):
            got += chunk
        c.shutdown(socket.SHUT_WR)
        while chunk := c.recv(1 << 20):
            got += chunk
        return bytes(got)


@pytest.mark.parametrize("verified", [False, True])
@pytest.mark.parametrize("use_tls", [False, True])
def test_echo_from_one_byte_to_eight_mebibytes(daemon, serve, guest_port, verified, use_tls):
    d = daemon
    more = {}
    if verified:
        keyed(d)
        more["identity"] = identity()
    s = serve(d.url("https" if use_tls else "http"), guest_port, **more)
    sizes = [1, 100_000, 8 << 20]
    for size in sizes:
        payload = os.urandom(size)
        assert round_trip(s.address, payload) == payload
    report = s.stop()
    assert report["served"] == len(sizes)
    assert report["stopped"] == "stopped"
    assert report["ended"] == [], report
    assert report["proxy_token_mints"] == 0


def test_frame_sizes_in_the_journal(daemon, serve, guest_port):
    keyed(daemon)
    s = serve(daemon.url(), guest_port, identity=identity())
    payload = os.urandom(100_000)
    assert round_trip(s.address, payload) == payload
    s.stop()
    inbound = [e.size for e in daemon.tunnel.journal if e.direction == "in" and e.kind == "binary"]
    # message 1, the confirmation, the data frames, the 16-byte end marker
    data = inbound[2:-1]
    assert len(data) >= 4 and max(data) <= 32768 + 16
    assert inbound[-1] == 16
    # The close that follows may meet the daemon's own close handshake; when it is read, it is empty.
    closes = [e for e in daemon.tunnel.journal if e.direction == "in" and e.kind == "close"]
    assert all(e.code is None for e in closes)


def test_a_refusing_daemon_is_listed_and_the_tunnel_keeps_serving(daemon, serve, guest_port):
    daemon.tunnel.script.after_upgrade = [close(1011, "no route to guest")]
    s = serve(daemon.url(), guest_port)
    for _ in range(2):
        with socket.create_connection(s.address, timeout=30) as c:
            assert c.recv(10) == b""
    report = s.stop()
    assert report["served"] == 2 and report["refused"] == 2
    assert [(e["kind"], e["code"], e["detail"]) for e in report["ended"]] == [("refused", 1011, "no route to guest")] * 2


def test_a_close_reason_that_quotes_the_bearer_token_masks_it(daemon, serve, guest_port):
    daemon.tunnel.script.after_upgrade = [close(1011, f"bearer {daemon.agent_token} may not reach this port")]
    s = serve(daemon.url(), guest_port)
    with socket.create_connection(s.address, timeout=30) as c:
        assert c.recv(10) == b""
    report = s.stop()
    assert [(e["kind"], e["code"], e["detail"]) for e in report["ended"]] == [
        ("refused", 1011, "bearer <redacted> may not reach this port")]


def test_stop_with_a_zero_timeout_cuts_an_idle_client(daemon, serve, guest_port):
    s = serve(daemon.url(), guest_port)
    c = socket.create_connection(s.address, timeout=30)
    assert round_trip(s.address, b"x") == b"x"  # the tunnel is up
    report = s.stop(0)
    c.close()
    assert report["served"] == 2
    assert [(e["kind"], e["code"], e["detail"]) for e in report["ended"]] == [
        ("failed", None, "the connection was cut when its loop stopped")]


def test_a_port_that_is_taken_is_refused(daemon, serve, guest_port):
    first = serve(daemon.url(), guest_port)
    second = serve(daemon.url(), guest_port, bind=first.started["address"])
    assert second.started == {"error": f"could not bind {first.started['address']}: Address already in use. "
                                       "Another process is probably already listening there; pass a different "
                                       "local port."}
