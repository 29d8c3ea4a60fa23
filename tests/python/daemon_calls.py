"""daemon_call's "calls" op driven from tests: one JSON line per call, against the guest-daemon
stand-in unless the call names another endpoint."""

import base64
import io
import json
import subprocess
import tarfile

from build_tools import tool


def calls_runner(guest_daemon, make_peer_env, op="calls"):
    """run(*entries, **more) -> one JSON line per entry (stream calls: one per item), the
    trailing mint-count line dropped; `more` adds or replaces top-level members. `op` is the
    tool's op whose list the entries are ("calls" or "files")."""

    def run(*entries, **more):
        call = {"endpoint": guest_daemon.url(), "agent_token": guest_daemon.agent_token, "op": op,
                op: list(entries), **more}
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


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def tar_bytes(members) -> bytes:
    """A GNU tar archive of (name, mode, content) members: bytes make a file, None a
    directory, a str a symbolic link to that target."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, mode, content in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if isinstance(content, bytes):
                info.size = len(content)
                t.addfile(info, io.BytesIO(content))
                continue
            if content is None:
                info.type = tarfile.DIRTYPE
            else:
                info.type, info.linkname = tarfile.SYMTYPE, content
            t.addfile(info)
    return out.getvalue()
