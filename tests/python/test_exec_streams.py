"""Live output from Python: ExecHandle.stream and its ExecStream, Session.spawn and its
ExecProcess with two ByteStreams, against the guest-daemon stand-in's stream route and its
fault hooks (cuts, silence, an evicting replay ring, scripted gaps, 503s, the journal)."""

import asyncio
import gc
import json
import threading
import time

import pytest

import tarnwick
from frame_helpers import THREADS
from peers.guest_daemon import Fault, StreamPlan

TICKS = "for i in 1 2 3 4; do echo line$i; sleep 0.1; done"
# A command's wait (of 30 s at most) for the test's go-ahead: a file of that name in its working
# directory, the guest's /tmp, named relatively because the guest's /tmp is not the host's.
GATE = "i=0; while [ ! -e {0} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done"


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def run(coro):
    return asyncio.run(coro)


def describe(item):
    if item.kind == "output":
        return (item.stream, item.offset, item.data)
    if item.kind == "gap":
        return ("gap", item.start, item.end)
    return ("exit", item.exit_code, item.offset)


def go_ahead(guest_daemon, name):
    open(guest_daemon.guest_path(f"/tmp/{name}"), "x").close()


def offsets(guest_daemon):
    return [e.raw_query for e in guest_daemon.requests("exec_stream")]


# ---- ExecStream ----

def test_a_stream_follows_cuts_and_ends_with_its_exit(session, guest_daemon):
    guest_daemon.plan_streams(StreamPlan(cut_after=1), StreamPlan(cut_after=1, cut="drop"))
    handle = session.run(["sh", "-c", TICKS])
    s = handle.stream()
    assert iter(s) is s and aiter(s) is s
    got = [describe(i) for i in s]
    assert got == [("stdout", 0, b"line1\n"), ("stdout", 6, b"line2\n"), ("stdout", 12, b"line3\n"),
                   ("stdout", 18, b"line4\n"), ("exit", 0, 24)]
    assert offsets(guest_daemon) == ["offset=0", "offset=6", "offset=12"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(s)


def test_stream_ends_and_errors(session, guest_daemon):
    # Three cuts with two reconnects allowed: the give-up, raised once, then the end.
    guest_daemon.plan_streams(*[StreamPlan(cut_after=0)] * 3)
    handle = session.run(["sh", "-c", "echo hi; sleep 5"], exec_id="give-up")
    s = handle.stream(max_reconnects=2, offset=3)
    with pytest.raises(tarnwick.RetryableError) as e:
        next(s)
    assert str(e.value) == "the stream of give-up dropped 3 times without an exit event; last good offset 3"
    assert e.value.wire_kind is None
    with pytest.raises(StopIteration):
        next(s)
    # The given offset is the first request's and, after an empty cut, the next one's too.
    assert offsets(guest_daemon) == ["offset=3"] * 3

    # reconnect=False: a cut ends the iteration without an Exit and without an error.
    guest_daemon.plan_streams(StreamPlan(cut_after=1))
    cut = [describe(i) for i in session.run(["sh", "-c", TICKS]).stream(reconnect=False)]
    assert cut == [("stdout", 0, b"line1\n")]

    # A silent connection is a retryable transport failure.
    guest_daemon.plan_streams(StreamPlan(silent_after=1))
    quiet = session.run(["sh", "-c", "echo a; sleep 5"]).stream(reconnect=False, idle_timeout=1)
    assert next(quiet).data == b"a\n"
    with pytest.raises(tarnwick.RetryableError) as silent:
        next(quiet)
    assert silent.value.wire_kind == "Transport" and "went silent for 1s" in str(silent.value)
    assert list(quiet) == []


def test_a_gap_is_an_event_or_an_error(session, guest_daemon):
    guest_daemon.exec_settings.ring_bytes = 4
    handle = session.run(["sh", "-c", "printf 0123456789; sleep 0.3; printf ab >&2"])
    handle.wait(timeout=10)
    got = list(handle.stream())
    assert [describe(i) for i in got] == [("gap", 0, 10), ("stderr", 10, b"ab"), ("exit", 0, 12)]
    gap, chunk, exit_ = got
    assert (gap.kind, gap.size, repr(gap)) == ("gap", 10, "Gap(start=0, end=10)")
    assert (chunk.kind, chunk.end, chunk.text()) == ("output", 12, "ab")
    assert repr(chunk) == 'OutputChunk(stream="stderr", offset=10, len=2)'
    assert repr(exit_) == "Exit(exit_code=Some(0), signal=None, offset=12)"
    strict = handle.stream(error_on_gap=True)
    with pytest.raises(tarnwick.PlatformError) as e:
        next(strict)
    assert (str(e.value), e.value.wire_kind) == ("output bytes [0, 10) are unrecoverable", "OutputGap")
    assert list(strict) == []


def test_stream_keywords_are_converted_in_order_and_nothing_starts_on_a_refusal(session, guest_daemon):
    handle = session.run(["true"])
    cases = [
        ({"offset": -1}, OverflowError),
        ({"offset": None}, TypeError),
        ({"reconnect": 1}, TypeError),
        ({"max_reconnects": 2**32}, OverflowError),
        ({"error_on_gap": "yes", "idle_timeout": -1}, TypeError),  # error_on_gap before idle_timeout
        ({"idle_timeout": -1}, tarnwick.InvalidArgError),
        ({"idle_timeout": float("nan")}, tarnwick.InvalidArgError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error):
            handle.stream(**kwargs)
    with pytest.raises(tarnwick.InvalidArgError) as e:
        handle.stream(idle_timeout=-1)
    assert str(e.value) == "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"
    with pytest.raises(TypeError):
        handle.stream(0)
    time.sleep(0.1)
    assert guest_daemon.requests("exec_stream") == []


def test_streams_cannot_be_made_from_python_and_their_helpers_are_not_in_the_module(session):
    s = session.run(["true"]).stream()
    step, other = anext(s), anext(s)
    assert step is not other
    assert (step.__name__, step.__qualname__) == ("recv", "ExecStreamNext.recv")
    step.close()
    other.close()
    for cls in (tarnwick.ExecStream, tarnwick.ByteStream, tarnwick.ExecProcess, tarnwick.OutputGap):
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(tarnwick, "ExecStreamNext") and not hasattr(tarnwick, "ByteStreamNext")
    assert "ExecStreamNext" not in tarnwick.__all__
    assert tarnwick.ExecStream.__doc__.startswith("A Python iterator, and async iterator, over an exec's output.")
    assert tarnwick.ByteStream.__doc__.startswith("One side of a spawned exec's output, as an iterator of `bytes`.")
    assert tarnwick.ExecHandle.stream.__text_signature__ == (
        "($self, *, offset=0, reconnect=True, max_reconnects=None, error_on_gap=False, idle_timeout=None)")


# ---- many readers on one stream ----

def test_two_threads_share_one_stream_without_loss_or_duplicates(session):
    handle = session.run(["sh", "-c", "for i in $(seq 1 200); do echo $i; done"])
    s = handle.stream()
    seen = [[], []]

    def reader(k):
        for item in s:
            seen[k].append(item)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    items = seen[0] + seen[1]
    chunks = sorted((i for i in items if i.kind == "output"), key=lambda i: i.offset)
    assert b"".join(c.data for c in chunks) == b"".join(b"%d\n" % i for i in range(1, 201))
    assert len({c.offset for c in chunks}) == len(chunks)
    assert [i.kind for i in items].count("exit") == 1


def test_a_thread_and_the_loop_share_one_stream_and_a_timed_out_step_loses_nothing(session):
    handle = session.run(["sh", "-c", "sleep 0.3; for i in $(seq 1 100); do echo $i; sleep 0.002; done"])
    s = handle.stream()
    from_thread = []

    async def main():
        # Nothing arrives for 0.3 s: these steps time out and must take nothing with them.
        for _ in range(3):
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(anext(s), 0.01)
        t = threading.Thread(target=lambda: from_thread.extend(s))
        t.start()
        mine = [item async for item in s]
        await asyncio.get_running_loop().run_in_executor(None, t.join)
        return mine

    mine = run(main())
    items = mine + from_thread
    chunks = sorted((i for i in items if i.kind == "output"), key=lambda i: i.offset)
    assert b"".join(c.data for c in chunks) == b"".join(b"%d\n" % i for i in range(1, 101))
    assert [i.kind for i in items].count("exit") == 1

    async def after_end():
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await anext(s)

    run(after_end())


def test_many_streams_on_one_loop_keep_the_worker_threads(session):
    handles = [session.run(["sh", "-c", "echo a; sleep 0.2; echo b"]) for _ in range(100)]

    helpers = {}
    exec(THREADS, helpers)
    runtime_threads = helpers["runtime_threads"]

    async def drain(h):
        return [describe(i) async for i in h.stream()]

    async def main():
        return await asyncio.gather(*(drain(h) for h in handles))

    before = runtime_threads()
    got = run(main())
    assert all(g == [("stdout", 0, b"a\n"), ("stdout", 2, b"b\n"), ("exit", 0, 4)] for g in got)
    # No stream adds a thread. Idle blocking-pool threads left by earlier work in this process
    # share the workers' name and may only leave meanwhile, so the count is not held to the CPUs
    # here (a fresh process checks that bound).
    assert runtime_threads() <= before


def test_a_dropped_stream_ends_its_pump_at_its_next_send_and_the_exec_runs_on(session, guest_daemon):
    handle = session.run(["sh", "-c", "echo a; sleep 0.5; echo b; sleep 0.3; echo c"])
    s = handle.stream()
    assert next(s).data == b"a\n"
    del s
    gc.collect()
    [close] = guest_daemon.closes(1, timeout=10)
    assert close.end == "gone"
    assert handle.wait(timeout=10).stdout == "a\nb\nc\n"


# ---- Session.spawn and ExecProcess ----

def start_bodies(guest_daemon):
    return [json.loads(e.body) for e in guest_daemon.requests("exec_start")]


def test_spawn_docstrings():
    doc = tarnwick.Session.spawn.__doc__
    assert doc.startswith("Starts a command and returns it as two byte iterators, a `wait()`, and a `kill()`.")
    assert ("Read both sides, from two threads when a command writes much to both: each holds one unread chunk, "
            "like a pipe.") in doc
    assert tarnwick.Session.spawn_async.__doc__.startswith(
        "The awaitable twin of `spawn`, with its keywords. Cancelling it before the daemon\nanswers may leave the "
        "exec started")
    assert tarnwick.Session.spawn.__text_signature__ == (
        "($self, command, *, shell=..., cwd=None, env=None, user=None, group=None, timeout_sec=None, stdin=False, "
        "exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, offset=0, "
        "reconnect=True, max_reconnects=None, idle_timeout=None, gap_policy=None)")
    assert tarnwick.ExecProcess.wait.__text_signature__ == "($self, timeout=None)"
    assert tarnwick.ExecProcess.wait_async.__doc__.endswith(
        "The awaitable twin of `wait`. Cancelling it leaves the exec untouched.")
    assert [n for n in ("exec_id", "stdout", "stderr", "gaps") if n in vars(tarnwick.ExecProcess)] == [
        "exec_id", "stdout", "stderr", "gaps"]


def test_spawn_reads_both_sides_and_waits_on_the_record(session, guest_daemon):
    p = session.spawn(["sh", "-c", "printf a; printf b >&2; exit 3"], exec_id="sp-1")
    assert p.stdout is p.stdout and p.stderr is p.stderr and p.stdout is not p.stderr
    assert repr(p) == 'ExecProcess(exec_id="sp-1")' and p.exec_id == "sp-1"
    assert b"".join(p.stdout) == b"a" and b"".join(p.stderr) == b"b"
    assert list(p.stdout) == [] and p.gaps == []
    result = p.wait()
    assert (result.phase, result.exit_code) == ("exited", 3)
    assert p.kill() is False and p.kill() is False

    # A silent command: one Exit on its stream, and both sides end without an item.
    quiet = session.spawn(["true"])
    assert [i.kind for i in session.exec(quiet.exec_id).stream()] == ["exit"]
    assert list(quiet.stdout) == [] and list(quiet.stderr) == []
    # A wait that timed out left the exec alone: waiting again answers.
    slow = session.spawn(["sh", "-c", "sleep 0.5; echo late"])
    with pytest.raises(tarnwick.TimeoutError):
        slow.wait(timeout=0.1)
    assert slow.wait(timeout=10).stdout == "late\n"
    # wait answers from the record, read or not.
    unread = session.spawn(["sh", "-c", "echo x"])
    assert unread.wait(timeout=10).stdout == "x\n"
    with pytest.raises(tarnwick.InvalidArgError):
        unread.wait(timeout=-1)


def test_spawn_gap_policies(session, guest_daemon):
    guest_daemon.exec_settings.ring_bytes = 4
    script = "printf 012345678; sleep 0.5; printf ab >&2"
    ev = session.spawn(["sh", "-c", script], gap_policy="event")
    time.sleep(0.3)
    early = ev.gaps  # the gap is seen, but no output has followed it yet
    deadline = time.monotonic() + 10
    while not ev.gaps and time.monotonic() < deadline:
        time.sleep(0.02)
    # Listed before the stderr chunk after it is read, and naming that side.
    gaps = ev.gaps
    assert [(g.stream, g.start, g.end) for g in gaps] == [("stderr", 0, 9)]
    assert repr(gaps[0]) == 'OutputGap(stream=Some("stderr"), start=0, end=9)'
    assert early == [] and gaps is not ev.gaps
    assert next(ev.stderr) == b"ab"
    assert list(ev.stdout) == [] and list(ev.stderr) == []

    err = session.spawn(["sh", "-c", script])
    for side in (err.stdout, err.stderr):
        with pytest.raises(tarnwick.PlatformError) as e:
            list(side)
        assert e.value.wire_kind == "OutputGap"
        assert str(e.value).startswith("output bytes [0, 9) are unrecoverable: the daemon evicted them")
        assert "Resume from offset 9," in str(e.value)
        assert list(side) == []


def test_spawn_refusals_send_nothing(session, guest_daemon):
    cases = [
        ({"gap_policy": "Event"}, tarnwick.InvalidArgError, 'gap policy "Event" is not one of "error" or "event"'),
        ({"gap_policy": "event", "idle_timeout": -1}, tarnwick.InvalidArgError,
         "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"gap_policy": "x\"y", "idle_timeout": -1}, tarnwick.InvalidArgError,
         'gap policy "x\\"y" is not one of "error" or "event"'),
        ({"offset": None}, TypeError, None),
        ({"shell": 1}, TypeError, None),
        ({"user": -1}, TypeError, None),
        ({"user": 2**32}, TypeError, None),
    ]
    for kwargs, error, text in cases:
        with pytest.raises(error) as e:
            session.spawn(["true"], **kwargs)
        if text:
            assert str(e.value) == text

        async def twin():
            coro = session.spawn_async(["true"], **kwargs)  # returned unconverted
            with pytest.raises(error):
                await coro

        run(twin())
    assert guest_daemon.requests("exec_start") == []


def test_start_bodies(session, guest_daemon):
    with pytest.raises(tarnwick.ProtocolError, match="cannot start echo two words"):
        session.spawn("echo two words", exec_id="one")  # one argument: no such program
    session.run(["echo", "two", "words"], exec_id="many").wait(timeout=10)
    session.run("echo hi", shell=True, exec_id="sh")
    session.spawn("echo hi", shell="bash", exec_id="bash")
    bodies = {b["exec_id"]: b for b in start_bodies(guest_daemon)}
    assert bodies["one"]["command"] == ["echo two words"]
    assert bodies["many"]["command"] == ["echo", "two", "words"]
    assert bodies["sh"]["shell"] is True and bodies["bash"]["shell"] == "bash"
    assert bodies["sh"]["command"] == bodies["bash"]["command"] == ["echo hi"]


def test_poweroff_without_the_capability_is_refused_after_one_health_read(session, guest_daemon):
    for call in (session.run, session.spawn):
        before = len(guest_daemon.requests("health"))
        with pytest.raises(tarnwick.InvalidArgError) as e:
            call(["true"], poweroff_on_exit=True)
        assert str(e.value) == "poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT"
        assert len(guest_daemon.requests("health")) == before + 1
    assert guest_daemon.requests("exec_start") == []


def test_spawn_async_and_async_for_over_both_sides(session, guest_daemon):
    async def main():
        p = await session.spawn_async(["sh", "-c", "printf out; printf err >&2"], exec_id="as-1")
        out, err = await asyncio.gather(collect(p.stdout), collect(p.stderr))
        return p, out, err

    async def collect(side):
        return b"".join([chunk async for chunk in side])

    p, out, err = run(main())
    assert (out, err) == (b"out", b"err")
    assert run(p.wait_async(timeout=10)).exit_code == 0
    assert run(p.kill_async()) is False

    # A cancelled spawn_async builds no process: nothing reads the exec's output.
    guest_daemon.script.add("exec_start", Fault(delay=0.5))

    async def cancelled():
        task = asyncio.ensure_future(session.spawn_async(["true"], exec_id="as-cancelled"))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    streams = len(guest_daemon.requests("exec_stream"))
    run(cancelled())
    time.sleep(0.8)
    assert len(guest_daemon.requests("exec_stream")) == streams


def test_four_mib_on_each_side_read_from_two_threads(session):
    script = "head -c 4194304 /dev/zero | tr '\\0' o & head -c 4194304 /dev/zero | tr '\\0' e >&2; wait"
    p = session.spawn(["sh", "-c", script])
    sizes = {}

    def read(name, side):
        sizes[name] = sum(len(chunk) for chunk in side)

    threads = [threading.Thread(target=read, args=(n, getattr(p, n))) for n in ("stdout", "stderr")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sizes == {"stdout": 4 << 20, "stderr": 4 << 20}


def test_a_dropped_process_ends_its_split_task_and_the_exec_runs_on(session, guest_daemon):
    # The command goes on only when the test says so: "b" comes after the drop, so the task's
    # send of it is refused, and the exit only after the task's connection has gone.
    script = f"echo a; {GATE.format('more')}; echo b; {GATE.format('end')}; echo c"
    p = session.spawn(["sh", "-c", script], cwd="/tmp", exec_id="dropped")
    assert next(p.stdout) == b"a\n"
    del p
    gc.collect()
    go_ahead(guest_daemon, "more")
    [close] = guest_daemon.closes(1, timeout=10)
    assert close.end == "gone"
    go_ahead(guest_daemon, "end")
    assert session.exec("dropped").wait(timeout=10).stdout == "a\nb\nc\n"
