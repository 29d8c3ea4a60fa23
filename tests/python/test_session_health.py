"""Session.health and Session.wait_until_ready against the guest-daemon stand-in: the Health
record classes, the readiness wait's pauses, timeouts and error rule, and the refusals that
send nothing."""

import asyncio
import math
import threading
import time

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import cancel_after
from peers.scripting import Answer


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def health_polls(daemon):
    return [e for e in daemon.requests() if e.path == "/v1/health"]


def test_record_classes_and_their_surfaces():
    for cls in (tarnwick.Health, tarnwick.HookObservation, tarnwick.HandlerOutcome, tarnwick.IdentityStep):
        with pytest.raises(TypeError):
            cls()
    assert tarnwick.Health.__doc__ == "The daemon's liveness answer. `bootstrapped` is the useful field."
    assert tarnwick.HandlerOutcome.__doc__.startswith("What a workload's hook handler did. Its output is in")
    assert tarnwick.IdentityStep.__doc__ == "One identity-repair step."
    getters = lambda cls: [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert getters(tarnwick.Health) == [
        "version", "bootstrapped", "available_bytes", "reserve_bytes", "under_pressure", "identity_degraded",
        "identity_repaired", "busy", "execs", "hooks", "hooks_dropped", "identity_steps", "image_env_keys"]
    assert getters(tarnwick.HandlerOutcome) == ["exit_code", "signal", "timed_out", "duration_ms", "error", "succeeded"]
    assert getters(tarnwick.HookObservation) == ["hook", "fired_at", "handler"]
    assert getters(tarnwick.IdentityStep) == ["name", "outcome", "error"]
    S = tarnwick.Session
    assert S.wait_until_ready.__text_signature__ == "($self, timeout=...)"
    assert S.health.__text_signature__ == "($self)"
    assert S.wait_until_ready_async.__doc__.startswith("The awaitable twin of `wait_until_ready`.")
    assert S.health.__doc__ == "Unauthenticated liveness."


def test_health_reads_every_field_and_makes_new_objects(session, guest_daemon):
    guest_daemon.health_fields.update({
        "disk": {"available_bytes": 5000, "reserve_bytes": 0, "under_pressure": False},
        "hooks": [
            {"hook": "run", "fired_at": 1700000000,
             "handler": {"exit_code": 0, "timed_out": True, "duration_ms": 12}},
            {"hook": "suspend", "fired_at": 1700000005, "handler": None},
            {"hook": "resume", "fired_at": 1700000009,
             "handler": {"signal": 9, "duration_ms": 3, "error": 'no "exec"'}},
        ],
        "hooks_dropped": 2,
        "identity_steps": [{"name": "hostname", "outcome": "repaired"},
                           {"name": "boot-id", "outcome": "failed", "error": "EROFS"},
                           {"name": "random-seed", "outcome": "skipped"}],
        "image_env_keys": 7,
        "busy": True, "execs": 4, "identity_degraded": True,
    })
    h = session.health()
    assert isinstance(h, tarnwick.Health)
    assert (h.bootstrapped, h.available_bytes, h.reserve_bytes, h.under_pressure) == (True, 5000, 0, False)
    assert (h.identity_degraded, h.identity_repaired, h.busy, h.execs) == (True, True, True, 4)
    assert (h.hooks_dropped, h.image_env_keys) == (2, 7)
    assert repr(h) == f'Health(version="{h.version}", bootstrapped=true, identity_degraded=true, busy=true, execs=4)'
    hooks = h.hooks
    assert [(o.hook, o.fired_at) for o in hooks] == [("run", 1700000000), ("suspend", 1700000005),
                                                    ("resume", 1700000009)]
    again = h.hooks
    assert again is not hooks and all(a is not b for a, b in zip(again, hooks))
    run, suspend, resume = hooks
    assert suspend.handler is None
    assert repr(suspend) == 'HookObservation(hook="suspend", fired_at=1700000005, handler=None)'
    assert run.handler is not run.handler
    o = run.handler
    assert (o.exit_code, o.signal, o.timed_out, o.duration_ms, o.error, o.succeeded) == (0, None, True, 12, None, False)
    assert repr(o) == "HandlerOutcome(exit_code=Some(0), signal=None, timed_out=true, duration_ms=12, error=None)"
    assert repr(run) == ('HookObservation(hook="run", fired_at=1700000000, handler=HandlerOutcome(exit_code=Some(0), '
                         'signal=None, timed_out=true, duration_ms=12, error=None))')
    r = resume.handler
    assert (r.exit_code, r.signal, r.error, r.succeeded) == (None, 9, 'no "exec"', False)
    assert repr(r) == ('HandlerOutcome(exit_code=None, signal=Some(9), timed_out=false, duration_ms=3, '
                       'error=Some("no \\"exec\\""))')
    steps = h.identity_steps
    assert [(s.name, s.outcome, s.error) for s in steps] == [
        ("hostname", "repaired", None), ("boot-id", "failed", "EROFS"), ("random-seed", "skipped", None)]
    assert repr(steps[1]) == 'IdentityStep(name="boot-id", outcome="failed", error=Some("EROFS"))'


@pytest.mark.parametrize("handler, succeeded", [
    ({"exit_code": 0, "duration_ms": 1}, True),
    ({"exit_code": 0, "duration_ms": 1, "error": "x"}, False),
    ({"duration_ms": 1}, False),
    ({"exit_code": 1, "duration_ms": 1}, False),
])
def test_handler_succeeded(session, guest_daemon, handler, succeeded):
    guest_daemon.health_fields["hooks"] = [{"hook": "run", "fired_at": 1, "handler": handler}]
    assert session.health().hooks[0].handler.succeeded is succeeded


def test_health_without_disk_measurement_reads_none(session, guest_daemon):
    guest_daemon.health_fields.pop("disk", None)
    h = run(session.health_async())
    assert (h.available_bytes, h.reserve_bytes, h.under_pressure, h.image_env_keys) == (None, None, None, None)
    assert h.hooks == [] and h.identity_steps == []


def test_health_errors_are_not_retried(session, guest_daemon):
    guest_daemon.script_health(Answer(status=503, body="later"))
    with pytest.raises(tarnwick.RetryableError):
        session.health()
    assert len(health_polls(guest_daemon)) == 1


def run(coro):
    return asyncio.run(coro)


def test_a_zero_timeout_makes_exactly_one_request(session, guest_daemon):
    assert session.wait_until_ready(0).bootstrapped
    guest_daemon.journal.clear()
    guest_daemon.not_bootstrapped(1)
    with pytest.raises(tarnwick.TimeoutError) as e:
        session.wait_until_ready(timeout=0)
    assert str(e.value) == "the daemon was not bootstrapped within 0s"
    assert e.value.wire_kind is None
    assert len(health_polls(guest_daemon)) == 1


def test_refusals_then_unbootstrapped_answers_keep_the_last_refusal(session, guest_daemon):
    guest_daemon.refuse_connections(0.5)
    guest_daemon.not_bootstrapped(5)
    started = time.monotonic()
    with pytest.raises(tarnwick.TimeoutError) as e:
        session.wait_until_ready(2.5)
    took = time.monotonic() - started
    assert str(e.value).startswith("the daemon was not bootstrapped within 2s (last error: ")
    assert 2.4 <= took < 4.0  # a 2 s pause, then one cut to the deadline
    assert len(health_polls(guest_daemon)) == 2  # the refused first attempt never reached the journal


def test_a_retryable_answer_is_waited_out(session, guest_daemon):
    guest_daemon.script_health(Answer(status=503, body="warming up"))
    started = time.monotonic()
    h = session.wait_until_ready(10)
    assert h.bootstrapped and 1.9 <= time.monotonic() - started < 3.5
    assert len(health_polls(guest_daemon)) == 2


def test_a_401_ends_the_wait_at_once(session, guest_daemon):
    guest_daemon.script_health({"bootstrapped": False}, Answer(status=401, body="no"))
    started = time.monotonic()
    with pytest.raises(tarnwick.CredentialsError):
        run(session.wait_until_ready_async(timeout=600))
    assert time.monotonic() - started < 3.5
    assert len(health_polls(guest_daemon)) == 2


@pytest.mark.parametrize("timeout, error", [
    (None, TypeError), ("1", TypeError), (-1, tarnwick.InvalidArgError), (math.nan, tarnwick.InvalidArgError),
    (1e300, tarnwick.InvalidArgError), (math.inf, tarnwick.InvalidArgError),
])
def test_refused_timeouts_send_nothing(session, guest_daemon, timeout, error):
    with pytest.raises(error):
        session.wait_until_ready(timeout)
    coro = session.wait_until_ready_async(timeout)
    with pytest.raises(error):
        run(coro)
    assert guest_daemon.requests() == []


def test_a_timeout_just_below_two_to_the_64_is_accepted(session):
    assert session.wait_until_ready(2.0**64 - 4096).bootstrapped


def test_a_held_wait_keeps_the_sandbox_lock_for_every_pause(session, guest_daemon):
    cell = testing.sandbox_cell(session)
    held = cell.session()
    guest_daemon.not_bootstrapped(1)
    waiter = threading.Thread(target=held.wait_until_ready, args=(10,))
    waiter.start()
    time.sleep(0.3)
    started = time.monotonic()
    assert held.port == 9000
    assert time.monotonic() - started >= 1.4
    waiter.join()
    cell.publish("TERMINATED")
    cell.drop_session()
    guest_daemon.journal.clear()
    for call in (held.health, lambda: held.wait_until_ready(1), lambda: run(held.health_async())):
        with pytest.raises(tarnwick.PreconditionError):
            call()
    assert guest_daemon.requests() == []


def test_a_cancelled_wait_leaves_the_lock_free(session, guest_daemon):
    held = testing.sandbox_cell(session).session()
    guest_daemon.not_bootstrapped(10)
    cancel_after(held.wait_until_ready_async(60), 0.3)
    started = time.monotonic()
    assert held.port == 9000
    assert time.monotonic() - started < 2  # the cancelled wait would hold the lock for 60 s
