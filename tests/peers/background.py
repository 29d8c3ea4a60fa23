"""Run aiohttp apps on loopback in a background thread with its own event loop."""

from __future__ import annotations

import asyncio
import ssl
import threading

from aiohttp import web

START_TIMEOUT = 10.0


class BackgroundServer:
    """Serves one aiohttp app on 127.0.0.1 at an ephemeral port, over TLS when given a context."""

    def __init__(self, app: web.Application, ssl_context: ssl.SSLContext | None = None, name: str = "peer"):
        self.app = app
        self.ssl_context = ssl_context
        self.name = name
        self.port: int | None = None
        self.loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._runner: web.AppRunner | None = None
        self._ready = threading.Event()
        self._failure: BaseException | None = None

    def start(self) -> "BackgroundServer":
        self._thread = threading.Thread(target=self._run, name=f"tarnwick-{self.name}", daemon=True)
        self._thread.start()
        if not self._ready.wait(START_TIMEOUT):
            raise RuntimeError(f"the {self.name} stand-in did not start within {START_TIMEOUT}s")
        if self._failure is not None:
            raise RuntimeError(f"the {self.name} stand-in failed to start") from self._failure
        return self

    def _run(self) -> None:
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self._serve())
        except BaseException as e:  # reported to start()
            self._failure = e
            self._ready.set()
            return
        self._ready.set()
        self.loop.run_forever()
        self.loop.run_until_complete(self._runner.cleanup())
        self.loop.close()

    async def _serve(self) -> None:
        # handler_cancellation: a client that goes away stops its handler, as a real server would.
        self._runner = web.AppRunner(self.app, handler_cancellation=True, access_log=None)
        await self._runner.setup()
        await self._listen()

    async def _listen(self) -> None:
        site = web.TCPSite(self._runner, "127.0.0.1", self.port or 0, ssl_context=self.ssl_context,
                           reuse_address=True)
        await site.start()
        self._site = site
        self.port = site._server.sockets[0].getsockname()[1]

    def pause(self, seconds: float) -> None:
        """Stops listening (new connections are refused; open ones go on) and listens again on
        the same port after `seconds`. Returns once the listener is closed."""

        async def close():
            self._site._server.close()

        async def reopen():
            await asyncio.sleep(seconds)
            await self._listen()

        self.call(close())
        asyncio.run_coroutine_threadsafe(reopen(), self.loop)

    def call(self, coro, timeout: float = 10.0):
        """Run a coroutine on the server's loop and wait for its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self, timeout: float = 10.0) -> None:
        if self.loop is not None and self.loop.is_running():
            self.loop.call_soon_threadsafe(self.loop.stop)
        if self._thread is not None:
            self._thread.join(timeout)
