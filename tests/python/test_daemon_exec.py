"""Exec start, records and control calls end to end: daemon_call's exec calls against the
guest-daemon stand-in, which runs the commands for real on this machine."""

import json
import os

import pytest

from daemon_calls import calls_runner, failure, start


@pytest.fixture
def calls(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env)


def test_run_sync_answers_the_acked_record(calls, guest_daemon):
    [line] = calls({"call": "run_sync", "options": {"command": ["sh", "-c", "echo hi; echo oops >&2; exit 3"]}})
    assert line["ok"] and line["phase"] == "acked", line
    assert line["outcome"] == {"exit_code": 3, "signal": None, "timed_out": False, "stdout": "hi\n",
                               "stderr": "oops\n", "truncated": False, "writers_may_be_alive": False}
    ops = [e.operation for e in guest_daemon.requests()]
    assert ops[0] == "exec_start" and ops[-1] == "exec_ack" and set(ops[1:-1]) == {"exec_poll"}


def test_stdin_bytes_then_eof_reach_cat_and_its_refusals_map_to_their_kinds(calls):
    lines = calls(start("cat", stdin=True),
                  {"call": "stdin", "data": "hello "},
                  {"call": "stdin", "data": "world", "eof": True},
                  {"call": "stdin", "data": "late"},
                  {"call": "wait_and_ack", "timeout": 10},
                  start("true"),
                  {"call": "stdin", "data": "x"})
    started, first, last, late, result, plain, refused = lines
    assert (first["written"], first["eof"]) == (6, False)
    assert (last["written"], last["eof"]) == (5, True)
    assert failure(late, None, "StdinClosed").endswith("410: stdin is closed")
    assert result["outcome"]["stdout"] == "hello world" and result["outcome"]["exit_code"] == 0
    assert failure(refused, None, "Conflict").endswith("409: stdin was not enabled for this exec")


def test_unknown_ids_duplicates_shells_and_users(calls):
    lines = calls({"call": "poll", "exec_id": "nobody-here"},
                  start("true", exec_id="twice"), start("true", exec_id="twice"),
                  start("true", shell="no-such-shell"), start("id", user="no-such-user"),
                  start("id", group="no-such-group"), start("true", exec_id=".."))
    unknown, ok, dup, shell, user, group, dots = lines
    failure(unknown, None, "NotFound")
    assert ok["ok"]
    failure(dup, None, "Conflict")
    for line in (shell, user, group):
        failure(line, None, "ProtocolError")
    assert dots["kind"] == "InvalidArg" and "exec_id" in dots["message"]


@pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")
def test_user_and_group_by_name_and_id_when_root(calls):
    lines = calls({"call": "run_sync", "options": {"command": ["id", "-u"], "user": "nobody"}},
                  {"call": "run_sync", "options": {"command": ["id", "-g"], "group": 65534}})
    assert [l["outcome"]["stdout"] for l in lines] == ["65534\n", "65534\n"]


def test_shells_cwd_env_and_image_env(calls, guest_daemon):
    os.makedirs(os.path.join(guest_daemon.root, "work"))
    guest_daemon.exec_settings.image_env = {"IMAGE_ONLY": "img", "BOTH": "image"}
    script = 'echo "$0|$IMAGE_ONLY|$BOTH|$MINE|$(pwd)"'
    lines = calls({"call": "run_sync", "options": {"command": [script], "shell": True, "cwd": "/work",
                                                   "env": {"MINE": "m", "BOTH": "mine"}, "inherit_image_env": True}},
                  {"call": "run_sync", "options": {"command": [script], "shell": "bash", "env": {"MINE": "m"}}},
                  start("true", cwd="/../.."))
    inherited, plain, outside = lines
    root = os.path.realpath(guest_daemon.root)
    assert inherited["outcome"]["stdout"] == f"/bin/sh|img|mine|m|{root}/work\n"
    assert plain["outcome"]["stdout"].endswith(f"||m|{root}\n")
    failure(outside, None, "ProtocolError")


def test_kill_of_a_running_group_then_of_a_vanished_one(calls):
    lines = calls(start("sleep", "30"), {"call": "kill"}, {"call": "wait_and_ack", "timeout": 10}, {"call": "kill"})
    _, killed, result, again = lines
    assert killed["killed"] is True
    assert result["outcome"]["signal"] == 9 and result["outcome"]["exit_code"] is None
    assert again["killed"] is False


def test_timeout_sec_terms_then_kills_the_group(calls, guest_daemon):
    guest_daemon.exec_settings.term_grace = 0.3
    lines = calls({"call": "run_sync", "options": {"command": ["sleep", "30"], "timeout_sec": 1}},
                  {"call": "run_sync", "options": {"command": ["sh", "-c", "trap '' TERM; sleep 30"],
                                                   "timeout_sec": 0.5}})
    termed, stubborn = lines
    assert termed["outcome"]["timed_out"] is True and termed["outcome"]["signal"] == 15
    assert 900 <= termed["elapsed_ms"] < 5000
    assert stubborn["outcome"]["timed_out"] is True and stubborn["outcome"]["signal"] == 9
    assert json.loads(guest_daemon.requests("exec_start")[0].body)["timeout_sec"] == 1.0


def test_an_id_that_needs_escaping_goes_start_poll_ack(calls, guest_daemon):
    lines = calls(start("true", exec_id="a/b?c d"), {"call": "wait", "timeout": 10}, {"call": "ack"})
    started, waited, acked = lines
    assert started["exec_id"] == "a/b?c d" and waited["exec_id"] == "a/b?c d"
    assert acked["phase"] == "acked"
    targets = {e.raw_target for e in guest_daemon.requests() if e.operation != "exec_start"}
    assert targets == {"/v1/exec/a%2Fb%3Fc%20d", "/v1/exec/a%2Fb%3Fc%20d/ack"}
    assert json.loads(guest_daemon.requests("exec_start")[0].body)["exec_id"] == "a/b?c d"


@pytest.mark.parametrize("marker", [None, "true", "01", "1"])
def test_poweroff_needs_the_header_exactly_1(calls, guest_daemon, marker):
    guest_daemon.poweroff_header = marker
    [line] = calls(start("true", poweroff_on_exit=True))
    ops = [e.operation for e in guest_daemon.requests()]
    if marker == "1":
        assert line["ok"] and ops == ["health", "exec_start"]
        assert guest_daemon.execs.get(line["exec_id"]).poweroff_on_exit is True
        body = guest_daemon.requests("exec_start")[0].body.decode()
        assert '"reap_group_on_exit":false,"poweroff_on_exit":true,"inherit_image_env":false}' in body
        assert guest_daemon.requests("health")[0].header("authorization") is None
    else:
        assert failure(line, "InvalidArg", None) == "poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT"
        assert ops == ["health"]


def test_refused_timeouts_send_nothing(calls, guest_daemon):
    lines = calls(start("true", timeout_sec="nan"), start("true", timeout_sec="-inf"), start("true", timeout_sec="inf"))
    nan, neg, inf = lines
    for line in (nan, neg):
        assert failure(line, "InvalidArg", None).startswith("the start request will not serialize: timeout_sec")
    assert inf["ok"]
    [entry] = guest_daemon.requests("exec_start")
    assert json.loads(entry.body)["timeout_sec"] is None


def test_output_caps_lingering_writers_reaping_and_procs(calls, guest_daemon):
    guest_daemon.exec_settings.output_cap = 1000
    guest_daemon.exec_settings.linger = 0.3
    lines = calls({"call": "run_sync", "options": {"command": ["sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a"]}},
                  {"call": "run_sync", "options": {"command": ["sh", "-c", "sleep 30 & echo up"]}},
                  {"call": "procs"},
                  start("sh", "-c", "sleep 30 & echo up", reap_group_on_exit=True),
                  {"call": "wait", "timeout": 10},
                  {"call": "procs"})
    capped, lingering, before, _, reaped, after = lines
    assert capped["outcome"]["truncated"] is True and capped["outcome"]["stdout"] == "a" * 1000
    assert lingering["outcome"]["writers_may_be_alive"] is True and lingering["outcome"]["stdout"] == "up\n"
    assert before["procs"] == []  # both acked
    assert reaped["outcome"]["writers_may_be_alive"] is False
    [group] = after["procs"]
    assert group["reap"] is True and group["child_exited"] is True and group["pids"] == []


def test_procs_lists_a_running_group_from_proc(calls, guest_daemon):
    lines = calls(start("sh", "-c", "sleep 30 & sleep 30", exec_id="p"), {"call": "sleep", "seconds": 0.2},
                  {"call": "procs"}, {"call": "kill"})
    [group] = lines[2]["procs"]
    assert group["exec_id"] == "p" and group["child_exited"] is False and group["reap"] is False
    assert group["pgid"] in group["pids"] and len(group["pids"]) == 3
