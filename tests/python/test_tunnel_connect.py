"""One tunnel connection end to end: the tunnel_connect tool upgrades a WebSocket to the
guest-daemon stand-in's /v1/tcp (ws, and wss with the test CA's certificate for 127.0.0.1;
direct and attached sessions), runs the identity handshake against its noiseprotocol responder
and relays frames to a loopback echo server."""

import base64
import json
import socket
import socketserver
import subprocess
import threading

import pytest

from build_tools import tool
from peers.noise_kk import READY, public_key
from peers.tunnel_route import close, drop, ping, silence, text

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
    """The guest port: an echo server on loopback, which the daemon stand-in relays to."""
    server = _EchoServer(("127.0.0.1", 0), _Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()


@pytest.fixture
def daemon(guest_daemon):
    return guest_daemon


@pytest.fixture
def connect(guest_daemon, make_peer_env):
    """connect(endpoint, guest_port, **more) -> the tunnel_connect tool's JSON answer; the agent
    token defaults to the stand-in's."""

    def run(endpoint, port, **more):
        request = {"endpoint": endpoint, "token": guest_daemon.agent_token, "guest_port": port, **more}
        done = subprocess.run([tool("tunnel_connect")], input=json.dumps(request), env=make_peer_env(),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stdout + done.stderr
        answer = json.loads(done.stdout)
        if answer.get("proxy_mint_count", 0) is None:
            del answer["proxy_mint_count"]  # a direct session
        return answer

    return run


HOST_SEED = bytes(range(1, 33))
VM_PRIVATE = bytes(range(40, 72))


def identity(vm_private=VM_PRIVATE):
    return {"host_seed": base64.b64encode(HOST_SEED).decode(), "vm_public_key": base64.b64encode(public_key(vm_private)).decode()}


def keyed(d):
    d.tunnel.script.vm_private = VM_PRIVATE
    d.tunnel.script.host_public = public_key(HOST_SEED)
    return d


def echoed(answer, *payloads):
    assert answer["outcome"] == "connected", answer
    return [bytes.fromhex(r["hex"]) for r in answer["received"]] == list(payloads)


# ---- the upgrade and the URL ------------------------------------------------------------------


@pytest.mark.parametrize("use_tls", [False, True])
def test_unverified_tunnel_relays_raw_frames(daemon, connect, guest_port, use_tls):
    d = daemon
    answer = connect(d.url("https" if use_tls else "http"), guest_port, send=[b"hello".hex()], expect=1)
    assert echoed(answer, b"hello")
    [req] = d.tunnel.requests
    assert req["query"] == f"port={guest_port}"
    headers = dict((k.lower(), v) for k, v in req["headers"])
    assert headers["authorization"] == f"Bearer {d.agent_token}"
    assert "sec-websocket-protocol" not in headers
    assert [e.size for e in d.tunnel.journal if e.direction == "in" and e.kind == "binary"] == [5]


@pytest.mark.parametrize("use_tls", [False, True])
def test_verified_tunnel_seals_every_frame(daemon, connect, guest_port, use_tls):
    d = keyed(daemon)
    answer = connect(d.url("https" if use_tls else "http"), guest_port, identity=identity(),
                     send=[b"ping me".hex()], expect=1)
    assert echoed(answer, b"ping me")
    assert answer["daemon_marks_end"] is True
    assert d.tunnel.requests[0]["query"] == f"port={guest_port}&identity=true"
    assert d.tunnel.confirmations == [READY]
    sizes = [(e.direction, e.kind, e.size) for e in d.tunnel.journal if e.kind == "binary"]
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
def test_endpoint_forms_reach_the_same_daemon(daemon, connect, guest_port, shape, scheme):
    endpoint = shape.format(f"127.0.0.1:{(daemon.https if scheme == 'https' else daemon.http).port}")
    assert echoed(connect(endpoint, guest_port, send=["00"], expect=1), b"\0")


def test_a_path_is_kept_and_a_404_is_a_failed_upgrade(daemon, connect):
    answer = connect(daemon.url() + "/base/", 7)
    assert answer == {"outcome": "failed", "kind": "Unexpected",
                      "message": "the tunnel handshake to port 7 failed: the server answered 404 Not Found "
                                 "instead of upgrading to a WebSocket"}
    assert daemon.requests()[-1].raw_target == "/base/v1/tcp?port=7"


def test_upper_case_scheme_is_not_stripped(daemon, connect):
    answer = connect("HTTP://127.0.0.1:1", 5)
    assert answer["outcome"] == "failed"
    assert answer["message"].startswith("wss://HTTP://127.0.0.1:1/v1/tcp?port=5 is not a usable WebSocket URL: ") \
        or answer["message"].startswith("the tunnel handshake to port 5 failed: "), answer


def test_an_endpoint_without_scheme_speaks_tls(daemon, connect):
    answer = connect(f"127.0.0.1:{daemon.http.port}", 80)  # wss to a plain server
    assert answer["outcome"] == "failed" and answer["message"].startswith("the tunnel handshake to port 80 failed: TLS")


def test_refusals_before_the_upgrade_name_the_guest_port(daemon, connect):
    daemon.tunnel.script.http_status = 503  # the daemon refuses the upgrade
    answer = connect(daemon.url(), 8080)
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
    answer = connect(daemon.url(), 22, **env_token)
    assert answer["message"] == ("the tunnel handshake to port 22 failed: the server answered 401 Unauthorized "
                                 "instead of upgrading to a WebSocket")


@pytest.mark.parametrize("echo", [True, False])
def test_an_attached_session_offers_the_three_subprotocols_and_mints_once(daemon, control_plane, connect, guest_port,
                                                                          echo):
    vm = control_plane.add_vm()
    daemon.bind_proxy(control_plane, vm)
    daemon.tunnel.script.echo_subprotocol = echo
    answer = connect(control_plane.vm(vm).endpoint, guest_port, proxied={"rozuzed_id": vm}, send=["ab"], expect=1)
    assert echoed(answer, b"\xab")
    assert answer["proxy_mint_count"] == 1
    [req] = daemon.tunnel.requests
    headers = [(k.lower(), v) for k, v in req["headers"]]
    [offered] = [v for k, v in headers if k == "sec-websocket-protocol"]
    first, auth, port = offered.split(", ")
    assert first == "rodeve-zodoviza" and port == "rodeve-zodoviza.port.9000"
    assert auth.startswith("rodeve-zodoviza.authentication.")
    assert control_plane.token_allows(auth[len("rodeve-zodoviza.authentication."):], vm, 9000)
    assert [v for k, v in headers if k == "authorization"] == [f"Bearer {daemon.agent_token}"]
    assert not [k for k, _ in headers if k.startswith("x-aws-proxy")]
    assert req["answered_protocol"] == ("rodeve-zodoviza" if echo else None)
    assert len(control_plane.requests("CreateRozuzedAuthToken")) == 1


def test_the_third_subprotocol_names_the_session_port_not_the_guest_port(daemon, control_plane, connect, guest_port):
    vm = control_plane.add_vm()
    daemon.bind_proxy(control_plane, vm, daemon_port=8080)
    answer = connect(control_plane.vm(vm).endpoint, guest_port, proxied={"rozuzed_id": vm, "port": 8080},
                     send=["01"], expect=1)
    assert echoed(answer, b"\1")
    [req] = daemon.tunnel.requests
    assert dict((k.lower(), v) for k, v in req["headers"])["sec-websocket-protocol"].endswith(
        ", rodeve-zodoviza.port.8080")


def test_a_refused_mint_ends_the_connection_with_its_own_error(daemon, control_plane, connect):
    vm = control_plane.add_vm(state="TERMINATED")
    daemon.bind_proxy(control_plane, vm)
    answer = connect(control_plane.vm(vm).endpoint, 8080, proxied={"rozuzed_id": vm})
    assert answer["outcome"] == "failed" and answer["kind"] == "Retryable"
    assert answer["message"].startswith("could not mint a proxy auth token for port(s) [9000]: ")
    assert answer["proxy_mint_count"] == 0
    assert daemon.tunnel.requests == []


def test_a_verified_tunnel_is_keyed_by_the_launch(daemon, control_plane, connect, guest_port):
    vm = control_plane.add_vm()
    payload = {"agent_token": daemon.agent_token, "identity_seed": base64.b64encode(VM_PRIVATE).decode(),
               "identity_host_public_key": base64.b64encode(public_key(HOST_SEED)).decode()}
    with control_plane._lock:
        control_plane.vms[vm].run_request = {"runHookPayload": json.dumps(payload)}
    daemon.bind_proxy(control_plane, vm)
    answer = connect(control_plane.vm(vm).endpoint, guest_port, proxied={"rozuzed_id": vm}, identity=identity(),
                     send=["5a"], expect=1)
    assert echoed(answer, b"\x5a")
    assert daemon.tunnel.confirmations == [READY]
    # Another host's tunnel to the same VM is refused by the daemon.
    answer = connect(control_plane.vm(vm).endpoint, guest_port, proxied={"rozuzed_id": vm},
                     identity={**identity(), "host_seed": base64.b64encode(bytes(31) + b"\1").decode()})
    assert answer["outcome"] == "refused" and answer["code"] == 1008


def test_header_refusals_never_quote_the_value(daemon, connect):
    answer = connect(daemon.url(), 22, token="secret\nvalue")
    assert answer == {"outcome": "failed", "kind": "Unexpected",
                      "message": "the agent token is not a legal header value: it holds the control character "
                                 "0x0a, which no header value may carry"}
    answer = connect(daemon.url(), 22, proxy={"auth": "sec\rret", "port": 9000})
    assert answer["message"] == ("the minted subprotocols are not a legal header value: it holds the control "
                                 "character 0x0d, which no header value may carry")
    assert daemon.requests() == []


def test_a_refusal_that_quotes_the_credentials_masks_them(daemon, control_plane, connect):
    vm = control_plane.add_vm()
    daemon.bind_proxy(control_plane, vm)
    daemon.tunnel.script.http_status = 401
    daemon.tunnel.script.http_reason = lambda request: "Rejected {} / {}".format(
        request.headers.get("Sec-WebSocket-Protocol"), request.headers.get("Authorization"))
    answer = connect(control_plane.vm(vm).endpoint, 8080, proxied={"rozuzed_id": vm})
    assert answer["message"] == (
        "the tunnel handshake to port 8080 failed: the server answered 401 Rejected rodeve-zodoviza, "
        "rodeve-zodoviza.authentication.<redacted>, rodeve-zodoviza.port.9000 / Bearer <redacted> instead of "
        "upgrading to a WebSocket")
    [req] = daemon.tunnel.requests
    offered = dict((k.lower(), v) for k, v in req["headers"])["sec-websocket-protocol"]
    proxy_token = offered.split(", ")[1][len("rodeve-zodoviza.authentication."):]
    assert proxy_token and proxy_token not in answer["message"] and daemon.agent_token not in answer["message"]


# ---- the identity handshake -----------------------------------------------------------------


@pytest.mark.parametrize("announcement,marks", [(None, False), (b"\x00", False), (b"\x01", True), (b"\x02", False),
                                                (b"\x03", True)])
def test_the_announcement_sets_end_marking(daemon, connect, guest_port, announcement, marks):
    keyed(daemon).tunnel.script.announcement = announcement
    answer = connect(daemon.url(), guest_port, identity=identity(), send=["", ], expect=0)
    assert answer["outcome"] == "connected" and answer["daemon_marks_end"] is marks


def test_text_ping_and_silence_before_the_reply_are_dropped(daemon, connect, guest_port):
    keyed(daemon).tunnel.script.before_reply = [text("hello"), ping(), silence(0.3), text("again")]
    assert echoed(connect(daemon.url(), guest_port, identity=identity(), send=["ff"], expect=1), b"\xff")


@pytest.mark.parametrize("stage", ["after_upgrade", "before_reply"])
def test_close_and_drop_before_the_reply(daemon, connect, stage):
    cases = [
        (close(1008, "no tunnels today"), {"outcome": "refused", "code": 1008, "detail": "no tunnels today"}),
        (close(1008, f"no tunnel for {daemon.agent_token}"),
         {"outcome": "refused", "code": 1008, "detail": "no tunnel for <redacted>"}),
        (close(4000, ""), {"outcome": "refused", "code": 4000, "detail": ""}),
        (close(1000, "bye"), {"outcome": "clean"}),
        (close(None), {"outcome": "clean"}),
        (drop(), {"outcome": "failed", "kind": "Unexpected",
                  "message": "the tunnel closed mid-handshake with no close frame"}),
    ]
    for act, expected in cases:
        keyed(daemon).tunnel.script.__setattr__(stage, [act])
        assert connect(daemon.url(), 3000, identity=identity()) == expected, act


@pytest.mark.parametrize("reply", ["oversized", "tampered"])
def test_a_reply_that_does_not_verify(daemon, connect, reply):
    keyed(daemon).tunnel.script.reply = reply
    answer = connect(daemon.url(), 8080, identity=identity())
    assert answer == {"outcome": "failed", "kind": "Unexpected", "message": NOT_VERIFIED.format(8080)}


def test_a_daemon_of_another_vm_refuses_and_a_wrong_pin_is_refused(daemon, connect):
    keyed(daemon)
    answer = connect(daemon.url(), 8080, identity=identity(vm_private=bytes(32 * [5])))
    assert answer == {"outcome": "refused", "code": 1008, "detail": "identity handshake failed"}
    # A verified request to a VM without an identity.
    daemon.tunnel.script.vm_private = None
    assert connect(daemon.url(), 8080, identity=identity())["outcome"] == "refused"


def test_end_marker_and_daemon_close_after_relay(daemon, connect, guest_port):
    keyed(daemon)
    answer = connect(daemon.url(), guest_port, identity=identity(), send=["abcd", ""], expect=3)
    # The echo, the daemon's end marker, then its close.
    assert [bytes.fromhex(r["hex"]) for r in answer["received"]] == [b"\xab\xcd", b""]
    assert answer["ended"] == {"type": "closed", "code": 1000, "reason": ""}


@pytest.mark.parametrize("frame,code,reason", [({"code": 1000, "reason": "done"}, 1000, "done"),
                                               ({"code": 4001, "reason": ""}, 4001, ""),
                                               ("empty", None, "")])
def test_client_close_frames_reach_the_daemon(daemon, connect, guest_port, frame, code, reason):
    answer = connect(daemon.url(), guest_port, send=["aa"], expect=1, close=frame)
    assert answer["close"] == "ok", answer
    closes = [e for e in daemon.tunnel.journal if e.direction == "in" and e.kind == "close"]
    assert [(c.code, c.reason) for c in closes] == [(code, reason)]


def test_a_close_after_the_confirmation_reaches_the_pump(daemon, connect, guest_port):
    keyed(daemon).tunnel.script.after_confirmation = [text("noise"), close(1011, "shutting down")]
    answer = connect(daemon.url(), guest_port, identity=identity(), expect=2)
    assert answer["outcome"] == "connected"
    # The handshake is over: what comes next is the pump's to read, text frames included.
    assert [r["kind"] for r in answer["received"]] == ["text"]
    assert answer["ended"] == {"type": "closed", "code": 1011, "reason": "shutting down"}
