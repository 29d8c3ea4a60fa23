"""A guest HTTP service for the port-forward tests: what a web server inside the VM would be.

It listens on plain HTTP on 127.0.0.1 (a direct session's forward reaches it at its port, a
proxied one through the endpoint-proxy front of the guest-daemon stand-in) and journals every
request as it arrived: method, raw target, headers in their order and spelling, and body.

Routes (any method):
- "/bytes/N": N bytes (a repeating pattern, `pattern(N)`) with their length announced;
  query: `chunked=1` sends them chunked, in pieces of `piece` bytes (default 65536) with
  `delay` seconds before each; `stall_after=M` sends M bytes and then waits `stall` seconds
  (default: until the client leaves) before the rest; `lie=L` announces L bytes whatever N is
  and closes the connection after the N.
- "/status/CODE": that status with the body "status CODE" (none for 1xx, 204 and 304) and,
  for a 3xx, "Location: /echo".
- "/slow?seconds=S": the echo, after S seconds without any answer.
- "/ws": a WebSocket echo (text and binary); `greet=TEXT` sends that text frame in the same
  write as the 101.
- "/raw": an "Upgrade: tcp" switch that echoes raw bytes; `greet=TEXT` follows the 101 in the
  same write; when the client ends its side, "bye" is sent and the service ends its own.
  Bytes sent in the same write as its head are lost (aiohttp keeps what follows a head only
  for "websocket"): send after the 101, as a forward does.
- anything else: the echo, a JSON record of the request (`echo` below).
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import json
import socket
import threading
import time
from dataclasses import dataclass, field

from aiohttp import WSMsgType, web

from .background import BackgroundServer
from .takeover import RawConnection, cork

SMALL_BODY = 65536  # bodies up to this size are echoed whole


def pattern(n: int) -> bytes:
    """The bytes "/bytes/N" sends: recognisable and not a repeat of any short run."""
    block = bytes((i * 7 + i // 251) % 256 for i in range(65521))  # a prime length
    whole, rest = divmod(n, len(block))
    return block * whole + block[:rest]


def unused_port() -> int:
    """A loopback port nothing listens on (bound for a moment, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Seen:
    """One request as the guest service received it."""

    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    time: float = field(default_factory=time.monotonic)

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


def echo(seen: Seen) -> dict:
    return {
        "method": seen.method,
        "target": seen.target,
        "version": seen.version,
        "headers": [[k, v] for k, v in seen.headers],
        "body_length": len(seen.body),
        "body_sha256": hashlib.sha256(seen.body).hexdigest(),
        "body": base64.b64encode(seen.body).decode() if len(seen.body) <= SMALL_BODY else None,
    }


class GuestHttpService:
    def __init__(self):
        self._lock = threading.Lock()
        self._seen: list[Seen] = []
        self.server: BackgroundServer | None = None

    def start(self) -> "GuestHttpService":
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", r"/{tail:[\s\S]*}", self._handle)
        self.server = BackgroundServer(app, None, "guest-http").start()
        return self

    def stop(self) -> None:
        if self.server is not None:
            self.server.stop()

    def reset(self) -> None:
        with self._lock:
            self._seen.clear()

    @property
    def port(self) -> int:
        return self.server.port

    def seen(self) -> list[Seen]:
        with self._lock:
            return list(self._seen)

    # ---- requests --------------------------------------------------------------------------

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        upgrade = request.headers.get("Upgrade", "").lower()
        body = b"" if upgrade else await request.read()
        seen = Seen(request.method, request.raw_path, f"{request.version.major}.{request.version.minor}",
                    [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers], body)
        with self._lock:
            self._seen.append(seen)
        path = request.path
        if path.startswith("/bytes/"):
            return await self._bytes(request, int(path[len("/bytes/"):]))
        if path.startswith("/status/"):
            return self._status(int(path[len("/status/"):]))
        if path == "/slow":
            await asyncio.sleep(float(request.query.get("seconds", "3600")))
        if path == "/ws" and upgrade == "websocket":
            return await self._websocket(request)
        if path == "/raw" and upgrade == "tcp":
            return await self._raw(request)
        return web.json_response(echo(seen))

    async def _bytes(self, request: web.Request, n: int) -> web.StreamResponse:
        q = request.query
        data = pattern(n)
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        if q.get("chunked") == "1":
            resp.enable_chunked_encoding()
        else:
            resp.content_length = int(q.get("lie", n))
        await resp.prepare(request)
        if request.method == "HEAD":  # the length is announced, the body never sent
            await resp.write_eof()
            return resp
        stall_after = int(q["stall_after"]) if "stall_after" in q else None
        if stall_after is not None:
            await resp.write(data[:stall_after])
            await asyncio.sleep(float(q.get("stall", "3600")))
            data = data[stall_after:]
        piece = int(q.get("piece", "65536"))
        delay = float(q.get("delay", "0"))
        for at in range(0, len(data), piece):
            if delay:
                await asyncio.sleep(delay)
            await resp.write(data[at:at + piece])
        if "lie" in q and int(q["lie"]) != n:
            request.transport.close()  # the announced length was a lie either way
            return resp
        await resp.write_eof()
        return resp

    @staticmethod
    def _status(code: int) -> web.Response:
        headers = {"X-Guest": "yes"}
        if 300 <= code < 400:
            headers["Location"] = "/echo"
        empty = code < 200 or code in (204, 304)
        return web.Response(status=code, body=None if empty else f"status {code}".encode(), headers=headers)

    async def _websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(compress=False, max_msg_size=0)
        greet = request.query.get("greet")
        if greet is not None:
            cork(request, True)
        await ws.prepare(request)
        if greet is not None:
            await ws.send_str(greet)
            cork(request, False)
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                await ws.send_str(msg.data)
            elif msg.type == WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        return ws

    async def _raw(self, request: web.Request):
        conn = RawConnection(request)
        head = b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: tcp\r\n\r\n"
        try:
            await conn.write(head + request.query.get("greet", "").encode())
            while data := await conn.read():
                await conn.write(data)
            await conn.write(b"bye")
            conn.shutdown_write()
            await asyncio.sleep(0.5)  # lets the client read before the socket goes
        except ConnectionError:
            pass
        conn.finish()
