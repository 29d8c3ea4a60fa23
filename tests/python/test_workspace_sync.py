"""Sync into the guest's "/workspace" and directory download, through daemon_call against the
guest-daemon stand-in: what travels, what is removed, what is refused, and what lands locally."""

import io
import json
import os
import tarfile

import pytest

from daemon_calls import calls_runner
from peers.guest_daemon import Fault

MANIFEST = "/workspace/.tarnwick-sync-manifest.json"


@pytest.fixture
def files_call(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env, "files")


@pytest.fixture
def local(tmp_path):
    root = tmp_path / "src"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("a")
    (root / "sub" / "b.txt").write_text("bb")
    (root / "empty").mkdir()
    (root / "node_modules").mkdir()
    (root / "node_modules" / "m.js").write_text("never travels")
    return root


def sync(files_call, local, **options):
    [line] = files_call({"call": "sync_dir", "local": str(local), **options})
    line.pop("call", None)
    return line


def puts(guest_daemon):
    return [(e.method, e.path) for e in guest_daemon.requests() if e.method in ("PUT", "POST")]


def write_manifest(guest_daemon, text):
    path = guest_daemon.guest_path(MANIFEST)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_passes_send_only_what_changed(guest_daemon, files_call, local):
    first = sync(files_call, local)
    assert first == {"ok": True, "uploaded_bytes": first["uploaded_bytes"], "uploaded_members": 4, "deleted": 0,
                     "refused_deletions": 0, "full": True, "unchanged": False}
    assert os.path.isdir(guest_daemon.guest_path("/workspace/empty"))
    assert not os.path.exists(guest_daemon.guest_path("/workspace/node_modules"))
    manifest = json.load(open(guest_daemon.guest_path(MANIFEST)))
    assert manifest["dirs"] == ["empty", "sub"] and sorted(manifest["files"]) == ["a.txt", "sub/b.txt"]

    guest_daemon.journal.clear()
    again = sync(files_call, local)
    assert again["unchanged"] and not again["full"] and again["uploaded_bytes"] == 0, again
    assert puts(guest_daemon) == []  # no archive, no manifest rewrite

    (local / "sub" / "b.txt").unlink()
    guest_daemon.journal.clear()
    gone = sync(files_call, local)
    assert (gone["uploaded_members"], gone["uploaded_bytes"], gone["deleted"]) == (0, 0, 1), gone
    starts = [json.loads(e.body) for e in guest_daemon.requests("exec_start")]
    assert len(starts) == 1
    assert starts[0]["command"] == ["rm", "-rf", "--", "sub/b.txt"] and starts[0]["cwd"] == "/workspace", starts[0]
    assert not os.path.exists(guest_daemon.guest_path("/workspace/sub/b.txt"))

    guest_daemon.journal.clear()
    full = sync(files_call, local, full=True)
    assert full["full"] and full["uploaded_members"] == 3 and full["deleted"] == 0, full
    assert not any(e.method == "GET" and e.path == "/v1/fs/file" for e in guest_daemon.requests())


def test_guest_manifest_decides_removals_and_refusals(guest_daemon, files_call, local):
    sync(files_call, local)
    bad_keys = ["../x", "/etc/passwd", "a\\b", "a//b", "."]
    old = json.load(open(guest_daemon.guest_path(MANIFEST)))
    for key in bad_keys + ["-dash"]:
        old["files"][key] = "0" * 64
    write_manifest(guest_daemon, json.dumps(old))
    dash = guest_daemon.guest_path("/workspace/-dash")
    open(dash, "w").write("x")
    guest_daemon.journal.clear()
    report = sync(files_call, local, delete_timeout=2.5)
    assert (report["deleted"], report["refused_deletions"]) == (1, 5), report
    [start] = [json.loads(e.body) for e in guest_daemon.requests("exec_start")]
    assert start["command"] == ["rm", "-rf", "--", "-dash"] and start["timeout_sec"] == 2.5, start
    assert not os.path.exists(dash)
    rewritten = json.load(open(guest_daemon.guest_path(MANIFEST)))
    assert not set(bad_keys) & set(rewritten["files"])

    write_manifest(guest_daemon, "not json at all")
    invalid = sync(files_call, local)
    assert invalid["full"] and invalid["uploaded_members"] == 4 and invalid["deleted"] == 0, invalid


def test_failing_removal_keeps_the_old_manifest(guest_daemon, files_call, local):
    sync(files_call, local)
    old = open(guest_daemon.guest_path(MANIFEST)).read()
    (local / "a.txt").unlink()
    acked = {"exec_id": "x", "phase": "acked", "exit_code": 1, "signal": None, "timed_out": False, "stdout": "",
             "stderr": "", "truncated": False, "writers_may_be_alive": False}
    guest_daemon.script.add("exec_ack", Fault(status=200, body=acked))
    failed = sync(files_call, local)
    assert failed["ok"] is False and failed["kind"] == "ExecFailed", failed
    assert failed["message"] == ("the in-guest removal of 1 deleted path(s) failed: exit Some(1). The uploaded "
                                 "members landed; the guest manifest was left as it was, so the next sync will order "
                                 "these deletions again.")
    assert open(guest_daemon.guest_path(MANIFEST)).read() == old


def test_a_tree_over_budget_sends_nothing(guest_daemon, files_call, local):
    with open(local / "huge", "wb") as f:
        f.truncate(536_870_913)
    guest_daemon.journal.clear()
    over = sync(files_call, local)
    assert over["ok"] is False and over["kind"] == "InvalidArg", over
    assert over["message"].startswith(f"the tree exceeds the 512 MiB upload budget at {local}/"), over
    assert puts(guest_daemon) == []


def tar_of(*members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for name, kind, data, mode in members:
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, mode
            if kind == tarfile.SYMTYPE:
                info.linkname = "/etc/passwd"
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            tf.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buf.getvalue()


def test_download_writes_selected_regular_files(guest_daemon, files_call, tmp_path):
    archive = tar_of(("keep/a.log", tarfile.REGTYPE, b"log", 0o6755), (".git/config", tarfile.REGTYPE, b"no", 0o644),
                     ("../evil", tarfile.REGTYPE, b"no", 0o644), ("/etc/hosts", tarfile.REGTYPE, b"h", 0o644),
                     ("sym", tarfile.SYMTYPE, b"", 0o777), ("dev", tarfile.CHRTYPE, b"", 0o644))
    guest_daemon.script.add("tar_get", Fault(status=200, body=archive))
    out = tmp_path / "out"
    [down] = files_call({"call": "download_dir", "path": "/workspace", "local": str(out), "globs": ["**"]})
    assert down["ok"] and down["files"] == [{"path": "keep/a.log", "size": 3}, {"path": "/etc/hosts", "size": 1}], down
    assert (out / "etc" / "hosts").read_bytes() == b"h"
    assert os.stat(out / "keep" / "a.log").st_mode & 0o7000 == 0
    assert not (tmp_path / "evil").exists() and not (out / "sym").exists() and not (out / "dev").exists()

    guest_daemon.script.add("tar_get", Fault(status=200, body=archive))
    [bad] = files_call({"call": "download_dir", "path": "/workspace", "local": str(tmp_path / "x"), "globs": ["["]})
    assert bad["ok"] is False and bad["kind"] == "InvalidArg", bad
    assert bad["message"].startswith("artifacts glob [ does not compile: ")
    assert not (tmp_path / "x").exists()
