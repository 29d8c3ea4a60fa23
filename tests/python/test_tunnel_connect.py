"""One tunnel connection end to end: the tunnel_connect tool upgrades a WebSocket to the
stand-in's /v1/tcp (ws, and wss with a test CA certificate for 127.0.0.1), runs the identity
handshake against its noiseprotocol responder and relays frames to a loopback echo server."""

import base64
import json
import os
import socket
import socketserver
import ssl
import subprocess
import threading

import pytest
import trustme
from aiohttp import web

from build_tools import tool
from peers.background import BackgroundServer
from peers.noise_kk import READY, public_key
from peers.tunnel_route import TunnelRoute, close, drop, ping, silence, proxy_credential, text

TOKEN = "agent-token-1"
NOT_VERIFIED = ("the identity handshake reply did not verify against the pinned key and expected tunnel context "
                "(protocol 2, route /v1/tcp, guest port {})")


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)


class _EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


@pytest.fixture(scope="module")
def guest_port():
    server = _EchoServer(("127.0.0.1", 0), _Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tunnel-tls")
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    ca.cert_pem.write_to_path(str(directory / "ca.pem"))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(ctx)
    return str(directory / "ca.pem"), ctx


class TunnelDaemon:
    """A daemon that serves the tunnel route alone: bearer check, the subprotocols checked
    against the credential the test minted, then the route."""

    def __init__(self, ssl_context=None):
        self.route = TunnelRoute()
        self.allowed_auth = None  # a proxied road admits only this credential
        app = web.Application()
        app.router.add_get("/v1/tcp", self._handle)
        app.router.add_get("/base/v1/tcp", self._handle)
        self.server = BackgroundServer(app, ssl_context, name="tunnel-daemon").start()

    async def _handle(self, request):
        if request.headers.get("authorization") != f"Bearer {TOKEN}":
            return web.Response(status=401, text="unauthorized")
        if self.allowed_auth is not None:
            if proxy_credential(request.headers.get("sec-websocket-protocol")) != (self.allowed_auth, 9000):
                return web.Response(status=403, text="forbidden")
        return await self.route.handle(request)

    def endpoint(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.server.port}"


@pytest.fixture(scope="module")
def _daemons(tls_files):
    plain, tls = TunnelDaemon(), TunnelDaemon(tls_files[1])
    yield plain, tls
    plain.server.stop()
    tls.server.stop()


@pytest.fixture
def daemon(_daemons):
    for d in _daemons:
        d.route.reset()
        d.allowed_auth = None
    return _daemons[0]


@pytest.fixture
def tls_daemon(_daemons, daemon):
    return _daemons[1]


@pytest.fixture
def connect(tls_files):
    def run(endpoint, port, **more):
        env = {k: v for k, v in os.environ.items() if k != "TARNWICK_CONNECT_TO"}
        env["SSL_CERT_FILE"] = tls_files[0]
        request = {"endpoint": endpoint, "token": TOKEN, "guest_port": port, **more}
        done = subprocess.run([tool("tunnel_connect")], input=json.dumps(request), env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


HOST_SEED = bytes(range(1, 33))
VM_PRIVATE = bytes(range(40, 72))


def identity(vm_private=VM_PRIVATE):
    return {"host_seed": base64.b64encode(HOST_SEED).decode(), "vm_public_key": base64.b64encode(public_key(vm_private)).decode()}


def keyed(d):
    d.route.script.vm_private = VM_PRIVATE
    d.route.script.host_public = public_key(HOST_SEED)
    return d


def echoed(answer, *payloads):
    assert answer["outcome"] == "connected", answer
    return [bytes.fromhex(r["hex"]) for r in answer["received"]] == list(payloads)


# ---- the upgrade and the URL ------------------------------------------------------------------


@pytest.mark.parametrize("use_tls", [False, True])
def test_unverified_tunnel_relays_raw_frames(daemon, tls_daemon, connect, guest_port, use_tls):
    d = tls_daemon if use_tls else daemon
    answer = connect(d.endpoint("https" if use_tls else "http"), guest_port, send=[b"hello".hex()], expect=1)
    assert echoed(answer, b"hello")
    [req] = d.route.requests
    assert req["query"] == f"port={guest_port}"
    headers = dict((k.lower(), v) for k, v in req["headers"])
    assert headers["authorization"] == f"Bearer {TOKEN}"
    assert "sec-websocket-protocol" not in headers
    assert [e.size for e in d.route.journal if e.direction == "in" and e.kind == "binary"] == [5]


@pytest.mark.parametrize("use_tls", [False, True])
def test_verified_tunnel_seals_every_frame(daemon, tls_daemon, connect, guest_port, use_tls):
    d = keyed(tls_daemon if use_tls else daemon)
    answer = connect(d.endpoint("https" if use_tls else "http"), guest_port, identity=identity(),
                     send=[b"ping me".hex()], expect=1)
    assert echoed(answer, b"ping me")
    assert answer["daemon_marks_end"] is True
    assert d.route.requests[0]["query"] == f"port={guest_port}&identity=true"
    assert d.route.confirmations == [READY]
    sizes = [(e.direction, e.kind, e.size) for e in d.route.journal if e.kind == "binary"]
    assert sizes[:4] == [("in", "binary", 49), ("out", "binary", 48 + 1), ("in", "binary", 37),
                         ("in", "binary", 7 + 16)]


@pytest.mark.parametrize("shape,scheme", [
    ("http://{}///", "http"),
    ("http://http://{}", "http"),
    ("ws://{}/", "http"),
    ("https://https://{}//", "https"),
    ("wss://{}", "https"),
    ("{}", "https"),  # no scheme: wss
])
def test_endpoint_forms_reach_the_same_daemon(daemon, tls_daemon, connect, guest_port, shape, scheme):
    d = tls_daemon if scheme == "https" else daemon
    endpoint = shape.format(f"127.0.0.1:{d.server.port}")
    assert echoed(connect(endpoint, guest_port, send=["00"], expect=1), b"\0")


def test_a_path_is_kept_and_an_unknown_one_is_a_failed_upgrade(daemon, connect, guest_port):
    assert echoed(connect(daemon.endpoint() + "/base/", guest_port, send=["01"], expect=1), b"\1")
    answer = connect(daemon.endpoint() + "/nope", 7)
    assert answer == {"outcome": "failed", "kind": "Unexpected",
                      "message": "the tunnel handshake to port 7 failed: the server answered 404 Not Found "
                                 "instead of upgrading to a WebSocket"}


def test_upper_case_scheme_is_not_stripped(daemon, connect):
    answer = connect("HTTP://127.0.0.1:1", 5)
    assert answer["outcome"] == "failed"
    assert answer["message"].startswith("wss://HTTP://127.0.0.1:1/v1/tcp?port=5 is not a usable WebSocket URL: ") \
        or answer["message"].startswith("the tunnel handshake to port 5 failed: "), answer


def test_plain_endpoint_against_a_tls_daemon_and_back(daemon, tls_daemon, connect):
    answer = connect(f"127.0.0.1:{daemon.server.port}", 80)  # wss to a plain server
    assert answer["outcome"] == "failed" and answer["message"].startswith("the tunnel handshake to port 80 failed: TLS")


def test_refusals_before_the_upgrade_name_the_guest_port(daemon, connect):
    daemon.route.script.http_status = 503
    answer = connect(daemon.endpoint(), 8080)
    assert answer["message"] == ("the tunnel handshake to port 8080 failed: the server answered 503 Service "
                                 "Unavailable instead of upgrading to a WebSocket")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    answer = connect(f"http://127.0.0.1:{closed}", 8080)
    assert answer["message"] == (f"the tunnel handshake to port 8080 failed: could not connect to "
                                 f"127.0.0.1:{closed}: Connection refused")


def test_wrong_bearer_is_a_401(daemon, connect):
    env_token = {"token": "someone-else"}
    answer = connect(daemon.endpoint(), 22, **env_token)
    assert answer["message"] == ("the tunnel handshake to port 22 failed: the server answered 401 Unauthorized "
                                 "instead of upgrading to a WebSocket")


@pytest.mark.parametrize("echo", [True, False])
def test_proxied_road_offers_the_three_subprotocols(daemon, connect, guest_port, echo):
    daemon.route.script.echo_subprotocol = echo
    daemon.allowed_auth = "minted.credential"
    answer = connect(daemon.endpoint(), guest_port, proxy={"auth": "minted.credential", "port": 9000},
                     send=["ab"], expect=1)
    assert echoed(answer, b"\xab")
    [req] = daemon.route.requests
    headers = [(k.lower(), v) for k, v in req["headers"]]
    assert [v for k, v in headers if k == "sec-websocket-protocol"] == [
        "rodeve-zodoviza, rodeve-zodoviza.authentication.minted.credential, rodeve-zodoviza.port.9000"]
    assert [v for k, v in headers if k == "authorization"] == [f"Bearer {TOKEN}"]
    assert not [k for k, _ in headers if k.startswith("x-aws-proxy")]
    assert req["answered_protocol"] == ("rodeve-zodoviza" if echo else None)


def test_header_refusals_never_quote_the_value(daemon, connect):
    answer = connect(daemon.endpoint(), 22, token="secret\nvalue")
    assert answer == {"outcome": "failed", "kind": "Unexpected",
                      "message": "the agent token is not a legal header value: it holds the control character "
                                 "0x0a, which no header value may carry"}
    answer = connect(daemon.endpoint(), 22, proxy={"auth": "sec\rret", "port": 9000})
    assert answer["message"] == ("the minted subprotocols are not a legal header value: it holds the control "
                                 "character 0x0d, which no header value may carry")
    assert daemon.route.requests == []


# ---- the identity handshake -----------------------------------------------------------------


@pytest.mark.parametrize("announcement,marks", [(None, False), (b"\x00", False), (b"\x01", True), (b"\x02", False),
                                                (b"\x03", True)])
def test_the_announcement_sets_end_marking(daemon, connect, guest_port, announcement, marks):
    keyed(daemon).route.script.announcement = announcement
    answer = connect(daemon.endpoint(), guest_port, identity=identity(), send=["", ], expect=0)
    assert answer["outcome"] == "connected" and answer["daemon_marks_end"] is marks


def test_text_ping_and_silence_before_the_reply_are_dropped(daemon, connect, guest_port):
    keyed(daemon).route.script.before_reply = [text("hello"), ping(), silence(0.3), text("again")]
    assert echoed(connect(daemon.endpoint(), guest_port, identity=identity(), send=["ff"], expect=1), b"\xff")


@pytest.mark.parametrize("stage", ["after_upgrade", "before_reply"])
def test_close_and_drop_before_the_reply(daemon, connect, stage):
    cases = [
        (close(1008, "no tunnels today"), {"outcome": "refused", "code": 1008, "detail": "no tunnels today"}),
        (close(4000, ""), {"outcome": "refused", "code": 4000, "detail": ""}),
        (close(1000, "bye"), {"outcome": "clean"}),
        (close(None), {"outcome": "clean"}),
        (drop(), {"outcome": "failed", "kind": "Unexpected",
                  "message": "the tunnel closed mid-handshake with no close frame"}),
    ]
    for act, expected in cases:
        keyed(daemon).route.script.__setattr__(stage, [act])
        assert connect(daemon.endpoint(), 3000, identity=identity()) == expected, act


@pytest.mark.parametrize("reply", ["oversized", "tampered"])
def test_a_reply_that_does_not_verify(daemon, connect, reply):
    keyed(daemon).route.script.reply = reply
    answer = connect(daemon.endpoint(), 8080, identity=identity())
    assert answer == {"outcome": "failed", "kind": "Unexpected", "message": NOT_VERIFIED.format(8080)}


def test_a_daemon_of_another_vm_refuses_and_a_wrong_pin_is_refused(daemon, connect):
    keyed(daemon)
    answer = connect(daemon.endpoint(), 8080, identity=identity(vm_private=bytes(32 * [5])))
    assert answer == {"outcome": "refused", "code": 1008, "detail": "identity handshake failed"}
    # A verified request to a VM without an identity.
    daemon.route.script.vm_private = None
    assert connect(daemon.endpoint(), 8080, identity=identity())["outcome"] == "refused"


def test_end_marker_and_daemon_close_after_relay(daemon, connect, guest_port):
    keyed(daemon)
    answer = connect(daemon.endpoint(), guest_port, identity=identity(), send=["abcd", ""], expect=3)
    # The echo, the daemon's end marker, then its close.
    assert [bytes.fromhex(r["hex"]) for r in answer["received"]] == [b"\xab\xcd", b""]
    assert answer["ended"] == {"type": "closed", "code": 1000, "reason": ""}


@pytest.mark.parametrize("frame,code,reason", [({"code": 1000, "reason": "done"}, 1000, "done"),
                                               ({"code": 4001, "reason": ""}, 4001, ""),
                                               ("empty", None, "")])
def test_client_close_frames_reach_the_daemon(daemon, connect, guest_port, frame, code, reason):
    answer = connect(daemon.endpoint(), guest_port, send=["aa"], expect=1, close=frame)
    assert answer["close"] == "ok", answer
    closes = [e for e in daemon.route.journal if e.direction == "in" and e.kind == "close"]
    assert [(c.code, c.reason) for c in closes] == [(code, reason)]
