"""Session.run_to_completion against the guest-daemon stand-in: the result and its notes at
the client deadline, `on_output` on the right thread with its failures, the twin's relay, and
the refusals made before anything is sent."""

import asyncio
import shutil
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import run_fresh
from peers.guest_daemon import Answer

KILLED = ("the client deadline of 1.5s expired before the exec finished; its process group was killed, and the "
          "result was collected afterwards")


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def ops(guest_daemon, route):
    return len(guest_daemon.requests(route))


class Collect:
    """An on_output that records its chunks and the threads it ran on; raises at a given call."""

    def __init__(self, raise_at=None):
        self.chunks = []
        self.threads = set()
        self.raise_at = raise_at
        self.active = 0
        self.overlapped = False

    def __call__(self, chunk):
        self.active += 1
        self.overlapped |= self.active > 1
        try:
            self.chunks.append(chunk)
            self.threads.add(threading.get_ident())
            if self.raise_at == len(self.chunks):
                raise ValueError(f"refused chunk {len(self.chunks)}")
        finally:
            self.active -= 1

    def text(self, stream=None):
        return b"".join(c.data for c in self.chunks if stream in (None, c.stream)).decode()


SCRIPT = "for i in 1 2 3; do echo out$i; echo err$i >&2; sleep 0.05; done"


def test_chunks_arrive_in_order_on_the_calling_thread_and_the_result_holds_everything(session, guest_daemon):
    seen = Collect()
    done = session.run_to_completion(SCRIPT, shell=True, on_output=seen, exec_id="c1")
    assert (done.exec_id, done.phase, done.exit_code, done.posix_exit_code) == ("c1", "acked", 0, 0)
    assert (done.synthesized, done.notes) == (False, [])
    assert done.stdout == "out1\nout2\nout3\n" and done.stderr == "err1\nerr2\nerr3\n"
    assert all(type(c) is tarnwick.OutputChunk for c in seen.chunks)
    assert seen.text("stdout") == done.stdout and seen.text("stderr") == done.stderr
    offsets = [c.offset for c in seen.chunks]
    assert offsets == sorted(offsets) and offsets[0] == 0  # the daemon's order, both sides in one space
    assert seen.threads == {threading.get_ident()}
    assert ops(guest_daemon, "exec_ack") == 1 and ops(guest_daemon, "exec_poll") == 0


def test_without_on_output_no_stream_is_opened(session, guest_daemon):
    done = session.run_to_completion(["sh", "-c", "echo quiet"])
    assert (done.stdout, done.ok, done.notes) == ("quiet\n", True, [])
    assert ops(guest_daemon, "exec_stream") == 0
    done = asyncio.run(session.run_to_completion_async(["sh", "-c", "echo also"], on_output=None))
    assert done.stdout == "also\n" and ops(guest_daemon, "exec_stream") == 0


def test_a_raising_callback_is_not_called_again_and_its_exception_follows_the_ack(session, guest_daemon):
    seen = Collect(raise_at=2)
    with pytest.raises(ValueError, match="^refused chunk 2$") as e:
        session.run_to_completion(SCRIPT, shell=True, on_output=seen, exec_id="c2")
    assert len(seen.chunks) == 2
    assert any(entry.name == "__call__" for entry in e.traceback)  # the callback's own traceback
    assert session.exec("c2").poll().phase == "acked"
    seen = Collect(raise_at=1)
    with pytest.raises(ValueError, match="^refused chunk 1$"):
        asyncio.run(session.run_to_completion_async(SCRIPT, shell=True, on_output=seen, exec_id="c3"))
    assert len(seen.chunks) == 1 and session.exec("c3").poll().phase == "acked"


def test_callbacks_that_are_not_plain_functions(session, guest_daemon):
    # Not callable: nothing to call without output; a TypeError at the first chunk otherwise,
    # raised once the exec was acked.
    assert session.run_to_completion(["true"], on_output=42).ok
    with pytest.raises(TypeError):
        session.run_to_completion(["echo", "x"], on_output=42, exec_id="n1")
    assert session.exec("n1").poll().phase == "acked"

    # A coroutine function's coroutines are dropped unawaited, without an error.
    calls = []

    async def coro(chunk):
        calls.append(chunk)  # never runs

    with pytest.warns(RuntimeWarning, match="never awaited"):
        done = session.run_to_completion(["echo", "y"], on_output=coro)
        import gc
        gc.collect()
    assert done.stdout == "y\n" and calls == []


def test_a_gap_does_not_stop_the_delivery(session, guest_daemon):
    # The replay ring keeps 8 bytes: the 11-byte line is evicted as it is published, so the
    # stream meets a gap before the tail, delivers the tail, and the result still has both.
    guest_daemon.exec_settings.ring_bytes = 8
    seen = Collect()
    done = session.run_to_completion("sleep 0.3; echo 0123456789; sleep 0.2; echo tail", shell=True, on_output=seen)
    assert done.stdout == "0123456789\ntail\n"
    assert seen.text() == "tail\n" and [c.offset for c in seen.chunks] == [11]
    assert ops(guest_daemon, "exec_poll") == 0  # the exit event came through the stream: no wait path


def test_the_client_deadline_kills_then_collects_or_synthesizes(session, guest_daemon):
    guest_daemon.exec_settings.daemon_deadline = False  # only the client's deadline fires
    started = time.monotonic()
    done = session.run_to_completion(["sleep", "30"], timeout_sec=1, client_grace_sec=0.5, on_output=Collect())
    assert time.monotonic() - started < 10
    assert (done.posix_exit_code, done.synthesized, done.signal, done.phase) == (124, False, 9, "acked")
    assert done.notes == [KILLED]
    assert ops(guest_daemon, "exec_kill") == 1

    # The acks fail as well: the result is synthesized.
    guest_daemon.script.add("exec_ack", Answer(status=503, body="busy", repeat=1000))
    done = session.run_to_completion(["sleep", "30"], timeout_sec=1, client_grace_sec=0.5, exec_id="s1")
    assert (done.exec_id, done.phase, done.posix_exit_code, done.synthesized) == ("s1", "running", 124, True)
    assert (done.exit_code, done.stdout, done.stderr) == (None, "", "")
    assert len(done.notes) == 1
    assert done.notes[0].startswith("the client deadline of 1.5s expired; its process group was killed, and the "
                                    "final ack failed (")
    assert done.notes[0].endswith("), so this result is synthesized: exit code 124, output unknown")


@pytest.mark.parametrize("form", ["blocking", "twin"])
def test_a_deadline_passing_during_a_slow_callback_kills_once_it_returned(session, guest_daemon, form):
    guest_daemon.exec_settings.daemon_deadline = False
    calls = []

    def slow(chunk):
        calls.append(chunk)
        time.sleep(1.5)  # the client deadline (1 s) passes meanwhile

    kw = dict(shell=True, on_output=slow, timeout_sec=0.5, client_grace_sec=0.5)
    command = "echo start; sleep 30"
    if form == "blocking":
        done = session.run_to_completion(command, **kw)
    else:
        done = asyncio.run(session.run_to_completion_async(command, **kw))
    assert (done.posix_exit_code, done.synthesized, done.stdout) == (124, False, "start\n")
    assert done.notes == [KILLED.replace("1.5s", "1s")]
    assert len(calls) == 1 and ops(guest_daemon, "exec_kill") == 1


def test_the_daemons_own_deadline_gives_its_note_and_no_client_note(session, guest_daemon):
    done = session.run_to_completion(["sleep", "30"], timeout_sec=1, on_output=Collect())
    assert (done.timed_out, done.posix_exit_code, done.synthesized) == (True, 124, False)
    assert len(done.notes) == 1 and done.notes[0].startswith("timed out: the daemon's execution deadline")
    assert ops(guest_daemon, "exec_kill") == 0


@pytest.mark.parametrize("keywords, text", [
    ({"client_grace_sec": float("nan"), "timeout_sec": -1}, "NaN seconds is not a duration"),
    ({"timeout_sec": -1}, "-1.0 seconds is not a duration"),
    ({"timeout_sec": float("inf")}, "inf seconds is not a duration"),
    ({"client_grace_sec": 2.0 ** 64}, "1.8446744073709552e19 seconds is not a duration"),
])
def test_bad_durations_are_refused_unsent(session, guest_daemon, keywords, text):
    with pytest.raises(tarnwick.InvalidArgError, match="^" + text):
        session.run_to_completion(["true"], **keywords)
    with pytest.raises(tarnwick.InvalidArgError, match="^" + text):
        asyncio.run(session.run_to_completion_async(["true"], **keywords))
    assert guest_daemon.requests() == []


def test_conversion_errors_are_refused_unsent(session, guest_daemon):
    with pytest.raises(TypeError):
        session.run_to_completion(["true"], client_grace_sec=None)
    with pytest.raises(TypeError):
        session.run_to_completion(["true"], stdin=False)
    coro = session.run_to_completion_async(["true"], client_grace_sec=None)  # raised at its first step
    with pytest.raises(TypeError):
        asyncio.run(coro)
    assert guest_daemon.requests() == []


def test_blocking_calls_inside_the_callback_and_on_a_worker_complete(session, guest_daemon):
    listed = []
    done = session.run_to_completion(SCRIPT, shell=True, on_output=lambda c: listed.append(session.procs()))
    assert done.ok and listed and all(isinstance(p, list) for p in listed)
    # A sandbox-held session holds the sandbox's lock for the start only: the callback's own
    # request on the same sandbox goes through.
    held = testing.sandbox_cell(session).session()
    assert held.run_to_completion(SCRIPT, shell=True, on_output=lambda c: held.procs()).ok
    on_worker = testing.call_on_worker(
        lambda: session.run_to_completion(SCRIPT, shell=True, on_output=lambda c: session.procs()))
    assert on_worker.stdout == "out1\nout2\nout3\n"


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
def test_blocking_calls_inside_callbacks_complete_on_two_cpus(guest_daemon):
    out = run_fresh(f"""
        import threading
        import _tarnwick_testing as tw
        import tarnwick
        assert tw.worker_count() == 2, tw.worker_count()
        s = tarnwick.Session.direct({guest_daemon.url()!r}, {guest_daemon.agent_token!r})
        script = "for i in 1 2 3; do echo $i; sleep 0.02; done"
        results = []
        def caller():
            r = s.run_to_completion(script, shell=True, on_output=lambda c: s.procs())
            results.append(r.stdout)
        ts = [threading.Thread(target=caller) for _ in range(4)]
        ts.append(threading.Thread(target=lambda: results.append(tw.call_on_worker(
            lambda: s.run_to_completion(script, shell=True, on_output=lambda c: s.procs()).stdout))))
        for t in ts: t.start()
        for t in ts: t.join(60)
        assert results == ["1\\n2\\n3\\n"] * 5, results
        print("ok")
    """, prefix=("taskset", "-c", "0,1"))
    assert out.strip() == "ok"


def test_twin_callbacks_run_on_the_loops_thread_one_at_a_time(session, guest_daemon):
    # Fifty commands at once on a loaded machine: the stand-in's readers get time to drain.
    guest_daemon.exec_settings.linger = 10.0

    async def main():
        seen = [Collect() for _ in range(50)]
        loop_thread = threading.get_ident()
        runs = [session.run_to_completion_async(f"echo a{i}; sleep 0.05; echo b{i} >&2", shell=True,
                                                on_output=seen[i]) for i in range(50)]
        done = await asyncio.gather(*runs)
        for i, (result, s) in enumerate(zip(done, seen)):
            assert (result.stdout, result.stderr) == (f"a{i}\n", f"b{i}\n")
            assert (s.text("stdout"), s.text("stderr")) == (f"a{i}\n", f"b{i}\n")
            assert [c.offset for c in s.chunks] == sorted(c.offset for c in s.chunks)  # the daemon's order
            assert s.threads == {loop_thread}
        return seen

    seen = asyncio.run(main())
    assert not any(s.overlapped for s in seen)


def test_a_cancelled_twin_sends_no_kill_or_ack_and_leaves_the_exec(session, guest_daemon):
    async def main():
        got = asyncio.Event()
        task = asyncio.ensure_future(session.run_to_completion_async(
            "echo first; sleep 1; echo second", shell=True, exec_id="cx", on_output=lambda c: got.set()))
        await asyncio.wait_for(got.wait(), 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    time.sleep(0.2)
    assert ops(guest_daemon, "exec_kill") == 0 and ops(guest_daemon, "exec_ack") == 0
    assert session.exec("cx").poll().phase in ("running", "exited")
    assert session.exec("cx").wait_and_ack(timeout=10).stdout == "first\nsecond\n"


def test_signatures_and_the_twins_docstring():
    sig = ("($self, command, *, on_output=None, shell=..., cwd=None, env=None, user=None, group=None, "
           "timeout_sec=None, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, "
           "inherit_image_env=False, client_grace_sec=...)")
    assert tarnwick.Session.run_to_completion.__text_signature__ == sig
    assert tarnwick.Session.run_to_completion_async.__text_signature__ == sig
    doc = tarnwick.Session.run_to_completion_async.__doc__
    assert "The awaitable twin of `run_to_completion`, with its keywords. `on_output` is a plain function" in doc
    assert doc.rstrip().endswith("leaves the exec running in\nthe VM.")
