"""Taking an aiohttp server connection over after a protocol switch, for the stand-ins.

aiohttp parses the request head of an upgrade ("websocket" or "tcp") and keeps whatever the
client sent behind it. `RawConnection` takes that connection's bytes from then on, the ones
already read first, and writes raw bytes back, so a stand-in can answer 101 itself (with more
bytes in the same write) and splice or echo what follows. A client's half-close reaches the
reader as the end of its stream while the writing side stays open (plain TCP only: asyncio's
TLS transport closes on the peer's end).
"""

from __future__ import annotations

import asyncio
import socket

from aiohttp import web

PIECE = 65536


class _KeepOpen(asyncio.Protocol):
    """The server's protocol, but for the peer's end, which leaves the writing side open."""

    def __init__(self, inner, on_eof):
        self._inner = inner
        self._on_eof = on_eof

    def data_received(self, data):
        self._inner.data_received(data)

    def eof_received(self):
        return self._on_eof()

    def connection_lost(self, exc):
        self._inner.connection_lost(exc)

    def pause_writing(self):
        self._inner.pause_writing()

    def resume_writing(self):
        self._inner.resume_writing()


class RawConnection:
    def __init__(self, request: web.Request):
        self.transport = request.transport
        self._protocol = request.protocol
        self._queue: asyncio.Queue[bytes] = asyncio.Queue()
        self._buffered = b""
        self._ended = False
        # The parser hook: aiohttp feeds this object every byte it receives from now on, the
        # bytes it read past the head first.
        self._protocol.set_parser(self)
        # A half-close ends the reading side only (TLS transports close on the peer's end
        # whatever the protocol answers).
        if self.transport.get_extra_info("sslcontext") is None:
            self.transport.set_protocol(_KeepOpen(self._protocol, self._eof_received))

    # ---- what aiohttp calls ----------------------------------------------------------------

    def feed_data(self, data: bytes):
        if data:
            self._queue.put_nowait(bytes(data))
        return False, b""

    def feed_eof(self) -> None:
        self._queue.put_nowait(b"")

    def _eof_received(self):
        self._queue.put_nowait(b"")
        return True

    # ---- the stand-in's side ------------------------------------------------------------------

    async def read(self) -> bytes:
        """The next bytes the client sent; b"" once its side has ended."""
        if self._buffered:
            data, self._buffered = self._buffered, b""
            return data
        if self._ended:
            return b""
        data = await self._queue.get()
        if not data:
            self._ended = True
        return data

    async def read_exactly(self, n: int) -> bytes:
        out = bytearray()
        while len(out) < n:
            data = await self.read()
            if not data:
                raise ConnectionError("the client ended its side early")
            out += data
        self._buffered = bytes(out[n:]) + self._buffered
        return bytes(out[:n])

    async def write(self, data: bytes) -> None:
        if self.transport is None or self.transport.is_closing():
            raise ConnectionResetError("the client went away")
        self.transport.write(data)
        await self._protocol._drain_helper()

    def shutdown_write(self) -> None:
        if self.transport is not None and not self.transport.is_closing() and self.transport.can_write_eof():
            self.transport.write_eof()

    def close(self) -> None:
        if self.transport is not None:
            self.transport.close()

    def finish(self):
        """Ends the handler: the connection is closed and aiohttp writes nothing more."""
        self.close()
        raise asyncio.CancelledError()


def cork(request: web.Request, on: bool) -> None:
    """Holds back (on) or flushes (off) the connection's writes, so that what is written in
    between leaves in one segment."""
    sock = request.transport.get_extra_info("socket") if request.transport is not None else None
    if sock is not None and hasattr(socket, "TCP_CORK"):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1 if on else 0)


async def splice(client: RawConnection, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Copies both ways between a taken-over client connection and a stream pair until both
    directions ended, passing on each half-close."""

    async def up():
        while data := await client.read():
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    async def down():
        while data := await reader.read(PIECE):
            await client.write(data)
        client.shutdown_write()

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    try:
        await asyncio.gather(*tasks)
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        writer.close()
