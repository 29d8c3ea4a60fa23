"""The image faces of the Sandbox: the BaseImage, Image and EnsuredImage classes, and
`build_image` / `ensure_image` with their twins over the control-plane stand-in."""

import asyncio
import re
import threading
import time

import pytest

import tarnwick

R = tarnwick.Region.us_east_1()
AL2023_REF = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"


# ----- BaseImage ---------------------------------------------------------------------------


def test_base_image_values():
    b = tarnwick.BaseImage("a", "b")
    assert (b.name, b.docker_ref, b.working_dir) == ("a", "b", "")
    assert repr(b) == 'BaseImage(name="a", docker_ref="b")'
    assert tarnwick.BaseImage("", "", working_dir="/w").working_dir == "/w"
    assert tarnwick.BaseImage("a", "b") is not b and tarnwick.BaseImage("a", "b") != b
    al = tarnwick.BaseImage.al2023()
    assert (al.name, al.docker_ref, al.working_dir) == ("al2023-1", AL2023_REF, "")
    with pytest.raises(TypeError):
        tarnwick.BaseImage("a")
    with pytest.raises(TypeError):
        tarnwick.BaseImage(1, "b")
    with pytest.raises(AttributeError):
        b.name = "c"


def test_base_image_from_dockerfile():
    text = "# build\nfrom --platform=linux/arm64 repo/img@sha256:abcd AS build\nRUN x\nFROM other:1\n"
    b = tarnwick.BaseImage.from_dockerfile(text)
    assert (b.name, b.docker_ref, b.working_dir) == ("al2023-1", "repo/img@sha256:abcd", "")
    for bad in ["RUN echo\n", "", "FROM --platform=x\n"]:
        with pytest.raises(tarnwick.InvalidArgError, match="the Dockerfile has no FROM"):
            tarnwick.BaseImage.from_dockerfile(bad)
    with pytest.raises(TypeError):
        tarnwick.BaseImage.from_dockerfile(b"FROM a")


def test_image_classes_are_not_constructible():
    for cls in (tarnwick.Image, tarnwick.EnsuredImage):
        with pytest.raises(TypeError):
            cls()


def test_a_new_sandbox_has_no_image(control_plane, use_peers):
    use_peers()
    assert tarnwick.Sandbox(R).image is None


# ----- build_image -------------------------------------------------------------------------

AARCH64_ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + b"\xb7\x00" + b"\0" * 44
ROLE = "arn:aws:iam::123456789012:role/build"
URI = "s3://bucket/key/artifact.zip"


def build_kw(**over):
    kw = dict(name="img", binary=AARCH64_ELF, code_artifact_uri=URI, build_role_arn=ROLE)
    kw.update(over)
    return kw


def creates(control_plane):
    return [e.json() for e in control_plane.requests("CreateRozuzedImage")]


@pytest.fixture
def peers(control_plane, use_peers):
    use_peers()
    return control_plane


def test_build_image_creates_waits_and_records(peers):
    sb = tarnwick.Sandbox(R)
    img = sb.build_image(**build_kw(log_group="/g", log_stream="builds", tags={"b": "2", "a": "1"}))
    assert isinstance(img, tarnwick.Image)
    assert img.name == "img" and img.identifier.endswith(":rozuzed-image:img") and img.state == "AVAILABLE"
    assert img.size.baseline_mib == 2048
    assert img.build_log_group == "/g"
    assert img.log_stream.startswith("builds/") and len(img.log_stream) == len("builds/") + 16
    assert repr(img) == f'Image(identifier="{img.identifier}", state="AVAILABLE")'
    assert sb.image_exists and sb.image.identifier == img.identifier and sb.image is not sb.image
    (body,) = creates(peers)
    assert list(body) == ["name", "baseImageArn", "buildRoleArn", "codeArtifact", "cpuConfigurations", "resources",
                          "hooks", "logging", "tags", "clientToken"]
    assert body["name"] == "img" and body["cpuConfigurations"] == [{"architecture": "ARM_64"}]
    assert body["baseImageArn"].endswith("rozuzed-image:al2023-1") and body["codeArtifact"] == {"uri": URI}
    assert body["resources"] == [{"minimumMemoryInMiB": 2048}]
    assert len(body["hooks"]["rozuzedHooks"]) + len(body["hooks"]["rozuzedImageHooks"]) == 12
    assert body["logging"]["cloudWatch"]["logStream"] == img.log_stream
    assert list(body["tags"]) == ["a", "b"]
    assert body["clientToken"].startswith("create-")
    assert "additionalOsCapabilities" not in body


def test_two_builds_carry_their_own_tokens_and_streams(peers):
    sb = tarnwick.Sandbox(R)
    a = sb.build_image(**build_kw(name="one", log_group="/g", log_stream="s", repair_guest_identity=True))
    b = sb.build_image(**build_kw(name="two", log_group="/g", log_stream="s"))
    first, second = creates(peers)
    assert first["clientToken"] != second["clientToken"]
    assert a.log_stream != b.log_stream
    assert first["additionalOsCapabilities"] == ["ALL"] and "additionalOsCapabilities" not in second
    assert sb.image.name == "two"


@pytest.mark.parametrize("over", [
    dict(binary="text"), dict(base_image="al2023-1"), dict(run_hook_timeout=30),
    dict(run_hook_timeout=tarnwick.BuildHookTimeout(30)), dict(build_hook_timeout=tarnwick.RunHookTimeout(30)),
    dict(tags={"a": 1}), dict(size="small"), dict(token=1),
])
def test_build_image_argument_refusals(peers, over):
    sb = tarnwick.Sandbox(R)
    with pytest.raises(TypeError):
        sb.build_image(**build_kw(**over))
    with pytest.raises(TypeError):
        asyncio.run(sb.build_image_async(**build_kw(**over)))
    assert creates(peers) == [] and not sb.image_exists


def test_two_ecosystems_refuse_before_any_call(peers, tmp_path):
    for f in ("pyproject.toml", "uv.lock", "Cargo.toml", "Cargo.lock"):
        (tmp_path / f).write_text("x")
    sb = tarnwick.Sandbox(R)
    before = len(peers.requests())
    with pytest.raises(tarnwick.PreconditionError, match="uv.lock, Cargo.lock"):
        sb.build_image(**build_kw(project_dir=tmp_path))
    with pytest.raises(tarnwick.PreconditionError, match="uv.lock, Cargo.lock"):
        asyncio.run(sb.build_image_async(**build_kw(project_dir=str(tmp_path))))
    assert len(peers.requests()) == before and not sb.image_exists


def test_build_image_async_and_a_runtime_worker(peers):
    sb = tarnwick.Sandbox(R)
    img = asyncio.run(sb.build_image_async(**build_kw(name="a1")))
    assert img.name == "a1" and sb.image.name == "a1"


def test_two_threads_build_one_after_the_other(peers):
    sb = tarnwick.Sandbox(R)
    out = {}

    def build(name):
        out[name] = sb.build_image(**build_kw(name=name))

    threads = [threading.Thread(target=build, args=(n,)) for n in ("t1", "t2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(out) == {"t1", "t2"}
    # Each create is followed by its own wait before the next create goes out.
    seq = [e.operation for e in peers.requests() if e.operation in ("CreateRozuzedImage", "GetRozuzedImage")]
    assert seq[0] == "CreateRozuzedImage" and seq.index("CreateRozuzedImage", 1) > seq.index("GetRozuzedImage")


# ----- ensure_image ------------------------------------------------------------------------

BUCKET = "tarnwick-artifacts"
DOCKERFILE = ("FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal\nCOPY app.txt /app/app.txt\n"
              "COPY redave /redave\nENTRYPOINT []\nCMD [\"/redave\"]\n")


@pytest.fixture
def s3_world(artifact_bucket, tmp_path):
    """The control plane and moto's S3 with one bucket; a create's build fails unless its
    artifact was uploaded there. Answers the context directory."""
    artifact_bucket(BUCKET)
    ctx = tmp_path / "ctx"
    ctx.mkdir()
    (ctx / "app.txt").write_text("hello")
    return ctx


def ensure_kw(ctx, **over):
    kw = dict(name_prefix="task", binary=AARCH64_ELF, dockerfile=DOCKERFILE, s3_bucket=BUCKET, build_role_arn=ROLE,
              context_dir=ctx, s3_key_prefix="p")
    kw.update(over)
    return kw


def test_ensure_uploads_builds_then_reuses(s3_world, control_plane, aws_services):
    import io
    import re
    import zipfile

    sb = tarnwick.Sandbox(R)
    first = sb.ensure_image(**ensure_kw(s3_world))
    name = first.image.name
    assert re.fullmatch(r"task-[0-9a-f]{12}", name)
    assert (first.reused, first.uploaded) == (False, True)
    assert first.artifact_uri == f"s3://{BUCKET}/p/{name}/artifact.zip"
    assert first.warnings == [] and sb.image_exists and sb.image.name == name
    assert repr(first) == f'EnsuredImage(name="{name}", reused=false, uploaded=true)'
    assert aws_services.list_keys(BUCKET) == [f"p/{name}/artifact.zip"]
    z = zipfile.ZipFile(io.BytesIO(aws_services.get_object(BUCKET, f"p/{name}/artifact.zip")))
    names = z.namelist()
    assert any(n.endswith("Dockerfile") for n in names) and any("app.txt" in n for n in names)
    (redave,) = [i for i in z.infolist() if i.filename.endswith("redave")]
    assert (redave.external_attr >> 16) & 0o777 == 0o755
    assert len(control_plane.requests("CreateRozuzedImage")) == 1

    control_plane.journal.clear()
    aws_services.journal.clear()
    again = tarnwick.Sandbox(R).ensure_image(**ensure_kw(s3_world))
    assert (again.reused, again.uploaded) == (True, False)
    assert again.artifact_uri == first.artifact_uri and again.image.name == name
    assert [e.operation for e in control_plane.requests()] == ["GetRozuzedImage"]
    assert [e for e in aws_services.requests() if e.operation == "PutObject"] == []


def test_ensure_async_and_a_failed_image_rebuilt(s3_world, control_plane):
    sb = tarnwick.Sandbox(R)
    first = asyncio.run(sb.ensure_image_async(**ensure_kw(s3_world)))
    control_plane.set_image_state_sequence(first.image.identifier, ["CREATE_FAILED"])
    again = sb.ensure_image(**ensure_kw(s3_world))
    assert again.image.name == first.image.name and again.reused is False
    assert len(control_plane.requests("CreateRozuzedImage")) == 2
    assert len(control_plane.requests("DeleteRozuzedImage")) >= 1


def test_a_never_uploaded_artifact_fails_the_build(s3_world, control_plane):
    sb = tarnwick.Sandbox(R)
    with pytest.raises(tarnwick.PlatformError, match=r"Full build logs are in /aws/rodeve-zodoviza/img\.$"):
        sb.build_image(**build_kw(code_artifact_uri=f"s3://{BUCKET}/never/artifact.zip"))
    assert not sb.image_exists and sb.image is None


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -1.0])
def test_ensure_wait_timeout_refusals(s3_world, control_plane, bad):
    sb = tarnwick.Sandbox(R)
    with pytest.raises(tarnwick.InvalidArgError):
        sb.ensure_image(**ensure_kw(s3_world, wait_timeout=bad))
    coro = sb.ensure_image_async(**ensure_kw(s3_world, wait_timeout=bad))
    with pytest.raises(tarnwick.InvalidArgError):
        asyncio.run(coro)
    with pytest.raises(TypeError):
        asyncio.run(sb.ensure_image_async(**ensure_kw(s3_world, wait_timeout="soon")))
    assert control_plane.requests() == []


def test_ensure_two_ecosystems_refused_before_any_call(s3_world, control_plane, tmp_path):
    proj = tmp_path / "proj"
    proj.mkdir()
    for f in ("pyproject.toml", "uv.lock", "Cargo.toml", "Cargo.lock"):
        (proj / f).write_text("x")
    sb = tarnwick.Sandbox(R)
    with pytest.raises(tarnwick.PreconditionError, match="uv.lock, Cargo.lock"):
        sb.ensure_image(**ensure_kw(s3_world, project_dir=proj))
    assert control_plane.requests() == [] and not sb.image_exists


# ----- preflight, build_artifact, managed_base_versions ------------------------------------


def test_preflight_raises_what_build_image_would_and_calls_nothing(peers):
    sb = tarnwick.Sandbox(R)
    before = len(peers.requests())
    assert sb.preflight(**build_kw()) is None
    for bad in [dict(binary=b"\x7fELF" + b"\0" * 60), dict(log_stream="s"), dict(name="")]:
        with pytest.raises(tarnwick.RozuzedError) as pre:
            sb.preflight(**build_kw(**bad))
        with pytest.raises(type(pre.value)) as built:
            sb.build_image(**build_kw(**bad))
        assert str(built.value) == str(pre.value)
    assert len(peers.requests()) == before


def test_build_artifact_zip(peers, tmp_path):
    import io
    import zipfile

    (tmp_path / "pyproject.toml").write_text("[project]\n")
    (tmp_path / "uv.lock").write_text("lock\n")
    sb = tarnwick.Sandbox(R)
    data = sb.build_artifact(name="img", binary=AARCH64_ELF, code_artifact_uri=URI, build_role_arn=ROLE,
                             project_dir=tmp_path)
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.namelist() == ["Dockerfile", "redave", "pyproject.toml", "uv.lock"]
    assert (z.getinfo("redave").external_attr >> 16) & 0o777 == 0o755
    assert z.read("redave") == AARCH64_ELF
    assert "FROM " + AL2023_REF in z.read("Dockerfile").decode()
    x86 = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + b"\x3e\x00" + b"\0" * 44
    with pytest.raises(tarnwick.PreconditionError, match="aarch64"):
        sb.build_artifact(name="img", binary=x86, code_artifact_uri=URI, build_role_arn=ROLE)
    assert peers.requests() == []


def test_managed_base_versions(peers):
    sb = tarnwick.Sandbox(R)
    arn = "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1"
    versions = sb.managed_base_versions(arn)
    assert versions and all(v.image_arn == arn for v in versions)
    assert [v.image_version for v in asyncio.run(sb.managed_base_versions_async(arn))] == \
        [v.image_version for v in versions]
    peers.journal.clear()
    with pytest.raises(tarnwick.PreconditionError) as e:
        sb.managed_base_versions("al2023-1")
    assert '"al2023-1"' in str(e.value) and arn in str(e.value)
    with pytest.raises(tarnwick.InvalidArgError, match="imageIdentifier"):
        sb.managed_base_versions("")
    with pytest.raises(TypeError):
        sb.managed_base_versions(1)
    assert peers.requests() == []


def test_managed_base_versions_pages(peers):
    from peers.scripting import Answer

    sb = tarnwick.Sandbox(R)
    arn = "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1"
    item = lambda v: {"imageArn": arn, "imageVersion": v, "createdAt": 1.0, "updatedAt": 2.0}  # noqa: E731
    peers.script.add("ListManagedRozuzedImageVersions",
                     Answer(status=200, body={"items": [item("1"), item("2")], "nextToken": "t1"}),
                     Answer(status=200, body={"items": [item("3")]}))
    assert [v.image_version for v in sb.managed_base_versions(arn)] == ["1", "2", "3"]
    pages = peers.requests("ListManagedRozuzedImageVersions")
    assert len(pages) == 2 and "nextToken=t1" in pages[1].raw_query
    peers.script.add("ListManagedRozuzedImageVersions", Answer(status=200, body={"versions": []}))
    with pytest.raises(tarnwick.PlatformError, match="versions"):
        sb.managed_base_versions(arn)


# ----- teardown of a recorded image --------------------------------------------------------


def test_teardown_deletes_the_recorded_image(peers):
    sb = tarnwick.Sandbox(R)
    img = sb.build_image(**build_kw(name="gone"))
    report = sb.terminate(delete_image=True, delete_log_group=True, delete_backoff=0.01)
    assert not sb.image_exists and sb.image.identifier == img.identifier
    assert report.image_deleted is True
    assert "/aws/rodeve-zodoviza/gone" in report.undeleted


def test_ensure_delete_failed_and_a_lost_create_race(s3_world, control_plane):
    sb = tarnwick.Sandbox(R)
    first = sb.ensure_image(**ensure_kw(s3_world))
    ident = first.image.identifier
    control_plane.set_image_state_sequence(ident, ["CREATE_FAILED"])
    control_plane.set_delete_plan(ident, ["DELETE_FAILED"])
    control_plane.journal.clear()
    with pytest.raises(tarnwick.PlatformError, match=re.escape(ident)):
        sb.ensure_image(**ensure_kw(s3_world))
    assert control_plane.requests("CreateRozuzedImage") == []

    # Another caller's build of the same name starts between the describe and the create.
    other = ensure_kw(s3_world, name_prefix="race")
    control_plane.race_create("race-")
    won = sb.ensure_image(**other)
    assert (won.reused, won.uploaded) == (True, True) and won.image.state == "AVAILABLE"


def test_ensure_create_failed_names_the_log_group(s3_world, control_plane):
    sb = tarnwick.Sandbox(R)
    control_plane.image_build_states = ["CREATING", "CREATE_FAILED"]
    with pytest.raises(tarnwick.PlatformError) as e:
        sb.ensure_image(**ensure_kw(s3_world))
    (create,) = control_plane.requests("CreateRozuzedImage")
    assert str(e.value).endswith(f"Full build logs are in /aws/rodeve-zodoviza/{create.json()['name']}.")


def test_build_image_on_a_runtime_worker_and_a_cancelled_twin(peers):
    import _tarnwick_testing as tw

    sb = tarnwick.Sandbox(R)
    img = tw.call_on_worker(lambda: sb.build_image(**build_kw(name="w1")))
    assert img.name == "w1"

    peers.script.delays["CreateRozuzedImage"] = 0.3

    async def cancel_midway():
        task = asyncio.create_task(sb.build_image_async(**build_kw(name="w2")))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_midway())
    # The build ran to its end: the read waits for the lock it holds.
    assert sb.image.name == "w2" and sb.image_exists


def test_a_twin_cancelled_while_the_project_is_read_sends_no_create(peers, tmp_path):
    # A sparse lockfile of 128 MiB: reading it on the blocking pool takes far longer than the
    # cancel that follows the twin's first step.
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'p'\n")
    with open(tmp_path / "uv.lock", "wb") as f:
        f.truncate(128 << 20)
    sb = tarnwick.Sandbox(R)

    async def cancel_while_reading():
        task = asyncio.ensure_future(sb.build_image_async(**build_kw(name="p1", project_dir=str(tmp_path))))
        await asyncio.sleep(0)  # its first step ran: the read is under way
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_while_reading())
    time.sleep(1.5)  # the read has long ended
    assert creates(peers) == [] and sb.image is None and not sb.image_exists
    # Not cancelled, the same twin reads the project and builds.
    (tmp_path / "uv.lock").write_text("version = 1\n")
    img = asyncio.run(sb.build_image_async(**build_kw(name="p2", project_dir=str(tmp_path))))
    assert img.name == "p2" and [c["name"] for c in creates(peers)] == ["p2"]


def test_delete_attempts_zero_on_an_undeletable_image(peers):
    sb = tarnwick.Sandbox(R)
    img = sb.build_image(**build_kw(name="stuck"))
    with peers._lock:
        peers.images[img.identifier].state = "CREATING"  # the service refuses to delete it
    report = sb.terminate(delete_image=True, delete_attempts=0, delete_backoff=0.01)
    assert report.image_deleted is False and img.identifier in report.undeleted
    assert any("survived 1 delete attempts" in f for f in report.failures)
