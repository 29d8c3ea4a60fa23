"""The Session's file methods against the guest-daemon stand-in: argument forms, the line
range checked after the session is taken, targets as they travel, and the twins."""

import asyncio
import io
import os
import tarfile

import pytest

import _tarnwick_testing as testing
import tarnwick
from peers.guest_daemon import Fault

START_ZERO = ("start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller working from 0-based "
              "offsets wants start_line=1.")
INVERTED = ("end_line {} is before start_line {}. Both bounds are 1-based and inclusive, so end_line must be at "
            "least start_line. An end_line past the last line is fine and reads through EOF; this refusal is for an "
            "inverted range, which no file can satisfy.")


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def run(coro):
    return asyncio.run(coro)


def file_targets(daemon):
    return [e.raw_target for e in daemon.requests() if e.path == "/v1/fs/file"]


def test_signatures_and_docstrings():
    S = tarnwick.Session
    assert S.upload_file.__text_signature__ == "($self, path, data, *, mode=None)"
    assert S.upload_tar.__text_signature__ == "($self, remote, archive)"
    assert S.download_file_async.__text_signature__ == "($self, path, *, start_line=None, end_line=None)"
    assert S.download_tar.__text_signature__ == "($self, remote)"
    assert S.file_exists.__text_signature__ == "($self, path)"
    firsts = {"upload_file": "Writes one file, creating parents.",
              "upload_tar": "Extracts pre-built tar bytes under `remote`.",
              "download_file": "Reads one file, or lines `start_line` through `end_line` of it.",
              "download_tar": "The raw tar bytes of a remote tree.",
              "file_exists": "Whether a path exists, distinguishing absence from every other refusal."}
    for name, first in firsts.items():
        assert getattr(S, name).__doc__.splitlines()[0] == first
        assert getattr(S, name + "_async").__doc__ == f"The awaitable twin of `{name}`."


@pytest.mark.parametrize("kw,expected", [
    ({"start_line": 0}, tarnwick.InvalidArgError(START_ZERO)),
    ({"start_line": 0, "end_line": 3}, tarnwick.InvalidArgError(START_ZERO)),
    ({"end_line": 0}, tarnwick.InvalidArgError(INVERTED.format(0, 1))),
    ({"start_line": 7, "end_line": 6}, tarnwick.InvalidArgError(INVERTED.format(6, 7))),
    ({"start_line": -1}, OverflowError()),
    ({"end_line": "3"}, TypeError()),
])
def test_refused_ranges_send_nothing(session, guest_daemon, kw, expected):
    for call in (lambda: session.download_file("/f", **kw), lambda: run(session.download_file_async("/f", **kw))):
        with pytest.raises(type(expected)) as e:
            call()
        if isinstance(expected, tarnwick.InvalidArgError):
            assert str(e.value) == str(expected.args[0])
    assert guest_daemon.requests() == []


def test_ranges_travel_as_given_and_the_daemon_slices(session, guest_daemon):
    os.makedirs(guest_daemon.guest_path("/d"))
    lines = b"".join(b"line %d\n" % n for n in range(1, 51))
    with open(guest_daemon.guest_path("/d/f"), "wb") as f:
        f.write(lines)
    assert session.download_file("/d/f", start_line=5, end_line=5) == b"line 5\n"
    assert session.download_file("/d/f", start_line=49) == b"line 49\nline 50\n"
    assert run(session.download_file_async("/d/f", end_line=2)) == b"line 1\nline 2\n"
    assert session.download_file("/d/f", start_line=50, end_line=400) == b"line 50\n"
    assert session.download_file("/d/f") == lines
    assert file_targets(guest_daemon) == [
        "/v1/fs/file?path=%2Fd%2Ff&start_line=5&end_line=5",
        "/v1/fs/file?path=%2Fd%2Ff&start_line=49",
        "/v1/fs/file?path=%2Fd%2Ff&end_line=2",
        "/v1/fs/file?path=%2Fd%2Ff&start_line=50&end_line=400",
        "/v1/fs/file?path=%2Fd%2Ff",
    ]


class Blob(bytes):
    pass


def test_uploads_take_bytes_alone_and_encode_their_targets(session, guest_daemon):
    for bad in (bytearray(b"x"), memoryview(b"x"), "x", [120]):
        with pytest.raises(TypeError, match="data"):
            session.upload_file("/u/x", bad)
        with pytest.raises(TypeError, match="archive"):
            session.upload_tar("/u", bad)
    with pytest.raises(TypeError, match="data"):
        run(session.upload_file_async("/u/x", 5))
    with pytest.raises(TypeError, match="mode"):
        session.upload_file("/u/x", b"x", mode=0o755)
    assert guest_daemon.requests() == []
    assert session.upload_file("/u/a&b?c d/\u00e9", Blob(b"sub")) is None
    assert run(session.upload_file_async("/u/empty", b"", mode="0600")) is None
    assert open(guest_daemon.guest_path("/u/a&b?c d/\u00e9"), "rb").read() == b"sub"
    assert os.path.getsize(guest_daemon.guest_path("/u/empty")) == 0
    assert os.stat(guest_daemon.guest_path("/u/empty")).st_mode & 0o777 == 0o600
    puts = [e.raw_target for e in guest_daemon.requests() if e.method == "PUT"]
    assert puts == ["/v1/fs/file?path=%2Fu%2Fa%26b%3Fc%20d%2F%C3%A9", "/v1/fs/file?path=%2Fu%2Fempty&mode=0600"]


def test_a_tar_archive_lands_and_comes_back(session, guest_daemon):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        info = tarfile.TarInfo("dir/leaf")
        info.size = 4
        t.addfile(info, io.BytesIO(b"leaf"))
    session.upload_tar("/t", out.getvalue())
    assert open(guest_daemon.guest_path("/t/dir/leaf"), "rb").read() == b"leaf"
    for packed in (session.download_tar("/t"), run(session.download_tar_async("/t"))):
        with tarfile.open(fileobj=io.BytesIO(packed)) as t:
            assert t.extractfile("dir/leaf").read() == b"leaf"
    odd = b"verbatim \x00\xff"
    guest_daemon.script.add("tar_get", Fault(status=200, body=odd))
    assert session.download_tar("/t") == odd


def test_existence_against_refusals(session, guest_daemon):
    os.makedirs(guest_daemon.guest_path("/e"))
    open(guest_daemon.guest_path("/e/empty"), "wb").close()
    assert (session.file_exists("/e/none"), session.file_exists("/e/empty")) == (False, True)
    assert run(session.file_exists_async("/e/empty")) is True
    # Over the body cap: answered at the head, not collected.
    with open(guest_daemon.guest_path("/e/sparse"), "wb") as f:
        f.truncate(600 << 20)
    assert session.file_exists("/e/sparse") is True
    with pytest.raises(tarnwick.ProtocolError) as big:
        session.download_file("/e/sparse")
    assert big.value.wire_kind == "TooLarge"
    wrong = tarnwick.Session.direct(guest_daemon.url(), "wrong")
    with pytest.raises(tarnwick.CredentialsError):
        wrong.file_exists("/e/empty")
    guest_daemon.script.add("file_get", Fault(status=500, body=b"boom"))
    with pytest.raises(tarnwick.RozuzedError) as e:
        session.file_exists("/e/empty")
    assert e.value.wire_kind == "ServerError"


def test_a_cancelled_download_yields_nothing(session, guest_daemon):
    os.makedirs(guest_daemon.guest_path("/c"))
    guest_daemon.script.add("tar_get", Fault(delay=2.0))

    async def scenario():
        task = asyncio.ensure_future(session.download_tar_async("/c"))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())


def test_a_held_session_without_a_live_one_is_refused_before_the_range(session, guest_daemon):
    cell = testing.sandbox_cell(session)
    held = cell.session()
    cell.publish("TERMINATED")
    cell.drop_session()
    calls = [lambda: held.download_file("/f", start_line=0), lambda: held.upload_file("/f", b"x"),
             lambda: held.upload_tar("/d", b""), lambda: held.download_tar("/d"), lambda: held.file_exists("/f"),
             lambda: run(held.download_file_async("/f", start_line=0))]
    for call in calls:
        with pytest.raises(tarnwick.PreconditionError, match="it is TERMINATED"):
            call()
    assert guest_daemon.requests() == []
