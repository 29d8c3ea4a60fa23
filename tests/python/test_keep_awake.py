"""Session.keep_awake, KeepAwake and KeepAwakeReport against the guest-daemon stand-in: the
setting checks, each way a keepalive ends, the handle's stop, wait and context forms, and the
stops a cancelled await and a dropped handle still make."""

import asyncio
import gc
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import cancel_after
from peers.scripting import Answer


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def settled(k):
    """Lets the first poll answer before the test stops the keepalive. A stop that lands on a
    poll in flight cancels its body read across strands, which now and then crashes the
    runtime (an open fault of the HTTP client's streamed reads); these tests stay off it."""
    time.sleep(0.2)
    return k


def polls(daemon):
    return len([e for e in daemon.requests() if e.path == "/v1/health"])


def run(coro):
    return asyncio.run(coro)


def test_surfaces():
    K, R = tarnwick.KeepAwake, tarnwick.KeepAwakeReport
    for cls in (K, R):
        with pytest.raises(TypeError):
            cls()
    assert R.__doc__ == "What a finished keepalive did."
    assert "dropping the object" in K.__doc__ and "stops the keepalive" in K.__doc__
    assert tarnwick.Session.keep_awake.__text_signature__ == (
        "($self, interval=None, *, while_busy=False, max_duration=None, idle_window=None, tolerated_errors=None)")
    assert tarnwick.Session.keep_awake.__doc__.startswith(
        "Keeps the VM awake by polling health from this process until stopped.")
    assert not hasattr(tarnwick.Session, "keep_awake_async")
    assert K.stop.__doc__ == "Stops polling and returns the report. Raises the poll's error if one ended it."
    assert K.stop_async.__doc__.startswith("The awaitable twin of `stop`. The stop is asked for before the first")
    assert K.wait.__text_signature__ == "($self, timeout=None)"
    assert K.wait.__doc__.startswith("Waits for the keepalive to end on its own (`while_busy` or `max_duration`).\n"
                                     "Returns `None` if it is still running when `timeout` seconds pass.")
    assert K.wait_async.__doc__.startswith("The awaitable twin of `wait`.")
    assert K.__exit__.__doc__.endswith(
        "Stops the keepalive. A poll error does not mask an exception already in flight.")
    assert K.__aexit__.__doc__.endswith("`__exit__`, awaited.")
    assert K.__aenter__.__doc__.endswith("`async with session.keep_awake() as k:`.")
    assert K.running.__doc__ == "Whether the keepalive is still polling."
    getters = [n for n, v in vars(R).items() if type(v).__name__ == "getset_descriptor"]
    assert getters == ["end", "polls", "last_busy", "elapsed_sec"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"interval": 0.5}, tarnwick.InvalidArgError, "keepalive interval 0.5s is below 1s"),
    ({"interval": 40}, tarnwick.InvalidArgError,
     "keepalive interval 40s exceeds half the 60s idle window, so one missed poll could let the VM suspend; pass a "
     "shorter interval or the VM's actual window"),
    ({"idle_window": 30}, tarnwick.InvalidArgError,
     "idle window 30s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"),
    ({"idle_window": 30, "interval": 0.5}, tarnwick.InvalidArgError, "idle window 30s is below the platform minimum"),
    ({"max_duration": 0}, tarnwick.InvalidArgError, "keepalive max duration must be positive"),
    ({"interval": 45, "idle_window": 80}, tarnwick.InvalidArgError, "keepalive interval 45s exceeds half the 80s"),
    ({"interval": -1}, tarnwick.InvalidArgError, "-1.0 seconds is not a duration"),
    ({"idle_window": float("nan")}, tarnwick.InvalidArgError, "NaN seconds is not a duration"),
    ({"interval": "1"}, TypeError, None),
    ({"tolerated_errors": -1}, (OverflowError, ValueError, TypeError), None),
    ({"tolerated_errors": 2**32}, (OverflowError, ValueError, TypeError), None),
])
def test_refused_settings_start_nothing(session, guest_daemon, kwargs, error, text):
    with pytest.raises(error) as e:
        session.keep_awake(**kwargs)
    if text:
        assert str(e.value).startswith(text)
    time.sleep(0.05)
    assert guest_daemon.requests() == []


def test_stop_reports_the_same_values_every_time(session, guest_daemon):
    k = session.keep_awake(30)  # exactly half the default window is accepted
    assert k.running and repr(k) == "KeepAwake(running=true)"
    time.sleep(0.3)
    first = k.stop()
    assert (first.end, first.polls, first.last_busy) == ("stopped", 1, False)
    assert 0.2 < first.elapsed_sec < 2
    shown = f"{first.elapsed_sec:.1f}"
    assert repr(first) == f'KeepAwakeReport(end="stopped", polls=1, last_busy=Some(false), elapsed_sec={shown})'
    second = k.stop()
    assert second is not first
    assert (second.end, second.polls, second.last_busy, second.elapsed_sec) == (
        first.end, first.polls, first.last_busy, first.elapsed_sec)
    assert not k.running and repr(k) == "KeepAwake(running=false)"
    assert k.wait(timeout=0).elapsed_sec == first.elapsed_sec
    assert polls(guest_daemon) == 1


def test_idle_and_elapsed_ends(session, guest_daemon):
    idle = session.keep_awake(while_busy=True).wait(timeout=5)
    assert (idle.end, idle.polls, idle.last_busy) == ("idle", 1, False)
    guest_daemon.journal.clear()
    started = time.monotonic()
    elapsed = session.keep_awake(1, max_duration=1.5).wait()
    assert (elapsed.end, elapsed.polls) == ("elapsed", 2)
    assert 1.4 <= time.monotonic() - started < 3 and 1.4 <= elapsed.elapsed_sec < 2.5


def test_a_wait_that_times_out_leaves_it_running(session):
    k = session.keep_awake(1)
    assert k.wait(timeout=0.1) is None and k.wait(0) is None
    assert run(k.wait_async(0.1)) is None
    assert k.running
    with pytest.raises(tarnwick.InvalidArgError):
        k.wait(-1)
    assert k.stop().end == "stopped"


def test_a_held_keepalive_ends_when_the_sandbox_leaves_running(session, guest_daemon):
    cell = testing.sandbox_cell(session)
    held = cell.session()
    k = held.keep_awake(1)
    time.sleep(0.2)
    cell.publish("SUSPENDING")
    r = k.wait(timeout=3)
    assert (r.end, r.polls) == ("not-running", 1)
    cell.publish("RUNNING")
    cell.drop_session()
    guest_daemon.journal.clear()
    with pytest.raises(tarnwick.PreconditionError) as e:
        held.keep_awake()
    assert str(e.value) == "this sandbox holds no running session to keep awake" and e.value.wire_kind is None
    assert guest_daemon.requests() == []


def test_a_held_session_uses_its_sandbox_idle_window(session, guest_daemon):
    cell = testing.sandbox_cell(session)
    cell.set_idle_window(90)
    held = cell.session()
    with pytest.raises(tarnwick.InvalidArgError, match=r"^keepalive interval 46s exceeds half the 90s idle window"):
        held.keep_awake(46)
    with pytest.raises(tarnwick.InvalidArgError, match=r"^keepalive interval 40s exceeds half the 70.5s idle window"):
        held.keep_awake(40, idle_window=70.5)  # the argument wins
    assert settled(held.keep_awake(45)).stop().end == "stopped"
    assert polls(guest_daemon) == 1


def test_a_poll_error_ends_it_and_is_raised_every_time(session, guest_daemon):
    guest_daemon.script_health(Answer(status=503, body="later"))
    k = session.keep_awake(tolerated_errors=0)
    with pytest.raises(tarnwick.RetryableError) as first:
        k.wait(timeout=5)
    with pytest.raises(tarnwick.RetryableError) as again:
        k.stop()
    assert str(again.value) == str(first.value)
    assert first.value.wire_kind is not None  # the recorded error keeps its wire kind
    assert again.value.wire_kind == first.value.wire_kind
    with pytest.raises(tarnwick.RetryableError):
        with k:
            pass
    with pytest.raises(KeyError):  # the block's own exception is not masked
        with k:
            raise KeyError("mine")

    async def in_flight():
        with pytest.raises(KeyError):
            async with k:
                raise KeyError("mine")
        with pytest.raises(tarnwick.RetryableError):
            await k.stop_async()

    run(in_flight())


def test_tolerated_errors_are_retried_a_second_apart(session, guest_daemon):
    guest_daemon.script_health(Answer(status=503, body="later"), Answer(status=503, body="later"))
    k = session.keep_awake(1, tolerated_errors=2)
    time.sleep(2.5)
    r = k.stop()
    assert (r.end, r.polls, r.last_busy) == ("stopped", 1, False)
    assert polls(guest_daemon) == 3


def test_context_forms_stop_it(session, guest_daemon):
    with settled(session.keep_awake(1)) as k:
        assert k.running
    assert not k.running

    async def scenario():
        async with settled(session.keep_awake(1)) as a:
            assert a.running
            await asyncio.sleep(0.1)
        return a

    assert not run(scenario()).running


def test_a_cancelled_stop_async_and_a_dropped_handle_both_stop_the_polls(session, guest_daemon):
    k = settled(session.keep_awake(1))
    cancel_after(k.stop_async(), 0, may_finish=True)  # its first step asks the stop
    assert k.wait(timeout=2).end == "stopped"
    settled(session.keep_awake(1))  # dropped once its first poll answered
    gc.collect()
    time.sleep(0.2)
    before = polls(guest_daemon)
    time.sleep(1.5)
    assert polls(guest_daemon) == before <= 3


def test_a_cancelled_wait_async_leaves_it_running(session):
    k = settled(session.keep_awake(1))
    cancel_after(k.wait_async(), 0.1)
    assert k.running
    assert k.stop().end == "stopped"
