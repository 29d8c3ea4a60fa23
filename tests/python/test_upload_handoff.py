"""The upload ownership hand-off for real: the stand-in's default user, its commands running
the hand-off script with dash and GNU coreutils in the guest's mount namespace, the files
landing with the user's ownership. Switching users and mounting need root."""

import json
import os
import threading

import pytest

from daemon_calls import b64, calls_runner, tar_bytes
from peers.guest_daemon import Fault

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="the hand-off switches users and mounts: needs root")
NOBODY = 65534
PROBE = ["/bin/sh", "-c", "id -u; id -g"]


@pytest.fixture
def files_call(guest_daemon, make_peer_env):
    return calls_runner(guest_daemon, make_peer_env, "files")


@pytest.fixture
def nobody(guest_daemon):
    guest_daemon.set_default_user(NOBODY, NOBODY)
    return guest_daemon


def commands(guest_daemon) -> list[str]:
    """The hand-off commands started so far: "probe" or the script's operation, "@root" added
    for those started as user 0."""
    out = []
    for e in guest_daemon.requests("exec_start"):
        body = json.loads(e.body)
        argv = body["command"]
        name = "probe" if argv == PROBE else argv[4] if argv[3:4] == ["tarnwick-upload"] else "?"
        out.append(name + ("@root" if body.get("user") == 0 else ""))
    return out


def stages(guest_daemon) -> list[str]:
    return [n for n in os.listdir(guest_daemon.guest_path("/tmp")) if n.startswith(".tarnwick-upload-")]


def owner(path) -> tuple[int, int, int]:
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777


def test_a_marker_other_than_1_refuses_every_upload(guest_daemon, files_call):
    guest_daemon.default_user_marker = "yes"
    [line] = files_call({"call": "upload_file", "path": "/x", "data": "x"})
    assert (line["ok"], line["kind"], line["wire_kind"]) == (False, "ExecFailed", None), line
    assert line["message"] == "invalid default user capability marker"
    assert commands(guest_daemon) == [] and not guest_daemon.requests("file_put")


@as_root
def test_a_root_default_user_is_written_in_place_after_one_probe(guest_daemon, files_call):
    guest_daemon.set_default_user(0, 0)
    lines = files_call({"call": "upload_file", "path": "relative/x", "data": "a"},
                       {"call": "upload_file", "path": "/srv/y", "data": "b", "mode": "0600"})
    assert all(line["ok"] for line in lines), lines
    assert commands(guest_daemon) == ["probe"]
    assert [e.raw_target for e in guest_daemon.requests("file_put")] == [
        "/v1/fs/file?path=relative%2Fx", "/v1/fs/file?path=%2Fsrv%2Fy&mode=0600"]


@as_root
def test_a_file_lands_owned_by_the_default_user_and_the_stage_is_gone(nobody, files_call):
    lines = files_call({"call": "upload_file", "path": "/workspace/app/conf d/a.txt", "data": "secret", "mode": "0640"},
                       {"call": "upload_file", "path": "/workspace/top", "data": ""})
    assert all(line["ok"] for line in lines), lines
    place = nobody.guest_path("/workspace/app/conf d/a.txt")
    assert open(place).read() == "secret"
    assert owner(place) == (NOBODY, NOBODY, 0o640)
    assert owner(os.path.dirname(place))[:2] == (NOBODY, NOBODY)  # parents made by the user
    assert owner(nobody.guest_path("/workspace"))[:2] == (NOBODY, NOBODY)
    assert owner(nobody.guest_path("/workspace/top"))[:2] == (NOBODY, NOBODY)
    assert stages(nobody) == []
    assert commands(nobody) == ["probe"] + ["prepare@root", "handoff@root", "install-file"] * 2
    assert [e.raw_target.split("%2Fpayload")[-1] for e in nobody.requests("file_put")] == ["&mode=0640", ""]
    assert all(e.raw_target.startswith("/v1/fs/file?path=%2Ftmp%2F.tarnwick-upload-")
               for e in nobody.requests("file_put"))


@as_root
def test_a_tree_is_installed_by_the_default_user_with_its_modes(nobody, files_call):
    tree = tar_bytes([("d", 0o750, None), ("d/f", 0o640, b"leaf"), (".hidden", 0o600, b"h"),
                      ("..odd", 0o755, None), ("d/.x", 0o700, None), ("lnk", 0o777, "d/f")])
    os.makedirs(nobody.guest_path("/workspace/tree/d"))  # the user's own, existing: keeps its mode
    for place in ("/workspace/tree", "/workspace/tree/d"):
        os.chown(nobody.guest_path(place), NOBODY, NOBODY)
    os.chmod(nobody.guest_path("/workspace/tree/d"), 0o777)
    [line] = files_call({"call": "upload_tar", "path": "/workspace/tree", "data_b64": b64(tree)})
    assert line["ok"], line
    root = nobody.guest_path("/workspace/tree")
    assert owner(os.path.join(root, "d/f")) == (NOBODY, NOBODY, 0o640)
    assert owner(os.path.join(root, ".hidden")) == (NOBODY, NOBODY, 0o600)
    assert owner(os.path.join(root, "..odd")) == (NOBODY, NOBODY, 0o755)
    assert owner(os.path.join(root, "d/.x")) == (NOBODY, NOBODY, 0o700)
    assert owner(os.path.join(root, "d"))[2] == 0o777
    assert os.readlink(os.path.join(root, "lnk")) == "d/f"
    assert stages(nobody) == []
    assert commands(nobody) == ["probe", "prepare@root", "handoff@root", "install-tar"]


@as_root
def test_no_write_goes_through_a_planted_symbolic_link(nobody, files_call):
    os.makedirs(nobody.guest_path("/tmp/elsewhere"))
    os.makedirs(nobody.guest_path("/workspace"), exist_ok=True)
    os.symlink("/tmp/elsewhere", nobody.guest_path("/workspace/link"))
    lines = files_call({"call": "upload_file", "path": "/workspace/link/x", "data": "x"},
                       {"call": "upload_tar", "path": "/workspace/link/t", "data_b64": b64(b"")})
    for line in lines:
        assert (line["ok"], line["kind"]) == (False, "ExecFailed"), line
        assert line["message"] == ("upload ownership handoff failed: "
                                   "refusing upload through a symbolic link: /workspace/link")
    assert os.listdir(nobody.guest_path("/tmp/elsewhere")) == []
    assert commands(nobody) == ["probe", "prepare@root", "prepare@root"]
    assert stages(nobody) == [] and not nobody.requests("file_put")


@as_root
def test_a_link_planted_inside_an_existing_tree_stops_the_install(nobody, files_call):
    os.makedirs(nobody.guest_path("/tmp/elsewhere"))
    os.makedirs(nobody.guest_path("/workspace/tree"))
    os.symlink("/tmp/elsewhere", nobody.guest_path("/workspace/tree/d"))
    [line] = files_call({"call": "upload_tar", "path": "/workspace/tree", "data_b64": b64(tar_bytes([("d/f", 0o644, b"1")]))})
    assert line["message"] == ("upload ownership handoff failed: "
                               "refusing upload through a symbolic link: /workspace/tree/d"), line
    assert os.listdir(nobody.guest_path("/tmp/elsewhere")) == []
    # The install failed after the hand-off: the user's clean-up removed the stage it owns.
    assert commands(nobody) == ["probe", "prepare@root", "handoff@root", "install-tar", "cleanup"]
    assert stages(nobody) == []


@as_root
def test_bad_targets_are_refused_before_any_command(nobody, files_call):
    lines = files_call(*[{"call": "upload_file", "path": p, "data": "x"} for p in ("relative/x", "/", "/srv/dir/")])
    for line in lines:
        assert (line["ok"], line["kind"]) == (False, "InvalidArg"), line
        assert line["message"] == "a non-root upload needs an absolute path without a trailing slash"
    assert commands(nobody) == ["probe"]


@as_root
def test_concurrent_first_uploads_make_one_probe(nobody, files_call):
    lines = files_call({"call": "upload_file", "path": "/workspace/same", "data": "x", "concurrent": 5})
    assert all(line["ok"] for line in lines) and len(lines) == 5, lines
    assert len(nobody.requests("health")) == 1
    assert commands(nobody).count("probe") == 1
    assert commands(nobody).count("install-file") == 5


@as_root
def test_a_replaced_file_is_never_seen_missing_or_part_written(nobody, files_call):
    # The stage in /tmp is another mount than /workspace, so the move there is a copy; uploads
    # racing to one name must each succeed, and a reader sees the old file or a new one whole.
    target = nobody.guest_path("/workspace/same")
    data = "y" * (16 << 20)
    [first] = files_call({"call": "upload_file", "path": "/workspace/same", "data": "x"})
    assert first["ok"], first
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            try:
                seen.add(os.stat(target).st_size)
            except FileNotFoundError:
                seen.add("missing")

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        lines = files_call({"call": "upload_file", "path": "/workspace/same", "data": data, "concurrent": 3})
    finally:
        done.set()
        watcher.join()
    assert [line["ok"] for line in lines] == [True] * 3, [line for line in lines if not line["ok"]]
    assert seen <= {1, len(data)}, seen
    assert os.path.getsize(target) == len(data)
    assert [n for n in os.listdir(os.path.dirname(target)) if n.startswith(".tarnwick-upload-")] == []


@as_root
@pytest.mark.parametrize("status", [413, 507])
def test_a_refused_payload_write_leaves_no_stage(nobody, files_call, status):
    nobody.script.add("file_put", Fault(status=status, body=b"no room"))
    [line] = files_call({"call": "upload_file", "path": "/workspace/x", "data": "x"})
    assert line["ok"] is False and line["message"].startswith("PUT /v1/fs/file?path=%2Ftmp%2F.tarnwick-upload-"), line
    # The user cannot remove root's private stage; root then does, as it is still private.
    assert commands(nobody) == ["probe", "prepare@root", "cleanup", "cleanup-private@root"]
    assert stages(nobody) == []
    assert not os.path.exists(nobody.guest_path("/workspace/x"))


@as_root
def test_each_operation_refuses_what_it_must(nobody, files_call):
    os.makedirs(nobody.guest_path("/tmp/handed"), mode=0o700)
    os.chown(nobody.guest_path("/tmp/handed"), NOBODY, NOBODY)
    unknown, private, no_args, tmp_open = files_call(
        {"call": "run_upload_script", "operation": "format-disk", "args": [], "as_root": True},
        {"call": "run_upload_script", "operation": "cleanup-private", "args": ["/tmp/handed"], "as_root": True},
        {"call": "run_upload_script", "operation": "prepare", "args": [], "as_root": True},
        {"call": "run_upload_script", "operation": "handoff", "args": ["/tmp/none", "1", "1"], "as_root": True},
    )
    assert unknown["message"] == "upload ownership handoff failed: unknown upload operation"
    assert private["message"].startswith("upload ownership handoff failed: "), private
    assert os.path.isdir(nobody.guest_path("/tmp/handed"))  # a stage no longer root's stays
    assert no_args["ok"] is False and tmp_open["ok"] is False
    os.chmod(nobody.guest_path("/tmp"), 0o777)  # writable by all and not sticky
    [line] = files_call({"call": "upload_file", "path": "/workspace/x", "data": "x"})
    assert line["message"] == "upload ownership handoff failed: /tmp is writable by others and not sticky", line


@as_root
def test_a_workspace_sync_hands_the_tree_to_the_default_user(nobody, files_call, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f.txt").write_text("f")
    [report] = files_call({"call": "sync_dir", "local": str(tmp_path)})
    assert report["ok"] and report["full"], report
    for place in ("/workspace/d/f.txt", "/workspace/.tarnwick-sync-manifest.json"):
        assert owner(nobody.guest_path(place))[:2] == (NOBODY, NOBODY), place
    assert commands(nobody) == ["probe", "prepare@root", "handoff@root", "install-tar",
                                "prepare@root", "handoff@root", "install-file"]
    assert stages(nobody) == []
