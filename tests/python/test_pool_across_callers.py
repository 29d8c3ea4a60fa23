"""One session's kept-alive connections serve every caller: awaited calls on any loop, blocking
calls from any thread (short-lived ones included), one after another or at once. A counting
server tells how many connections each phase opened."""
import asyncio
import json
import socket
import ssl
import threading

import pytest
import tarnwick

HEALTH = json.dumps({"version": "0.0.0", "bootstrapped": True, "identity_degraded": False,
                     "identity_repaired": True, "busy": False, "execs": 0}).encode()


class CountingServer:
    """Answers every request with the health record on kept-alive connections; counts them."""

    def __init__(self, context: ssl.SSLContext | None = None):
        self.context = context
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self) -> str:
        return f"{'https' if self.context else 'http'}://127.0.0.1:{self.port}"

    def count(self) -> int:
        with self.lock:
            return self.accepted

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                _, buf = buf.split(b"\r\n\r\n", 1)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                             % (len(HEALTH), HEALTH))
        except OSError:
            pass
        finally:
            conn.close()


@pytest.fixture(params=["http", "https"])
def server(request, peer_tls, monkeypatch):
    context = None
    if request.param == "https":
        monkeypatch.setenv("SSL_CERT_FILE", peer_tls.ca_pem)
        context = peer_tls.loopback_server_context()
    s = CountingServer(context)
    yield s
    s.close()


def awaited_at_once(session, k):
    async def calls():
        await asyncio.gather(*(session.health_async() for _ in range(k)))
    asyncio.run(calls())


def blocking_from_threads(session, threads, calls):
    def work():
        for _ in range(calls):
            session.health()
    started = [threading.Thread(target=work) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join()


def awaited_one_after_another(session, calls):
    async def run():
        for _ in range(calls):
            await session.health_async()
    asyncio.run(run())


def test_every_caller_reuses_the_sessions_idle_connections(server):
    s = tarnwick.Session.direct(server.url(), "token")
    phases = [
        # (what, how many callers at once, the phase)
        ("8 awaited at once", 8, lambda: awaited_at_once(s, 8)),
        ("50 blocking calls from another thread", 1, lambda: blocking_from_threads(s, 1, 50)),
        ("4 threads x 50 calls", 4, lambda: blocking_from_threads(s, 4, 50)),
        ("50 short-lived threads, one call each", 1,
         lambda: [blocking_from_threads(s, 1, 1) for _ in range(50)]),
        ("100 awaited one after another on a new loop", 1, lambda: awaited_one_after_another(s, 100)),
    ]
    # A first round opens what the busiest phase needs; later rounds open nothing.
    for _, _, run in phases:
        run()
    warm = server.count()
    assert warm <= 8
    opened = {}
    for what, _, run in phases:
        before = server.count()
        run()
        opened[what] = server.count() - before
    assert opened == {what: 0 for what, _, _ in phases}


@pytest.mark.parametrize("k", [1, 4])
def test_k_callers_at_once_open_at_most_k_connections(server, k):
    s = tarnwick.Session.direct(server.url(), "token")
    blocking_from_threads(s, k, 20)
    assert server.count() <= k
    awaited_at_once(s, k)
    awaited_one_after_another(s, 20)
    assert server.count() <= k
