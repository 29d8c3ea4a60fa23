"""Port forwards end to end: `Session.port_forward` on direct sessions (straight to the guest
HTTP service's port) and attached ones (through the endpoint-proxy front of the guest-daemon
stand-in, over TLS), driven by real clients (aiohttp, http.client with keep-alive and
pipelining, websockets, raw sockets), with the report each stop answers."""

import asyncio
import base64
import hashlib
import http.client
import json
import socket
import threading
import time

import aiohttp
import pytest
import websockets
from yarl import URL

import tarnwick
from forward_support import (
    TIMEOUT, address, client_frame, connect, handshake, host_of, make_road, needs_port_forward, read_response,
    recv_head, recv_until_closed, request_bytes, server_frames,
)
from peers.guest_http import pattern, unused_port

pytestmark = needs_port_forward

CAP = 16 * 1024 * 1024
HOST_REFUSAL = "the request Host must name the local forward and its port"
TOO_BIG = "the local request body exceeds 16 MiB"
PROXY_TEXTS = {
    401: "the endpoint proxy rejected the credential (401). On a long-lived tunnel this usually means a minted token "
         "expired without being refreshed; the mint count is the observable that says whether a refresh happened.",
    403: "the endpoint proxy refused the request for port {} (403 Access to port denied): the minted token's scope "
         "does not cover it. Nothing was wrong with the guest \u2014 the credential never authorized this port.",
    502: "the endpoint proxy reached the VM and found nothing listening on port {} (502). The credential is correct "
         "and the scope covers the port, so this is a dead server in the guest rather than an auth problem.",
}
FAILED_HTTP = "the local HTTP connection failed: "


@pytest.fixture(params=["direct", "attached"])
def road(request, guest_daemon, guest_http):
    if request.param == "direct":
        return make_road("direct", guest_daemon)
    return make_road("attached", guest_daemon, request.getfixturevalue("control_plane"),
                     request.getfixturevalue("use_peers"))


@pytest.fixture
def direct(guest_daemon, guest_http):
    return make_road("direct", guest_daemon)


class Forwards:
    """Starts forwards on a road's session; every one still running is cut at the end."""

    def __init__(self, session, guest_port):
        self.session, self.guest_port, self.started = session, guest_port, []

    def __call__(self, guest_port=None, **kw):
        f = self.session.port_forward(self.guest_port if guest_port is None else guest_port, **kw)
        self.started.append(f)
        return f


@pytest.fixture
def forward(road, guest_http):
    fs = Forwards(road.session, guest_http.port)
    yield fs
    for f in fs.started:
        f.stop(0)


@pytest.fixture
def forward_direct(direct, guest_http):
    fs = Forwards(direct.session, guest_http.port)
    yield fs
    for f in fs.started:
        f.stop(0)


def ends(report):
    return [(e.kind, e.code, e.detail) for e in report.ended]


def ask(f, method, target, headers=(), body=None, host=None):
    """One request on its own connection, with exactly these headers (Host first)."""
    with connect(f) as s:
        hdrs = [("Host", host or host_of(f)), *headers]
        if body is not None:
            hdrs.append(("Content-Length", str(len(body))))
        s.sendall(request_bytes(method, target, hdrs, body or b""))
        return read_response(s, method)


# ---- real clients ----------------------------------------------------------------------------------


def test_aiohttp_requests_and_the_headers_the_guest_saw(road, forward, guest_http):
    f = forward()

    async def main():
        async with aiohttp.ClientSession() as client:
            base = f"http://{f.local_address}"
            async with client.get(URL(f"{base}/echo?x=1&y=%2F", encoded=True)) as r:
                got = await r.json()
                assert r.status == 200 and (got["method"], got["target"]) == ("GET", "/echo?x=1&y=%2F")
            async with client.post(f"{base}/submit", data=b"\x00payload\xff",
                                   headers={"Authorization": "Bearer local", "X-Custom": "kept"}) as r:
                got = await r.json()
                assert base64.b64decode(got["body"]) == b"\x00payload\xff"
            # Concurrent connections are served side by side: the slow one holds no other.
            slow = asyncio.ensure_future(client.get(f"{base}/slow?seconds=2"))
            started = time.monotonic()
            fast = await asyncio.gather(*[client.get(f"{base}/bytes/{n}") for n in (0, 1, 100_000)])
            assert [await r.read() for r in fast] == [pattern(0), pattern(1), pattern(100_000)]
            assert time.monotonic() - started < 1.5
            assert (await slow).status == 200

    asyncio.run(main())
    [_, posted, *_] = guest_http.seen()
    assert posted.header("authorization") == ["Bearer local"] and posted.header("x-custom") == ["kept"]
    assert posted.header("content-length") == ["9"]
    report = f.stop()
    assert (report.refused, report.upgrades, report.stopped, ends(report)) == (0, 0, "stopped", [])
    assert report.served >= 1


def test_hop_by_hop_and_proxy_headers_never_reach_the_guest(road, forward, guest_http):
    f = forward()
    sent = [("X-AWS-PROXY-AUTH", "forged"), ("x-aws-proxy-port", "1"), ("Authorization", "Basic bG9jYWw="),
            ("Connection", "X-Drop, keep-alive"), ("X-Drop", "1"), ("X-Keep", "a"), ("X-Keep", "b"),
            ("Keep-Alive", "timeout=5"), ("TE", "trailers"), ("Proxy-Connection", "keep-alive"),
            ("Trailer", "X-T"), ("Upgrade-Insecure-Requests", "1")]
    resp = ask(f, "POST", "/echo", sent, b"abc")
    assert resp.status == 200
    [seen] = guest_http.seen()
    names = [k.lower() for k, _ in seen.headers]
    for gone in ("x-drop", "keep-alive", "te", "proxy-connection", "trailer", "transfer-encoding",
                 "x-aws-proxy-auth", "x-aws-proxy-port"):
        assert gone not in names, seen.headers
    assert seen.header("x-keep") == ["a", "b"] and seen.header("authorization") == ["Basic bG9jYWw="]
    assert seen.header("upgrade-insecure-requests") == ["1"]
    assert seen.header("content-length") == ["3"] and seen.body == b"abc"
    assert len(seen.header("host")) == 1 and seen.header("host") != [host_of(f)]


def test_chunked_request_body_is_sent_with_its_length(forward_direct, guest_http):
    f = forward_direct()
    with connect(f) as s:
        s.sendall(request_bytes("PUT", "/echo", [("Host", host_of(f)), ("Transfer-Encoding", "chunked")],
                                b"3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n"))
        assert read_response(s).status == 200
    [seen] = guest_http.seen()
    assert seen.body == b"abcdefg" and seen.header("content-length") == ["7"]
    assert not seen.header("transfer-encoding") and not seen.header("x-trailer")


def test_http_client_keep_alive(road, forward, guest_http):
    f = forward()
    conn = http.client.HTTPConnection(*address(f), timeout=TIMEOUT)
    answers = []
    for method, target, body in [("GET", "/echo", None), ("POST", "/echo", b"x" * 70_000), ("GET", "/bytes/0", None),
                                 ("GET", "/status/404", None), ("GET", "/bytes/300000?chunked=1&piece=4096", None),
                                 ("HEAD", "/bytes/10", None), ("GET", "/status/204", None)]:
        conn.request(method, target, body=body)
        r = conn.getresponse()
        answers.append((r.status, r.read(), r.getheader("X-Guest")))
    conn.close()
    assert json.loads(answers[1][1])["body_length"] == 70_000
    assert answers[2] == (200, b"", None)
    assert answers[3] == (404, b"status 404", "yes")  # relayed unchanged, not a refusal
    assert answers[4][1] == pattern(300_000)
    assert answers[5][:2] == (200, b"") and answers[6][:2] == (204, b"")
    report = f.stop()
    assert (report.served, report.refused, ends(report)) == (1, 0, [])


def test_pipelined_requests_are_answered_in_order(road, forward):
    f = forward()
    targets = ["/echo?n=1", "/bytes/5000?chunked=1&piece=100", "/echo?n=3", "/status/404"]
    with connect(f) as s:
        s.sendall(b"".join(request_bytes("GET", t, [("Host", host_of(f))]) for t in targets))
        got = [read_response(s) for _ in targets]
    assert json.loads(got[0].body)["target"] == "/echo?n=1"
    assert got[1].body == pattern(5000)
    assert json.loads(got[2].body)["target"] == "/echo?n=3"
    assert (got[3].status, got[3].body) == (404, b"status 404")
    assert f.stop().served == 1


def test_redirects_are_not_followed(road, forward, guest_http):
    f = forward()
    r = ask(f, "GET", "/status/302")
    assert (r.status, r.getheader("Location"), r.body) == (302, "/echo", b"status 302")
    assert [s.target for s in guest_http.seen()] == ["/status/302"]


# ---- WebSocket ----------------------------------------------------------------------------------


def test_websockets_client_echo_and_the_greeting_first(road, forward):
    f = forward()

    async def main():
        async with websockets.connect(f"ws://{f.local_address}/ws?greet=first", max_size=None) as ws:
            assert await ws.recv() == "first"
            big = bytes(range(256)) * 400
            for m in ["one", big, "three"]:
                await ws.send(m)
            assert [await ws.recv() for _ in range(3)] == ["one", big, "three"]

    asyncio.run(main())
    report = f.stop()
    assert (report.served, report.upgrades, report.refused, ends(report)) == (1, 1, 0, [])


def test_frames_behind_the_handshake_and_behind_the_101_keep_their_order(road, forward):
    f = forward()
    with connect(f) as s:
        # The client's frames leave in the same write as its handshake; the guest's greeting
        # leaves in the same write as its 101.
        s.sendall(handshake("/ws?greet=hello", host_of(f)) + client_frame(b"one") + client_frame(b"two"))
        head, rest = recv_head(s)
        assert head.startswith(b"HTTP/1.1 101")
        assert b"connection: upgrade" in head.lower() and b"upgrade: websocket" in head.lower()
        frames = []
        while len(frames) < 3:
            more, rest = server_frames(rest)
            frames += more
            if len(frames) < 3:
                rest += s.recv(65536)
        assert frames == [(1, b"hello"), (1, b"one"), (1, b"two")]
        s.sendall(client_frame(b"", 0x8))  # close
    assert f.stop().upgrades == 1


def test_half_close_after_the_switch(forward_direct):
    f = forward_direct()
    with connect(f) as s:
        s.sendall(request_bytes("GET", "/raw?greet=G", [("Host", host_of(f)), ("Connection", "upgrade"),
                                                        ("Upgrade", "tcp")]))
        head, rest = recv_head(s)
        assert head.startswith(b"HTTP/1.1 101")
        s.sendall(b"early, ")
        s.sendall(b"late")
        s.shutdown(socket.SHUT_WR)  # the guest still answers after our end
        assert rest + recv_until_closed(s) == b"Gearly, latebye"
    report = f.stop()
    assert (report.upgrades, ends(report)) == (1, [])


def test_a_refused_websocket_is_relayed_as_an_answer(road, forward):
    f = forward()
    with connect(f) as s:
        s.sendall(handshake("/status/404", host_of(f)))
        r = read_response(s)
    assert (r.status, r.body) == (404, b"status 404")
    assert f.stop().upgrades == 0


# ---- the Host check ---------------------------------------------------------------------------------


def host_cases(port):
    ok = [f"127.0.0.1:{port}", f"localhost:{port}", f"LOCALHOST:{port}", f"[::1]:{port}", f"127.9.8.7:{port}"]
    refused = [f"example.com:{port}", f"127.0.0.1:{port + 1}", f"user@127.0.0.1:{port}", "127.0.0.1:",
               "127.0.0.1", f"10.0.0.1:{port}", f"127.0.0.1:{port}/x",
               f"local\u00e9host:{port}"]
    return ok, refused


def test_host_table(forward_direct, guest_http):
    f = forward_direct()
    port = address(f)[1]
    ok, refused = host_cases(port)
    for host in ok:
        assert ask(f, "GET", "/echo", host=host).status == 200, host
    for host in refused:
        r = ask(f, "POST", "/echo", [("Content-Length", "10")], host=host)  # the body never comes
        assert (r.status, r.body.decode(), r.getheader("Content-Type")) == (
            403, HOST_REFUSAL, "text/plain; charset=utf-8"), host
    for headers in ([("Host", host_of(f)), ("Host", host_of(f))], []):  # two, or none
        with connect(f) as s:
            s.sendall(request_bytes("GET", "/echo", headers))
            assert read_response(s).status == 403
    report = f.stop()
    assert report.refused == len(refused) + 2
    assert ends(report) == [("refused", 403, HOST_REFUSAL)] * (len(refused) + 2)
    assert len(guest_http.seen()) == len(ok)


def test_any_address_listener_takes_an_ipv4_host(forward_direct):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::", 0))
    except OSError:
        pytest.skip("no IPv6")
    f = forward_direct(bind="[::]:0")
    port = address(f)[1]
    for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"[::ffff:127.0.0.1]:{port}"):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(request_bytes("GET", "/echo", [("Host", host)]))
            assert read_response(s).status == 200, host
    assert f.stop().refused == 0


# ---- request bodies -------------------------------------------------------------------------------


def test_exactly_sixteen_mebibytes_are_forwarded_intact(road, forward, guest_http):
    f = forward()
    body = pattern(CAP)
    conn = http.client.HTTPConnection(*address(f), timeout=60)
    conn.request("POST", "/echo", body=body)
    r = conn.getresponse()
    got = json.loads(r.read())
    conn.close()
    assert (r.status, got["body_length"], got["body_sha256"]) == (200, CAP, hashlib.sha256(body).hexdigest())


def test_over_sixteen_mebibytes(forward_direct, guest_http):
    f = forward_direct()
    # By its announced length: answered before any byte of the body.
    r = ask(f, "POST", "/echo", [("Content-Length", str(CAP + 1))])
    assert (r.status, r.body.decode()) == (413, TOO_BIG)
    # Chunked: found out while reading.
    with connect(f) as s:
        s.sendall(request_bytes("POST", "/echo", [("Host", host_of(f)), ("Transfer-Encoding", "chunked")]))
        piece = pattern(1 << 20)
        try:
            for _ in range(16):
                s.sendall(b"100000\r\n" + piece + b"\r\n")
            s.sendall(b"1\r\nx\r\n0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = read_response(s)
        assert (r.status, r.body.decode()) == (413, TOO_BIG)
    report = f.stop()
    assert (report.refused, ends(report)) == (0, [])
    assert guest_http.seen() == []


def test_stalled_body_gets_408(forward_direct, guest_http):
    f = forward_direct()
    with connect(f) as s:
        s.sendall(request_bytes("POST", "/echo", [("Host", host_of(f)), ("Content-Length", "100")], b"0123456789"))
        started = time.monotonic()
        r = read_response(s)
        waited = time.monotonic() - started
    assert (r.status, r.body.decode()) == (408, "the local request body timed out")
    assert 4.0 < waited < 9.0
    report = f.stop()
    assert (report.refused, ends(report)) == (0, [])
    assert guest_http.seen() == []


def test_malformed_chunked_body_gets_400(forward_direct, guest_http):
    f = forward_direct()
    with connect(f) as s:
        s.sendall(request_bytes("POST", "/echo", [("Host", host_of(f)), ("Transfer-Encoding", "chunked")],
                                b"zz\r\nabc\r\n0\r\n\r\n"))
        r = read_response(s)
    assert r.status in (400,) and r.body.decode() == "the local request body is malformed"


# Transfer-Encoding lines the forward does not decode, one list per request. A reader that
# disagreed (taking no body, or a final "chunked" alone) would read the body as a request of
# its own.
UNAPPLIED_CODINGS = [
    ["chunked, identity"], ["chunked", "identity"],
    ["identity"],
    ["xchunked"],
    ["chunked, chunked"], ["chunked", "chunked"],
    ["gzip, chunked"], ["gzip", "chunked"], ["identity", "chunked"],
    ["chunked,"], ["chunked", ""], [", chunked"],
]


def smuggling_body(codings: list[str], host: str) -> bytes:
    """A request hidden in the body: right after a chunked body when the last coding is
    "chunked", else as the body itself."""
    smuggled = request_bytes("GET", "/smuggled", [("Host", host)])
    items = [item.strip().lower() for line in codings for item in line.split(",") if item.strip()]
    if items[-1] != "chunked":
        return smuggled
    return b"%x\r\n%s\r\n0\r\n\r\n%s" % (len(smuggled), smuggled, smuggled)


@pytest.mark.parametrize("codings", UNAPPLIED_CODINGS, ids=lambda c: " + ".join(map(repr, c)))
def test_a_transfer_coding_other_than_chunked_alone_is_a_malformed_body(forward_direct, guest_http, codings):
    f = forward_direct()
    with connect(f) as s:
        headers = [("Host", host_of(f)), *(("Transfer-Encoding", c) for c in codings)]
        s.sendall(request_bytes("POST", "/f", headers, smuggling_body(codings, host_of(f))))
        r = read_response(s, "POST")
        assert (r.status, r.body.decode(), r.getheader("Content-Type"), r.getheader("Connection")) == (
            400, "the local request body is malformed", "text/plain; charset=utf-8", "close")
        assert recv_until_closed(s) == b""
    assert guest_http.seen() == []
    # The forward still serves a good request on a new connection.
    assert ask(f, "GET", "/echo").status == 200
    assert [seen.target for seen in guest_http.seen()] == ["/echo"]
    report = f.stop()
    assert (report.refused, ends(report)) == (0, [])


# Heads the connection server cannot take: each gets the same bare 400 and a close.
MALFORMED_HEADS = [
    b"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: {host}\r\n\r\n",  # a target byte above 0x7F
    b"GET /\x80 HTTP/1.1\r\nHost: {host}\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: {host}\r\nX-Nul: a\x00b\r\n\r\n",
    b"GET / HTTP/1.1\nHost: {host}\n\n",
]


def test_malformed_heads_get_a_bare_400_and_a_close(forward_direct, guest_http):
    f = forward_direct()
    for head in MALFORMED_HEADS:
        with connect(f) as s:
            s.sendall(head.replace(b"{host}", host_of(f).encode()))
            assert recv_until_closed(s) == b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", head
    assert guest_http.seen() == []
    report = f.stop()
    assert report.refused == 0 and len(report.ended) == len(MALFORMED_HEADS)
    assert all(e.detail.startswith(FAILED_HTTP + "the request head is malformed: ") for e in report.ended), ends(report)


# ---- refusals of the endpoint proxy -------------------------------------------------------------


def test_guest_statuses_401_403_502_are_explained_and_counted(forward_direct, guest_http):
    f = forward_direct()
    for code in (401, 403, 502):
        r = ask(f, "GET", f"/status/{code}")
        assert (r.status, r.body.decode(), r.getheader("Content-Type")) == (
            code, PROXY_TEXTS[code].format(guest_http.port), "text/plain; charset=utf-8")
    report = f.stop()
    assert report.refused == 3
    # One connection per request: they close together, so their ends may be recorded in any order.
    assert sorted(ends(report)) == [("refused", c, PROXY_TEXTS[c].format(guest_http.port)) for c in (401, 403, 502)]


@pytest.fixture
def attached(guest_daemon, guest_http, control_plane, use_peers):
    return make_road("attached", guest_daemon, control_plane, use_peers)


def test_front_refusals_through_an_attached_session(attached, guest_http, guest_daemon, control_plane):
    dead = unused_port()
    fs = Forwards(attached.session, guest_http.port)
    try:
        live, nothing = fs(), fs(dead)
        assert ask(live, "GET", "/echo").status == 200
        r = ask(nothing, "GET", "/echo")
        assert (r.status, r.body.decode()) == (502, PROXY_TEXTS[502].format(dead))
        control_plane.narrow_tokens([9000])
        r = ask(live, "GET", "/echo")
        assert (r.status, r.body.decode()) == (403, PROXY_TEXTS[403].format(guest_http.port))
        control_plane.revoke_tokens()
        r = ask(live, "GET", "/echo")
        assert (r.status, r.body.decode()) == (401, PROXY_TEXTS[401])
        first, second = live.stop(), nothing.stop()
    finally:
        for f in fs.started:
            f.stop(0)
    assert sorted(ends(first), reverse=True) == [("refused", 403, PROXY_TEXTS[403].format(guest_http.port)),
                                                 ("refused", 401, PROXY_TEXTS[401])]
    assert (first.refused, second.refused) == (2, 1)
    assert ends(second) == [("refused", 502, PROXY_TEXTS[502].format(dead))]
    assert [p for p, _ in guest_daemon.forwarded] == [guest_http.port, dead, guest_http.port, guest_http.port]
    assert first.proxy_token_mints == attached.session.proxy_mint_count >= 1


def test_relayed_then_refused_on_one_connection(road, forward):
    f = forward()
    with connect(f) as s:
        s.sendall(request_bytes("GET", "/echo", [("Host", host_of(f))]))
        assert read_response(s).status == 200
        s.sendall(request_bytes("GET", "/echo", [("Host", "elsewhere:1")]))
        r = read_response(s)
        assert r.status == 403 and r.getheader("Connection") == "close"
        assert recv_until_closed(s) == b""  # the refusal closes the connection
    report = f.stop()
    assert (report.served, report.refused, ends(report)) == (1, 1, [("refused", 403, HOST_REFUSAL)])
    assert report.ended[0].peer.startswith("127.0.0.1:")


# ---- connections that end without a request ---------------------------------------------------


def test_quiet_half_head_no_head_and_oversized_head(forward_direct):
    f = forward_direct()
    quiet, half, silent, big = connect(f), connect(f), connect(f), connect(f)
    try:
        for s in (quiet, half):
            s.sendall(request_bytes("GET", "/echo", [("Host", host_of(f))]))
            assert read_response(s).status == 200
        half.sendall(b"GET /echo HTTP/1.1\r\nHo")
        try:
            big.sendall(request_bytes("GET", "/echo", [("Host", host_of(f)), ("X-Big", "a" * 70_000)]))
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused while it was still being sent
        # Each ends on its own within the 5 s a request head may take.
        for s in (quiet, half, silent, big):
            s.settimeout(15)
            recv_until_closed(s)
        peers = {s: "127.0.0.1:%d" % s.getsockname()[1] for s in (quiet, half, silent, big)}
    finally:
        for s in (quiet, half, silent, big):
            s.close()
    report = f.stop()
    assert report.served == 4 and report.refused == 0
    failed = {e.peer: e for e in report.ended}
    assert set(failed) == {peers[half], peers[silent], peers[big]}
    for e in failed.values():
        assert (e.kind, e.code) == ("failed", None) and e.detail.startswith(FAILED_HTTP), e.detail


# ---- the loop and its report ----------------------------------------------------------------------


def test_max_connections_and_limit(road, forward):
    assert forward(max_connections=0).stop().stopped == "limit"
    f = forward(max_connections=1)
    assert ask(f, "GET", "/echo").status == 200
    deadline = time.monotonic() + 10
    while f.running and time.monotonic() < deadline:
        time.sleep(0.02)
    report = f.stop()
    assert (report.served, report.stopped) == (1, "limit")


def test_report_mints_and_shape(road, forward, guest_http):
    session = road.session
    if road.kind == "attached":
        session.procs()  # a mint before the forward counts too
    f = forward()
    assert f.running and f.local_address.startswith("127.0.0.1:") and address(f)[1] != 0
    assert repr(f) == f'PortForward(local_address="{f.local_address}", running=true)'
    assert ask(f, "GET", "/echo").status == 200
    report = f.stop()
    assert not f.running and repr(f).endswith("running=false)")
    assert report.proxy_token_mints == (0 if road.kind == "direct" else session.proxy_mint_count)
    if road.kind == "attached":
        assert report.proxy_token_mints >= 1
    assert repr(report) == f'PortForwardReport(served=1, refused=0, upgrades=0, stopped="stopped")'
    again = f.stop()
    assert again is not report and repr(again) == repr(report)


def test_stop_with_a_timeout_cuts_an_open_connection(road, forward):
    f = forward()
    with connect(f) as s:
        s.sendall(handshake("/ws", host_of(f)))
        assert recv_head(s)[0].startswith(b"HTTP/1.1 101")
        started = time.monotonic()
        report = f.stop(0.3)
        assert time.monotonic() - started < 5
    assert ends(report) == [("failed", None, "the connection was cut when its loop stopped")]
    assert report.upgrades == 0  # a cut connection's events are lost with it


def test_arguments(direct, guest_http):
    s = direct.session
    with pytest.raises(TypeError):
        s.port_forward(guest_http.port, verify_identity=None)
    with pytest.raises(TypeError):
        s.port_forward("80")
    with pytest.raises(OverflowError):
        s.port_forward(65536)
    with pytest.raises(tarnwick.InvalidArgError, match="is not a local address to listen on"):
        s.port_forward(guest_http.port, bind="localhost:0")

    async def main():
        coro = s.port_forward_async(guest_http.port, bind="nope")
        with pytest.raises(tarnwick.InvalidArgError):
            await coro
        f = await s.port_forward_async(guest_http.port, bind="127.0.0.1:0")
        async with f as same:
            assert same is f and f.running
        return f

    f = asyncio.run(main())
    assert not f.running


def test_port_forward_works_from_threads(direct, forward_direct):
    f = forward_direct()
    errors = []

    def client():
        try:
            for _ in range(5):
                assert ask(f, "GET", "/echo").status == 200
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert f.stop().served == 20


# ---- a client that cannot be built ------------------------------------------------------------------


def test_a_client_that_cannot_be_built_is_raised_by_stop(direct, guest_http):
    import _tarnwick_testing as testing

    text = "could not build the forwarder's HTTP client: no client today"
    f = testing.port_forward_failing_client(direct.session, guest_http.port, "no client today")
    deadline = time.monotonic() + 10
    while f.running and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not f.running
    with pytest.raises(ConnectionRefusedError):  # the listener is closed, nothing is served
        connect(f)
    for _ in range(2):
        with pytest.raises(tarnwick.UnexpectedError) as raised:
            f.stop()
        assert str(raised.value) == text
    with pytest.raises(tarnwick.UnexpectedError, match="no client today"):
        with f:
            pass
    with pytest.raises(KeyError):  # an error already in flight is not masked
        with f:
            raise KeyError("mine")

    async def main():
        with pytest.raises(tarnwick.UnexpectedError, match="no client today"):
            await f.stop_async()

    asyncio.run(main())


# ---- relayed bodies that do not end clean ---------------------------------------------------------


def test_a_guest_body_cut_short_cuts_the_local_one_and_is_listed(road, forward):
    f = forward()
    with connect(f) as s:
        s.sendall(request_bytes("GET", "/bytes/100000?lie=200000", [("Host", host_of(f))]))
        head, rest = recv_head(s)
        assert head.startswith(b"HTTP/1.1 200") and b"content-length: 200000" in head.lower()
        got = rest + recv_until_closed(s)
    assert got == pattern(100_000)  # every byte the guest sent, then the end: never a whole body
    [end] = f.stop().ended
    assert (end.kind, end.code) == ("failed", None) and end.detail.startswith(FAILED_HTTP), end.detail


def test_a_client_leaving_a_stalled_body_is_no_failure(road, forward, guest_http):
    # The forward finds the client gone at its next write, once the guest goes on after 1 s.
    f = forward()
    with connect(f) as s:
        s.sendall(request_bytes("GET", "/bytes/3000000?stall_after=1000&stall=1", [("Host", host_of(f))]))
        head, rest = recv_head(s)
        while len(rest) < 1000:
            rest += s.recv(65536)
        assert rest == pattern(1000)
    report = f.stop(10)
    assert (report.served, report.refused, ends(report)) == (1, 0, [])
