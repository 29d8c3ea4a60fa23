"""Live output throughput from Python: a finished exec's output replayed by the guest-daemon
stand-in (run in its own process), read through `for` and `async for` on an `ExecStream` and
through `ExecProcess.stdout`, against the same server-sent-events response read raw with
http.client in 64 KiB reads, and raw plus Python's own event parse and base64 decode; all in
the same run, as MB/s of output and as ratios to the raw read. Each reader runs in a fresh
interpreter, so its peak RSS is its own: it should stay flat as the output grows.

    .venv/bin/python bench/stream_bench.py [--mib 64]
"""

import argparse
import asyncio
import base64
import http.client
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from peers.env import peer_env  # noqa: E402
from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.tls import make_tls_material  # noqa: E402

MODES = ["raw", "raw+parse", "ExecStream for", "ExecStream async for", "ExecProcess.stdout"]


def serve(out, ring_bytes):
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-")
    daemon = GuestDaemonStandIn(make_tls_material(folder))
    daemon.start()
    daemon.exec_settings.ring_bytes = ring_bytes
    daemon.exec_settings.output_cap = ring_bytes
    out.put((daemon.url(), daemon.agent_token))
    while True:
        time.sleep(3600)


def produce(size):
    return ["sh", "-c", f"head -c {size} /dev/urandom"]


def finished_exec(url, token, size):
    import tarnwick

    session = tarnwick.Session.direct(url, token)
    handle = session.run(produce(size))
    result = handle.wait(timeout=300)
    assert result.phase == "exited", result
    return handle.exec_id


# ---- the readers, each run in a child interpreter ----

def raw_response(url, token, exec_id):
    host, port = url.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port))
    conn.request("GET", f"/v1/exec/{exec_id}/stream?offset=0",
                 headers={"accept": "text/event-stream", "Authorization": f"Bearer {token}"})
    return conn.getresponse()


def read_raw(url, token, exec_id, size):
    reply = raw_response(url, token, exec_id)
    total = 0
    while piece := reply.read(65536):
        total += len(piece)
    return total


def read_raw_parsed(url, token, exec_id, size):
    reply = raw_response(url, token, exec_id)
    pending, total = b"", 0
    while piece := reply.read(65536):
        pending += piece
        *frames, pending = pending.split(b"\n\n")
        for frame in frames:
            name, data = "", b""
            for line in frame.split(b"\n"):
                if line.startswith(b"event: "):
                    name = line[7:].decode()
                elif line.startswith(b"data: "):
                    data = line[6:]
            if name == "output":
                total += len(base64.b64decode(json.loads(data)["output"]))
    return total


def read_for(url, token, exec_id, size):
    import tarnwick

    handle = tarnwick.Session.direct(url, token).exec(exec_id)
    start = time.perf_counter()  # the import and the session are not the stream's cost
    return sum(len(item.data) for item in handle.stream() if item.kind == "output"), start


def read_async_for(url, token, exec_id, size):
    import tarnwick

    handle = tarnwick.Session.direct(url, token).exec(exec_id)

    async def main():
        start = time.perf_counter()  # inside the loop, as the others start once set up
        total = 0
        async for item in handle.stream():
            if item.kind == "output":
                total += len(item.data)
        return total, start

    return asyncio.run(main())


def read_process(url, token, exec_id, size):
    import tarnwick

    session = tarnwick.Session.direct(url, token)
    p = session.spawn(produce(size))
    # Finished first, so what follows is the stand-in's replay; told by the process groups,
    # since the exec record would bring the whole output along.
    while not any(g.exec_id == p.exec_id and g.child_exited for g in session.procs()):
        time.sleep(0.05)
    start = time.perf_counter()
    total = sum(len(chunk) for chunk in p.stdout)
    return total, start


READERS = dict(zip(MODES, [read_raw, read_raw_parsed, read_for, read_async_for, read_process]))


def child(mode, url, token, exec_id, size):
    start = time.perf_counter()
    got = READERS[mode](url, token, exec_id, size)
    if isinstance(got, tuple):
        got, start = got
    took = time.perf_counter() - start
    # The high-water mark of this image alone: ru_maxrss would carry the parent's over exec.
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    print(json.dumps({"bytes": got, "seconds": took, "rss": rss}))


def measure(mode, url, token, exec_id, size):
    env = {**peer_env(ca_pem="", connect_to="", credentials=None), "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    done = subprocess.run([sys.executable, __file__, "--child", mode, url, token, exec_id, str(size)],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        sys.exit(f"{mode} failed: {done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--child", nargs=5)
    args = parser.parse_args()
    if args.child:
        mode, url, token, exec_id, size = args.child
        child(mode, url, token, exec_id, int(size))
        return
    size = args.mib * 1024 * 1024
    small = size // 4
    ready = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(ready, size + (1 << 20)), daemon=True)
    server.start()
    try:
        url, token = ready.get(timeout=120)
        rows = {}
        for label, n in (("small", small), ("full", size)):
            exec_id = finished_exec(url, token, n)
            rows[label] = {}
            for mode in MODES:
                r = measure(mode, url, token, exec_id, n)
                if mode != "raw":  # the raw body holds the events' text, not the output's bytes
                    assert r["bytes"] == n, (mode, r["bytes"], n)
                rows[label][mode] = r
        mb = 1e6
        base = rows["full"]["raw"]
        print(f"{size >> 20} MiB of a finished exec's output, replayed by the stand-in:")
        for mode in MODES:
            r = rows["full"][mode]
            rate = size / r["seconds"] / mb
            print(f"  {mode:22} {rate:8,.0f} MB/s of output   ratio to raw read {base['seconds'] / r['seconds']:.2f}   "
                  f"peak RSS {r['rss'] / mb:6,.0f} MB ({rows['small'][mode]['rss'] / mb:,.0f} MB at {small >> 20} MiB)")
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
