"""Loopback servers (plain and TLS) and the runner of the C++ HTTP probe.

The probe (tests/probe/http_probe.cpp) drives the C++ HTTP client and SigV4 signer from a
JSON script; these helpers start aiohttp servers on 127.0.0.1 in a background thread and run
the probe against them.
"""

import asyncio
import json
import os
import pathlib
import socket
import ssl
import struct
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


class RawHttpServer:
    """HTTP/1.1 on a plain socket, for faults a framework would not stage: a connection ended
    after a request was read whole and before its answer, and idle connections that the
    server ends or writes into. One thread per connection; loopback only.

    Every request read whole is recorded in `requests` as (connection number from 1, method,
    target, body) before anything is done about it. It is answered 200 with `answer(method,
    target)` (bytes; b"{}" by default) and the connection is kept, unless:
    - its target is in `cuts` (target -> "reset" or "fin"), the first time that target
      arrives: the connection is ended without an answer, by a reset (SO_LINGER 0) or by an
      orderly close;
    - its target is in `idle_faults` (target -> "fin", "stray" or "stray_with_answer"), the
      first time: after the answer the server ends its sending side (and records, then drops,
      whatever still arrives on that connection), writes one stray byte in a write of its
      own, or writes it behind the answer in the same write; `faulted` is set once it has.
    """

    def __init__(self, cuts=None, idle_faults=None, answer=None):
        self.cuts = dict(cuts or {})
        self.idle_faults = dict(idle_faults or {})
        self.answer = answer or (lambda method, target: b"{}")
        self.requests = []
        self.faulted = threading.Event()
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._conns = []
        self._threads = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._accepting.start()
        return self

    def __exit__(self, *exc):
        # A shutdown wakes a blocked accept or read; a close alone would not.
        self._listener.shutdown(socket.SHUT_RDWR)
        self._accepting.join(10)
        self._listener.close()
        for c in self._conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # closed by its thread already
        for t in self._threads:
            t.join(10)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def arrived(self, target):
        """(connection, method) of each copy of `target` that arrived, in order."""
        with self._lock:
            return [(n, m) for n, m, t, _ in self.requests if t == target]

    def _take(self, table, target):
        with self._lock:
            return table.pop(target, None)

    def _accept(self):
        number = 0
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            number += 1
            with self._lock:
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn, number), daemon=True)
            self._threads.append(t)
            t.start()

    @staticmethod
    def _read_request(conn, pending):
        """(method, target, body, rest) of the next request, or None at the end of the stream."""
        while b"\r\n\r\n" not in pending:
            data = conn.recv(65536)
            if not data:
                return None
            pending += data
        head, _, rest = pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                return None
            rest += data
        return method, target, rest[:length], rest[length:]

    def _serve(self, conn, number):
        pending = b""
        try:
            while True:
                got = self._read_request(conn, pending)
                if got is None:
                    return
                method, target, body, pending = got
                with self._lock:
                    self.requests.append((number, method, target, body))
                cut = self._take(self.cuts, target)
                if cut == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if cut == "fin":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                payload = self.answer(method, target)
                reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(payload)).encode() + b"\r\n\r\n" + payload)
                fault = self._take(self.idle_faults, target)
                if fault == "stray_with_answer":
                    reply += b"X"
                conn.sendall(reply)
                if fault == "stray":
                    conn.sendall(b"X")
                if fault == "fin":
                    conn.shutdown(socket.SHUT_WR)
                if fault:
                    self.faulted.set()
                if fault == "fin":
                    pending = b""
                    while (got := self._read_request(conn, pending)) is not None:
                        method, target, body, pending = got
                        with self._lock:
                            self.requests.append((number, method, target, body))
                    return
        except OSError:
            return
        finally:
            conn.close()
