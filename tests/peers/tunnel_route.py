"""The guest daemon's tunnel route, GET /v1/tcp?port=N[&identity=true], for the stand-ins.

Upgraded, it relays binary frames to 127.0.0.1:N. Verified (identity=true), it first plays the
daemon's side of the Noise_KK handshake on noiseprotocol alone and then carries one Noise
transport message per frame, an empty one marking the end of a stream. Tests script what the
daemon does at each stage and read a journal of the frames it saw and sent.

The route is mounted by the guest-daemon stand-in, which checks the bearer token and, on
proxied roads, the offered subprotocols before handing the request here.
"""

from __future__ import annotations

import asyncio
import base64
import fcntl
import json
import os
import socket
import struct
import termios
from dataclasses import dataclass, field
from typing import Callable

from aiohttp import WSMsgType, web

from .noise_kk import READY, connection, prologue

SUBPROTOCOL = "rodeve-zodoviza"
AUTH_PREFIX = "rodeve-zodoviza.authentication."
PORT_PREFIX = "rodeve-zodoviza.port."
MAX_NOISE = 65535


@dataclass
class Act:
    """Something the daemon does at a stage: send a text or ping, close (with code and reason,
    or `empty` for a close frame without payload), send its close frame and reset the TCP
    connection at once without waiting for the client's answer, drop the TCP connection, or
    stay silent for `seconds` and go on."""

    kind: str  # "text", "ping", "close", "close_reset", "drop", "silence"
    text: str = ""
    code: int | None = None
    empty: bool = False
    seconds: float = 0.0


def text(s: str) -> Act:
    return Act("text", text=s)


def ping(data: bytes = b"are you there") -> Act:
    return Act("ping", text=data.decode())


def close(code: int | None = 1000, reason: str = "") -> Act:
    return Act("close", code=code, text=reason, empty=code is None)


def close_and_reset(code: int | None = 1000, reason: str = "") -> Act:
    return Act("close_reset", code=code, text=reason, empty=code is None)


def drop() -> Act:
    return Act("drop")


def silence(seconds: float) -> Act:
    return Act("silence", seconds=seconds)


@dataclass
class TunnelScript:
    """How the route behaves for the next tunnel connections (until reset)."""

    http_status: int | None = None  # answer this status instead of upgrading
    # The reason phrase of that answer, built from the request (a refusal that quotes what the
    # client sent); None: the status's standard phrase.
    http_reason: Callable[[web.Request], str] | None = None
    echo_subprotocol: bool = True  # name "rodeve-zodoviza" in the 101
    # The daemon's keys: its static private key and the host's public key. None on a verified
    # request means the VM has no identity: the route closes with 1008.
    vm_private: bytes | None = None
    host_public: bytes | None = None
    announcement: bytes | None = b"\x01"  # message 2's payload (None: empty)
    reply: str | None = None  # "oversized" (65536 bytes) or "tampered" instead of message 2
    # The guest port, version and route the daemon's prologue names (defaults: the request's).
    prologue_port: int | None = None
    prologue_version: bytes = b"2"
    after_upgrade: list[Act] = field(default_factory=list)
    before_reply: list[Act] = field(default_factory=list)
    after_confirmation: list[Act] = field(default_factory=list)
    # Verified: flip one bit of every data frame sent to the client (a frame altered in transit).
    tamper_data: bool = False
    # After the guest side's end: the daemon closes with this code (and its reason).
    close_code: int = 1000
    close_reason: str = ""
    # After the guest side's end: these acts instead of the end marker, then the close above
    # unless one of them ended the connection.
    at_guest_end: list[Act] | None = None


@dataclass
class FrameEntry:
    direction: str  # "in" (from the client) or "out"
    kind: str  # "binary", "text", "ping", "close", "drop", "reset"
    size: int = 0
    code: int | None = None  # close frames; None for an empty one
    reason: str = ""


class _Closed(Exception):
    """The connection ended while the route was acting or reading."""


class TunnelRoute:
    def __init__(self):
        self.script = TunnelScript()
        self.journal: list[FrameEntry] = []
        self.requests: list[dict] = []  # query, headers and the subprotocol answered, per request
        self.confirmations: list[bytes] = []  # decrypted confirmations

    def reset(self) -> None:
        self.script = TunnelScript()
        self.journal.clear()
        self.requests.clear()
        self.confirmations.clear()

    # ---- the route -----------------------------------------------------------------------

    async def handle(self, request: web.Request, launch_keys: tuple[bytes, bytes] | None = None) -> web.StreamResponse:
        """Serves one tunnel request. `launch_keys` (the VM's private key, the host's public
        key) are those of the VM's launch; keys the test scripted come first."""
        script = self.script
        self.requests.append({"query": request.query_string, "headers": list(request.headers.items())})
        try:
            port = int(request.query["port"])
        except (KeyError, ValueError):
            return web.Response(status=400, text="port must be a number")
        if script.http_status is not None:
            reason = script.http_reason(request) if script.http_reason is not None else None
            return web.Response(status=script.http_status, reason=reason, text="scripted refusal")
        verified = request.query.get("identity") == "true"
        ws = web.WebSocketResponse(protocols=(SUBPROTOCOL,) if script.echo_subprotocol else (), compress=False,
                                   max_msg_size=0, autoclose=False)
        await ws.prepare(request)
        self.requests[-1]["answered_protocol"] = ws.ws_protocol
        try:
            await self._act(ws, request, script.after_upgrade)
            noise = None
            if verified:
                keys = (script.vm_private, script.host_public) if script.vm_private is not None else launch_keys
                noise = await self._handshake(ws, request, script, port, keys)
                if noise is None:
                    return ws
            await self._relay(ws, request, noise, port, script)
        except _Closed:
            pass
        return ws

    async def _act(self, ws, request, acts: list[Act]) -> None:
        for act in acts:
            if act.kind == "text":
                await ws.send_str(act.text)
                self.journal.append(FrameEntry("out", "text", len(act.text)))
            elif act.kind == "ping":
                await ws.ping(act.text.encode())
                self.journal.append(FrameEntry("out", "ping", len(act.text)))
            elif act.kind == "silence":
                await asyncio.sleep(act.seconds)
            elif act.kind == "close":
                await self._close(ws, act.code, act.text)
                raise _Closed()
            elif act.kind == "close_reset":
                await self._close_and_reset(ws, request, act.code, act.text)
                raise _Closed()
            elif act.kind == "drop":
                # The end of the stream without a close frame: a FIN, then the socket goes. (A
                # plain close with the client's unread frames pending would reset instead.)
                self.journal.append(FrameEntry("out", "drop"))
                transport = request.transport
                if transport.can_write_eof():
                    transport.write_eof()
                await asyncio.sleep(0.2)
                transport.close()
                raise _Closed()

    async def _close(self, ws, code: int | None, reason: str) -> None:
        if code is None:
            # aiohttp always writes a code: an empty close frame goes out raw.
            await ws.send_frame(b"", WSMsgType.CLOSE)
            self.journal.append(FrameEntry("out", "close"))
        else:
            await ws.close(code=code, message=reason.encode())
            self.journal.append(FrameEntry("out", "close", code=code, reason=reason))
            return
        try:
            await asyncio.wait_for(ws.receive(), 2)
        except (asyncio.TimeoutError, Exception):
            pass

    async def _close_and_reset(self, ws, request, code: int | None, reason: str) -> None:
        payload = b"" if code is None else struct.pack("!H", code) + reason.encode()
        await ws.send_frame(payload, WSMsgType.CLOSE)
        self.journal.append(FrameEntry("out", "close", code=code, reason=reason))
        # A reset discards what the kernel still holds: first let the client acknowledge it all.
        transport = request.transport
        sock = transport.get_extra_info("socket")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 10
        while loop.time() < deadline and (transport.get_write_buffer_size() or _unacknowledged(sock)):
            await asyncio.sleep(0.005)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.journal.append(FrameEntry("out", "reset"))
        transport.abort()

    async def _receive(self, ws):
        """The client's next data frame, journaled; None once it closed or went away."""
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.BINARY:
                self.journal.append(FrameEntry("in", "binary", len(msg.data)))
                return msg.data
            if msg.type == WSMsgType.TEXT:
                self.journal.append(FrameEntry("in", "text", len(msg.data)))
                continue
            if msg.type == WSMsgType.CLOSE:
                # aiohttp reads an empty close payload as code 0, which no frame may carry.
                self.journal.append(FrameEntry("in", "close", code=msg.data or None, reason=msg.extra or ""))
                await ws.close()
                return None
            if msg.type in (WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                self.journal.append(FrameEntry("in", "drop"))
                return None

    async def _send(self, ws, data: bytes) -> None:
        await ws.send_bytes(data)
        self.journal.append(FrameEntry("out", "binary", len(data)))

    async def _handshake(self, ws, request, script: TunnelScript, port: int, keys):
        if keys is None or None in keys:
            await self._close(ws, 1008, "this VM has no tunnel identity")
            return None
        far = prologue(script.prologue_port or port, version=script.prologue_version)
        responder = connection(False, keys[0], keys[1], far)
        first = await self._receive(ws)
        if first is None:
            return None
        try:
            responder.read_message(first)
        except Exception:
            # A daemon of another context cannot answer; a scripted bad reply still goes out.
            responder = None
        await self._act(ws, request, script.before_reply)
        if script.reply == "oversized":
            await self._send(ws, os.urandom(MAX_NOISE + 1))
        elif responder is None:
            await self._close(ws, 1008, "identity handshake failed")
            return None
        else:
            reply = bytearray(responder.write_message(script.announcement or b""))
            if script.reply == "tampered":
                reply[-1] ^= 0x01
            await self._send(ws, bytes(reply))
        if script.reply is not None:
            await self._receive(ws)  # the client gives up; see how
            return None
        sealed = await self._receive(ws)
        if sealed is None:
            return None
        try:
            confirmation = responder.decrypt(sealed)
        except Exception:
            confirmation = None
        self.confirmations.append(confirmation)
        if confirmation != READY:
            await self._close(ws, 1008, "the tunnel was not confirmed")
            return None
        await self._act(ws, request, script.after_confirmation)
        return responder

    async def _relay(self, ws, request, noise, port: int, script: TunnelScript) -> None:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await self._close(ws, 1011, f"could not reach port {port}")
            return
        marks_end = noise is not None and bool((script.announcement or b"\x00")[0] & 1)

        async def to_guest():
            while True:
                data = await self._receive(ws)
                if data is None:
                    writer.close()
                    return
                if noise is not None:
                    data = noise.decrypt(data)
                    if not data:  # the host's end marker
                        writer.write_eof()
                        continue
                writer.write(data)
                await writer.drain()

        async def from_guest():
            while True:
                data = await reader.read(16384)
                if not data:
                    if marks_end and script.at_guest_end is None:
                        await self._send(ws, noise.encrypt(b""))
                    return
                if noise is not None:
                    data = bytearray(noise.encrypt(data))
                    if script.tamper_data:
                        data[0] ^= 0x01
                    data = bytes(data)
                await self._send(ws, data)

        upstream = asyncio.ensure_future(to_guest())
        try:
            try:
                await from_guest()
            except ConnectionResetError:
                # The client went away while the guest's bytes were on their way: nothing to close.
                self.journal.append(FrameEntry("out", "drop"))
                return
            # The reader steps aside, so the close handshake reads the client's reply itself.
            upstream.cancel()
            await asyncio.gather(upstream, return_exceptions=True)
            await self._act(ws, request, script.at_guest_end or [])
            await self._close(ws, script.close_code, script.close_reason)
        finally:
            upstream.cancel()
            writer.close()


def _unacknowledged(sock) -> int:
    """Bytes the kernel has not yet had acknowledged by the peer."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def split_subprotocols(header: str | None) -> list[str]:
    return [p.strip() for p in (header or "").split(",") if p.strip()]


def proxy_credential(header: str | None) -> tuple[str, int] | None:
    """The endpoint proxy's reading of a tunnel's subprotocols: the credential and the port
    when all three are offered, else None."""
    offered = split_subprotocols(header)
    auth = [p[len(AUTH_PREFIX):] for p in offered if p.startswith(AUTH_PREFIX)]
    port = [p[len(PORT_PREFIX):] for p in offered if p.startswith(PORT_PREFIX)]
    if SUBPROTOCOL not in offered or len(auth) != 1 or len(port) != 1 or not port[0].isdigit():
        return None
    return auth[0], int(port[0])


def launch_keys(run_hook_payload: str | None) -> tuple[bytes, bytes] | None:
    """The VM's private key and the host's public key from a launch's run-hook payload."""
    if not run_hook_payload:
        return None
    payload = json.loads(run_hook_payload)
    if "identity_seed" not in payload or "identity_host_public_key" not in payload:
        return None
    return base64.b64decode(payload["identity_seed"]), base64.b64decode(payload["identity_host_public_key"])
