"""Loopback servers (plain and TLS) and the runner of the C++ HTTP probe.

The probe (tests/probe/http_probe.cpp) drives the C++ HTTP client and SigV4 signer from a
JSON script; these helpers start aiohttp servers on 127.0.0.1 in a background thread and run
the probe against them.
"""

import asyncio
import json
import os
import pathlib
import ssl
import subprocess
import threading

from aiohttp import web

ROOT = pathlib.Path(__file__).resolve().parents[2]


def probe_path():
    path = os.environ.get("TARNWICK_HTTP_PROBE")
    if path:
        return pathlib.Path(path)
    build = pathlib.Path(os.environ.get("TARNWICK_BUILD_DIR", ROOT / "build" / "release"))
    return build / "tests" / "cpp" / "tarnwick_http_probe"


def run_probe(steps, client=None, env=None, threads=2, timeout=60):
    """Runs the steps on one client; answers the list of step results."""
    path = probe_path()
    if not path.exists():
        raise RuntimeError(f"{path} is missing: build it first with `make build`")
    script = {"threads": threads, "client": client or {}, "steps": steps}
    full_env = dict(os.environ)
    full_env.pop("TARNWICK_CONNECT_TO", None)
    full_env.update(env or {})
    done = subprocess.run(
        [str(path)],
        input=json.dumps(script).encode(),
        capture_output=True,
        env=full_env,
        timeout=timeout,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"probe failed ({done.returncode}): {done.stderr.decode()}")
    return json.loads(done.stdout)


class LoopbackServer:
    """An aiohttp application served on 127.0.0.1 from a thread of its own."""

    def __init__(self, app, ssl_context=None):
        self.app = app
        self.ssl_context = ssl_context
        self.loop = asyncio.new_event_loop()
        self.port = None
        self._runner = None
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    def start(self):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)
        return self

    async def _start(self):
        self._runner = web.AppRunner(self.app, handler_cancellation=True)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self.ssl_context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def stop(self):
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)

    @property
    def scheme(self):
        return "https" if self.ssl_context else "http"

    def url(self, path, host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"


def server_tls_context(ca, *hostnames, sni_seen=None):
    cert = ca.issue_cert(*hostnames)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(ctx)
    if sni_seen is not None:

        def remember(_sslobj, name, _ctx):
            sni_seen.append(name)

        ctx.sni_callback = remember
    return ctx
