"""One session's kept-alive connections serve every caller: awaited calls on any loop, blocking
calls from any thread (short-lived ones included), one after another or at once. A counting
server tells how many connections each phase opened."""
import asyncio
import json
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
import tarnwick

HEALTH = json.dumps({"version": "0.0.0", "bootstrapped": True, "identity_degraded": False,
                     "identity_repaired": True, "busy": False, "execs": 0}).encode()
PROCS = b'{"procs": []}'


class CountingServer:
    """Answers every request with the health record on kept-alive connections; counts them."""

    def __init__(self, context: ssl.SSLContext | None = None, delay: float = 0.0):
        self.context = context
        self.delay = delay
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.ended_by_peer = 0  # connections the client shut down or closed
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self) -> str:
        return f"{'https' if self.context else 'http'}://127.0.0.1:{self.port}"

    def count(self) -> int:
        with self.lock:
            return self.accepted

    def ended(self) -> int:
        with self.lock:
            return self.ended_by_peer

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
                        with self.lock:
                            self.ended_by_peer += 1
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                body = PROCS if b" /v1/procs " in head.split(b"\r\n", 1)[0] else HEALTH
                if self.delay:
                    time.sleep(self.delay)
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                             % (len(body), body))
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
    # A first round opens what the busiest phase needs. After it, a sequential caller opens none,
    # and callers at once never need more than the most that ever ran at once (8): how many of
    # them overlap in a round is up to the scheduler.
    for _, _, run in phases:
        run()
    assert server.count() <= 8
    opened = {}
    for what, at_once, run in phases:
        before = server.count()
        run()
        opened[what] = server.count() - before
        assert server.count() <= 8, (what, opened)
    assert {what: opened[what] for what, at_once, _ in phases if at_once == 1} == {
        what: 0 for what, at_once, _ in phases if at_once == 1}


@pytest.mark.parametrize("k", [1, 4])
def test_k_callers_at_once_open_at_most_k_connections(server, k):
    s = tarnwick.Session.direct(server.url(), "token")
    blocking_from_threads(s, k, 20)
    assert server.count() <= k
    awaited_at_once(s, k)
    awaited_one_after_another(s, 20)
    assert server.count() <= k


PEAK = """
import os, resource, sys, threading
import tarnwick
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
def descriptors():
    return len(os.listdir("/proc/self/fd"))
s = tarnwick.Session.direct(sys.argv[1], "token")
s.procs()
before = descriptors()
start = threading.Barrier(400)
failures = []
def calls():
    start.wait()
    for _ in range(3):
        try:
            s.procs()
        except Exception as e:
            failures.append(str(e))
threads = [threading.Thread(target=calls) for _ in range(400)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(failures), sorted(set(failures))[:3])
print(descriptors() - before)
"""


def test_a_peak_of_threads_calling_at_once_keeps_a_bounded_number_of_descriptors():
    # 400 threads at once need about 400 sockets; the loops they wait in are bounded by the
    # process (at most 64, three descriptors each), so none of the calls runs out under a
    # common limit of 1024, and once the peak is over the process keeps no more than those loops
    # and its pooled connections beyond what it had.
    server = CountingServer(delay=0.02)
    try:
        done = subprocess.run([sys.executable, "-c", PEAK, server.url()], capture_output=True, text=True, timeout=120)
    finally:
        server.close()
    assert done.returncode == 0, done.stderr
    failures, kept = done.stdout.splitlines()
    assert failures == "0 []"
    assert int(kept) <= 64 * 3 + 8
