"""Exec output end to end: the output stream, the splitter and run to completion through
daemon_call against the guest-daemon stand-in's stream route and its fault hooks."""

import pytest

from daemon_calls import calls_runner, failure, start
from peers.guest_daemon import Fault, StreamPlan

# Four lines, each its own pipe read, a little apart.
TICKS = "for i in 1 2 3 4; do echo line$i; sleep 0.1; done"


@pytest.fixture
def calls(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env)


def stream(**options):
    return {"call": "stream", "stream": options}


def items(lines):
    return [line for line in lines if line.get("call") == "stream" and "item" in line]


def test_a_stream_cut_three_times_delivers_every_byte_once_in_order(calls, guest_daemon):
    guest_daemon.plan_streams(StreamPlan(cut_after=1), StreamPlan(cut_after=1, cut="drop"),
                              StreamPlan(cut_after=1, terminator="\r\r", split_at=[3, 30]))
    lines = calls(start("sh", "-c", TICKS), stream())
    got = items(lines)
    outputs = [i for i in got if i["item"] == "output"]
    assert "".join(i["data"] for i in outputs) == "line1\nline2\nline3\nline4\n"
    assert [i["offset"] for i in outputs] == [0, 6, 12, 18]
    assert got[-1] == {**got[-1], "item": "exit", "exit_code": 0, "offset": 24}
    assert lines[-1]["end"] is True
    offsets = [e.raw_query for e in guest_daemon.requests("exec_stream")]
    assert offsets == ["offset=0", "offset=6", "offset=12", "offset=18"]
    ends = [c.end for c in guest_daemon.closes(4)]
    assert ends == ["end", "drop", "end", "exit"]


def test_reconnects_wait_250_then_500_ms_and_give_up_past_the_limit(calls, guest_daemon):
    guest_daemon.plan_streams(*[StreamPlan(cut_after=0)] * 3)
    lines = calls(start("sh", "-c", "echo hi; sleep 5"), stream(max_reconnects=2))
    assert failure(lines[1], "Retryable", None) == (
        f"the stream of {lines[0]['exec_id']} dropped 3 times without an exit event; last good offset 0")
    at = [e.monotonic for e in guest_daemon.requests("exec_stream")]
    assert len(at) == 3
    assert 0.2 <= at[1] - at[0] < 0.45 and 0.45 <= at[2] - at[1] < 0.8


def test_503s_on_connect_are_retried_at_the_same_offset(calls, guest_daemon):
    guest_daemon.script.add("exec_stream", Fault(status=503, body=b"busy", repeat=2))
    lines = calls(start("echo", "hi"), {"call": "wait", "timeout": 5}, stream(offset=1))
    [chunk, exit_] = items(lines)
    assert (chunk["offset"], chunk["data"]) == (1, "i\n") and exit_["item"] == "exit"
    assert guest_daemon.journal.wait_for(lambda entries: all(e.status for e in entries))
    assert [e.status for e in guest_daemon.requests("exec_stream")] == [503, 503, 200]
    assert {e.raw_query for e in guest_daemon.requests("exec_stream")} == {"offset=1"}


def test_reconnect_off_ends_at_a_cut_or_a_503_and_404_ends_at_once(calls, guest_daemon):
    guest_daemon.plan_streams(StreamPlan(cut_after=1))
    guest_daemon.script.add("exec_stream", Fault(), Fault(status=503, body=b"busy"))
    lines = calls(start("sh", "-c", TICKS), stream(reconnect=False), stream(reconnect=False),
                  {"call": "stream", "exec_id": "nobody", "stream": {}})
    cut, refused, unknown = lines[1:3], lines[3:5], lines[5:7]
    assert cut[0]["data"] == "line1\n" and cut[1] == {**cut[1], "end": True}
    failure(refused[0], "Retryable", "NotBootstrapped")
    failure(unknown[0], None, "NotFound")
    assert unknown[1]["end"] is True
    assert len(guest_daemon.requests("exec_stream")) == 3


def test_a_silent_stream_is_a_retryable_transport_failure(calls, guest_daemon):
    guest_daemon.plan_streams(StreamPlan(silent_after=1))
    lines = calls(start("sh", "-c", "echo a; sleep 5"), stream(reconnect=False, idle_timeout=1))
    first, silent, end = lines[1:]
    assert first["data"] == "a\n"
    assert "went" in failure(silent, "Retryable", "Transport")
    assert end["end"] is True


def test_an_html_answer_ends_without_items(calls, guest_daemon):
    guest_daemon.script.add("exec_stream", Fault(status=200, body=b"<html>proxy error</html>",
                                                 headers={"Content-Type": "text/html"}))
    lines = calls(start("true"), stream(reconnect=False))
    assert lines[1:] == [{**lines[1], "ok": True, "end": True}]


def test_an_evicting_ring_gives_gaps_and_the_gap_policies_split_them(calls, guest_daemon):
    guest_daemon.exec_settings.ring_bytes = 4
    script = "printf 0123456789; sleep 0.3; printf ab >&2"
    lines = calls(start("sh", "-c", script), {"call": "wait", "timeout": 5},
                  stream(), stream(error_on_gap=True),
                  {"call": "spawn", "policy": "event"}, {"call": "spawn", "policy": "error"})
    plain = [l for l in lines[2:] if l.get("call") == "stream"]
    assert [l.get("item") for l in plain[:3]] == ["gap", "output", "exit"]
    assert (plain[0]["start"], plain[0]["end"]) == (0, 10) and plain[1]["data"] == "ab"
    failed = plain[4]
    assert failure(failed, "Platform", "OutputGap") == "output bytes [0, 10) are unrecoverable"
    event, error = lines[-2:]
    assert event["gaps"] == [{"start": 0, "end": 10, "stream": "stderr"}]
    assert event["stderr"]["data"] == "ab" and event["stdout"]["size"] == 0
    for side in ("stdout", "stderr"):
        message = error[side]["error"]["message"]
        assert message.startswith("output bytes [0, 10) are unrecoverable: the daemon evicted them")
        assert "Resume from offset 10," in message


def test_scripted_gaps_and_keepalive_comments_pass(calls, guest_daemon):
    guest_daemon.stream_keepalive = 0.05
    guest_daemon.plan_streams(StreamPlan(gaps=[(0, 0)]))
    lines = calls(start("sh", "-c", "sleep 0.3; echo x"), stream(), {"call": "spawn", "read": "stdout"})
    got = [i["item"] for i in items(lines)]
    assert got == ["gap", "output", "exit"]
    assert lines[-1]["stdout"]["data"] == "x\n" and lines[-1]["gaps"] == []


def test_run_to_completion_delivers_then_acks_once(calls, guest_daemon):
    lines = calls(start("sh", "-c", TICKS + "; exit 2"),
                  {"call": "run_to_completion", "timeout_sec": 20, "consumer": {}})
    result = lines[1]
    assert result["chunks"] == ["line1\n", "line2\n", "line3\n", "line4\n"]
    assert result["phase"] == "acked" and result["posix_exit_code"] == 2 and "client_report" not in result
    ops = [e.operation for e in guest_daemon.requests()]
    assert ops.count("exec_ack") == 1 and "exec_poll" not in ops


def test_a_failing_consumer_falls_back_to_the_wait(calls, guest_daemon):
    lines = calls(start("sh", "-c", TICKS), {"call": "run_to_completion", "consumer": {"fail_at": 1}})
    result = lines[1]
    assert result["chunks"] == ["line1\n"] and result["outcome"]["stdout"].count("line") == 4
    assert "exec_poll" in [e.operation for e in guest_daemon.requests()]


def test_a_real_sleep_is_killed_at_its_client_deadline_and_collected(calls, guest_daemon):
    lines = calls(start("sh", "-c", "echo begin; sleep 30"),
                  {"call": "run_to_completion", "timeout_sec": 1, "client_grace": 5, "consumer": {}})
    result = lines[1]
    assert result["chunks"] == ["begin\n"]
    assert result["client_report"] == {"deadline": 6.0, "kill": "killed", "ack": "collected"}
    assert result["phase"] == "acked" and result["outcome"]["signal"] == 9
    assert result["posix_exit_code"] == 124 and result["synthesized"] is False
    assert result["notes"][-1] == ("the client deadline of 6s expired before the exec finished; "
                                   "its process group was killed, and the result was collected afterwards")
    assert 5500 <= result["elapsed_ms"] < 12000


def test_a_stream_event_carries_base64_of_one_pipe_read(guest_daemon, calls):
    lines = calls(start("sh", "-c", "head -c 40000 /dev/zero"), {"call": "wait", "timeout": 5}, stream())
    sizes = [i["size"] for i in items(lines) if i["item"] == "output"]
    assert sum(sizes) == 40000 and max(sizes) <= 16384


def test_a_slow_consumer_is_cut_off_at_the_client_deadline(calls, guest_daemon):
    lines = calls(start("sh", "-c", "while true; do echo tick; sleep 0.1; done"),
                  {"call": "run_to_completion", "timeout_sec": 0.5, "client_grace": 0.5,
                   "consumer": {"delay": 0.4}})
    result = lines[1]
    assert 1 <= len(result["chunks"]) <= 4, result["chunks"]
    assert result["client_report"]["kill"] == "killed" and result["client_report"]["ack"] == "collected"
    assert result["outcome"]["signal"] == 9
    assert result["notes"][-1].startswith("the client deadline of 1s expired before the exec finished")
    kills = guest_daemon.requests("exec_kill")
    streams = guest_daemon.requests("exec_stream")
    assert len(kills) == 1 and kills[0].monotonic - streams[0].monotonic < 1.5
