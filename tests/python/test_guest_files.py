"""The guest file calls and uploads end to end: sessions built through the system adapters
against the guest-daemon stand-in's file and tar routes, driven through daemon_call."""

import base64
import io
import os
import tarfile

import pytest

from daemon_calls import b64, calls_runner, tar_bytes
from peers.guest_daemon import Fault


@pytest.fixture
def files_call(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env, "files")


def body(line) -> bytes:
    assert line["ok"], line
    return base64.b64decode(line["body_b64"])


def test_targets_travel_byte_exact_and_each_upload_is_one_put_without_the_marker(guest_daemon, files_call):
    lines = files_call(
        {"call": "upload_file", "path": "/etc/app.conf", "data": "a=1\n"},
        {"call": "upload_file", "path": "/etc/app.conf", "data": "", "mode": "0644"},
        {"call": "upload_file", "path": "/srv/a&b?c d/\u00e9.txt", "data": "x"},
        {"call": "upload_file", "path": "relative/x", "data": "rel"},
        {"call": "upload_tar", "path": "/srv/tree", "data_b64": b64(tar_bytes([("f", 0o600, b"1")]))},
    )
    assert all(line["ok"] for line in lines), lines
    puts = [e for e in guest_daemon.requests() if e.method == "PUT"]
    assert [e.raw_target for e in puts] == [
        "/v1/fs/file?path=%2Fetc%2Fapp.conf",
        "/v1/fs/file?path=%2Fetc%2Fapp.conf&mode=0644",
        "/v1/fs/file?path=%2Fsrv%2Fa%26b%3Fc%20d%2F%C3%A9.txt",
        "/v1/fs/file?path=relative%2Fx",
        "/v1/fs/tar?path=%2Fsrv%2Ftree",
    ]
    assert [e.header("content-type") for e in puts] == ["application/octet-stream"] * 4 + ["application/x-tar"]
    assert puts[1].body == b"" and puts[1].header("content-length") in (None, "0")
    # One health read decided the road for every upload; no command ran.
    assert [e.operation for e in guest_daemon.requests() if e.method != "PUT"] == ["health"]
    assert open(guest_daemon.guest_path("/srv/a&b?c d/\u00e9.txt"), "rb").read() == b"x"
    assert open(guest_daemon.guest_path("/relative/x"), "rb").read() == b"rel"
    assert os.stat(guest_daemon.guest_path("/etc/app.conf")).st_mode & 0o7777 == 0o644
    assert os.stat(guest_daemon.guest_path("/srv/tree/f")).st_mode & 0o7777 == 0o600


def test_files_and_trees_come_back_as_they_were_written(guest_daemon, files_call):
    data = bytes(range(256)) * 3
    tree = tar_bytes([("d", 0o750, None), ("d/f", 0o640, b"leaf"), (".hidden", 0o644, b"h")])
    put, put_tree, got, read, packed, missing = files_call(
        {"call": "put_file", "path": "/data/blob", "data_b64": b64(data), "mode": "0600"},
        {"call": "put_tar", "path": "/data/tree", "data_b64": b64(tree)},
        {"call": "get_file", "path": "/data/blob"},
        {"call": "read_guest_file", "path": "/data/tree/d/f"},
        {"call": "download_tar", "path": "/data/tree"},
        {"call": "get_file", "path": "/data/none"},
    )
    assert put["ok"] and put_tree["ok"], (put, put_tree)
    assert body(got) == data and got["size"] == len(data)
    assert body(read) == b"leaf"
    with tarfile.open(fileobj=io.BytesIO(body(packed))) as t:
        members = {m.name: m for m in t.getmembers()}
        assert set(members) == {".hidden", "d", "d/f"}
        assert members["d"].mode == 0o750 and t.extractfile("d/f").read() == b"leaf"
    assert (missing["ok"], missing["wire_kind"]) == (False, "NotFound"), missing
    assert missing["message"] == "GET /v1/fs/file?path=%2Fdata%2Fnone -> 404: no file /data/none"


def test_a_downloaded_archive_is_the_daemons_body_exactly(guest_daemon, files_call):
    os.makedirs(guest_daemon.guest_path("/t"))
    odd = b"not a tar at all \x00\xff" * 100
    guest_daemon.script.add("tar_get", Fault(status=200, body=odd), Fault(status=200, body=b""))
    verbatim, empty = files_call({"call": "download_tar", "path": "/t"}, {"call": "download_tar", "path": "/t"})
    assert body(verbatim) == odd
    assert empty == {"ok": True, "body_b64": "", "size": 0, "call": "download_tar"}


def test_existence_is_told_apart_from_every_other_refusal(guest_daemon, files_call):
    os.makedirs(guest_daemon.guest_path("/e"))
    open(guest_daemon.guest_path("/e/empty"), "wb").close()
    absent, empty = files_call({"call": "file_exists", "path": "/e/none"}, {"call": "file_exists", "path": "/e/empty"})
    assert (absent["exists"], empty["exists"]) == (False, True)
    [refused] = files_call({"call": "file_exists", "path": "/e/empty"}, agent_token="wrong")
    assert (refused["ok"], refused["kind"], refused["wire_kind"]) == (False, "Credentials", "Unauthorized"), refused
    guest_daemon.script.add("file_get", Fault(status=500, body=b"boom"))
    [failed] = files_call({"call": "file_exists", "path": "/e/empty"})
    assert failed["wire_kind"] == "ServerError", failed


@pytest.mark.parametrize("status,wire_kind", [(413, "TooLarge"), (507, "InsufficientStorage")])
def test_refused_writes_are_their_errors(guest_daemon, files_call, status, wire_kind):
    guest_daemon.script.add("file_put", Fault(status=status, body=b"no"))
    [line] = files_call({"call": "upload_file", "path": "/x", "data": "x"})
    assert line["ok"] is False and line["wire_kind"] == wire_kind, line
    assert not os.path.exists(guest_daemon.guest_path("/x"))


def test_the_workspace_passes_run_over_the_sessions_file_calls(guest_daemon, files_call, tmp_path):
    local = tmp_path / "src"
    (local / "sub").mkdir(parents=True)
    (local / "a.txt").write_text("a")
    (local / "sub" / "b.txt").write_text("bb")
    first, again = files_call({"call": "sync_dir", "local": str(local)}, {"call": "sync_dir", "local": str(local)})
    assert first["ok"] and first["full"] and first["uploaded_members"] >= 2, first
    assert again["ok"] and again["unchanged"], again
    assert open(guest_daemon.guest_path("/workspace/sub/b.txt")).read() == "bb"
    assert os.path.isfile(guest_daemon.guest_path("/workspace/.tarnwick-sync-manifest.json"))

    (local / "sub" / "b.txt").unlink()
    [gone] = files_call({"call": "sync_dir", "local": str(local)})
    assert gone["ok"] and gone["deleted"] == 1, gone
    assert not os.path.exists(guest_daemon.guest_path("/workspace/sub/b.txt"))

    out = tmp_path / "out"
    [down] = files_call({"call": "download_dir", "path": "/workspace", "local": str(out), "globs": ["*.txt"]})
    assert down["ok"], down
    assert [f["path"] for f in down["files"]] == ["a.txt"]
    assert (out / "a.txt").read_text() == "a"


def test_the_stand_in_keeps_every_write_inside_its_guest_root(guest_daemon, files_call, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(str(outside), guest_daemon.guest_path("/out"))
    climbed, linked = files_call({"call": "put_file", "path": "/../../x", "data": "x"},
                                 {"call": "put_file", "path": "/out/x", "data": "x"})
    assert climbed["ok"] and os.path.isfile(guest_daemon.guest_path("/x")), climbed
    assert (linked["ok"], linked["wire_kind"]) == (False, "ProtocolError"), linked
    assert list(outside.iterdir()) == []
