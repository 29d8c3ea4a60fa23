"""What the port-forward tests share: the two roads to the guest HTTP service, raw HTTP over a
socket, and WebSocket frames written and read by hand."""

from __future__ import annotations

import http.client
import os
import socket
import struct
import weakref
from dataclasses import dataclass

import pytest

import tarnwick

US_EAST_1 = tarnwick.Region.us_east_1()
TIMEOUT = 30

needs_port_forward = pytest.mark.skipif(not hasattr(tarnwick.Session, "port_forward"),
                                        reason="Session.port_forward is not in this build")


@dataclass
class Road:
    kind: str  # "direct" (straight to the guest port) or "attached" (through the endpoint proxy front)
    session: tarnwick.Session


def make_road(kind, guest_daemon, control_plane=None, use_peers=None) -> Road:
    if kind == "direct":
        return Road(kind, tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token))
    use_peers()
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    return Road(kind, tarnwick.Session.attach(US_EAST_1, vm, guest_daemon.url("https"), guest_daemon.agent_token))


def address(forward) -> tuple[str, int]:
    host, port = forward.local_address.rsplit(":", 1)
    return host.strip("[]"), int(port)


def host_of(forward) -> str:
    return forward.local_address


def connect(forward) -> socket.socket:
    return socket.create_connection(address(forward), timeout=TIMEOUT)


def request_bytes(method: str, target: str, headers: list[tuple[str, str]], body: bytes = b"") -> bytes:
    head = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1") + body


def read_response(sock: socket.socket, method: str = "GET") -> http.client.HTTPResponse:
    """One response read off a socket that may carry more after it (keep-alive, pipelining)."""
    resp = http.client.HTTPResponse(_SockReader(sock), method=method)
    resp.begin()
    resp.body = resp.read()
    return resp


_FILES: "weakref.WeakKeyDictionary[socket.socket, object]" = weakref.WeakKeyDictionary()


class _SockReader:
    """The makefile() http.client wants, buffered across responses on one socket."""

    def __init__(self, sock):
        if sock not in _FILES:
            _FILES[sock] = sock.makefile("rb")
        self._file = _FILES[sock]

    def makefile(self, mode, *args, **kw):
        return _Unclosed(self._file)


class _Unclosed:
    """The shared reader, which a finished response must not close: more may follow."""

    def __init__(self, file):
        self._file = file

    def close(self):
        pass

    def __getattr__(self, name):
        return getattr(self._file, name)


def recv_until_closed(sock: socket.socket) -> bytes:
    out = bytearray()
    try:
        while chunk := sock.recv(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return bytes(out)


def recv_head(sock: socket.socket) -> tuple[bytes, bytes]:
    """The response head (through its blank line) and whatever arrived behind it."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"the connection ended before a whole head: {got!r}")
        got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


# ---- WebSocket frames by hand -------------------------------------------------------------------


def client_frame(payload: bytes, opcode: int = 0x1) -> bytes:
    """A final, masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        size = bytes([0x80 | n])
    elif n < 65536:
        size = bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        size = bytes([0x80 | 127]) + struct.pack("!Q", n)
    return bytes([0x80 | opcode]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def server_frames(data: bytes) -> tuple[list[tuple[int, bytes]], bytes]:
    """The whole unmasked frames at the start of `data` as (opcode, payload), and the rest."""
    frames = []
    while len(data) >= 2:
        opcode, n, at = data[0] & 0x0F, data[1] & 0x7F, 2
        if n == 126:
            if len(data) < 4:
                break
            n, at = struct.unpack("!H", data[2:4])[0], 4
        elif n == 127:
            if len(data) < 10:
                break
            n, at = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < at + n:
            break
        frames.append((opcode, data[at:at + n]))
        data = data[at + n:]
    return frames, data


def handshake(target: str, host: str, extra: list[tuple[str, str]] = ()) -> bytes:
    return request_bytes("GET", target, [("Host", host), ("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                         ("Sec-WebSocket-Version", "13"),
                                         ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="), *extra])
