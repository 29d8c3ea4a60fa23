"""AgentVm, its holding and constructors and its image methods, over the control-plane
stand-in and moto's S3."""

import asyncio
import io
import re
import threading
import time
import zipfile

import pytest

import tarnwick
from frame_helpers import THREADS, cancel_after, cancel_when, run_fresh
from peers.scripting import Answer

R = tarnwick.Region.us_east_1()
CLAUDE = tarnwick.AgentSpec.claude_code()
CODEX = tarnwick.AgentSpec.codex()
AARCH64_ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + b"\xb7\x00" + b"\0" * 44
ROLE = "arn:aws:iam::123456789012:role/build"
BUCKET = "tarnwick-agent-artifacts"
EMPTY_ROSTER = "no agent named. An agent VM installs at least one of: claude-code, codex."


def ops(control_plane):
    return [e.operation for e in control_plane.requests()]


def image_kw(**over):
    kw = dict(binary=AARCH64_ELF, build_role_arn=ROLE)
    kw.update(over)
    return kw


@pytest.fixture
def peers(control_plane, use_peers):
    use_peers()
    return control_plane


def adopted(control_plane, agents=None, **kw):
    """An AgentVm adopting a VM the stand-in runs; the journal is emptied after."""
    vm_id = control_plane.add_vm()
    vm = tarnwick.AgentVm.adopt(R, vm_id, control_plane.vm(vm_id).endpoint, "agent-token", agents, **kw)
    control_plane.journal.clear()
    return vm


# ----- construction ------------------------------------------------------------------------


def test_roster_and_argument_refusals_come_before_the_runtime():
    out = run_fresh("""
        import asyncio, tarnwick
        R = tarnwick.Region.us_east_1()
        cls = tarnwick.AgentVm
        c = tarnwick.AgentSpec.claude_code()
        # No credentials anywhere: the roster is judged first, and nothing is built.
        for agents, text in [([], "no agent named."), ([c, tarnwick.AgentSpec.claude_code(model="m")],
                             "the agent claude-code is named twice; one row per agent")]:
            try:
                cls(R, agents)
            except tarnwick.InvalidArgError as e:
                assert str(e).startswith(text), str(e)
            else:
                raise AssertionError(agents)
            coro = cls.create_async(R, agents)
            try:
                asyncio.run(coro)
            except tarnwick.InvalidArgError as e:
                assert str(e).startswith(text), str(e)
            else:
                raise AssertionError(agents)
        cases = [
            (lambda: cls("us-east-1"), TypeError),
            (lambda: cls(R, [1]), TypeError),
            (lambda: cls(R, c), TypeError),
            (lambda: cls.adopt(R, "rz", "e", "t", port=70000), OverflowError),
            (lambda: cls.from_name(R, "n", "/tmp"), TypeError),
        ]
        for call, kind in cases:
            try:
                call()
            except kind:
                pass
            else:
                raise AssertionError(call)
        assert runtime_threads() == 0
        print("ok")
    """, preamble=THREADS)
    assert out.strip() == "ok"


@pytest.mark.parametrize(
    "call",
    [
        lambda: tarnwick.AgentVm(R, [CLAUDE, 1]),
        lambda: tarnwick.AgentVm.create_async(R, [1]),
        lambda: tarnwick.AgentVm.adopt(R, "rz", "e", "t", [1]),
    ],
    ids=["constructor", "create_async", "adopt"],
)
def test_an_agents_item_of_another_type_is_noted_once(call):
    with pytest.raises(TypeError) as info:
        coro = call()
        asyncio.run(coro)
    assert str(info.value) == "'int' object is not an instance of 'AgentSpec'"
    assert info.value.__notes__ == ["while processing 'agents'"]


def test_without_credentials(control_plane, use_peers):
    use_peers(credentials=None)
    with pytest.raises(tarnwick.CredentialsError):
        tarnwick.AgentVm(R)
    with pytest.raises(tarnwick.InvalidArgError, match=f"^{EMPTY_ROSTER}$"):
        tarnwick.AgentVm(R, [])
    # The adopting constructors judge the roster before any credential lookup too.
    with pytest.raises(tarnwick.InvalidArgError, match=f"^{EMPTY_ROSTER}$"):
        tarnwick.AgentVm.adopt(R, "rz", "e", "t", [])
    assert ops(control_plane) == []


def test_a_new_vm_and_its_surface(peers):
    vm = tarnwick.AgentVm(R)
    (spec,) = vm.agents
    assert (spec.agent, spec.cli_version) == ("claude-code", None) and spec.model == CLAUDE.model
    assert vm.region == R and vm.region is not vm.region
    both = asyncio.run(tarnwick.AgentVm.create_async(region=R, agents=[CODEX, CLAUDE]))
    assert [s.agent for s in both.agents] == ["claude-code", "codex"]
    assert both.agents is not both.agents
    both.agents.clear()
    assert len(both.agents) == 2
    for attr in ("agents", "region"):
        with pytest.raises(AttributeError):
            setattr(vm, attr, None)
    assert ops(peers) == []

    cls = tarnwick.AgentVm
    assert cls.__text_signature__ == "(region, agents=None)"
    assert cls.__doc__.startswith("One VM with coding agents in it: the sandbox plus the specs it is built for.\n\n"
                                  "The sequence is the CLI's `agent-up` and `agent-prompt`")
    assert cls.create_async.__doc__ == "The awaitable twin of `AgentVm(region, agents)`."
    assert cls.create_async.__text_signature__ == "(region, agents=None)"
    assert cls.from_name.__text_signature__ == "(region, name, registry, agents=None, *, port=None)"
    assert cls.from_name_async.__doc__ == "The awaitable twin of `AgentVm.from_name`."
    assert cls.adopt.__text_signature__ == "(region, rozuzed_id, endpoint, agent_token, agents=None, *, port=None)"
    assert cls.adopt_async.__doc__ == "The awaitable twin of `AgentVm.adopt`."
    assert cls.agents.__doc__ == "The specs this VM carries, in profile order."
    assert cls.region.__doc__ is None
    assert cls.ensure_image.__text_signature__ == (
        "($self, *, binary, build_role_arn, s3_bucket, size=None, s3_key_prefix=None)")
    assert cls.build_image_async.__doc__ == (
        "The awaitable twin of `build_image`. A lifecycle transition: cancelling the awaitable\n"
        "leaves the build running to completion.")
    assert cls.find_image_async.__qualname__ == "AgentVm.find_image_async"


def test_adopt(peers):
    vm_id = peers.add_vm()
    endpoint = peers.vm(vm_id).endpoint
    vm = tarnwick.AgentVm.adopt(R, vm_id, endpoint, "agent-token", [CODEX])
    assert [s.agent for s in vm.agents] == ["codex"] and ops(peers) == ["GetRozuzed"]
    peers.journal.clear()
    for agents, token, match in [([], "agent-token", EMPTY_ROSTER),
                                 ([CLAUDE, CLAUDE], "agent-token", "the agent claude-code is named twice"),
                                 (None, "", "^adopt needs the agent token")]:
        with pytest.raises(tarnwick.InvalidArgError, match=match):
            tarnwick.AgentVm.adopt(R, vm_id, endpoint, token, agents)
        with pytest.raises(tarnwick.InvalidArgError, match=match):
            asyncio.run(tarnwick.AgentVm.adopt_async(R, vm_id, endpoint, token, agents))
    with pytest.raises(tarnwick.InvalidArgError):
        tarnwick.AgentVm.adopt(R, vm_id, endpoint, "agent-token", port=0)
    assert ops(peers) == []
    twin = asyncio.run(tarnwick.AgentVm.adopt_async(R, vm_id, endpoint, "agent-token", port=9001))
    assert isinstance(twin, tarnwick.AgentVm) and ops(peers) == ["GetRozuzed"]


def test_a_cancelled_adopt_async_makes_nothing(peers):
    vm_id = peers.add_vm()
    peers.script.add("GetRozuzed", Answer(delay=1.0))
    cancel_after(tarnwick.AgentVm.adopt_async(R, vm_id, peers.vm(vm_id).endpoint, "agent-token"), 0.2)


def test_from_name(peers, tmp_path):
    vm_id = peers.add_vm()
    endpoint = peers.vm(vm_id).endpoint
    registry = tarnwick.NameRegistry(str(tmp_path / "state"))
    registry.put(tarnwick.NameRecord("web", vm_id, endpoint, "agent-token", R))
    vm = tarnwick.AgentVm.from_name(R, "web", registry, [CODEX, CLAUDE], port=8080)
    assert [s.agent for s in vm.agents] == ["claude-code", "codex"] and ops(peers) == ["GetRozuzed"]
    assert "8080" in vm.dockerfile()
    twin = asyncio.run(tarnwick.AgentVm.from_name_async(region=R, name="web", registry=registry))
    assert "9000" in twin.dockerfile()
    peers.journal.clear()
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.AgentVm.from_name(R, "nobody", registry)
    assert str(e.value) == f'no VM is named "nobody" in {registry.directory}; register one first, or adopt by id'
    with pytest.raises(tarnwick.InvalidArgError, match="was registered in us-east-1, not eu-west-1"):
        tarnwick.AgentVm.from_name(tarnwick.Region.eu_west_1(), "web", registry)
    with pytest.raises(tarnwick.InvalidArgError, match=f"^{EMPTY_ROSTER}$"):
        tarnwick.AgentVm.from_name(R, "web", registry, [])
    assert ops(peers) == []


# ----- images ------------------------------------------------------------------------------


def test_image_names(peers):
    a = tarnwick.AgentVm(R, [CODEX, CLAUDE])
    b = tarnwick.AgentVm(R, [CLAUDE, CODEX])
    name = a.image_name(**image_kw())
    assert re.fullmatch(r"agent-vm-claude-code-codex-[0-9a-f]{12}", name)
    assert a.image_name(**image_kw()) == name == b.image_name(**image_kw())
    small = tarnwick.SizeClass.from_baseline_mib(1024)
    assert a.image_name(**image_kw(size=small)) == name
    assert a.image_name(**image_kw(binary=bytearray(AARCH64_ELF))) == name
    models = tarnwick.AgentVm(R, [tarnwick.AgentSpec.codex(model="m"), CLAUDE])
    assert models.image_name(**image_kw()) == name
    others = {
        a.image_name(**image_kw(binary=AARCH64_ELF[:-1] + b"\x01")),
        a.image_name(**image_kw(size=tarnwick.SizeClass.from_baseline_mib(2048))),
        tarnwick.AgentVm(R, [tarnwick.AgentSpec.codex(cli_version="1.2.3"), CLAUDE]).image_name(**image_kw()),
        adopted(peers, [CLAUDE, CODEX], port=8080).image_name(**image_kw()),
        name,
    }
    assert len(others) == 5
    # The build role is carried, not hashed into the name; any bytes pass as the daemon here.
    claude_only = tarnwick.AgentVm(R)
    assert claude_only.image_name(**image_kw(build_role_arn="r")) == claude_only.image_name(**image_kw())
    assert claude_only.image_name(binary=b"x", build_role_arn="r").startswith("agent-vm-claude-code-")
    assert ops(peers) == []


def test_dockerfile_and_build_artifact(peers):
    vm = tarnwick.AgentVm(R, [CODEX])
    text = vm.dockerfile()
    assert text.startswith("FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal\n") and "9000" in text
    assert "@openai/codex" in text and "claude" not in text
    data = vm.build_artifact(**image_kw())
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.namelist() == ["Dockerfile", "redave"]
    assert (z.getinfo("Dockerfile").external_attr >> 16) & 0o777 == 0o644
    assert (z.getinfo("redave").external_attr >> 16) & 0o777 == 0o755
    assert z.read("Dockerfile").decode() == text and z.read("redave") == AARCH64_ELF
    on_8080 = adopted(peers, [CODEX], port=8080)
    assert "8080" in on_8080.dockerfile() and "9000" not in on_8080.dockerfile()
    z8080 = zipfile.ZipFile(io.BytesIO(on_8080.build_artifact(**image_kw())))
    assert z8080.read("Dockerfile").decode() == on_8080.dockerfile()
    assert ops(peers) == []


@pytest.mark.parametrize("over", [dict(binary="text"), dict(size="small"), dict(build_role_arn=1), dict(size=1024)])
def test_image_argument_refusals(peers, over):
    vm = tarnwick.AgentVm(R)
    for method in (vm.image_name, vm.build_artifact, vm.find_image):
        with pytest.raises(TypeError):
            method(**image_kw(**over))
    with pytest.raises(TypeError):
        asyncio.run(vm.find_image_async(**image_kw(**over)))
    with pytest.raises(TypeError):
        asyncio.run(vm.build_image_async(code_artifact_uri="s3://b/k", **image_kw(**over)))
    with pytest.raises(TypeError):
        vm.ensure_image(s3_bucket=BUCKET, **image_kw(**over))
    assert ops(peers) == []


def test_find_image(peers):
    vm = tarnwick.AgentVm(R)
    name = vm.image_name(**image_kw())
    assert vm.find_image(**image_kw()) is None
    (listing,) = peers.requests("ListRozuzedImages")
    assert f"nameFilter={name}" in listing.raw_query

    peers.add_image(name + "0")
    peers.add_image(name + "-old")
    peers.journal.clear()
    assert vm.find_image(**image_kw()) is None
    failed = peers.add_image(name, state="CREATE_FAILED")
    peers.add_image(name + "1")
    peers.page_sizes["ListRozuzedImages"] = 1
    peers.journal.clear()
    assert asyncio.run(vm.find_image_async(**image_kw())) == failed
    # The exact name is the third item: the fourth page is never asked for.
    assert len(peers.requests("ListRozuzedImages")) == 3


def test_getters_answer_while_a_build_holds_the_lock(peers):
    vm = tarnwick.AgentVm(R, [CODEX, CLAUDE])
    peers.script.add("CreateRozuzedImage", Answer(delay=3.0))
    built = {}
    t = threading.Thread(target=lambda: built.setdefault(
        "image", vm.build_image(code_artifact_uri="s3://b/k/artifact.zip", **image_kw())))
    t.start()
    peers.journal.wait_for(lambda es: any(e.operation == "CreateRozuzedImage" for e in es))
    started = time.monotonic()
    assert [s.agent for s in vm.agents] == ["claude-code", "codex"] and vm.region == R
    with pytest.raises(TypeError):
        vm.image_name(binary="text", build_role_arn=ROLE)
    assert time.monotonic() - started < 1.5
    name = vm.image_name(**image_kw())  # waits for the build to release the lock
    assert time.monotonic() - started > 1.5
    t.join()
    assert built["image"].name == name and built["image"].state == "AVAILABLE"
    (create,) = peers.requests("CreateRozuzedImage")
    body = create.json()
    assert body["name"] == name and body["codeArtifact"] == {"uri": "s3://b/k/artifact.zip"}
    assert body["resources"] == [{"minimumMemoryInMiB": 1024}]


def test_a_cancelled_build_image_async_runs_to_its_end(peers):
    vm = tarnwick.AgentVm(R)
    peers.script.add("GetRozuzedImage", Answer(delay=0.5))

    cancel_when(vm.build_image_async(code_artifact_uri="s3://b/k", **image_kw()),
                lambda: peers.requests("CreateRozuzedImage"))
    arn = vm.find_image(**image_kw())  # waits for the build the cancelled twin left running
    assert arn and peers.image(arn).state == "AVAILABLE"


@pytest.fixture
def s3_world(control_plane, artifact_bucket):
    artifact_bucket(BUCKET)
    return control_plane


def test_ensure_image(s3_world, aws_services):
    vm = tarnwick.AgentVm(R)
    name = vm.image_name(**image_kw())
    first = vm.ensure_image(s3_bucket=BUCKET, **image_kw())
    assert first.image.name == name and (first.reused, first.uploaded) == (False, True)
    assert first.artifact_uri == f"s3://{BUCKET}/{name}/artifact.zip"
    assert aws_services.list_keys(BUCKET) == [f"{name}/artifact.zip"]
    uploaded = zipfile.ZipFile(io.BytesIO(aws_services.get_object(BUCKET, f"{name}/artifact.zip")))
    assert uploaded.read("Dockerfile").decode() == vm.dockerfile()
    (create,) = s3_world.requests("CreateRozuzedImage")
    assert create.json()["resources"] == [{"minimumMemoryInMiB": 1024}]

    s3_world.journal.clear()
    aws_services.journal.clear()
    again = asyncio.run(tarnwick.AgentVm(R).ensure_image_async(s3_bucket=BUCKET, **image_kw()))
    assert (again.reused, again.uploaded) == (True, False) and again.image.identifier == first.image.identifier
    assert [e for e in aws_services.requests() if e.operation == "PutObject"] == []
    assert s3_world.requests("CreateRozuzedImage") == []

    s3_world.set_image_state_sequence(first.image.identifier, ["CREATE_FAILED"])
    rebuilt = vm.ensure_image(s3_bucket=BUCKET, **image_kw())
    assert rebuilt.image.name == name and rebuilt.reused is False
    assert len(s3_world.requests("CreateRozuzedImage")) == 1

    both = tarnwick.AgentVm(R, [CODEX, CLAUDE])
    prefixed = both.ensure_image(s3_bucket=BUCKET, s3_key_prefix="a/b", **image_kw())
    other = both.image_name(**image_kw())
    assert prefixed.artifact_uri == f"s3://{BUCKET}/a/b/{other}/artifact.zip"
    assert f"a/b/{other}/artifact.zip" in aws_services.list_keys(BUCKET)
