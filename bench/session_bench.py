"""What a session call costs over the daemon's own round trips, against the guest-daemon
stand-in on loopback: `ExecHandle.poll` and `poll_async` against one raw keep-alive
`http.client` GET of the same record, and `run_sync` of a command that has exited by the
first poll against the same three requests (start, poll, ack) sent raw.

Run with `make bench`. Not a test: it prints figures and ratios measured in one run, and fails
only if a call fails."""
import asyncio
import http.client
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import tarnwick  # noqa: E402
from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.tls import make_tls_material  # noqa: E402
from timing import per_call  # noqa: E402


class Raw:
    """One keep-alive connection speaking to the daemon as plainly as Python can."""

    def __init__(self, daemon):
        host, port = daemon.url().removeprefix("http://").split(":")
        self.conn = http.client.HTTPConnection(host, int(port))
        self.headers = {"Authorization": f"Bearer {daemon.agent_token}", "Content-Type": "application/json"}

    def call(self, method, path, body=None, accept=None):
        headers = dict(self.headers, **({"Accept": accept} if accept else {}))
        self.conn.request(method, path, body=body, headers=headers)
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"{method} {path} -> {response.status}: {data[:200]!r}")
        return data


def main():
    daemon = GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp(prefix="tarnwick-bench-"))).start()
    try:
        daemon.exec_settings.start_answers_at_exit = True  # the first poll finds each command done
        session = tarnwick.Session.direct(daemon.url(), daemon.agent_token)
        handle = session.run(["true"])
        handle.wait(timeout=30)
        raw = Raw(daemon)
        record_path = f"/v1/exec/{handle.exec_id}"

        def polls(n):
            for _ in range(n):
                handle.poll()

        def async_polls(n):
            async def go():
                for _ in range(n):
                    await handle.poll_async()
            asyncio.run(go())

        def raw_polls(n):
            for _ in range(n):
                raw.call("GET", record_path)

        counter = iter(range(10**9))

        def run_syncs(n):
            for _ in range(n):
                session.run_sync(["true"], timeout=30)

        def raw_run_syncs(n):
            for _ in range(n):
                exec_id = f"bench-{next(counter)}"
                body = json.dumps({"exec_id": exec_id, "command": ["true"], "shell": False, "cwd": None, "env": {},
                                   "user": None, "group": None, "timeout_sec": None, "stdin": False,
                                   "reap_group_on_exit": False, "inherit_image_env": False})
                raw.call("POST", "/v1/exec/start", body)
                if json.loads(raw.call("GET", f"/v1/exec/{exec_id}"))["phase"] == "running":
                    raise RuntimeError("the stand-in answered the start before the command exited")
                raw.call("POST", f"/v1/exec/{exec_id}/ack")

        figures = {
            "raw keep-alive GET of the record": per_call(raw_polls, 2_000),
            "ExecHandle.poll": per_call(polls, 2_000),
            "ExecHandle.poll_async": per_call(async_polls, 2_000),
            "raw start, poll until exited, ack": per_call(raw_run_syncs, 100),
            "Session.run_sync": per_call(run_syncs, 100),
        }
    finally:
        daemon.stop()
    width = max(map(len, figures))
    for name, secs in figures.items():
        print(f"{name:<{width}}  {secs * 1e6:10.1f} us")
    raw_get = figures["raw keep-alive GET of the record"]
    raw_sync = figures["raw start, poll until exited, ack"]
    print()
    print(f"poll / raw GET              {figures['ExecHandle.poll'] / raw_get:6.2f}x")
    print(f"poll_async / raw GET        {figures['ExecHandle.poll_async'] / raw_get:6.2f}x")
    print(f"run_sync / raw three calls  {figures['Session.run_sync'] / raw_sync:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
