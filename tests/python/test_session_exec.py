"""Sessions running real commands in the guest-daemon stand-in: results, the wait's deadline
and what it leaves, stdin, daemon refusals, process groups, sandbox-held lock spans, and many
sessions and waits at once."""

import asyncio
import os
import sys
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import THREADS, run_fresh, seconds_on_threads
from peers.guest_daemon import Fault

UNTOUCHED = "; the record and its output are untouched and can be re-polled"


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def run(coro):
    return asyncio.run(coro)


def test_results_of_an_exit_and_a_signal(session):
    done = session.run_sync(["sh", "-c", "echo hi; echo err >&2; exit 3"], exec_id="r1")
    assert (done.exec_id, done.phase, done.stdout, done.stderr) == ("r1", "acked", "hi\n", "err\n")
    assert (done.exit_code, done.signal, done.ok, done.done, done.posix_exit_code) == (3, None, False, True, 3)
    assert (done.truncated, done.timed_out, done.writers_may_be_alive, done.synthesized) == (False,) * 4
    assert done.notes == [] and done.notes is not done.notes
    assert repr(done) == 'ExecResult(exec_id="r1", phase="acked", exit_code=Some(3), posix_exit_code=Some(3))'
    killed = run(session.run_sync_async("kill -9 $$", shell=True))
    assert (killed.exit_code, killed.signal, killed.ok, killed.posix_exit_code) == (None, 9, False, 137)
    assert repr(killed).endswith("exit_code=None, posix_exit_code=Some(137))")
    assert session.exec("r1").poll().phase == "acked"


def test_a_wait_that_runs_out_leaves_the_exec_for_a_handle_rebuilt_from_its_id(session):
    with pytest.raises(tarnwick.TimeoutError) as e:
        session.run_sync(["cat"], timeout=0, stdin=True, exec_id="t0")
    assert str(e.value) == "exec t0 was still running after 0s" + UNTOUCHED
    assert e.value.wire_kind == "ExecTimeout"
    handle = session.run(["cat"], stdin=True, exec_id="t1")
    with pytest.raises(tarnwick.TimeoutError, match=r"^exec t1 was still running after 1s;"):
        handle.wait(timeout=1.5)
    again = session.exec("t0")
    ack = again.write_stdin(b"fed\n", eof=True)
    assert (ack.exec_id, ack.written, ack.eof) == ("t0", 4, True)
    assert repr(ack) == 'StdinAck(exec_id="t0", written=4, eof=true)'
    with pytest.raises(tarnwick.ProtocolError) as closed:
        again.write_stdin(b"more")
    assert closed.value.wire_kind == "StdinClosed"
    result = again.wait_and_ack(timeout=30)
    assert (result.phase, result.stdout, result.exit_code) == ("acked", "fed\n", 0)
    assert run(handle.close_stdin_async()).eof is True
    assert run(handle.wait_and_ack_async(timeout=30)).phase == "acked"


def test_daemon_refusals_by_status(session):
    handle = session.run(["true"])
    with pytest.raises(tarnwick.ProtocolError) as conflict:
        handle.write_stdin(b"x")
    assert conflict.value.wire_kind == "Conflict"
    handle.wait(timeout=30)
    assert handle.ack().phase == "acked"
    assert handle.wait_and_ack(timeout=30).phase == "acked"  # already acked: returned, no second ack
    with pytest.raises(tarnwick.ProtocolError) as missing:
        session.exec("never-started").poll()
    assert missing.value.wire_kind == "NotFound"
    with pytest.raises(tarnwick.ProtocolError) as twice:
        session.run(["true"], exec_id=handle.exec_id)
    assert twice.value.wire_kind == "Conflict"


def test_kill_of_a_backgrounded_group_then_of_a_reaped_one(session):
    handle = session.run(["sh", "-c", "sleep 60 >/dev/null 2>&1 & echo started"])
    assert handle.wait(timeout=30).stdout == "started\n"
    [group] = [g for g in session.procs() if g.exec_id == handle.exec_id]
    assert group.child_exited and group.pids and group.pgid is not None and group.reap is False
    assert session.kill(group.exec_id) is True
    deadline = time.monotonic() + 10
    while any(g.pids for g in session.procs() if g.exec_id == handle.exec_id):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert run(session.kill_async(group.exec_id)) is False
    assert handle.kill() is False


def test_held_run_syncs_serialise_and_owned_ones_overlap(session):
    cell = testing.sandbox_cell(session)
    held = cell.session()

    # Each holds the lock through its one-second polls.
    assert seconds_on_threads(held.run_sync, ["sleep", "0.6"]) >= 2.0
    assert seconds_on_threads(session.run_sync, ["sleep", "0.6"]) < 1.9
    before = held.run(["cat"], stdin=True)
    cell.publish("TERMINATED")
    cell.drop_session()
    before.close_stdin()
    assert before.wait_and_ack(timeout=30).exit_code == 0  # the handle outlives the drop


def test_eight_threads_waiting_on_one_session_overlap(session):
    handles = [session.run(["sleep", "1"]) for _ in range(8)]
    results = []
    threads = [threading.Thread(target=lambda h=h: results.append(h.wait(timeout=30))) for h in handles]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r.exit_code == 0 for r in results)
    assert time.monotonic() - started < 4


MANY_SESSIONS = """
import asyncio, os, tempfile, time
import tarnwick
from peers.guest_daemon import GuestDaemonStandIn
from peers.scripting import Answer
from peers.tls import make_tls_material

daemons = [GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp())).start() for _ in range(4)]
for d in daemons:
    # Two hundred commands' pipe readers on a loaded machine can take longer than the usual
    # second to drain after an exit; the stand-in would then report output it never read.
    d.exec_settings.linger = 30.0
stalled = GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp())).start()
try:
    async def main():
        sessions = [tarnwick.Session.direct(d.url(), d.agent_token) for d in daemons for _ in range(50)]
        stalled_session = tarnwick.Session.direct(stalled.url(), stalled.agent_token)
        stalled.script.add("procs", Answer(delay=120))
        stuck = asyncio.ensure_future(stalled_session.procs_async())
        started = time.monotonic()
        results = await asyncio.gather(*(s.run_sync_async(["sh", "-c", f"echo {i}"], timeout=60)
                                         for i, s in enumerate(sessions)))
        assert [r.stdout for r in results] == [f"{i}\\n" for i in range(200)], results[:3]
        # Each command waits for its stdin, so no wait can end before the cancellations land,
        # however slowly a loaded machine starts the two hundred.
        handles = [await s.run_async(["sh", "-c", "cat >/dev/null"], stdin=True) for s in sessions]
        waits = [asyncio.ensure_future(h.wait_async(timeout=60)) for h in handles]
        await asyncio.sleep(0.2)
        for w in waits[::2]:
            w.cancel()
        await asyncio.gather(*(h.close_stdin_async() for h in handles[1::2]))
        done = await asyncio.gather(*waits, return_exceptions=True)
        await asyncio.gather(*(h.close_stdin_async() for h in handles[::2]))
        assert all(isinstance(d, asyncio.CancelledError) for d in done[::2]), [d for d in done[::2]][:3]
        assert all(d.exit_code == 0 for d in done[1::2]), done[1]
        assert not stuck.done(), stuck.exception() if stuck.done() else None
        stuck.cancel()
        return time.monotonic() - started
    elapsed = asyncio.run(main())
    workers = [n for n in thread_names() if n == "tarnwick-py"]
    assert len(workers) <= len(os.sched_getaffinity(0)), workers
    print(len(workers), round(elapsed, 1))
finally:
    for d in daemons + [stalled]:
        d.stop()
"""


@pytest.mark.parametrize("prefix", [(), ("taskset", "-c", "0,1")])
def test_two_hundred_owned_sessions_on_one_loop(prefix):
    workers, elapsed = run_fresh(MANY_SESSIONS, prefix=prefix, timeout=240, preamble=THREADS).split()
    assert 1 <= int(workers) <= len(os.sched_getaffinity(0))
    # The stalled daemon answers only after 120 s: finishing before then means it delayed nobody,
    # however slow the machine.
    assert float(elapsed) < 120


POLLS = """
import os, sys
import tarnwick

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

handle = tarnwick.Session.direct(sys.argv[1], sys.argv[2]).exec(sys.argv[3])
for _ in range(2_000):
    handle.poll()
before = rss()
for _ in range(20_000):
    handle.poll()
print(rss() - before)
"""


def test_memory_stays_flat_over_many_polls(session, guest_daemon):
    handle = session.run(["true"])
    handle.wait(timeout=30)
    # The client runs alone in its process; the stand-in's journal grows in this one.
    code = "import sys; sys.argv[1:] = " + repr([guest_daemon.url(), guest_daemon.agent_token, handle.exec_id]) + POLLS
    grown = int(run_fresh(code, timeout=300))
    assert grown < 4 * 1024 * 1024


def test_a_cancelled_run_sync_leaves_the_exec_its_id_reaches(session, control_plane, use_peers):
    async def cancel_during_the_wait():
        task = asyncio.ensure_future(session.run_sync_async(["sh", "-c", "sleep 1; echo late"], exec_id="c1"))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_during_the_wait())
    assert session.exec("c1").wait_and_ack(timeout=30).stdout == "late\n"

    async def cancel_an_attach():
        use_peers()
        task = asyncio.ensure_future(tarnwick.Session.attach_async(tarnwick.Region.us_east_1(), "vm", "https://h", "t"))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_an_attach())
    assert control_plane.requests() == []


def test_notes_of_a_truncated_timed_out_result_with_writers_left(session, guest_daemon):
    settings = guest_daemon.exec_settings
    settings.output_cap, settings.linger, settings.term_grace = 4, 0.2, 0.2
    script = "setsid sleep 3 >&2 & printf 0123456789; trap '' TERM; sleep 5"
    r = session.run_sync(["sh", "-c", script], timeout_sec=0.5, timeout=30)
    assert (r.truncated, r.timed_out, r.writers_may_be_alive, r.ok, r.posix_exit_code) == (True, True, True, False, 124)
    assert r.stdout == "0123"
    assert r.notes == [
        "output truncated: a stream reached the daemon's output cap (REDAVE_MAX_OUTPUT_BYTES, 8 MiB by default) and "
        "the rest was dropped",
        "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent SIGTERM, "
        "then SIGKILL",
        "a process the command started kept its output pipes open past the daemon's linger deadline; anything it "
        "wrote afterwards was not captured",
    ]
    running = session.run(["sleep", "5"]).poll()
    assert (running.phase, running.done, running.ok, running.posix_exit_code, running.notes) == (
        "running", False, False, None, [])
    assert (running.stdout, running.stderr, running.exit_code, running.signal) == ("", "", None, None)


def test_a_stdin_twin_holds_its_bytes_until_its_task_ends(session, guest_daemon):
    data = bytes(range(256)) * 4  # one object no one else refers to
    alone = sys.getrefcount(data)
    guest_daemon.script.add("exec_stdin", Fault(delay=0.5))

    async def write():
        task = asyncio.ensure_future(session.exec("nobody").write_stdin_async(data))
        await asyncio.sleep(0.2)
        during = sys.getrefcount(data)
        with pytest.raises(tarnwick.ProtocolError):
            await task
        return during

    during = run(write())
    session.exec("nobody").exec_id  # any call into the module releases what a worker queued
    assert during >= alone + 2  # the call's argument and the task's own reference
    assert sys.getrefcount(data) == alone
