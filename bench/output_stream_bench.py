"""Output throughput: the client's output stream (through daemon_call, its items counted and
the stream timed in one process, the tool's start-up excluded) pulling one prepared server-sent-events body to its exit, against a raw read of
the same response with http.client in 64 KiB reads, both over loopback from a plain socket
server that sends the body from memory, in the same run; both rates and their ratio.

    .venv/bin/python bench/output_stream_bench.py [--mib 128]
"""

import argparse
import base64
import http.client
import json
import multiprocessing
import os
import pathlib
import socket
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from peers.env import peer_env  # noqa: E402

TOOL = pathlib.Path(os.environ.get("TARNWICK_TEST_TOOLS", ROOT / "build/release/tests/tools")) / "daemon_call"
EVENT = 16 * 1024  # one pipe read per output event, as the daemon sends them


def sse_body(payload: int) -> bytes:
    chunk = base64.b64encode(os.urandom(EVENT)).decode()
    parts = []
    for offset in range(0, payload, EVENT):
        data = json.dumps({"stream": "stdout", "offset": offset, "output": chunk}, separators=(",", ":"))
        parts.append(f"event: output\ndata: {data}\n\n")
    exit_ = {"exit_code": 0, "truncated": False, "writers_may_be_alive": False, "offset": payload}
    parts.append(f"event: exit\ndata: {json.dumps(exit_, separators=(',', ':'))}\n\n")
    return "".join(parts).encode()


def serve(payload, ready):
    body = sse_body(payload)
    head = (f"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    listener = socket.create_server(("127.0.0.1", 0))
    ready.put((listener.getsockname()[1], len(body)))
    view = memoryview(body)
    while True:
        conn, _ = listener.accept()
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                more = conn.recv(65536)
                if not more:
                    break
                request += more
            conn.sendall(head)
            conn.sendall(view)


def raw(port):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    start = time.perf_counter()
    conn.request("GET", "/v1/exec/bench/stream?offset=0", headers={"accept": "text/event-stream"})
    reply = conn.getresponse()
    total = 0
    while piece := reply.read(65536):
        total += len(piece)
    return total, time.perf_counter() - start


def client(port):
    """The stream as the tool itself times it (from opening the stream to its end), so the
    tool's start-up is not counted."""
    call = {"endpoint": f"http://127.0.0.1:{port}", "agent_token": "bench", "op": "calls",
            "calls": [{"call": "stream", "exec_id": "bench", "quiet": True, "stream": {"reconnect": False},
                       "repeat": 1}]}
    env = peer_env(ca_pem="", connect_to="", credentials=None)
    done = subprocess.run([str(TOOL)], input=json.dumps(call), capture_output=True, text=True, env=env, check=True)
    end = json.loads(done.stdout.splitlines()[0])
    if not end.get("end"):
        sys.exit(f"the stream failed: {end}")
    return end["bytes"], end["wall_s"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=128)
    args = parser.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build it with `make build`")
    payload = args.mib * 1024 * 1024
    ready = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(payload, ready), daemon=True)
    server.start()
    try:
        port, size = ready.get(timeout=120)
        raw(port)  # warm-up
        raw_bytes, raw_s = raw(port)
        assert raw_bytes == size, (raw_bytes, size)
        out_bytes, out_s = client(port)
        assert out_bytes == payload, (out_bytes, payload)
        mb = 1e6
        print(f"raw http.client read: {size / raw_s / mb:,.0f} MB/s of body ({size / mb:,.0f} MB)")
        print(f"output stream (decoded, timed inside the tool): {payload / out_s / mb:,.0f} MB/s of output, "
              f"{size / out_s / mb:,.0f} MB/s of body")
        print(f"ratio of body rates (output stream / raw read): {raw_s / out_s:.2f}")
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
