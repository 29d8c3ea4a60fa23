"""The guest-daemon stand-in itself, driven with the standard library's HTTP client: what it
admits, what it journals, and that its faults go on the wire as described."""

import http.client
import json
import ssl
import time

import pytest

from peers.client import signed_request
from peers.guest_daemon import Fault, StreamPlan
from peers.guest_http import unused_port


def connect(guest_daemon, peer_tls, scheme="http", timeout=5):
    port = int(guest_daemon.url(scheme).rsplit(":", 1)[1])
    if scheme == "https":
        ctx = ssl.create_default_context(cafile=peer_tls.ca_pem)  # checks the 127.0.0.1 address
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx)
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)


def ask(guest_daemon, peer_tls, path, headers=(), scheme="http", method="GET"):
    conn = connect(guest_daemon, peer_tls, scheme)
    conn.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders()
    reply = conn.getresponse()
    return reply.status, reply.read(), reply


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_every_route_but_health_needs_the_agent_token(guest_daemon, peer_tls, scheme):
    bearer = ("Authorization", f"Bearer {guest_daemon.agent_token}")
    assert ask(guest_daemon, peer_tls, "/v1/procs", [bearer], scheme)[:2] == (200, b'{"procs": []}')
    assert ask(guest_daemon, peer_tls, "/v1/procs", [], scheme)[0] == 401
    assert ask(guest_daemon, peer_tls, "/v1/procs", [("Authorization", "Bearer nope")], scheme)[0] == 401
    status, body, _ = ask(guest_daemon, peer_tls, "/v1/health", [], scheme)
    assert status == 200 and json.loads(body)["bootstrapped"] is True
    assert ask(guest_daemon, peer_tls, "/v1/nothing", [bearer], scheme)[0] == 404


def test_the_journal_keeps_raw_targets_and_header_order(guest_daemon, peer_tls):
    ask(guest_daemon, peer_tls, "/v1/procs?path=%2Fa%20b", [("B-Second", "2"), ("a-first", "1"), ("B-Second", "3")])
    [entry] = guest_daemon.requests()
    assert entry.raw_target == "/v1/procs?path=%2Fa%20b"
    assert entry.operation == "procs" and entry.status == 401
    names = [name for name, _ in entry.headers]
    start = names.index("B-Second")
    assert names[start:start + 3] == ["B-Second", "a-first", "B-Second"]


def test_proxied_mode_admits_only_tokens_for_this_vm_and_port(guest_daemon, control_plane, peer_tls):
    vm, other = control_plane.add_vm(), control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    assert control_plane.vm(vm).endpoint == guest_daemon.url("https")
    good = mint(control_plane, peer_tls, vm, [{"port": 9000}])
    wide = mint(control_plane, peer_tls, vm, [{"range": {"startPort": 8000, "endPort": 9100}}])
    elsewhere = mint(control_plane, peer_tls, other, [{"port": 9000}])
    dead = unused_port()
    narrow = mint(control_plane, peer_tls, vm, [{"port": dead}])
    cases = [
        ([("X-aws-proxy-auth", good), ("X-aws-proxy-port", "9000")], 200),
        ([("X-aws-proxy-auth", wide), ("X-aws-proxy-port", "9000")], 200),
        ([("X-aws-proxy-auth", good), ("X-aws-proxy-port", str(dead))], 403),
        # Admitted for that port and routed there, where nothing listens.
        ([("X-aws-proxy-auth", narrow), ("X-aws-proxy-port", str(dead))], 502),
        ([("X-aws-proxy-auth", elsewhere), ("X-aws-proxy-port", "9000")], 403),
        ([("X-aws-proxy-auth", good)], 403),
        ([], 403),
    ]
    for headers, status in cases:
        assert ask(guest_daemon, peer_tls, "/v1/health", headers, "https")[0] == status, headers
    control_plane.set_vm_state(vm, "TERMINATED")
    assert ask(guest_daemon, peer_tls, "/v1/health", cases[0][0], "https")[0] == 403


def mint(control_plane, peer_tls, vm, ports):
    """CreateRozuzedAuthToken, signed and sent as the library sends it."""
    body = json.dumps({"expirationInMinutes": 60, "allowedPorts": ports}).encode()
    reply = signed_request("POST", f"https://lambda.us-east-1.amazonaws.com/2025-09-09/rorozodu/{vm}/auth-token", body,
                           port=control_plane.port, ca_pem=peer_tls.ca_pem, service="lambda", region="us-east-1",
                           headers={"content-type": "application/json"})
    assert reply.status == 200, reply.body
    return json.loads(reply.body)["authToken"]["X-aws-proxy-auth"]


def test_faults_go_on_the_wire_as_scripted(guest_daemon, peer_tls):
    guest_daemon.script.add("health", Fault(status=200, body=b"abc", content_length=10))
    status, _, reply = ask_head(guest_daemon, peer_tls)
    assert status == 200 and reply.getheader("Content-Length") == "10"
    with pytest.raises(http.client.IncompleteRead):
        reply.read()

    guest_daemon.script.add("health", Fault(status=200, body=b"0123456789", stall_after=4, stall=0.6))
    began = time.monotonic()
    _, _, reply = ask_head(guest_daemon, peer_tls)
    assert reply.read() == b"0123456789" and time.monotonic() - began >= 0.5

    guest_daemon.script.add("health", Fault(status=202, chunks=[b"a", b"b"], chunk_delay=0.1))
    _, _, reply = ask_head(guest_daemon, peer_tls)
    assert reply.getheader("Transfer-Encoding") == "chunked" and reply.read() == b"ab"

    guest_daemon.script.add("health", Fault(disconnect=True))
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        ask_head(guest_daemon, peer_tls)

    guest_daemon.script.add("*", Fault(status=418, body="teapot", delay=0.3))
    began = time.monotonic()
    status, _, reply = ask_head(guest_daemon, peer_tls)
    assert (status, reply.read()) == (418, b"teapot") and time.monotonic() - began >= 0.25


def ask_head(guest_daemon, peer_tls):
    conn = connect(guest_daemon, peer_tls)
    conn.request("GET", "/v1/health")
    reply = conn.getresponse()
    return reply.status, None, reply


def test_a_before_hook_runs_before_the_request_is_judged(guest_daemon, peer_tls):
    seen = []
    guest_daemon.script.add("procs", Fault(before=lambda: seen.append(len(guest_daemon.requests()))))
    status, _, _ = ask(guest_daemon, peer_tls, "/v1/procs", [("Authorization", f"Bearer {guest_daemon.agent_token}")])
    assert status == 200 and seen == [1]


def test_stream_frames_follow_the_plan_on_the_wire(guest_daemon, peer_tls):
    """What the client tests rely on: the planned terminators, cuts and keepalive comments
    really reach the wire."""
    bearer = ("Authorization", f"Bearer {guest_daemon.agent_token}")

    def post(path, body):
        conn = connect(guest_daemon, peer_tls)
        conn.request("POST", path, body=json.dumps(body), headers=dict([bearer]))
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read())

    guest_daemon.stream_keepalive = 0.05
    assert post("/v1/exec/start", {"exec_id": "w", "command": ["sh", "-c", "sleep 0.3; printf ab"]})[0] == 200
    guest_daemon.plan_streams(StreamPlan(terminator="\r\r"), StreamPlan(cut_after=1, terminator="\r\n\r\n"))
    status, body, reply = ask(guest_daemon, peer_tls, "/v1/exec/w/stream?offset=0", [bearer])
    assert status == 200 and reply.getheader("Content-Type") == "text/event-stream"
    assert b"\n" not in body and body.startswith(b": keepalive\r\r")
    assert body.endswith(b'"offset":2}\r\r') and b'event: output\rdata: {"stream":"stdout","offset":0,"output":"YWI="}\r\r' in body
    _, body, _ = ask(guest_daemon, peer_tls, "/v1/exec/w/stream?offset=1", [bearer])
    assert body == b'event: output\r\ndata: {"stream":"stdout","offset":1,"output":"Yg=="}\r\n\r\n'
    assert [(c.offset, c.events, c.end) for c in guest_daemon.closes(2)] == [(0, 2, "exit"), (1, 1, "end")]
    status, _ = post("/v1/exec/w/ack", {})
    assert status == 200
    _, body, _ = ask(guest_daemon, peer_tls, "/v1/exec/w/stream?offset=0", [bearer])
    assert body.startswith(b'event: gap\ndata: {"from":0,"to":2}\n\nevent: exit\n')
