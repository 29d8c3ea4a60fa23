"""The exec round trip: the C++ client (through daemon_call, each call looped in one process)
against the same requests sent raw with http.client over one kept-alive connection, both to
the same guest-daemon stand-in (run in its own process) in the same run, as ratios.

- poll: GET /v1/exec/{id} of an exec that has ended;
- run_sync(["true"]): POST /v1/exec/start, GET /v1/exec/{id} until it is no longer running
  (a 1 s pause after a running answer, as the client's wait does), POST /v1/exec/{id}/ack.

The client CPU per call is compared as well (the stand-in is Python and often the bottleneck).
The stand-in answers a start once the command has exited, so no run waits the 1 s pause of a
running answer; the polls per run are printed to show it. Each client is timed after untimed
warm-up calls on the same kept-alive connection.

    .venv/bin/python bench/exec_round_trip.py [--polls 2000] [--runs 50] [--warm-up 5]
"""

import argparse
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

TOOL = pathlib.Path(os.environ.get("TARNWICK_TEST_TOOLS", ROOT / "build/release/tests/tools")) / "daemon_call"


def serve(out, questions):
    folder = tempfile.mkdtemp(prefix="tarnwick-bench-")
    daemon = GuestDaemonStandIn(make_tls_material(folder)).start()
    # Both clients' first poll then finds the exec done, so run_sync measures the clients, not
    # which of them happened to ask before `true` had ended.
    daemon.exec_settings.start_answers_at_exit = True
    out.put((daemon.http.port, daemon.agent_token, daemon.tls.ca_pem))
    while True:  # answers how many polls the journal holds, when asked
        questions.recv()
        questions.send(len(daemon.requests("exec_poll")))


class Raw:
    """The same requests over one kept-alive http.client connection."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Authorization": f"Bearer {token}"}

    def call(self, method, path, body=None):
        headers = dict(self.headers)
        if body is not None:
            headers["content-type"] = "application/json"
        self.conn.request(method, path, body=body, headers=headers)
        reply = self.conn.getresponse()
        data = reply.read()
        if reply.status != 200:
            sys.exit(f"{method} {path} -> {reply.status}: {data!r}")
        return json.loads(data)

    def run_sync(self):
        body = json.dumps({"exec_id": "", "command": ["true"], "shell": False, "cwd": None, "env": {}, "user": None,
                           "group": None, "timeout_sec": None, "stdin": False, "reap_group_on_exit": False,
                           "inherit_image_env": False}, separators=(",", ":"))
        exec_id = self.call("POST", "/v1/exec/start", body)["exec_id"]
        while self.call("GET", f"/v1/exec/{exec_id}")["phase"] == "running":
            time.sleep(1.0)
        return self.call("POST", f"/v1/exec/{exec_id}/ack")


def timed(fn, n):
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(n):
        fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def cpp(port, token, ca_pem, entry, warm_up):
    """Times `entry` in the tool after `warm_up` runs of the same call on the same session, so
    that both clients are measured on a warm, kept-alive connection."""
    calls = [{**entry, "repeat": warm_up}, entry] if warm_up else [entry]
    call = {"endpoint": f"http://127.0.0.1:{port}", "agent_token": token, "op": "calls", "calls": calls}
    env = peer_env(ca_pem=ca_pem, connect_to="", credentials=None)
    done = subprocess.run([str(TOOL)], input=json.dumps(call), capture_output=True, text=True, env=env, check=True)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    timed_lines = [line for line in lines if "wall_s" in line]
    if len(timed_lines) != len(calls) or not all(line.get("ok") for line in timed_lines):
        sys.exit(f"daemon_call failed: {lines}")
    return timed_lines[-1]["wall_s"], timed_lines[-1]["cpu_s"]


def report(name, n, raw, native):
    (raw_wall, raw_cpu), (cpp_wall, cpp_cpu) = raw, native
    print(f"{name}: http.client {n / raw_wall:,.1f} calls/s, {raw_cpu / n * 1e6:,.0f} us CPU per call; "
          f"tarnwick {n / cpp_wall:,.1f} calls/s, {cpp_cpu / n * 1e6:,.0f} us CPU per call")
    print(f"{name}: ratio of calls/s (tarnwick / http.client) {raw_wall / cpp_wall:.2f}; "
          f"ratio of client CPU per call (http.client / tarnwick) {raw_cpu / cpp_cpu:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--polls", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--warm-up", type=int, default=5, help="untimed runs before each client's timed runs")
    args = parser.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build it with `make build`")
    ready = multiprocessing.Queue()
    ask, answer = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(ready, answer), daemon=True)
    server.start()
    try:
        port, token, ca_pem = ready.get(timeout=20)
        raw = Raw(port, token)
        ended = raw.run_sync()["exec_id"]
        poll = {"call": "poll", "exec_id": ended}
        timed(lambda: raw.call("GET", f"/v1/exec/{ended}"), 200)  # warm-up
        report("poll_exec of an ended exec", args.polls,
               timed(lambda: raw.call("GET", f"/v1/exec/{ended}"), args.polls),
               cpp(port, token, ca_pem, {**poll, "repeat": args.polls}, 200))
        def polls():
            ask.send("polls")
            return ask.recv()

        timed(raw.run_sync, args.warm_up)
        before = polls()
        raw_runs = timed(raw.run_sync, args.runs)
        between = polls()
        cpp_runs = cpp(port, token, ca_pem, {"call": "run_sync", "options": {"command": ["true"]}, "repeat": args.runs},
                       args.warm_up)
        after = polls()
        report('run_sync(["true"])', args.runs, raw_runs, cpp_runs)
        print(f'run_sync(["true"]): polls per run: http.client {(between - before) / args.runs:.1f}, '
              f"tarnwick {(after - between) / (args.runs + args.warm_up):.1f}")  # its warm-up runs included
    finally:
        server.terminate()
        server.join()


if __name__ == "__main__":
    main()
