"""Requests per second over one kept-alive loopback connection: the C++ client (through the
test probe) against Python's http.client, both on the same server, as a ratio. The server is
Python too and often the bottleneck, so the client CPU time per request is compared as well.

    .venv/bin/python bench/http_requests.py [--n 20000]
"""

import argparse
import asyncio
import json
import multiprocessing
import resource
import os
import pathlib
import subprocess
import sys
import time
import http.client

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"


class Canned(asyncio.Protocol):
    """Answers every request head with the same small response."""

    def connection_made(self, transport):
        self.transport = transport
        self.pending = b""

    def data_received(self, data):
        self.pending += data
        while b"\r\n\r\n" in self.pending:
            _, self.pending = self.pending.split(b"\r\n\r\n", 1)
            self.transport.write(REPLY)


def serve(port_queue):
    async def main():
        server = await asyncio.get_running_loop().create_server(Canned, "127.0.0.1", 0)
        port_queue.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(main())


def python_rps(port, n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    start = time.perf_counter()
    cpu = time.process_time()
    for _ in range(n):
        conn.request("GET", "/bench")
        conn.getresponse().read()
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu
    conn.close()
    return n / elapsed, cpu / n


def cpp_rps(port, n):
    probe = pathlib.Path(os.environ.get("TARNWICK_HTTP_PROBE", ROOT / "build/release/tests/cpp/tarnwick_http_probe"))
    script = {"threads": 1, "steps": [{"op": "bench_send", "url": f"http://127.0.0.1:{port}/bench", "n": n}]}
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([str(probe)], input=json.dumps(script).encode(), capture_output=True, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    [result] = json.loads(out.stdout)
    if not result.get("ok"):
        sys.exit(f"probe failed: {result}")
    assert result["connections"] == 1, result
    return n / result["elapsed_s"], cpu / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20000)
    args = parser.parse_args()
    ports = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(ports,), daemon=True)
    server.start()
    try:
        port = ports.get(timeout=10)
        python_rps(port, 500)  # warm-up
        py, py_cpu = python_rps(port, args.n)
        cpp, cpp_cpu = cpp_rps(port, args.n)
        print(f"http.client: {py:,.0f} requests/s, {py_cpu * 1e6:.0f} us client CPU per request")
        print(f"tarnwick C++ client: {cpp:,.0f} requests/s, {cpp_cpu * 1e6:.0f} us client CPU per request")
        print(f"ratio of requests/s (C++ / http.client): {cpp / py:.2f}")
        print(f"ratio of client CPU per request (http.client / C++): {py_cpu / cpp_cpu:.2f}")
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
