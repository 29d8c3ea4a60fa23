"""The guest HTTP service and the endpoint-proxy front of the guest-daemon stand-in, driven by
plain clients: what they answer, journal and strip, and that switches are spliced byte for
byte with half-closes passed on."""

import asyncio
import hashlib
import http.client
import json
import socket

import pytest
import websockets

from peers.guest_http import pattern, unused_port


def ask(port, method, target, headers=(), body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, reply, data


def recv_all(sock):
    out = bytearray()
    while chunk := sock.recv(65536):
        out += chunk
    return bytes(out)


def switch(port, target, headers=b""):
    """A raw "Upgrade: tcp" request; answers the socket and the answer's head once it has come
    (aiohttp keeps bytes behind a head only for "websocket", and closes on the peer's end
    until the route takes the connection over)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: g\r\nConnection: upgrade\r\nUpgrade: tcp\r\n"
              + headers + b"\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(1)
    return s, got


def test_the_echo_journals_the_request_as_it_came(guest_http):
    status, _, data = ask(guest_http.port, "POST", "/any/path?a=1&b=%20", [("Host", "h"), ("X-One", "1"),
                                                                          ("x-one", "2")], b"payload")
    record = json.loads(data)
    assert status == 200
    assert (record["method"], record["target"], record["body_length"]) == ("POST", "/any/path?a=1&b=%20", 7)
    assert record["headers"][:3] == [["Host", "h"], ["X-One", "1"], ["x-one", "2"]]
    [seen] = guest_http.seen()
    assert seen.body == b"payload" and seen.header("x-one") == ["1", "2"]


@pytest.mark.parametrize("query", ["", "?chunked=1&piece=1000", "?piece=7000&delay=0.001"])
def test_bodies_sized_and_chunked(guest_http, query):
    status, reply, data = ask(guest_http.port, "GET", f"/bytes/70000{query}", [("Host", "h")])
    assert status == 200 and data == pattern(70000)
    assert (reply.getheader("Transfer-Encoding") == "chunked") == ("chunked" in query)


def test_statuses_and_a_lying_length(guest_http):
    status, reply, data = ask(guest_http.port, "GET", "/status/302", [("Host", "h")])
    assert (status, reply.getheader("Location"), data) == (302, "/echo", b"status 302")
    with pytest.raises(http.client.IncompleteRead):
        ask(guest_http.port, "GET", "/bytes/10?lie=20", [("Host", "h")])


def test_websocket_greeting_comes_with_the_switch(guest_http):
    async def main():
        async with websockets.connect(f"ws://127.0.0.1:{guest_http.port}/ws?greet=hi") as ws:
            assert await ws.recv() == "hi"
            await ws.send(b"\x00\x01")
            assert await ws.recv() == b"\x00\x01"

    asyncio.run(main())


def test_raw_switch_echoes_and_answers_a_half_close(guest_http):
    s, head = switch(guest_http.port, "/raw?greet=hello")
    s.sendall(b"abc")
    s.shutdown(socket.SHUT_WR)
    rest = recv_all(s)
    s.close()
    assert head.startswith(b"HTTP/1.1 101") and rest == b"helloabcbye"


# ---- the endpoint-proxy front --------------------------------------------------------------------


@pytest.fixture
def front(guest_daemon, control_plane, guest_http):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm, scheme="http")
    token = control_plane.issue_token(vm, [9000, guest_http.port])
    port = int(guest_daemon.url("http").rsplit(":", 1)[1])
    return port, token, vm


def test_front_routes_by_port_and_strips_its_headers(front, guest_http, guest_daemon):
    port, token, _ = front
    status, _, data = ask(port, "PUT", "/echo?q=1", [("Host", "front"), ("x-AWS-proxy-auth", token),
                                                     ("X-aws-proxy-port", str(guest_http.port)), ("X-Mine", "m")],
                          b"body")
    record = json.loads(data)
    assert status == 200 and (record["method"], record["target"]) == ("PUT", "/echo?q=1")
    names = [k.lower() for k, _ in record["headers"]]
    assert "x-aws-proxy-auth" not in names and "x-aws-proxy-port" not in names and "x-mine" in names
    assert hashlib.sha256(b"body").hexdigest() == record["body_sha256"]
    assert guest_daemon.forwarded == [(guest_http.port, 200)]


def test_front_refusals(front, guest_http, guest_daemon, control_plane):
    port, token, vm = front
    dead = unused_port()
    narrow = control_plane.issue_token(vm, [9000])
    cases = [("unknown", guest_http.port, 401), (narrow, guest_http.port, 403), (token, dead, 403)]
    for credential, target, expected in cases:
        status, _, data = ask(port, "GET", "/", [("Host", "f"), ("X-aws-proxy-auth", credential),
                                                 ("X-aws-proxy-port", str(target))])
        assert status == expected, data
    wide = control_plane.issue_token(vm, [9000, dead])
    assert ask(port, "GET", "/", [("Host", "f"), ("X-aws-proxy-auth", wide), ("X-aws-proxy-port", str(dead))])[0] == 502
    assert ask(port, "GET", "/status/404", [("Host", "f"), ("X-aws-proxy-auth", token),
                                            ("X-aws-proxy-port", str(guest_http.port))])[:3:2] == (404, b"status 404")


def test_front_splices_a_switch_and_its_half_close(front, guest_http):
    port, token, _ = front
    proxy = f"X-aws-proxy-auth: {token}\r\nX-aws-proxy-port: {guest_http.port}\r\n".encode()
    s, head = switch(port, "/raw?greet=G", proxy)
    s.sendall(b"early-late")
    s.shutdown(socket.SHUT_WR)
    rest = recv_all(s)
    s.close()
    assert head.startswith(b"HTTP/1.1 101") and rest == b"Gearly-latebye"


def test_front_splices_a_websocket(front, guest_http):
    port, token, _ = front

    async def main():
        headers = {"X-aws-proxy-auth": token, "X-aws-proxy-port": str(guest_http.port)}
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws?greet=first", additional_headers=headers) as ws:
            assert await ws.recv() == "first"
            for i in range(3):
                await ws.send(f"m{i}")
            assert [await ws.recv() for _ in range(3)] == ["m0", "m1", "m2"]

    asyncio.run(main())
