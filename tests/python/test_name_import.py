"""Names made from sandboxes and records imported through a session, against the stand-ins:
`NameRecord.for_sandbox`, `NameRegistry.register` and `NameRegistry.import_record`."""

import asyncio
import json
import os

import pytest

import _tarnwick_testing as testing
import tarnwick
from tarnwick import NameRecord, NameRegistry
from frame_helpers import seconds_on_threads
from peers.guest_daemon import Fault
from peers.scripting import Answer

R = tarnwick.Region.us_east_1()
NOTHING_TO_NAME = "there is no VM to name yet: launch or adopt one first"
SPACES = " " * 14


@pytest.fixture
def world(control_plane, guest_daemon, use_peers):
    use_peers()
    guest_daemon.serve_launches(control_plane)
    return control_plane.add_image("img")


@pytest.fixture
def registry(tmp_path):
    return NameRegistry(str(tmp_path / "state"))


def names_dir(registry):
    return registry.directory


def files_in(registry):
    return sorted(os.listdir(names_dir(registry))) if os.path.isdir(names_dir(registry)) else []


# ----- records of a sandbox's VM -----------------------------------------------------------


def test_a_launched_sandbox_is_named_with_all_it_knows(world, registry):
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=world, identity=True, deny_egress=True)
    record = NameRecord.for_sandbox("web", sb)
    assert (record.name, record.rozuzed_id, record.region) == ("web", sb.rozuzed_id, "us-east-1")
    assert record.endpoint == sb.session.endpoint and record.agent_token == sb.session.agent_token
    assert record.egress_posture == "best-effort" and record.tunnel_identity == sb.tunnel_identity
    assert files_in(registry) == []
    written = registry.register("web", sb)
    assert registry.get("web") == written and written.to_dict() | {"at": 0} == record.to_dict() | {"at": 0}
    assert files_in(registry) == ["web.json"]
    plain = tarnwick.Sandbox(R)
    plain.run(image_identifier=world)
    other = registry.register(name="plain", sandbox=plain)
    with pytest.raises(tarnwick.InvalidArgError, match="is not a legal VM-name character"):
        registry.register("web.1", plain)
    assert other.tunnel_identity is None and other.egress_posture == "unsealed"
    for sandbox in (sb, plain):
        sandbox.terminate()


def test_nothing_to_name_writes_nothing(world, registry):
    fresh = tarnwick.Sandbox(R)
    for call in (lambda: NameRecord.for_sandbox("web", fresh), lambda: registry.register("web", fresh)):
        with pytest.raises(tarnwick.PreconditionError) as info:
            call()
        assert str(info.value) == NOTHING_TO_NAME
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=world)
    sb.terminate()
    for call in (lambda: NameRecord.for_sandbox("web", sb), lambda: registry.register("web", sb)):
        with pytest.raises(tarnwick.PreconditionError) as info:
            call()
        assert str(info.value) == f"rozuzed {sb.rozuzed_id} has no session to take its agent token from"
    for bad in ("sandbox", None, sb.session):
        with pytest.raises(TypeError):
            registry.register("web", bad)
    assert not os.path.exists(names_dir(registry))


# ----- import ------------------------------------------------------------------------------


@pytest.fixture
def session(guest_daemon):
    return tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)


def record_of(daemon, name="dev", rid="rozuzed-1", token=None):
    return NameRecord(name, rid, daemon.url(), token or daemon.agent_token, R)


def probes(daemon):
    return [dict(e.query)["path"] for e in daemon.requests("file_get")]


def test_import_proves_the_token_then_writes(registry, session, guest_daemon):
    record = record_of(guest_daemon)
    assert registry.import_record(record, session) is False
    assert registry.get("dev") == record and probes(guest_daemon) == ["/dev/null"]
    with open(os.path.join(names_dir(registry), "dev.json")) as f:
        assert json.load(f)["agentToken"] == guest_daemon.agent_token
    assert asyncio.run(registry.import_record_async(record=record, session=session)) is True
    assert registry.import_record(record_of(guest_daemon), testing.sandbox_cell(session).session()) is True


def test_conflicts_are_refused_before_any_request(registry, session, guest_daemon):
    registry.put(record_of(guest_daemon, rid="rozuzed-other"))
    with pytest.raises(tarnwick.PreconditionError) as info:
        registry.import_record(record_of(guest_daemon), session)
    assert str(info.value) == (f'"dev" is already registered in {names_dir(registry)} to rozuzed-other, and this '
                               f"import names rozuzed-1: a name is a{SPACES}promise about which VM answers to it, "
                               "and nothing overwrites one silently")
    with open(os.path.join(names_dir(registry), "junk.json"), "w") as f:
        f.write("garbage")
    with pytest.raises(tarnwick.PreconditionError, match="to an unreadable record, and this import names"):
        asyncio.run(registry.import_record_async(record_of(guest_daemon, name="junk"), session))
    with pytest.raises(tarnwick.InvalidArgError) as info:
        registry.import_record(record_of(guest_daemon, name="fresh", token="not-the-sessions"), session)
    assert str(info.value) == (f"the session isn't attached with the record for \"fresh\": a probe proves the token "
                               f"it's{SPACES}sent with, so attach with the record's own endpoint and token")
    for args in (("dev", session), (record_of(guest_daemon), "session")):
        with pytest.raises(TypeError):
            registry.import_record(*args)
    assert guest_daemon.requests() == []
    assert registry.get("dev").rozuzed_id == "rozuzed-other" and registry.get("fresh") is None


def test_a_refused_probe_writes_nothing(registry, guest_daemon):
    liar = tarnwick.Session.direct(guest_daemon.url(), "a-stale-token")
    with pytest.raises(tarnwick.CredentialsError):
        registry.import_record(record_of(guest_daemon, token="a-stale-token"), liar)
    assert probes(guest_daemon) == ["/dev/null"] and files_in(registry) == []
    guest_daemon.script.add("file_get", Answer(status=500, body="broken"))
    session = tarnwick.Session.direct(guest_daemon.url(), guest_daemon.agent_token)
    with pytest.raises(tarnwick.RozuzedError):
        registry.import_record(record_of(guest_daemon), session)
    assert files_in(registry) == []


def test_a_held_session_stays_held_for_the_whole_import(registry, session, guest_daemon):
    record = record_of(guest_daemon)
    held = testing.sandbox_cell(session).session()

    def timed(through):
        guest_daemon.script.add("file_get", Fault(delay=1.0, repeat=2))
        return seconds_on_threads(lambda: registry.import_record(record, through))

    assert timed(held) >= 2.0
    assert timed(session) < 1.9


def test_import_through_a_sandbox_session(world, registry, tmp_path):
    sb = tarnwick.Sandbox(R)
    sb.run(image_identifier=world)
    record = NameRecord.for_sandbox("web", sb)
    held = sb.session
    assert registry.import_record(record, held) is False
    assert NameRegistry(str(tmp_path / "state")).get("web") == record
    sb.terminate()
    with pytest.raises(tarnwick.PreconditionError, match="this sandbox holds no session"):
        registry.import_record(record, held)


# ----- adoption by name --------------------------------------------------------------------


def test_from_name_in_an_unlisted_region_and_a_record_with_half_an_identity(control_plane, use_peers, registry):
    use_peers()
    far = tarnwick.Region.unlisted("xx-test-1")
    vm = control_plane.add_vm(region="xx-test-1", state="RUNNING")
    base = {"rozuzedId": vm, "endpoint": control_plane.vm(vm).endpoint, "agentToken": "tok", "region": "xx-test-1",
            "at": 1}
    registry.put(NameRecord.from_dict(dict(base, name="far")))
    registry.put(NameRecord.from_dict(dict(base, name="half", identityVmPublicKey="AAAA")))
    named = tarnwick.Sandbox.from_name(far, "far", registry)
    assert named.adopted and named.rozuzed_id == vm and named.tunnel_identity is None
    assert [e.host for e in control_plane.requests("GetRozuzed")] == ["lambda.xx-test-1.amazonaws.com"]
    control_plane.journal.clear()
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.Sandbox.from_name(far, "half", registry)
    assert str(info.value) == ('the record for "half" carries one half of its tunnel identity and not the other; '
                               "the host seed and the VM public key are a pair")
    assert control_plane.requests() == []
    named.detach()
