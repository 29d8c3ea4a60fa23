"""Objects whose work runs on the shared runtime, used in a child of os.fork(): the child has
none of its parent's runtime threads, so a task the parent spawned never takes a step there.
Each use answers at once (an error that names the remedy, or a stop that stops nothing), and
the parent's object serves on, untouched by what the child did."""

import asyncio
import json
import os
import pickle
import select
import signal
import socket
import subprocess
import sys
import time
import traceback

import pytest

import tarnwick
from forward_support import address, connect, host_of, needs_port_forward, read_response, request_bytes
from test_exec_streams import GATE, go_ahead

DEADLINE = 5.0  # a use that waits for the parent's runtime would wait for ever
FED_ELSEWHERE = "and the task that feeds it runs only there, not in this child of fork()"


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def outcome(use):
    """What one use answered, in a form that crosses the pipe."""
    started = time.monotonic()
    try:
        value = use()
        got = ("returned", value)
    except Exception as e:  # noqa: BLE001 - the class and text are the answer
        got = ("raised", type(e).__name__, str(e))
    return got + (time.monotonic() - started,)


def read_exactly(fd, n):
    data = b""
    while len(data) < n:
        ready, _, _ = select.select([fd], [], [], DEADLINE)
        if not ready:
            return None
        chunk = os.read(fd, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def in_child(uses):
    """Runs each of `uses` (name -> callable) in a child of fork(), in order, and answers
    name -> ("returned", value, seconds) or ("raised", class name, text, seconds). The child
    reports each answer through a pipe as it comes, and leaves with os._exit; a use that has
    not answered within the deadline fails the test (and the child is killed)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(r)
            signal.signal(signal.SIGALRM, signal.SIG_DFL)  # not the test runner's handler
            signal.alarm(60)
            for name, use in uses.items():
                try:
                    frame = pickle.dumps((name, outcome(use)))
                except BaseException:  # noqa: BLE001
                    frame = pickle.dumps((name, ("child failed", traceback.format_exc())))
                os.write(w, len(frame).to_bytes(4, "big") + frame)
        finally:
            os._exit(0)
    os.close(w)
    answers = {}
    try:
        for name in uses:
            size = read_exactly(r, 4)
            frame = size and read_exactly(r, int.from_bytes(size, "big"))
            if frame is None:
                pytest.fail(f"in the child of fork(), {name!r} did not answer within {DEADLINE}s")
            got_name, got = pickle.loads(frame)
            assert got_name == name and got[0] != "child failed", got
            assert got[-1] < DEADLINE, (name, got)
            answers[name] = got
    finally:
        os.close(r)
        if len(answers) < len(uses):
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return answers


def refusal(answer):
    assert answer[:2] == ("raised", "PreconditionError"), answer
    return answer[2]


def describe(item):
    if item.kind == "output":
        return (item.stream, item.data)
    return ("exit", item.exit_code)


# ---- execs ----


def test_streams_opened_before_a_fork_refuse_every_read_in_the_child(session, guest_daemon):
    # Each command writes a line, then waits for the test: at the fork a line may be waiting in
    # each stream, which is the parent's to read.
    handle = session.run(["sh", "-c", f"echo one; {GATE.format('go')}; echo two"], cwd="/tmp")
    stream = handle.stream()
    process = session.spawn(["sh", "-c", f"echo out; echo err >&2; {GATE.format('go')}; echo more"], cwd="/tmp")
    time.sleep(0.3)

    async def anext_of(s):
        return await s.__anext__()

    parent = os.getpid()
    got = in_child({
        "stream": lambda: describe(next(stream)),
        "stream async": lambda: describe(asyncio.run(anext_of(stream))),
        "stdout": lambda: next(process.stdout),
        "stderr async": lambda: asyncio.run(anext_of(process.stderr)),
        "stream again": lambda: describe(next(stream)),
    })
    for name in ("stream", "stream async", "stream again"):
        assert refusal(got[name]) == (
            f"this ExecStream was opened in process {parent}, {FED_ELSEWHERE}: open a new stream in this process "
            "with `stream()` on the exec's handle (`Session.exec(exec_id)` gives one)")
    for name in ("stdout", "stderr async"):
        assert refusal(got[name]) == (
            f"this ByteStream belongs to a command spawned in process {parent}, {FED_ELSEWHERE}: read the "
            "command's output in this process through `Session.exec(exec_id).stream()`")

    # The parent reads everything, nothing taken by the child.
    go_ahead(guest_daemon, "go")
    assert [describe(i) for i in stream] == [("stdout", b"one\n"), ("stdout", b"two\n"), ("exit", 0)]
    assert b"".join(process.stdout) == b"out\nmore\n" and b"".join(process.stderr) == b"err\n"
    assert process.wait(timeout=10).exit_code == 0

    # The remedy the refusal names: a stream opened in the child itself reads the output there,
    # and the exec's own calls answer there too.
    got = in_child({
        "reopened": lambda: [describe(i) for i in session.exec(handle.exec_id).stream()],
        "wait": lambda: process.wait(timeout=3).exit_code,
    })
    assert got["reopened"][:2] == ("returned", [("stdout", b"one\n"), ("stdout", b"two\n"), ("exit", 0)])
    assert got["wait"][:2] == ("returned", 0)


# ---- keepalives ----


def keep_awake_report(r):
    return (r.end, r.polls, r.last_busy, r.elapsed_sec)


def test_a_keepalive_started_before_a_fork_is_not_stopped_or_awaited_by_the_child(session, guest_daemon):
    ended = session.keep_awake(1, max_duration=0.2)
    ended_report = keep_awake_report(ended.wait(timeout=5))
    assert ended_report[0] == "elapsed"
    guest_daemon.journal.clear()
    k = session.keep_awake(1)
    time.sleep(0.2)  # its first poll answered
    parent = os.getpid()

    def context_exit():
        with k:
            pass

    got = in_child({
        "running": lambda: k.running,
        "repr": lambda: repr(k),
        "stop": lambda: keep_awake_report(k.stop()),
        "stop async": lambda: asyncio.run(k.stop_async()).polls,
        "context exit": context_exit,
        "wait": lambda: k.wait(timeout=0.5),
        "wait async": lambda: asyncio.run(k.wait_async()),
        # One that ended before the fork answers its outcome, as it does in the parent.
        "ended: stop": lambda: keep_awake_report(ended.stop()),
        "ended: wait": lambda: keep_awake_report(ended.wait()),
    })
    assert [got[n][:2] for n in ("running", "repr", "stop", "stop async", "context exit")] == [
        ("returned", False), ("returned", "KeepAwake(running=false)"), ("returned", ("stopped", 0, None, 0.0)),
        ("returned", 0), ("returned", None)]
    for name in ("wait", "wait async"):
        assert refusal(got[name]) == (
            f"this keepalive polls from process {parent}, not from this child of fork(), so it never ends here: stop "
            "it in that process, or start one in this process with `Session.keep_awake()`")
    assert got["ended: stop"][:2] == got["ended: wait"][:2] == ("returned", ended_report)

    # The parent's keepalive polls on.
    assert k.running
    polled = len([e for e in guest_daemon.requests() if e.path == "/v1/health"])
    deadline = time.monotonic() + 5
    while len([e for e in guest_daemon.requests() if e.path == "/v1/health"]) == polled:
        assert time.monotonic() < deadline, "the keepalive stopped polling"
        time.sleep(0.05)
    time.sleep(0.2)
    report = k.stop()
    assert (report.end, report.polls) == ("stopped", polled + 1)


# ---- tunnels and port forwards ----


def echoes(c, data):
    c.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = c.recv(1 << 16)
        if not chunk:
            break
        got += chunk
    return got


def child_stops(t):
    def context_exit():
        with t:
            pass

    return {
        "running": lambda: t.running,
        "stop": lambda: (lambda r: (r.served, r.stopped, len(r.ended)))(t.stop()),
        "stop with a timeout": lambda: t.stop(0).served,
        "stop async": lambda: asyncio.run(t.stop_async()).served,
        "context exit": context_exit,
    }


def answered_at_once(got):
    assert [got[n][:2] for n in ("running", "stop", "stop with a timeout", "stop async", "context exit")] == [
        ("returned", False), ("returned", (0, "stopped", 0)), ("returned", 0), ("returned", 0), ("returned", None)]


def test_a_tunnel_stopped_in_the_child_serves_on_in_the_parent(session, guest_services):
    # One loop that ended before the fork (its one connection served) answers its report.
    ended = session.tunnel(guest_services.ports["echo"], max_connections=1)
    with socket.create_connection(address(ended), timeout=10) as c:
        assert echoes(c, b"x") == b"x"
    deadline = time.monotonic() + 5
    while ended.running:
        assert time.monotonic() < deadline
        time.sleep(0.02)

    t = session.tunnel(guest_services.ports["echo"])
    with socket.create_connection(address(t), timeout=10) as open_before:
        assert echoes(open_before, b"before") == b"before"
        uses = child_stops(t)
        uses["ended: stop"] = lambda: (lambda r: (r.served, r.stopped))(ended.stop())
        got = in_child(uses)
        answered_at_once(got)
        assert got["ended: stop"][:2] == ("returned", (1, "limit"))
        # The connection open across the fork, and a new one, both still served.
        assert echoes(open_before, b"after") == b"after"
        with socket.create_connection(address(t), timeout=10) as c:
            assert echoes(c, b"new") == b"new"
        assert t.running
    report = t.stop(5)
    assert (report.served, report.stopped, report.ended) == (2, "stopped", [])


@needs_port_forward
def test_a_port_forward_stopped_in_the_child_serves_on_in_the_parent(session, guest_http):
    f = session.port_forward(guest_http.port)

    def ask(s, target):
        s.sendall(request_bytes("GET", target, [("Host", host_of(f))]))
        return read_response(s)

    with connect(f) as kept:
        assert ask(kept, "/before").status == 200
        answered_at_once(in_child(child_stops(f)))
        assert ask(kept, "/after").status == 200  # the same keep-alive connection
        with connect(f) as c:
            assert ask(c, "/new").status == 200
            c.shutdown(socket.SHUT_RDWR)  # the response reader keeps the descriptor open
        assert f.running
        kept.shutdown(socket.SHUT_RDWR)
    report = f.stop(5)
    assert (report.served, report.refused, report.stopped, report.ended) == (2, 0, "stopped", [])
    assert [s.target for s in guest_http.seen()] == ["/before", "/after", "/new"]


# ---- the parent's connections and the child's exit ----


def test_a_child_leaves_the_parents_pooled_connections_alone():
    # The child inherits the session, its pooled connections and the reactors they live in. It
    # makes calls of its own, then drops the session: neither may end a connection the parent
    # pools (no shutdown of a shared socket). The server sees only the child's own connection
    # end, and the parent's next calls, one after another, open none.
    from test_pool_across_callers import CountingServer, awaited_at_once, awaited_one_after_another
    from test_pool_across_callers import blocking_from_threads

    server = CountingServer()
    try:
        held = [tarnwick.Session.direct(server.url(), "token")]
        blocking_from_threads(held[0], 4, 5)
        awaited_at_once(held[0], 4)
        pooled = server.count()

        def drop():
            held.clear()
            import gc
            gc.collect()

        got = in_child({"call": lambda: held[0].health().bootstrapped, "drop": drop})
        assert got["call"][:2] == ("returned", True) and got["drop"][0] == "returned"
        assert server.count() == pooled + 1  # the child's own connection
        deadline = time.monotonic() + 5
        while server.ended() < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # room for a shut-down parent connection to be seen ending too
        assert server.ended() == 1
        blocking_from_threads(held[0], 1, 5)
        awaited_one_after_another(held[0], 5)
        assert server.count() == pooled + 1
    finally:
        server.close()


def test_a_child_exits_without_waiting_for_its_parents_threads():
    # At the fork, threads of the parent may be on their way into the interpreter (here: the
    # wakes of a loop that watches no descriptor of ours). The child has none of them, so its
    # exit must not wait for them to leave.
    from frame_helpers import run_fresh

    out = run_fresh("""
        import asyncio, os, sys, threading, time
        import _tarnwick_testing as tw

        class Loop(asyncio.SelectorEventLoop):
            def add_reader(self, fd, callback, *args):
                raise NotImplementedError

        stop = False
        async def churn():
            while not stop:
                await asyncio.gather(*(tw.sleep_async(0.0005) for _ in range(16)))
        loop = Loop()
        t = threading.Thread(target=loop.run_until_complete, args=(churn(),))
        t.start()
        time.sleep(0.2)
        slow = 0
        for _ in range(20):
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            os.waitpid(pid, 0)
            slow += time.monotonic() - started > 2
        stop = True
        t.join()
        print(slow)
    """)
    assert out.strip() == "0"


# ---- an inherited event loop run on in the child ----


# A coroutine forks while sixteen awaited calls churn on its loop; each child runs the inherited
# loop on: it awaits one call of its own, then lets the loop run a while. The loop's copy in the
# child shares its descriptors (the epoll instance and whatever wakes it) with the parent's, so
# nothing the child's copy does may take a wake meant for the parent, whose awaited calls must
# go on being woken. The child's own call answers at once, either way. 3.11 will not give a child
# of fork() its parent's running loop; the child sets it again, as some frameworks do.
LOOP_AFTER_FORK = """
import asyncio, collections, json, os, signal, threading, time
import tarnwick
FORKS, CALL = 200, 3.0
s = tarnwick.Session.direct({url!r}, {token!r})
outcomes = collections.Counter()
pending = set()  # children not yet reaped, so none of their pids can have been reused
counting = threading.Lock()
CODES = ["completed", "refused naming fork()", "other error", "slower than a second", "child failed"]

def reap(block):
    while True:
        with counting:
            if not pending:
                return
            pid, status = os.waitpid(-1, 0 if block else os.WNOHANG)
            if pid == 0:
                return
            pending.discard(pid)
        if os.WIFEXITED(status):
            outcomes[CODES[min(os.WEXITSTATUS(status), 4)]] += 1
        else:
            outcomes["hung" if os.WTERMSIG(status) == signal.SIGALRM else f"signal {{os.WTERMSIG(status)}}"] += 1

def reaper(stop):
    while not stop.is_set():
        reap(False)
        time.sleep(0.005)

async def child(loop):
    code = 4
    try:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)  # a hang ends the child by SIGALRM
        signal.alarm(2)
        asyncio._set_running_loop(None)
        asyncio._set_running_loop(loop)
        started = time.monotonic()
        try:
            await s.health_async()
            code = 0
        except tarnwick.PreconditionError as e:
            code = 1 if "fork()" in str(e) else 2
        except Exception:
            code = 2
        if time.monotonic() - started > 1:
            code = 3
        await asyncio.sleep(0.2)
    finally:
        os._exit(code)

async def main():
    loop = asyncio.get_running_loop()
    report = {{"forks": 0, "calls": 0, "stalled": None, "slowest": 0}}
    stop = asyncio.Event()

    async def churn():
        while not stop.is_set():
            at, started = report["forks"], time.monotonic()
            try:
                await asyncio.wait_for(s.health_async(), CALL)
                report["calls"] += 1
                report["slowest"] = max(report["slowest"], round(time.monotonic() - started, 3))
            except asyncio.TimeoutError:
                report["stalled"] = at  # the forks before the call that was never woken
                stop.set()

    workers = [asyncio.create_task(churn()) for _ in range(16)]
    await asyncio.sleep(0.1)
    while report["forks"] < FORKS and not stop.is_set():
        with counting:  # no child is reaped before it is counted
            pid = os.fork()
            if pid:
                pending.add(pid)
        if pid == 0:
            await child(loop)
        report["forks"] += 1
        await asyncio.sleep(0.01)
    stop.set()
    await asyncio.gather(*workers)
    return report

done = threading.Event()
watch = threading.Thread(target=reaper, args=(done,))
watch.start()
try:
    report = asyncio.run(main())
finally:
    deadline = time.monotonic() + 3  # past every child's alarm
    while pending and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    watch.join()
    for pid in pending:  # stuck before its alarm was set: in fork() itself
        os.kill(pid, signal.SIGKILL)
    reap(True)
report["children"] = dict(outcomes)
print(json.dumps(report))
"""


def test_a_child_running_the_inherited_loop_leaves_the_parents_wakes_alone(guest_daemon):
    program = LOOP_AFTER_FORK.format(url=guest_daemon.url(), token=guest_daemon.agent_token)
    out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", program], capture_output=True,
                         text=True, timeout=90, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0 and not out.stderr, (out.returncode, out.stderr[-2000:])
    report = json.loads(out.stdout)
    assert report["stalled"] is None, f"a call awaited after {report['stalled']} forks was never woken: {report}"
    assert report["forks"] == 200, f"{report}"
    children = report["children"]
    assert set(children) <= {"completed", "refused naming fork()"} and sum(children.values()) == 200, f"{report}"


# ---- a fork inside a call's output callback ----


# The callback forks on the first chunk and the child returns into the call, which in the child
# belongs to the parent: it must end there at once, before it reads or writes the parent's
# connection, and the parent's call go on as if no child had been made. It runs in a fresh
# interpreter, which a parent waiting for output its child took cannot hold up for long.
FORK_IN_CALLBACK = """
import asyncio, json, os, signal, time
import tarnwick
REFUSED, COMPLETED, OTHER_ERROR, SLOW, CHILD_FAILED = range(5)
SEQ = "".join(f"{{i}}\\n" for i in range(1, 3001))
s = tarnwick.Session.direct({url!r}, {token!r})
parent = os.getpid()
chunks, children, forked_at = [], [], []

def on_output(chunk):
    chunks.append(chunk.data)
    if len(chunks) == 1:
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)  # a hang ends the child by SIGALRM
            signal.alarm(5)
            forked_at.append(time.monotonic())
        else:
            children.append(pid)

def child_outcome(pid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)  # a positive pid: fork() raises when it fails
        os.waitpid(pid, 0)
        return "stuck before its alarm"
    if os.WIFSIGNALED(status):
        return "hung" if os.WTERMSIG(status) == signal.SIGALRM else f"signal {{os.WTERMSIG(status)}}"
    return ["refused naming fork()", "completed the parent's call", "other error", "refused, but slowly",
            "child failed"][min(os.WEXITSTATUS(status), CHILD_FAILED)]

started = time.monotonic()
code = CHILD_FAILED
try:
    result = {call}
    code = COMPLETED
except tarnwick.PreconditionError as e:
    code = REFUSED if "fork()" in str(e) else OTHER_ERROR
    raise
except BaseException:
    code = OTHER_ERROR
    raise
finally:
    if os.getpid() != parent:
        if code == REFUSED and time.monotonic() - forked_at[0] > 1:
            code = SLOW
        os._exit(code)
elapsed = time.monotonic() - started
whole = [result.stdout == SEQ, b"".join(chunks) == SEQ.encode()]
print(json.dumps({{"child": child_outcome(children[0]) if len(children) == 1 else children,
                  "exit code": result.exit_code, "whole output": whole, "seconds": round(elapsed, 2),
                  "notes": result.notes}}))
"""


CALLS = {
    "blocking": 's.run_to_completion(["sh", "-c", "sleep 0.3; seq 3000"], on_output=on_output)',
    "awaited": 'asyncio.run(s.run_to_completion_async(["sh", "-c", "sleep 0.3; seq 3000"], on_output=on_output))',
}


@pytest.mark.parametrize("form,run", [("blocking", run) for run in range(5)] + [("awaited", run) for run in range(3)])
def test_a_fork_inside_on_output_leaves_the_call_to_the_parent(form, run, guest_daemon):
    program = FORK_IN_CALLBACK.format(url=guest_daemon.url(), token=guest_daemon.agent_token, call=CALLS[form])
    try:
        out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", program], capture_output=True,
                             text=True, timeout=15, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    except subprocess.TimeoutExpired:
        seen = {"parent": "still in its call after 15s"}
    else:
        assert out.returncode == 0 and not out.stderr, (out.returncode, out.stderr[-2000:])
        seen = json.loads(out.stdout)
    # One stream and one ack, as without the fork: the child neither read the parent's output
    # nor acknowledged its exec.
    seen["stream requests"] = len(guest_daemon.requests("exec_stream"))
    seen["acks"] = len(guest_daemon.requests("exec_ack"))
    seconds = seen.pop("seconds", None)
    seen["in its usual time"] = seconds is not None and seconds < 3
    took = "" if seconds is None else f"; the parent's call took {seconds}s"
    assert seen == {"child": "refused naming fork()", "exit code": 0, "whole output": [True, True], "notes": [],
                    "stream requests": 1, "acks": 1, "in its usual time": True}, f"{seen}{took}"


# A read of a stream still waiting for output when a coroutine forks: in the child, which runs
# the inherited loop on, taking that read up again must answer at once with the stream's refusal
# (its queue, its locks and its feeding task are the parent's), and the parent's read goes on to
# the output.
READ_PENDING_ACROSS_FORK = """
import asyncio, os, signal
import tarnwick
REFUSED, GOT_AN_ITEM, OTHER, TIMED_OUT, CHILD_FAILED = range(5)
s = tarnwick.Session.direct({url!r}, {token!r})

async def main():
    loop = asyncio.get_running_loop()
    stream = s.run(["sh", "-c", "sleep 0.5; echo late"]).stream()
    pending = asyncio.ensure_future(anext(stream))
    await asyncio.sleep(0.2)  # the read waits for the output now
    pid = os.fork()
    if pid == 0:
        code = CHILD_FAILED
        try:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(5)
            asyncio._set_running_loop(None)
            asyncio._set_running_loop(loop)
            try:
                await asyncio.wait_for(pending, 2)
                code = GOT_AN_ITEM
            except tarnwick.PreconditionError as e:
                code = REFUSED if "not in this child of fork()" in str(e) else OTHER
            except asyncio.TimeoutError:
                code = TIMED_OUT
            except BaseException:
                code = OTHER
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    item = await asyncio.wait_for(pending, 5)
    print(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status), item.stream, item.data)

asyncio.run(main())
"""


def test_a_read_pending_across_a_fork_is_refused_in_the_child_and_goes_on_in_the_parent(guest_daemon):
    program = READ_PENDING_ACROSS_FORK.format(url=guest_daemon.url(), token=guest_daemon.agent_token)
    out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", program], capture_output=True,
                         text=True, timeout=60, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0 and not out.stderr, (out.returncode, out.stderr[-2000:])
    assert out.stdout.split() == ["0", "stdout", "b'late\\n'"]
