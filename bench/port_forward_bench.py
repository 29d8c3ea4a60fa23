"""A port forward against going direct, as ratios measured in one run on the same canned
servers (a separate process):

- requests per second over 1 and over 16 keep-alive connections, and the module process's
  CPU time per forwarded request (the clients run in other processes);
- MB/s of one 64 MiB response body;
- WebSocket echo messages per second on one connection.

    PYTHONPATH=build/release/python .venv/bin/python bench/port_forward_bench.py [--seconds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import resource
import time

BIG = 64 << 20
SMALL = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"
BIG_HEAD = f"HTTP/1.1 200 OK\r\nContent-Length: {BIG}\r\nContent-Type: application/octet-stream\r\n\r\n".encode()


# ---- the canned servers --------------------------------------------------------------------------


class Canned(asyncio.Protocol):
    """Answers each request head with "hello", or "/big" with 64 MiB."""

    body = bytes(BIG)

    def connection_made(self, transport):
        self.transport = transport
        self.pending = b""

    def data_received(self, data):
        self.pending += data
        while b"\r\n\r\n" in self.pending:
            head, self.pending = self.pending.split(b"\r\n\r\n", 1)
            if head.startswith(b"GET /big "):
                self.transport.write(BIG_HEAD)
                self.transport.write(self.body)
            else:
                self.transport.write(SMALL)


def serve(ports):
    import websockets.asyncio.server as ws_server

    async def echo(ws):
        async for message in ws:
            await ws.send(message)

    async def main():
        loop = asyncio.get_running_loop()
        http_server = await loop.create_server(Canned, "127.0.0.1", 0)
        ws = await ws_server.serve(echo, "127.0.0.1", 0, compression=None)
        ports.put((http_server.sockets[0].getsockname()[1], next(iter(ws.sockets)).getsockname()[1]))
        await asyncio.Event().wait()

    asyncio.run(main())


# ---- clients (in processes of their own) ---------------------------------------------------------


async def read_response(reader: asyncio.StreamReader) -> int:
    """Reads one response (a Content-Length or a chunked body) and answers its body size."""
    head = (await reader.readuntil(b"\r\n\r\n")).lower()
    if b"transfer-encoding: chunked" in head:
        total = 0
        while size := int((await reader.readuntil(b"\r\n")).split(b";")[0], 16):
            await reader.readexactly(size + 2)
            total += size
        await reader.readuntil(b"\r\n")  # no trailers come from the canned server
        return total
    at = head.index(b"content-length:") + 15
    size = int(head[at:head.index(b"\r\n", at)])
    total = size
    while size:
        got = await reader.read(min(size, 1 << 20))
        if not got:
            raise ConnectionError("the body ended early")
        size -= len(got)
    return total


def keep_alive_client(address, host, connections, seconds, out):
    async def one(reader, writer, stop):
        request = f"GET /bench HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
        done = 0
        while time.perf_counter() < stop:
            writer.write(request)
            await read_response(reader)
            done += 1
        writer.close()
        return done

    async def main():
        pairs = [await asyncio.open_connection(*address) for _ in range(connections)]
        stop = time.perf_counter() + seconds
        return sum(await asyncio.gather(*[one(r, w, stop) for r, w in pairs]))

    out.put(asyncio.run(main()))


def requests_per_second(address, host, connections, seconds, processes) -> float:
    out = multiprocessing.Queue()
    per = [connections // processes + (1 if i < connections % processes else 0) for i in range(processes)]
    procs = [multiprocessing.Process(target=keep_alive_client, args=(address, host, n, seconds, out))
             for n in per if n]
    for p in procs:
        p.start()
    total = sum(out.get(timeout=seconds + 60) for _ in procs)
    for p in procs:
        p.join()
    return total / seconds


def big_body_client(address, host, out):
    async def main():
        reader, writer = await asyncio.open_connection(*address, limit=1 << 20)
        start = time.perf_counter()
        writer.write(f"GET /big HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        assert await read_response(reader) == BIG
        elapsed = time.perf_counter() - start
        writer.close()
        return elapsed

    out.put(asyncio.run(main()))


def megabytes_per_second(address, host) -> float:
    out = multiprocessing.Queue()
    p = multiprocessing.Process(target=big_body_client, args=(address, host, out))
    p.start()
    elapsed = out.get(timeout=120)
    p.join()
    return BIG / elapsed / 1e6


def ws_client(url, seconds, out):
    from websockets.sync.client import connect

    with connect(url, compression=None) as ws:
        message = b"x" * 64
        done = 0
        stop = time.perf_counter() + seconds
        while time.perf_counter() < stop:
            ws.send(message)
            ws.recv()
            done += 1
    out.put(done)


def messages_per_second(url, seconds) -> float:
    out = multiprocessing.Queue()
    p = multiprocessing.Process(target=ws_client, args=(url, seconds, out))
    p.start()
    done = out.get(timeout=seconds + 60)
    p.join()
    return done / seconds


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    import tarnwick

    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    processes = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
    ports = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(ports,), daemon=True)
    server.start()
    try:
        http_port, ws_port = ports.get(timeout=30)
        session = tarnwick.Session.direct(f"http://127.0.0.1:{http_port}", "bench-token")
        fwd = session.port_forward(http_port)
        ws_fwd = session.port_forward(ws_port)
        direct = ("127.0.0.1", http_port)
        host, port = fwd.local_address.rsplit(":", 1)
        forward = (host, int(port))
        requests_per_second(forward, fwd.local_address, 1, 0.5, 1)  # warm-up
        for connections in (1, 16):
            n = min(processes, connections)
            d = requests_per_second(direct, f"127.0.0.1:{http_port}", connections, args.seconds, n)
            cpu = cpu_seconds()
            f = requests_per_second(forward, fwd.local_address, connections, args.seconds, n)
            cpu = cpu_seconds() - cpu
            print(f"{connections:2d} keep-alive connection(s): direct {d:,.0f} requests/s, forward {f:,.0f} "
                  f"requests/s, ratio {f / d:.2f}; module CPU {cpu / (f * args.seconds) * 1e6:.1f} us per request")
        d = megabytes_per_second(direct, f"127.0.0.1:{http_port}")
        f = megabytes_per_second(forward, fwd.local_address)
        print(f"64 MiB body: direct {d:,.0f} MB/s, forward {f:,.0f} MB/s, ratio {f / d:.2f}")
        d = messages_per_second(f"ws://127.0.0.1:{ws_port}/", args.seconds)
        f = messages_per_second(f"ws://{ws_fwd.local_address}/", args.seconds)
        print(f"WebSocket echo: direct {d:,.0f} messages/s, forward {f:,.0f} messages/s, ratio {f / d:.2f}")
        for handle in (fwd, ws_fwd):
            report = handle.stop(5)
            assert report.refused == 0 and not report.ended, report.ended
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
