"""What an upload costs the caller: `Session.upload_file` and `upload_file_async` of a large
`bytes` payload against the same PUT sent raw with http.client over one kept-alive
connection (which sends the buffer as it lies), both to the guest-daemon stand-in run in its
own process, in the same run.

- peak memory: how far the client process's peak RSS rose during the upload, as a share of
  the payload (a client that copied the payload once would show 1.00 or more);
- time: median seconds per upload, as a ratio against the raw PUT.

Run with `make bench`. Not a test: it prints figures and ratios measured in one run, and fails
only if a call fails.

    .venv/bin/python bench/upload_bench.py [--mib 128] [--repeats 5]
"""

import argparse
import asyncio
import http.client
import multiprocessing
import os
import resource
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import tarnwick  # noqa: E402
from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.tls import make_tls_material  # noqa: E402
from timing import per_call  # noqa: E402


def serve(out, questions):
    daemon = GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp(prefix="tarnwick-bench-"))).start()
    out.put((daemon.url(), daemon.agent_token))
    while True:  # the journal keeps every body it received: emptied between rounds
        questions.recv()
        daemon.journal.clear()
        questions.send("cleared")


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    ready = multiprocessing.Queue()
    ask, answer = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(ready, answer), daemon=True)
    server.start()
    try:
        url, token = ready.get(timeout=30)
        session = tarnwick.Session.direct(url, token)
        host, port = url.removeprefix("http://").split(":")
        conn = http.client.HTTPConnection(host, int(port))
        headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/octet-stream"}

        def raw(path, data):
            conn.request("PUT", f"/v1/fs/file?path={path}", body=data, headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            if reply.status != 200:
                sys.exit(f"raw PUT -> {reply.status}: {body[:200]!r}")

        forms = {
            "upload_file": lambda data: session.upload_file("/bench/blocking", data),
            "upload_file_async": lambda data: asyncio.run(session.upload_file_async("/bench/twin", data)),
            "raw http.client PUT": lambda data: raw("%2Fbench%2Fraw", data),
        }
        # Everything each form needs exists before the payload: the runtime, an event loop's
        # imports, the connections.
        for form in forms.values():
            form(b"warm")
        payload = os.urandom(args.mib << 20)
        size = len(payload)
        growth, seconds = {}, {}
        def once(form):
            def upload(n):
                for _ in range(n):
                    form(payload)
                    ask.send("clear")  # a pipe round trip: nothing beside a 100 ms upload
                    ask.recv()
            return upload

        for name, form in forms.items():
            before = peak_rss()
            seconds[name] = per_call(once(form), 1, repeats=args.repeats)
            growth[name] = (peak_rss() - before) / size
        width = max(map(len, forms))
        print(f"uploads of {args.mib} MiB, median of {args.repeats}")
        for name in forms:
            print(f"{name:<{width}}  {seconds[name] * 1e3:9.1f} ms  {size / seconds[name] / 2**20:8.1f} MiB/s  "
                  f"peak RSS rise {growth[name]:5.2f} x payload")
        raw_s = seconds["raw http.client PUT"]
        print(f"upload_file / raw PUT        {seconds['upload_file'] / raw_s:6.2f}x time")
        print(f"upload_file_async / raw PUT  {seconds['upload_file_async'] / raw_s:6.2f}x time")
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
