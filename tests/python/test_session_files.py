"""The Session's file methods against the guest-daemon stand-in: argument forms, the line
range checked after the session is taken, targets as they travel, and the twins."""

import asyncio
import io
import os
import subprocess
import sys
import tarfile

import pytest

import _tarnwick_testing as testing
import tarnwick
from frame_helpers import THREADS, run_fresh, seconds_on_threads
from peers.guest_daemon import Fault
from peers.scripting import Answer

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


NO_COPY = """
import asyncio, resource, sys
import tarnwick
url, token, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
session = tarnwick.Session.direct(url, token)
session.file_exists("/warm")  # the runtime, its threads and a connection come before the baseline
asyncio.run(session.file_exists_async("/warm"))
payload = b"z" * size  # written, so its pages count
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
base = peak()
session.upload_file("/big/blocking", payload)
blocking = peak() - base
asyncio.run(session.upload_tar_async("/big/twin", payload))
print(blocking, peak() - base)
"""


def test_uploads_read_the_callers_buffer_in_place(session, guest_daemon):
    # In a process of its own, so that the stand-in's copy of what it receives does not count.
    size = 256 << 20
    os.makedirs(guest_daemon.guest_path("/big"))
    guest_daemon.script.add("tar_put", Fault(status=200, body=b""))  # answered unpacked: only the upload counts
    out = subprocess.run([sys.executable, "-c", NO_COPY, guest_daemon.url(), guest_daemon.agent_token, str(size)],
                         capture_output=True, text=True, timeout=240, env={**os.environ})
    assert out.returncode == 0, out.stderr
    blocking, twin = map(int, out.stdout.split())
    assert blocking < size // 8 and twin < size // 8, (blocking, twin)
    assert os.path.getsize(guest_daemon.guest_path("/big/blocking")) == size


def test_the_payload_reference_is_given_back(session, guest_daemon):
    payload = Blob(b"held" * 1000)
    before = sys.getrefcount(payload)
    session.upload_file("/r/a", payload)
    run(session.upload_file_async("/r/b", payload, mode="0644"))
    session.file_exists("/r/b")  # a release queued off the interpreter lock is applied here at the latest
    assert sys.getrefcount(payload) == before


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


def test_existence_reads_the_answer_and_keeps_its_connection(session, guest_daemon):
    # An existing file's body is read to its end and dropped, so one kept-alive connection
    # serves every call after the first, whatever each answers.
    os.makedirs(guest_daemon.guest_path("/k"))
    with open(guest_daemon.guest_path("/k/data"), "wb") as f:
        f.write(os.urandom(300_000))
    open(guest_daemon.guest_path("/k/empty"), "wb").close()
    paths = ["/k/data", "/k/data", "/k/empty", "/k/none", "/k/data", "/k/empty", "/k/data"]
    assert [session.file_exists(p) for p in paths] == [True, True, True, False, True, True, True]
    peers = [e.peer for e in guest_daemon.requests() if e.path == "/v1/fs/file"]
    assert len(peers) == len(paths) and len(set(peers)) == 1, peers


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
             lambda: run(held.download_file_async("/f", start_line=0)),
             lambda: held.download_dir("/d", "/nonexistent-local", ["**"]), lambda: held.sync_dir("/nonexistent"),
             lambda: held.connect_headers(9000), lambda: run(held.connect_subprotocols_async(9000))]
    for call in calls:
        with pytest.raises(tarnwick.PreconditionError, match="it is TERMINATED"):
            call()
    assert guest_daemon.requests() == []


def test_held_transfers_serialise_and_owned_ones_overlap(session, guest_daemon):
    os.makedirs(guest_daemon.guest_path("/s"))
    held = testing.sandbox_cell(session).session()

    def timed(call):
        guest_daemon.script.add("tar_get", Fault(delay=1.0, repeat=2))
        return seconds_on_threads(call)

    assert timed(lambda: held.download_tar("/s")) >= 2.0
    assert timed(lambda: session.download_tar("/s")) < 1.9


# ----- trees ---------------------------------------------------------------------------


def crafted_tar() -> bytes:
    """An archive as an untrusted VM might pack it."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        def add(name, data=b"", kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.size = kind, link, len(data) if kind == tarfile.REGTYPE else 0
            t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
        add("top.txt", b"top")
        add("a/b/run.log", b"log!")
        add(".git/config", b"secret")
        add("a/.git/HEAD", b"ref")
        add("link.log", kind=tarfile.SYMTYPE, link="/etc/passwd")
        add("dev.log", kind=tarfile.CHRTYPE)
        add("../x.log", b"out")
    return out.getvalue()


def test_download_dir_writes_only_selected_regular_files_inside(session, guest_daemon, tmp_path):
    os.makedirs(guest_daemon.guest_path("/w"))
    guest_daemon.script.add("tar_get", Fault(status=200, body=crafted_tar(), repeat=3))
    everything = session.download_dir("/w", str(tmp_path / "all"), ["**"])
    assert [(f.path, f.size) for f in everything] == [("top.txt", 3), ("a/b/run.log", 4)]
    assert repr(everything[0]) == 'DownloadedFile(path="top.txt", size=3)'
    assert tarnwick.DownloadedFile.__doc__ == "One file `Session.download_dir` wrote, relative to the local directory."
    logs = run(session.download_dir_async("/w", tmp_path / "logs", ("**/*.log",)))
    assert [f.path for f in logs] == ["a/b/run.log"]
    assert sorted(p.name for p in (tmp_path / "logs").rglob("*") if p.is_file()) == ["run.log"]
    assert not (tmp_path / "x.log").exists()
    with pytest.raises(tarnwick.InvalidArgError) as bad:
        session.download_dir("/w", tmp_path / "bad", ["["])
    assert str(bad.value).startswith("artifacts glob [ does not compile: ")
    assert bad.value.wire_kind is None
    assert len([e for e in guest_daemon.requests() if e.path == "/v1/fs/tar"]) == 3  # downloaded before the refusal


def test_download_dir_refusals(session, guest_daemon, tmp_path):
    for kw, name in [({"globs": "**"}, "globs"), ({"globs": ["**", 3]}, "globs"),
                     ({"local_dir": tmp_path.as_posix().encode()}, "local_dir")]:
        args = {"remote": "/w", "local_dir": str(tmp_path), "globs": ["**"], **kw}
        with pytest.raises(TypeError, match=name):
            session.download_dir(**args)
    assert guest_daemon.requests() == []
    os.makedirs(guest_daemon.guest_path("/w"))
    open(guest_daemon.guest_path("/w/f"), "wb").write(b"f")
    locked = tmp_path / "ro"
    locked.write_text("a file where a directory should be")
    with pytest.raises(tarnwick.InvalidArgError, match="^writing "):
        session.download_dir("/w", str(locked), ["**"])


def test_download_dir_cut_short_keeps_the_file_it_would_replace(session, guest_daemon, tmp_path):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in [("first.txt", b"new"), ("report.txt", b"n" * 65536)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    # The archive ends 1000 bytes into the second member's content.
    guest_daemon.script.add("tar_get", Fault(status=200, body=out.getvalue()[:3 * 512 + 1000]))
    local = tmp_path / "local"
    local.mkdir()
    (local / "report.txt").write_bytes(b"the report of yesterday")
    with pytest.raises(tarnwick.InvalidArgError) as cut:
        session.download_dir("/w", local, ["**"])
    assert str(cut.value).startswith(f"writing report.txt: failed to unpack `{local / 'report.txt'}` (")
    assert (local / "first.txt").read_bytes() == b"new"
    assert (local / "report.txt").read_bytes() == b"the report of yesterday"
    assert sorted(os.listdir(local)) == ["first.txt", "report.txt"]


def test_sync_dir_sends_only_what_changed(session, guest_daemon, tmp_path):
    local = tmp_path / "src"
    (local / "sub").mkdir(parents=True)
    (local / "a.txt").write_text("a")
    (local / "sub" / "b.txt").write_text("bb")
    first = session.sync_dir(local)  # a path object; the directory "sub" is a member too
    assert (first.full, first.unchanged, first.uploaded_members, first.deleted) == (True, False, 3, 0)
    assert first.uploaded_bytes > 0
    guest_daemon.journal.clear()
    again = run(session.sync_dir_async(str(local)))
    assert (again.unchanged, again.uploaded_bytes, again.uploaded_members) == (True, 0, 0)
    assert repr(again) == "SyncReport(uploaded_members=0, uploaded_bytes=0, deleted=0, full=false, unchanged=true)"
    assert [e for e in guest_daemon.requests() if e.method == "PUT" and e.path == "/v1/fs/tar"] == []
    (local / "sub" / "b.txt").unlink()
    gone = session.sync_dir(str(local), delete_timeout=30)
    assert (gone.deleted, gone.refused_deletions, gone.full) == (1, 0, False)
    assert not os.path.exists(guest_daemon.guest_path("/workspace/sub/b.txt"))
    assert session.sync_dir(str(local), full=True).full is True


def test_sync_dir_refusals_send_nothing(session, guest_daemon, tmp_path):
    duration = "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"
    with pytest.raises(TypeError, match="full"):
        session.sync_dir(str(tmp_path), full=1)
    for bad in (-1, float("inf"), float("nan")):
        with pytest.raises(tarnwick.InvalidArgError, match="is not a duration"):
            session.sync_dir(str(tmp_path), delete_timeout=bad)
    coro = session.sync_dir_async(str(tmp_path), delete_timeout=-1)
    with pytest.raises(tarnwick.InvalidArgError) as e:
        run(coro)
    assert str(e.value).startswith(duration[:2])
    with pytest.raises(TypeError, match="delete_timeout"):
        session.sync_dir(str(tmp_path), delete_timeout="1")
    assert guest_daemon.requests() == []


def test_a_cancelled_sync_leaves_what_reached_the_daemon_and_the_older_manifest(session, guest_daemon, tmp_path):
    (tmp_path / "a.txt").write_text("a")
    session.sync_dir(tmp_path)
    manifest = guest_daemon.guest_path("/workspace/.tarnwick-sync-manifest.json")
    older = open(manifest, "rb").read()
    (tmp_path / "b.txt").write_text("b")
    landed = guest_daemon.guest_path("/workspace/b.txt")
    guest_daemon.script.add("file_put", Fault(delay=5.0))  # the manifest's rewrite, held back

    async def scenario():
        task = asyncio.ensure_future(session.sync_dir_async(tmp_path))
        for _ in range(200):
            if os.path.exists(landed):
                break
            await asyncio.sleep(0.025)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    assert open(landed).read() == "b"
    assert open(manifest, "rb").read() == older
    assert session.sync_dir(tmp_path).uploaded_members == 1  # the next pass sends it again


def test_a_loop_keeps_ticking_through_a_large_sync(session, guest_daemon, tmp_path):
    local = tmp_path / "big"
    local.mkdir()
    for n in range(200):
        (local / f"f{n}").write_bytes(os.urandom(64 << 10))

    async def scenario():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        ticker = asyncio.ensure_future(tick())
        report = await session.sync_dir_async(str(local))
        ticker.cancel()
        return report, ticks

    report, ticks = run(scenario())
    assert report.uploaded_members == 200 and ticks > 3


MANY_TRANSFERS = """
import asyncio, os, tempfile, time
import _tarnwick_testing as tw
import tarnwick
from peers.guest_daemon import GuestDaemonStandIn
from peers.tls import make_tls_material

daemons = [GuestDaemonStandIn(make_tls_material(tempfile.mkdtemp())).start() for _ in range(4)]
tree = tempfile.mkdtemp()
for n in range(40):
    with open(os.path.join(tree, f"f{n}"), "wb") as f:
        f.write(os.urandom(64 << 10))
try:
    async def main():
        sessions = [tarnwick.Session.direct(d.url(), d.agent_token) for d in daemons for _ in range(20)]
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.005)

        ticker = asyncio.ensure_future(tick())
        payloads = [os.urandom(64 << 10) for _ in sessions]
        await asyncio.gather(*(s.upload_file_async(f"/t/{i}", p) for i, (s, p) in enumerate(zip(sessions, payloads))))
        back = await asyncio.gather(*(s.download_file_async(f"/t/{i}") for i, s in enumerate(sessions)))
        assert back == payloads
        files = await asyncio.gather(*(s.download_dir_async("/t", tempfile.mkdtemp(), ["**"]) for s in sessions))
        assert sorted(len(f) for f in files) == [20] * len(sessions), [len(f) for f in files]
        reports = await asyncio.gather(*(s.sync_dir_async(tree) for s in sessions[::20]))
        assert [r.uploaded_members for r in reports] == [40] * len(daemons), reports
        ticker.cancel()
        return ticks
    ticks = asyncio.run(main())
    busiest = runtime_threads()
    # The blocking pool's threads (named as the workers are) retire once idle; what stays is
    # the workers, as many as before the transfers.
    deadline = time.monotonic() + 40
    while runtime_threads() > tw.worker_count() and time.monotonic() < deadline:
        time.sleep(0.2)
    print(runtime_threads(), tw.worker_count(), busiest, ticks)
finally:
    for d in daemons:
        d.stop()
"""


@pytest.mark.parametrize("prefix", [(), ("taskset", "-c", "0,1")])
def test_many_sessions_transfer_from_one_loop_within_the_usable_cpus(prefix):
    settled, workers, busiest, ticks = map(int, run_fresh(MANY_TRANSFERS, prefix=prefix, timeout=240,
                                                          preamble=THREADS).split())
    assert settled == workers <= (2 if prefix else len(os.sched_getaffinity(0))), (settled, workers, busiest)
    assert ticks > 3  # the loop went on while the transfers ran


# ----- connection credentials ----------------------------------------------------------


US_EAST_1 = tarnwick.Region.us_east_1()


@pytest.fixture
def attach(guest_daemon, control_plane, use_peers):
    use_peers()
    vm = control_plane.add_vm()
    guest_daemon.bind_proxy(control_plane, vm)

    def make(**kw):
        return tarnwick.Session.attach(US_EAST_1, vm, guest_daemon.url("https"), guest_daemon.agent_token, **kw)
    return make


def mints(control_plane):
    return [e for e in control_plane.requests() if e.operation == "CreateRozuzedAuthToken"]


def test_a_direct_session_answers_no_credential_unsent(session, guest_daemon):
    assert session.connect_headers(8080) == {} and run(session.connect_headers_async(1)) == {}
    assert session.connect_subprotocols(8080) is None and run(session.connect_subprotocols_async(0)) is None
    assert session.proxy_mint_count is None and guest_daemon.requests() == []
    with pytest.raises(OverflowError):
        session.connect_headers(65536)
    pending = session.connect_subprotocols_async(65536)
    with pytest.raises(OverflowError):
        run(pending)


def test_credentials_mint_once_per_port_through_the_cache(attach, control_plane):
    s = attach()
    first, again = s.connect_headers(9000), run(s.connect_headers_async(9000))
    assert first == again and set(first) == {"X-aws-proxy-auth", "X-aws-proxy-port"}
    assert first["X-aws-proxy-port"] == "9000" and s.proxy_mint_count == 1
    protocols = s.connect_subprotocols(9000)
    assert protocols == ["rodeve-zodoviza", "rodeve-zodoviza.authentication." + first["X-aws-proxy-auth"],
                         "rodeve-zodoviza.port.9000"]
    assert s.proxy_mint_count == 1
    other = run(s.connect_subprotocols_async(8080))
    assert other[2] == "rodeve-zodoviza.port.8080" and s.proxy_mint_count == 2
    assert s.connect_headers(8080)["X-aws-proxy-port"] == "8080" and s.proxy_mint_count == 2
    assert first["X-aws-proxy-auth"] not in repr(s)


def test_a_minted_port_entry_is_replaced(attach, control_plane):
    control_plane.script.add("CreateRozuzedAuthToken", Answer(
        status=200, body={"authToken": {"X-aws-proxy-auth": "cred", "x-AWS-proxy-PORT": "1"}}))
    assert attach().connect_headers(7000) == {"X-aws-proxy-auth": "cred", "X-aws-proxy-port": "7000"}


def test_mint_failures_and_the_deadline(attach, control_plane):
    control_plane.script.add("CreateRozuzedAuthToken", Answer(delay=3.0))
    slow = attach(request_timeout=0.5)
    with pytest.raises(tarnwick.RetryableError) as late:
        slow.connect_headers(9000)
    assert (str(late.value), late.value.wire_kind) == ("proxy authentication request timed out", "Transport")
    control_plane.script.add("CreateRozuzedAuthToken", Answer(status=400, error_type="ValidationException",
                                                              body={"message": "no"}))
    with pytest.raises(tarnwick.RetryableError) as bad:
        attach().connect_subprotocols(9000)
    assert bad.value.wire_kind == "AuthTokenMint"
    assert str(bad.value).startswith("could not mint a proxy auth token for port(s) ")
    assert str(bad.value).endswith("; minting is inside the request path, so the identical request may succeed")
    control_plane.script.add("CreateRozuzedAuthToken", Answer(status=403, error_type="AccessDeniedException",
                                                              body={"message": "who are you"}))
    with pytest.raises(tarnwick.CredentialsError) as refused:
        run(attach().connect_headers_async(9000))
    assert refused.value.wire_kind is None
    assert str(refused.value).endswith("; the identity was refused, so the identical request fails the same way "
                                       "until the credential is fixed")
