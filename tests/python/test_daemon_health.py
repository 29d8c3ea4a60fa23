"""Health, the readiness wait and the keepalive end to end: daemon_call against the
guest-daemon stand-in, whose health answers can be scripted poll by poll and whose listener
can be closed for a while."""

import pytest

from daemon_calls import calls_runner, failure, start
from peers.guest_daemon import Fault

FULL = {
    "disk": {"available_bytes": 10, "reserve_bytes": 5, "under_pressure": False},
    "hooks": [{"hook": "run", "fired_at": 7, "handler": {"exit_code": 0, "duration_ms": 3}},
              {"hook": "ready", "fired_at": 8, "handler": None}],
    "hooks_dropped": 2,
    "identity_steps": [{"name": "machine-id", "outcome": "skipped"}],
    "image_env_keys": 4,
    "capabilities": ["poweroff"],
}


@pytest.fixture
def calls(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env)


def test_health_reads_the_whole_record_without_a_bearer(calls, guest_daemon):
    guest_daemon.health_fields = dict(FULL)
    lines = calls(start("sleep", "30"), {"call": "health"}, {"call": "kill"}, {"call": "wait", "timeout": 10},
                  {"call": "health"})
    _, busy, _, _, idle = lines
    assert busy["busy"] is True and busy["execs"] == 1
    assert idle["busy"] is False and idle["execs"] == 1  # exited, not yet acked
    assert busy["disk"] == FULL["disk"] and busy["hooks_dropped"] == 2 and busy["image_env_keys"] == 4
    assert busy["hooks"][0]["handler"]["succeeded"] is True and busy["hooks"][1]["handler"] is None
    assert busy["identity_steps"] == [{"name": "machine-id", "outcome": "skipped", "error": None}]
    for entry in guest_daemon.requests("health"):
        assert entry.header("authorization") is None


def test_health_through_the_proxy_carries_its_headers_only(calls, guest_daemon, control_plane):
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)
    [line] = calls({"call": "health"}, endpoint=guest_daemon.url("https"), proxied={"rozuzed_id": vm})
    assert line["ok"] and line["bootstrapped"] is True, line
    [entry] = guest_daemon.requests("health")
    assert entry.header("authorization") is None
    assert entry.header("x-aws-proxy-port") == "9000" and entry.header("x-aws-proxy-auth")


def test_an_unreadable_health_body_names_the_route(calls, guest_daemon):
    guest_daemon.script_health({"bootstrapped": None}, Fault(status=200, body=b"<html>"))
    first, second = calls({"call": "health"}, {"call": "health"})
    assert failure(first, "Protocol", "ProtocolError").startswith("GET /v1/health answered a body this client cannot read: ")
    assert failure(second, "Protocol", "ProtocolError").endswith("; check /v1/schema for the daemon's protocol version")


def test_readiness_waits_out_a_closed_listener_and_503s(calls, guest_daemon):
    guest_daemon.refuse_connections(1.0)
    guest_daemon.script_health(Fault(status=503, body=b"booting"), {"bootstrapped": False})
    [ready] = calls({"call": "wait_until_ready", "timeout": 20})
    assert ready["ok"] and ready["bootstrapped"] is True, ready
    # refused at 0 s (no journal entry), then 503 at 2 s, not bootstrapped at 4 s, ready at 6 s
    assert [e.status for e in guest_daemon.requests("health")] == [503, 200, 200]
    assert 5500 <= ready["elapsed_ms"] < 9000


def test_readiness_gives_up_naming_the_last_retryable_error(calls, guest_daemon):
    guest_daemon.script_health(Fault(status=503, body=b"booting"), *[{"bootstrapped": False}] * 3)
    [line] = calls({"call": "wait_until_ready", "timeout": 2.5})
    assert failure(line, "Timeout", None) == (
        "the daemon was not bootstrapped within 2s (last error: GET /v1/health -> 503: booting)")
    guest_daemon.script_health(Fault(status=401, body=b"no"))
    [line] = calls({"call": "wait_until_ready", "timeout": 10})
    failure(line, "Credentials", "Unauthorized")


def test_a_keepalive_while_busy_ends_idle_when_the_last_exec_finishes(calls, guest_daemon):
    lines = calls(start("sleep", "1.5"), {"call": "keepalive", "options": {"interval": 1, "while_busy": True}})
    _, report = lines
    assert report["ok"] and report["end"] == "idle", report
    assert report["last_busy"] is False and report["polls"] == 3
    assert [e.operation for e in guest_daemon.requests()][1:] == ["health"] * 3


def test_keepalive_stop_drop_wait_and_refusal(calls, guest_daemon):
    lines = calls({"call": "keepalive", "options": {"interval": 1}, "then": "stop", "after": 1.5},
                  {"call": "keepalive", "options": {"interval": 1}, "wait_timeout": 0.5},
                  {"call": "keepalive", "options": {"interval": 1, "max_duration": 1.5}},
                  {"call": "keepalive", "options": {"interval": 0.5}})
    stopped, waited, elapsed, refused = lines
    assert stopped["end"] == "stopped" and stopped["polls"] == 2 and stopped["last_busy"] is False
    assert waited["outcome"] is None and waited["running"] is True
    assert elapsed["end"] == "elapsed" and elapsed["polls"] == 2
    assert failure(refused, "InvalidArg", None) == "keepalive interval 0.5s is below 1s"


def test_a_dropped_keepalive_polls_no_more(calls, guest_daemon):
    [line] = calls({"call": "keepalive", "options": {"interval": 1}, "then": "drop", "after": 0.2},
                   {"call": "sleep", "seconds": 1.5})[:1]
    assert line["outcome"] is None
    assert len(guest_daemon.requests("health")) == 1
