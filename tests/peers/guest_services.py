"""Guest services on loopback for the tunnel route (and the port forward) to reach: what runs
on a VM's guest ports in the tests.

- `echo`: sends back every byte, and half-closes once its client did.
- `sink`: reads until the client's end and counts the bytes; `sink_counts` lists each
  finished connection's total.
- `source`: sends `source_size` bytes of a fixed pattern (`source_bytes(n)`), then closes.
- `http`: a small HTTP/1.1 server: GET /hello answers "hello", GET /bytes/N answers N pattern
  bytes, POST /echo answers the request body, anything else 404.

Each runs in daemon threads on 127.0.0.1 at an ephemeral port; `GuestServices.ports` names
them.
"""

from __future__ import annotations

import socket
import socketserver
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def source_bytes(n: int) -> bytes:
    """The source's pattern: 0, 1, ..., 250, 0, 1, ... (a prime period shows a misplaced piece)."""
    period = bytes(range(251))
    return (period * (n // 251 + 1))[:n]


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while data := self.request.recv(65536):
                self.request.sendall(data)
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class _Http(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status: int, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self._answer(200, b"hello")
        elif self.path.startswith("/bytes/") and self.path[7:].isdigit():
            self._answer(200, source_bytes(int(self.path[7:])))
        else:
            self._answer(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self._answer(200 if self.path == "/echo" else 404, body if self.path == "/echo" else b"not found")


class GuestServices:
    def __init__(self):
        self.source_size = 1 << 20
        self.sink_counts: list[int] = []
        self._lock = threading.Lock()
        self._servers = []
        services = self

        class Sink(socketserver.BaseRequestHandler):
            def handle(self):
                total = 0
                try:
                    while data := self.request.recv(1 << 16):
                        total += len(data)
                except OSError:
                    pass
                with services._lock:
                    services.sink_counts.append(total)

        class Source(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    self.request.sendall(source_bytes(services.source_size))
                    self.request.shutdown(socket.SHUT_WR)
                    while self.request.recv(1 << 16):
                        pass
                except OSError:
                    pass

        self.ports: dict[str, int] = {}
        for name, handler in (("echo", _Echo), ("sink", Sink), ("source", Source)):
            self.ports[name] = self._serve(_Server(("127.0.0.1", 0), handler))
        http = ThreadingHTTPServer(("127.0.0.1", 0), _Http)
        http.daemon_threads = True
        self.ports["http"] = self._serve(http)

    def _serve(self, server) -> int:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self._servers.append(server)
        return server.server_address[1]

    def reset(self) -> None:
        with self._lock:
            self.sink_counts.clear()
        self.source_size = 1 << 20

    def sunk(self) -> list[int]:
        with self._lock:
            return list(self.sink_counts)

    def stop(self) -> None:
        for server in self._servers:
            server.shutdown()
            server.server_close()
