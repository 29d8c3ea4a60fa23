"""Wire faults that a caller must see as they happened, through the module against a daemon on a
plain socket: a daemon request whose connection ends after the request was written is never
sent again, a pooled connection that the server ended or wrote into while idle is replaced
before use, and running out of file descriptors names its cause."""

import subprocess
import sys

import pytest

import tarnwick
from http_support import RawHttpServer

TOKEN = "agent-token"
FILE = "/v1/fs/file?path=%2Fw%2Ff"

# One daemon call of each kind: the target it sends, its method, and the call.
CALLS = {
    "exec start": ("/v1/exec/start", "POST", lambda s: s.run(["true"], exec_id="e1")),
    "poll": ("/v1/exec/e1", "GET", lambda s: s.exec("e1").poll()),
    "stdin": ("/v1/exec/e1/stdin", "POST", lambda s: s.exec("e1").write_stdin(b"hello")),
    "ack": ("/v1/exec/e1/ack", "POST", lambda s: s.exec("e1").ack()),
    "kill": ("/v1/exec/e1/kill", "POST", lambda s: s.kill("e1")),
    "health": ("/v1/health", "GET", lambda s: s.health()),
    "procs": ("/v1/procs", "GET", lambda s: s.procs()),
    "file put": (FILE, "PUT", lambda s: s.upload_file("/w/f", b"data")),
    "file get": (FILE, "GET", lambda s: s.download_file("/w/f")),
}


ANSWERS = {
    "/v1/procs": b'{"procs": []}',
    "/v1/exec/e1/kill": b'{"exec_id": "e1", "killed": true}',
    "/v1/exec/e1/stdin": b'{"exec_id": "e1", "written": 5, "eof": false}',
    FILE: b"contents",
}


def answer(method, target):
    return ANSWERS.get(target, b"{}")


def session(server):
    return tarnwick.Session.direct(server.url(), TOKEN)


@pytest.mark.parametrize("end", ["reset", "fin"])
@pytest.mark.parametrize("kind", CALLS)
def test_a_daemon_request_cut_after_it_was_written_is_sent_once(kind, end):
    target, method, call = CALLS[kind]
    for reused in (False, True):
        with RawHttpServer(cuts={target: end}, answer=answer) as server:
            s = session(server)
            if reused:
                assert s.download_file("/warm") == b"{}"  # the connection is pooled
            failed = None
            try:
                call(s)
            except tarnwick.RetryableError as e:
                failed = e
            assert server.arrived(target) == [(1, method)], (reused, server.requests)
            assert failed is not None and failed.wire_kind == "Transport", reused
            assert str(failed).startswith(f"{method} {target} failed on the wire: reading the response head: ")


@pytest.mark.parametrize("fault", ["fin", "stray", "stray_with_answer"])
def test_a_pooled_connection_with_something_to_read_is_replaced_not_resent(fault):
    with RawHttpServer(idle_faults={"/v1/procs": fault}, answer=answer) as server:
        s = session(server)
        assert s.procs() == []
        assert server.faulted.wait(10)
        assert s.kill("e1") is True
        assert s.exec("e1").write_stdin(b"hello").written == 5
        assert s.download_file("/w/f") == b"contents"
        arrived = [(n, m, t) for n, m, t, _ in server.requests]
        assert arrived[1:] == [(2, "POST", "/v1/exec/e1/kill"), (2, "POST", "/v1/exec/e1/stdin"), (2, "GET", FILE)]


DESCRIPTORS = """
import os, resource, sys, threading
import tarnwick

url, token, caller = sys.argv[1], sys.argv[2], sys.argv[3]
tarnwick.Session.direct(url, token).procs()  # the runtime and its descriptors come first
fresh = tarnwick.Session.direct(url, token)  # its own pool: its call must connect
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
limit = len(os.listdir("/proc/self/fd")) + 16
resource.setrlimit(resource.RLIMIT_NOFILE, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass  # none left
def call():
    try:
        fresh.procs()
        print("answered")
    except tarnwick.RetryableError as e:
        print(e)
# A thread that never called before has no loop yet: none can be made now either.
if caller == "thread":
    t = threading.Thread(target=call)
    t.start()
    t.join()
else:
    call()
"""


@pytest.mark.parametrize("caller", ["main", "thread"])
def test_running_out_of_descriptors_names_the_cause(caller):
    with RawHttpServer(answer=answer) as server:
        done = subprocess.run([sys.executable, "-c", DESCRIPTORS, server.url(), TOKEN, caller], capture_output=True,
                              text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (f"GET /v1/procs failed on the wire: could not connect to 127.0.0.1:{server.port}: "
                                   "Too many open files")
