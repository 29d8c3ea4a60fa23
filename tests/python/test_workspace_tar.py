"""The workspace's archives read back by Python's tarfile and GNU tar, and archives that
tarfile writes unpacked by the workspace: only selected regular files land, never under
".git" or outside the directory."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile

import pytest
from build_tools import tool


def call(*args, stdin=b""):
    return subprocess.run([tool("workspace_call"), *map(str, args)], input=stdin, capture_output=True, timeout=120)


def ok(*args, stdin=b""):
    out = call(*args, stdin=stdin)
    assert out.returncode == 0, out.stderr.decode()
    return out.stdout


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    long_dir = root / ("d" * 60) / ("e" * 60)
    long_dir.mkdir(parents=True)
    (long_dir / "deep.txt").write_bytes(b"deep")
    (root / "empty").mkdir()
    (root / "a.txt").write_bytes(b"hello\n")
    (root / "exec.sh").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "exec.sh", 0o751)
    (root / "big.bin").write_bytes(os.urandom(70_000))
    os.symlink("a.txt", root / "link")
    os.symlink("t" * 150, root / "long-link")
    os.utime(root / "a.txt", (1_600_000_000, 1_600_000_000))
    return root


def test_tarfile_and_gnu_tar_read_what_collect_writes(tree, tmp_path):
    archive = ok("collect", tree)
    with tarfile.open(fileobj=io.BytesIO(archive)) as tf:
        members = {m.name: m for m in tf.getmembers()}
        long_name = "d" * 60 + "/" + "e" * 60 + "/deep.txt"
        assert set(members) == {"a.txt", "big.bin", "d" * 60, "d" * 60 + "/" + "e" * 60, long_name, "empty",
                                "exec.sh", "link", "long-link"}
        assert tf.extractfile("a.txt").read() == b"hello\n"
        assert tf.extractfile("big.bin").read() == (tree / "big.bin").read_bytes()
        assert tf.extractfile(long_name).read() == b"deep"
        assert members["a.txt"].mtime == 1_600_000_000
        assert members["exec.sh"].mode == 0o751
        assert members["a.txt"].uid == os.lstat(tree / "a.txt").st_uid
        assert members["empty"].isdir() and members["empty"].size == 0
        assert members["link"].issym() and members["link"].linkname == "a.txt" and members["link"].size == 0
        assert members["long-link"].linkname == "t" * 150
        assert all(m.devmajor == 0 and m.devminor == 0 for m in members.values())
    assert archive[257:265] == b"ustar  \0"

    listing = subprocess.run(["tar", "-tvf", "-"], input=archive, capture_output=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    assert listing.stderr == b""
    assert b"link -> a.txt" in listing.stdout
    out = tmp_path / "gnu"
    out.mkdir()
    subprocess.run(["tar", "-xf", "-", "-C", out], input=archive, check=True, timeout=60)
    assert (out / long_name).read_bytes() == b"deep"
    assert os.readlink(out / "long-link") == "t" * 150


def test_pack_orders_whole_names_and_hash_agrees_with_hashlib(tree):
    (tree / "a.b").write_bytes(b"")
    (tree / "a").mkdir()
    (tree / "a" / "b").write_bytes(b"x")
    archive = ok("pack", tree, "a/b", "a.b", "a")
    with tarfile.open(fileobj=io.BytesIO(archive)) as tf:
        assert tf.getnames() == ["a", "a.b", "a/b"]

    manifest = json.loads(ok("hash", tree))
    assert list(manifest) == ["version", "files", "symlinks", "dirs"]
    assert manifest["files"]["a.b"] == hashlib.sha256(b"").hexdigest()
    assert manifest["files"]["big.bin"] == hashlib.sha256((tree / "big.bin").read_bytes()).hexdigest()
    assert manifest["symlinks"] == {"link": "a.txt", "long-link": "t" * 150}
    assert manifest["dirs"] == sorted(manifest["dirs"]) and "empty" in manifest["dirs"]


def tar_of(members, fmt=tarfile.GNU_FORMAT):
    """An archive of (name, kind, data, extra) members as tarfile writes them."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for name, kind, data, extra in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mtime = 1_500_000_000
            info.mode = extra.get("mode", 0o644)
            info.linkname = extra.get("linkname", "")
            if kind in (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE):
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            else:
                tf.addfile(info)
    return buf.getvalue()


def unpack(local, globs, archive):
    return call("unpack", local, *globs, stdin=archive)


@pytest.mark.parametrize("fmt", [tarfile.GNU_FORMAT, tarfile.PAX_FORMAT])
def test_unpack_writes_only_selected_regular_files(tmp_path, fmt):
    long_path = "p" * 120 + "/long.txt"
    archive = tar_of([
        ("keep.txt", tarfile.REGTYPE, b"k", {}),
        ("old-style", tarfile.AREGTYPE, b"nul type flag", {}),
        ("logs/a/b.log", tarfile.REGTYPE, b"log", {}),
        (".git/config", tarfile.REGTYPE, b"no", {}),
        ("dir/.git/HEAD", tarfile.REGTYPE, b"no", {}),
        ("../evil", tarfile.REGTYPE, b"no", {}),
        ("a/../../b", tarfile.REGTYPE, b"no", {}),
        ("/etc/hosts", tarfile.REGTYPE, b"h", {}),
        (long_path, tarfile.REGTYPE, b"long", {}),
        ("sym", tarfile.SYMTYPE, b"", {"linkname": "/etc/passwd"}),
        ("hard", tarfile.LNKTYPE, b"", {"linkname": "keep.txt"}),
        ("dev", tarfile.CHRTYPE, b"", {}),
        ("fifo", tarfile.FIFOTYPE, b"", {}),
        ("contig", tarfile.CONTTYPE, b"c", {}),
        ("dirmember", tarfile.DIRTYPE, b"", {}),
        ("suid", tarfile.REGTYPE, b"s", {"mode": 0o6755}),
    ], fmt)
    local = tmp_path / "out"
    out = unpack(local, ["**"], archive)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [["keep.txt", 1], ["old-style", 13], ["logs/a/b.log", 3], ["/etc/hosts", 1],
                                      [long_path, 4], ["suid", 1]]
    assert (local / "etc" / "hosts").read_bytes() == b"h"
    assert (local / long_path).read_bytes() == b"long"
    assert sorted(os.listdir(local)) == sorted(["keep.txt", "old-style", "logs", "etc", "p" * 120, "suid"])
    assert not (tmp_path / "evil").exists() and not (tmp_path / "b").exists()
    mode = os.stat(local / "suid").st_mode
    assert mode & 0o7000 == 0 and mode & 0o700 == 0o700
    assert os.stat(local / "keep.txt").st_mtime == 1_500_000_000

    logs = unpack(tmp_path / "logs", ["*.log"], archive)
    assert json.loads(logs.stdout) == [["logs/a/b.log", 3]]
    assert json.loads(unpack(tmp_path / "none", [], archive).stdout) == []
    assert not (tmp_path / "none").exists()


def test_unpack_refusals(tmp_path):
    archive = tar_of([("x", tarfile.REGTYPE, b"x", {}), ("sub/y", tarfile.REGTYPE, b"y", {})])
    bad = unpack(tmp_path / "out", ["**", "["], archive)
    assert bad.returncode == 1
    assert bad.stderr.decode().startswith("artifacts glob [ does not compile: ")
    assert not (tmp_path / "out").exists()

    outside = tmp_path / "outside"
    outside.mkdir()
    local = tmp_path / "local"
    local.mkdir()
    os.symlink(outside, local / "sub")
    escaped = unpack(local, ["**"], archive)
    assert escaped.returncode == 1
    assert escaped.stderr.decode().startswith("writing sub/y: trying to unpack outside of destination path: ")
    assert os.listdir(outside) == []
    assert (local / "x").read_bytes() == b"x"  # written before the failure, and kept

    broken = unpack(tmp_path / "t", ["**"], archive[:700])
    assert broken.returncode == 1
    assert broken.stderr.decode().startswith("writing x: failed to unpack `")


def test_unpack_replaces_a_file_with_a_new_inode(tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    (local / "x").write_bytes(b"old")
    os.link(local / "x", tmp_path / "hard")
    before = os.stat(local / "x").st_ino
    out = unpack(local, ["x"], tar_of([("x", tarfile.REGTYPE, b"new", {})]))
    assert out.returncode == 0, out.stderr
    assert (local / "x").read_bytes() == b"new"
    assert os.stat(local / "x").st_ino != before
    assert (tmp_path / "hard").read_bytes() == b"old"


def test_gnu_tar_archive_unpacks(tmp_path):
    if shutil.which("tar") is None:
        pytest.skip("no GNU tar")
    src = tmp_path / "src"
    (src / "n" / ("q" * 110)).mkdir(parents=True)
    (src / "n" / ("q" * 110) / "f").write_bytes(b"gnu")
    archive = subprocess.run(["tar", "-cf", "-", "-C", src, "."], capture_output=True, check=True, timeout=60).stdout
    out = unpack(tmp_path / "out", ["**/f"], archive)
    assert json.loads(out.stdout) == [["./n/" + "q" * 110 + "/f", 3]]
    assert (tmp_path / "out" / "n" / ("q" * 110) / "f").read_bytes() == b"gnu"
