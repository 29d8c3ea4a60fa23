import base64
import json
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest
from hypothesis import given, settings, strategies as st

import tarnwick
from tarnwick import NameRecord, NameRegistry, Region

NOT_A_RECORD = ("not a name record: it needs string name, rozuzedId, endpoint, agentToken, and region, and a "
                "numeric at")
NO_HOME = "could not determine an absolute user home directory; set TARNWICK_STATE_DIR explicitly"
SEED = base64.b64encode(bytes(range(1, 33))).decode()
KEY = base64.b64encode(bytes(range(101, 133))).decode()
MEMBER_ORDER = ["name", "rozuzedId", "endpoint", "agentToken", "region", "at", "identityHostSeed",
                "identityVmPublicKey", "egressPosture"]


def record_dict(**over):
    d = {"name": "dev", "rozuzedId": "rozuzed-0123", "endpoint": "https://vm.example", "agentToken": "tok-secret",
         "region": "us-east-1", "at": 1700000000}
    d.update(over)
    return d


def stored(d):
    """The file the companion tool would write for `d`."""
    return json.dumps({k: d[k] for k in MEMBER_ORDER if d.get(k) is not None}, indent=2, ensure_ascii=False)


# ---- NameRecord ----

def test_constructor_registers_now_with_no_identity():
    before = int(time.time())
    r = NameRecord("dev", "rozuzed-1", "https://vm.example", "tok", Region.us_west_2())
    assert before <= r.at <= int(time.time())
    assert (r.name, r.rozuzed_id, r.endpoint, r.agent_token, r.region) == (
        "dev", "rozuzed-1", "https://vm.example", "tok", "us-west-2")
    assert r.egress_posture is None and r.tunnel_identity is None
    assert repr(r) == 'NameRecord(name="dev", rozuzed_id="rozuzed-1", region="us-west-2", agent_token=<redacted>)'


@pytest.mark.parametrize("args, message", [
    (("", "i", "e", "t"), "a VM name cannot be empty"),
    (("x" * 129, "i", "e", "t"), "a VM name is at most 128 bytes; this one is 129"),
    (("mvm-box", "i", "e", "t"), '"mvm-box" starts with a RozuzED id prefix'),
    (("box.1", "i", "e", "t"), "'.' is not a legal VM-name character"),
    (("dev", "", "e", "t"), 'name record "dev" has an empty rozuzedId; a record must carry everything an adopt needs'),
    (("dev", "i", "e", ""), 'name record "dev" has an empty agentToken'),
])
def test_constructor_refusals(args, message):
    with pytest.raises(tarnwick.InvalidArgError) as info:
        NameRecord(*args, Region.us_east_1())
    assert str(info.value).startswith(message)
    with pytest.raises(tarnwick.InvalidArgError, match="has an empty region"):
        NameRecord("dev", "i", "e", "t", Region.unlisted(""))


def test_constructor_wants_a_region_object():
    with pytest.raises(TypeError):
        NameRecord("dev", "i", "e", "t", "us-east-1")


def test_to_dict_keys_in_byte_order_and_round_trip():
    full = record_dict(identityHostSeed=SEED, identityVmPublicKey=KEY, egressPosture="sealed")
    r = NameRecord.from_dict(full)
    d = r.to_dict()
    assert list(d) == sorted(d) == ["agentToken", "at", "egressPosture", "endpoint", "identityHostSeed",
                                    "identityVmPublicKey", "name", "region", "rozuzedId"]
    assert d == full
    assert NameRecord.from_dict(d) == r
    assert r.egress_posture == "sealed"
    ident = r.tunnel_identity
    assert ident.vm_public_key == KEY and ident.host_seed == SEED
    assert ident == r.tunnel_identity and ident is not r.tunnel_identity


@pytest.mark.parametrize("at", [1.0, -1, "1", True, 2 ** 64, float("nan")])
def test_from_dict_refuses_a_bad_at(at):
    message = "a name record dict must be JSON-serializable" if at != at else NOT_A_RECORD
    with pytest.raises(tarnwick.InvalidArgError) as info:
        NameRecord.from_dict(record_dict(at=at))
    assert str(info.value) == message


def test_from_dict_shapes():
    assert NameRecord.from_dict(record_dict(at=0)).at == 0
    assert NameRecord.from_dict(record_dict(at=2 ** 64 - 1)).at == 2 ** 64 - 1
    r = NameRecord.from_dict(record_dict(egressPosture=None, identityHostSeed=None, unknown=[1, {}]))
    assert "egressPosture" not in r.to_dict() and None not in r.to_dict().values()
    missing = record_dict()
    del missing["name"]
    for bad in (missing, record_dict(name=None), record_dict(egressPosture=3)):
        with pytest.raises(tarnwick.InvalidArgError, match="^not a name record"):
            NameRecord.from_dict(bad)
    for unserializable in (record_dict(extra=b"x"), record_dict(extra={1, 2})):
        with pytest.raises(tarnwick.InvalidArgError, match="^a name record dict must be JSON-serializable$"):
            NameRecord.from_dict(unserializable)
    with pytest.raises(TypeError):
        NameRecord.from_dict([])
    with pytest.raises(tarnwick.InvalidArgError, match='has an empty region'):
        NameRecord.from_dict(record_dict(region=""))


def test_one_half_of_an_identity():
    r = NameRecord.from_dict(record_dict(identityHostSeed=SEED))
    for _ in range(2):
        with pytest.raises(tarnwick.InvalidArgError) as info:
            r.tunnel_identity
        assert str(info.value) == ('the record for "dev" carries one half of its tunnel identity and not the other; '
                                   'the host seed and the VM public key are a pair')
    damaged = NameRecord.from_dict(record_dict(identityHostSeed="x", identityVmPublicKey=KEY))
    with pytest.raises(tarnwick.InvalidArgError, match="^the identity host seed is not valid base64"):
        damaged.tunnel_identity


def test_equality_without_hash():
    a = NameRecord.from_dict(record_dict())
    assert a == NameRecord.from_dict(record_dict())
    assert a != NameRecord.from_dict(record_dict(at=1))
    assert a != NameRecord.from_dict(record_dict(egressPosture="open"))
    assert a != a.to_dict() and not (a == a.to_dict())
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < a


# Texts a JSON document can carry: no lone surrogates.
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=20)
# Shown members never hold an "S", so a secret marked with one can only leak from itself.
shown = st.text(alphabet=st.characters(blacklist_characters="S", blacklist_categories=("Cs",)), min_size=1,
                max_size=20)
secrets = texts.map(lambda t: "SECRET" + t)
names = st.text(alphabet="abcXYZ019-_", min_size=1, max_size=30).filter(
    lambda n: not n.startswith(("mvm-", "rozuzed-")))


@settings(max_examples=150, deadline=None)
@given(name=names, rid=shown, endpoint=texts, token=secrets, region=shown, at=st.integers(0, 2 ** 64 - 1),
       seed=st.none() | secrets, key=st.none() | texts, posture=st.none() | texts)
def test_round_trip_property(name, rid, endpoint, token, region, at, seed, key, posture):
    d = dict(name=name, rozuzedId=rid, endpoint=endpoint, agentToken=token, region=region, at=at,
             identityHostSeed=seed, identityVmPublicKey=key, egressPosture=posture)
    r = NameRecord.from_dict(d)
    out = r.to_dict()
    assert NameRecord.from_dict(out) == r
    assert list(out) == sorted(out) and None not in out.values()
    assert out == {k: v for k, v in d.items() if v is not None}
    assert "SECRET" not in repr(r)


# ---- NameRegistry ----

@pytest.fixture
def registry(tmp_path):
    return NameRegistry(tmp_path / "state")


def records_table():
    return [
        record_dict(),
        record_dict(name="q", endpoint='quote " and \\ back', agentToken="\u00e9\u4e2d\U0001f600"),
        record_dict(name="c", region="ctl\x01\x1f\n\t\x7f", identityHostSeed=SEED, identityVmPublicKey=KEY),
        record_dict(name="o", egressPosture="best-effort"),
    ]


@pytest.mark.parametrize("d", records_table())
def test_file_is_the_companion_tools_text(registry, tmp_path, d):
    registry.put(NameRecord.from_dict(d))
    path = tmp_path / "state" / "names" / f"{d['name']}.json"
    assert path.read_bytes() == stored(d).encode()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    path.chmod(0o644)
    registry.put(NameRecord.from_dict(d))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert registry.get(d["name"]) == NameRecord.from_dict(d)


def test_registry_basics(registry, tmp_path):
    names_dir = tmp_path / "state" / "names"
    assert registry.directory == str(names_dir)
    assert repr(registry) == f'NameRegistry("{names_dir}")'
    assert registry.get("dev") is None and registry.list() == [] and registry.delete("dev") is False
    assert not names_dir.exists()
    registry.put(NameRecord.from_dict(record_dict(name="b")))
    registry.put(NameRecord.from_dict(record_dict(name="a")))
    assert [r.name for r in registry.list()] == ["a", "b"]
    assert registry.delete("a") is True and registry.delete("a") is False
    (names_dir / "bad.json").write_text("garbage")
    with pytest.raises(tarnwick.PreconditionError) as info:
        registry.get("bad")
    assert str(info.value) == (f"name record {names_dir / 'bad.json'} is unreadable; the name stays taken until "
                               "you inspect or delete that file")
    assert [r.name for r in registry.list()] == ["b"]
    with pytest.raises(tarnwick.InvalidArgError, match="'.' is not a legal"):
        registry.get("box.1")
    with pytest.raises(TypeError):
        registry.put(record_dict())


def test_release_by_vm(registry, tmp_path):
    for n in ("c", "a", "b"):
        registry.put(NameRecord.from_dict(record_dict(name=n, rozuzedId="vm-x")))
    registry.put(NameRecord.from_dict(record_dict(name="other", rozuzedId="vm-y")))
    names_dir = tmp_path / "state" / "names"
    (names_dir / "dev.json").write_text(stored(record_dict(name="other", rozuzedId="vm-x")))
    (names_dir / "x.JSON").write_text(stored(record_dict(name="x", rozuzedId="vm-x")))
    (names_dir / ".json").write_text(stored(record_dict(name="h", rozuzedId="vm-x")))
    (names_dir / "y.json").mkdir()
    assert registry.release_by_vm("vm-none") == []
    assert registry.release_by_vm("vm-x") == ["a", "b", "c"]
    assert sorted(os.listdir(names_dir)) == [".json", "dev.json", "other.json", "x.JSON", "y.json"]
    assert registry.get("other").rozuzed_id == "vm-y"


def test_state_directory_from_the_environment(tmp_path):
    code = textwrap.dedent("""
        import tarnwick
        try:
            print(tarnwick.NameRegistry().directory)
        except tarnwick.PreconditionError as e:
            print("E:" + str(e))
    """)

    def run(env):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                             env={"PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(sys.path), **env})
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    assert run({"TARNWICK_STATE_DIR": "", "HOME": "/h"}) == "/h/.tarnwick/runs/names"
    assert run({"TARNWICK_STATE_DIR": "rel"}) == "rel/names"
    assert run({"USERPROFILE": "rel", "HOME": "/h"}) == "E:" + NO_HOME
    assert run({}) == "E:" + NO_HOME
    assert NameRegistry("x").directory == os.path.join("x", "names")
    assert NameRegistry(b"x").directory == os.path.join("x", "names")
    # Not valid UTF-8: shown with replacement characters, used as the bytes it is.
    odd = os.fsdecode(bytes(tmp_path) + b"/\xff")
    reg = NameRegistry(odd)
    assert reg.directory == str(tmp_path) + "/\ufffd/names"
    assert repr(reg) == 'NameRegistry("' + str(tmp_path) + '/\ufffd/names")'
    reg.put(NameRecord.from_dict(record_dict()))
    assert os.listdir(os.fsencode(odd) + b"/names") == [b"dev.json"]
    with pytest.raises(TypeError):
        NameRegistry(3)


def test_failed_write_keeps_the_earlier_record(registry, tmp_path):
    first = NameRecord.from_dict(record_dict())
    registry.put(first)
    code = textwrap.dedent(f"""
        import resource, signal, tarnwick
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        reg = tarnwick.NameRegistry({str(tmp_path / "state")!r})
        big = tarnwick.NameRecord.from_dict(dict(name="dev", rozuzedId="vm-b", endpoint="e" * 500,
                                                 agentToken="t", region="r", at=1))
        try:
            reg.put(big)
        except tarnwick.PreconditionError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={"PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(sys.path)})
    path = tmp_path / "state" / "names" / "dev.json"
    assert out.stdout.strip() == f"could not write name record {path}: File too large", out.stderr
    assert registry.get("dev") == first
    assert os.listdir(path.parent) == ["dev.json"]


def test_a_reader_never_sees_half_a_record(registry, tmp_path):
    small = NameRecord.from_dict(record_dict(rozuzedId="vm-small"))
    big = NameRecord.from_dict(record_dict(rozuzedId="vm-big", endpoint="https://" + "e" * 20000 + ".example"))
    registry.put(small)
    # Another process writes, so that its writes and these reads really overlap.
    code = textwrap.dedent(f"""
        import time, tarnwick
        reg = tarnwick.NameRegistry({str(tmp_path / "state")!r})
        records = [tarnwick.NameRecord.from_dict(reg.get("dev").to_dict() | {{"rozuzedId": "vm-big",
                                                                             "endpoint": {big.endpoint!r}}}),
                   reg.get("dev")]
        end = time.monotonic() + 1.5
        n = 0
        while time.monotonic() < end:
            reg.put(records[n % 2])
            n += 1
        print(n)
    """)
    writer = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                              env={"PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(sys.path)})
    seen = set()
    while writer.poll() is None:
        seen.add(registry.get("dev").rozuzed_id)
    assert writer.returncode == 0 and int(writer.stdout.read()) > 10
    assert seen <= {"vm-small", "vm-big"} and registry.get("dev") in (small, big)
    assert os.listdir(tmp_path / "state" / "names") == ["dev.json"]
