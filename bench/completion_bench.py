"""What `Session.run_to_completion` with a no-op `on_output` costs, blocking and as a twin,
against the same three requests sent raw over one keep-alive `http.client` connection (start,
the output stream read to its exit event, ack), on the guest-daemon stand-in over loopback,
in the same run. The command has exited (its output collected) before the start answers, so
both sides replay the same bytes.

Run with `make bench`. Not a test: it prints figures and ratios measured in one run, and fails
only if a call fails."""
import asyncio
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import tarnwick  # noqa: E402
from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.tls import make_tls_material  # noqa: E402
from session_bench import Raw  # noqa: E402
from timing import per_call  # noqa: E402

MIB = 4
COMMAND = ["head", "-c", str(MIB * 1024 * 1024), "/dev/zero"]


def main():
    daemon = GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp(prefix="tarnwick-bench-"))).start()
    try:
        daemon.exec_settings.start_answers_at_exit = True
        session = tarnwick.Session.direct(daemon.url(), daemon.agent_token)
        raw = Raw(daemon)
        counter = iter(range(10**9))
        size = MIB * 1024 * 1024

        def check(result):
            if len(result.stdout) != size:
                raise RuntimeError(f"short output: {len(result.stdout)}")

        def blocking(n):
            for _ in range(n):
                check(session.run_to_completion(COMMAND, on_output=lambda chunk: None))

        def twin(n):
            async def go():
                for _ in range(n):
                    check(await session.run_to_completion_async(COMMAND, on_output=lambda chunk: None))
            asyncio.run(go())

        def raw_runs(n):
            for _ in range(n):
                exec_id = f"bench-{next(counter)}"
                body = json.dumps({"exec_id": exec_id, "command": COMMAND, "shell": False, "cwd": None, "env": {},
                                   "user": None, "group": None, "timeout_sec": None, "stdin": False,
                                   "reap_group_on_exit": False, "inherit_image_env": False})
                raw.call("POST", "/v1/exec/start", body)
                stream = raw.call("GET", f"/v1/exec/{exec_id}/stream?offset=0", accept="text/event-stream")
                if b"event: exit" not in stream:
                    raise RuntimeError("the stream ended without its exit event")
                record = json.loads(raw.call("POST", f"/v1/exec/{exec_id}/ack"))
                if len(record["stdout"]) != size:
                    raise RuntimeError("short output")

        figures = {
            "raw start, stream to exit, ack": per_call(raw_runs, 5),
            "Session.run_to_completion": per_call(blocking, 5),
            "Session.run_to_completion_async": per_call(twin, 5),
        }
    finally:
        daemon.stop()
    width = max(map(len, figures))
    for name, secs in figures.items():
        print(f"{name:<{width}}  {secs * 1e3:10.1f} ms  ({MIB} MiB of output each)")
    base = figures["raw start, stream to exit, ack"]
    print()
    print(f"run_to_completion / raw         {figures['Session.run_to_completion'] / base:6.2f}x")
    print(f"run_to_completion_async / raw   {figures['Session.run_to_completion_async'] / base:6.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
