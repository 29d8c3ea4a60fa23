"""daemon_call's "calls" op driven from tests: one JSON line per call, against the guest-daemon
stand-in unless the call names another endpoint."""

import json
import subprocess

from build_tools import tool


def calls_runner(guest_daemon, make_peer_env):
    """run(*entries, **more) -> one JSON line per entry (stream calls: one per item), the
    trailing mint-count line dropped; `more` adds or replaces top-level members."""

    def run(*entries, **more):
        call = {"endpoint": guest_daemon.url(), "agent_token": guest_daemon.agent_token, "op": "calls",
                "calls": list(entries), **more}
        done = subprocess.run([tool("daemon_call")], input=json.dumps(call), env=make_peer_env(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        assert "proxy_mint_count" in lines[-1]
        return lines[:-1]

    return run


def start(*command, **options):
    return {"call": "start", "options": {"command": list(command), **options}}


def failure(line, kind, wire_kind):
    """kind None: the core's kind for that wire kind, whichever it is."""
    assert line["ok"] is False, line
    assert line["wire_kind"] == wire_kind and kind in (None, line["kind"]), line
    return line["message"]
