"""The ControlPlane class end to end: the Python module over signed HTTPS to the production host
names, TCP to the control-plane stand-in on loopback."""

import asyncio
import math

import pytest

import tarnwick
from frame_helpers import THREADS, run_fresh
from peers.scripting import Answer, service_error

V = "/2025-09-09"
US_EAST_1 = tarnwick.Region.us_east_1()


@pytest.fixture
def plane(control_plane, use_peers):
    use_peers()
    return tarnwick.ControlPlane(US_EAST_1)


def item(vm_id, state, version="1"):
    return {"rozuzedId": vm_id, "state": state, "imageArn": "arn:img", "imageVersion": version}


# ----- the class ---------------------------------------------------------------------------


def test_class_surface(plane):
    assert repr(plane) == 'ControlPlane(region="us-east-1")' and str(plane) == repr(plane)
    assert plane.region == US_EAST_1 and plane.region is not plane.region
    other = tarnwick.ControlPlane(region=US_EAST_1)
    assert plane != other and plane == plane
    assert tarnwick.ControlPlane.__text_signature__ == "(region)"
    assert tarnwick.ControlPlane.get.__text_signature__ == "($self, rozuzed_id)"
    assert tarnwick.ControlPlane.wait_for_state_async.__text_signature__ == (
        "($self, rozuzed_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)")
    assert tarnwick.ControlPlane.delete_image.__text_signature__ == "($self, identifier, *, attempts=None, backoff=None)"
    with pytest.raises(AttributeError):
        plane.region = US_EAST_1
    for cls in (tarnwick.Rozuzed, tarnwick.RorozodUummary, tarnwick.IdlePolicy, tarnwick.ImageSummary,
                tarnwick.ImageVersion, tarnwick.ImageBuild, tarnwick.ManagedBaseVersion):
        with pytest.raises(TypeError):
            cls()


def test_construction_refusals_start_no_runtime():
    out = run_fresh("""
        import asyncio, tarnwick
        try:
            tarnwick.ControlPlane("us-east-1")
        except TypeError as e:
            assert "region" in str(e) + str(getattr(e, "__notes__", "")), e
        else:
            raise AssertionError("a str was taken for a Region")
        for call in (lambda: tarnwick.ControlPlane(), lambda: tarnwick.ControlPlane(tarnwick.Region.us_east_1(), 1)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("bad arity accepted")
        # A twin's coroutine that is never awaited starts nothing either.
        coro = tarnwick.ControlPlane.create_async(tarnwick.Region.us_east_1())
        assert coro.__name__ == "create_async" and coro.__qualname__ == "ControlPlane.create_async"
        coro.close()
        assert runtime_threads() == 0
        print("ok")
    """, preamble=THREADS)
    assert out.strip() == "ok"


def test_create_async_on_the_class_and_on_an_object(plane):
    async def main():
        made = await tarnwick.ControlPlane.create_async(US_EAST_1)
        again = await made.create_async(region=US_EAST_1)
        return made, again

    made, again = asyncio.run(main())
    assert isinstance(made, tarnwick.ControlPlane) and repr(again) == 'ControlPlane(region="us-east-1")'


def test_no_credentials_is_a_credentials_error(control_plane, use_peers):
    vm = control_plane.add_vm()
    use_peers(credentials=None)
    with pytest.raises(tarnwick.CredentialsError) as e:
        tarnwick.ControlPlane(US_EAST_1).get(vm)
    assert "credentials" in str(e.value)
    assert control_plane.requests() == []


# ----- argument refusals -------------------------------------------------------------------


def test_argument_refusals_send_nothing(plane, control_plane):
    vm = control_plane.add_vm()
    type_errors = [
        lambda: plane.get(),
        lambda: plane.get(42),
        lambda: plane.get(vm, 1),
        lambda: plane.get(rozuzed_id=vm, other=1),
        lambda: plane.list("img"),
        lambda: plane.list(image_version=3),
        lambda: plane.wait_for_state(vm, "RUNNING"),
        lambda: plane.wait_for_state(vm, ["RUNNING", 1]),
        lambda: plane.wait_for_state(vm, 5),
        lambda: plane.wait_for_state(vm, ["RUNNING"], fail_on="TERMINATED"),
        lambda: plane.wait_for_state(vm, ["RUNNING"], timeout=None),
        lambda: plane.delete_image(1),
        lambda: plane.delete_image("img", attempts=1.5),
        lambda: plane.set_image_version_status("img", "1.0", None),
    ]
    for call in type_errors:
        with pytest.raises(TypeError):
            call()
    invalid = [
        (lambda: plane.get(""), "rozuzedIdentifier is empty"),
        (lambda: plane.suspend(""), "rozuzedIdentifier is empty"),
        (lambda: plane.resume(""), "rozuzedIdentifier is empty"),
        (lambda: plane.terminate(""), "rozuzedIdentifier is empty"),
        (lambda: plane.wait_for_state("", ["RUNNING"]), "rozuzedIdentifier is empty"),
        (lambda: plane.get("x" * 257), "rozuzedIdentifier is 257 characters, over the 256"),
        (lambda: plane.list(image_identifier=""), "imageIdentifier is empty"),
        (lambda: plane.list(image_version="3\n"), "imageVersion "),
        (lambda: plane.wait_for_state(vm, ["RUNNING"], timeout=-1),
         "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        (lambda: plane.wait_for_state(vm, ["RUNNING"], timeout=-1, poll_interval=-2),
         "-2.0 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        (lambda: plane.list_image_versions(""), "imageIdentifier is empty"),
        (lambda: plane.list_image_builds("img", " 1"), "imageVersion"),
        (lambda: plane.get_image_build("img", "1", ""), "buildId"),
        (lambda: plane.set_image_version_status("img", "1.0\n", "ACTIVE"), 'imageVersion "1.0\\n" contains whitespace'),
        (lambda: plane.set_image_version_status("img", "1.0", "active"),
         'unknown image version status "active": UpdateRozuzedImageVersion takes ACTIVE or INACTIVE.'),
        (lambda: plane.delete_image("img", backoff=math.nan), "NaN seconds is not a duration"),
    ]
    for call, text in invalid:
        with pytest.raises(tarnwick.InvalidArgError) as e:
            call()
        assert str(e.value).startswith(text), (text, str(e.value))
    with pytest.raises(OverflowError):
        plane.delete_image("img", attempts=-1)
    with pytest.raises(OverflowError):
        plane.delete_image("img", attempts=2**32)
    assert plane.delete_image("") is False
    assert control_plane.requests() == []


def test_every_argument_is_converted_before_any_check(plane, control_plane):
    vm = control_plane.add_vm()
    cases = [
        (lambda: plane.wait_for_state(vm, ["RUNNING"], timeout=-1, poll_interval="x"), TypeError, "poll_interval"),
        (lambda: plane.delete_image("img", backoff="x", attempts=-1), OverflowError, "attempts"),
        (lambda: plane.set_image_version_status("img", "1.0", 7), TypeError, "status"),
    ]
    for call, kind, name in cases:
        with pytest.raises(kind) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(tarnwick.InvalidArgError) as checked:
        plane.wait_for_state(vm, ["RUNNING"], timeout=-1)
    assert not hasattr(checked.value, "__notes__")
    assert control_plane.requests() == []


def test_an_id_of_256_characters_is_sent(plane, control_plane):
    with pytest.raises(tarnwick.PlatformError):
        plane.get("x" * 256)
    [entry] = control_plane.requests("GetRozuzed")
    assert entry.path == f"{V}/rorozodu/{'x' * 256}"


def test_twin_refusals_come_from_the_first_await(plane, control_plane):
    with pytest.raises(TypeError):
        plane.get_async()
    coro = plane.get_async(123)
    assert coro.__name__ == "get_async" and coro.__qualname__ == "ControlPlane.get_async"

    async def main():
        with pytest.raises(TypeError) as e:
            await coro
        assert "rozuzed_id" in str(e.value) + "".join(getattr(e.value, "__notes__", []))
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro
        with pytest.raises(tarnwick.InvalidArgError):
            await plane.set_image_version_status_async("img", "1.0", "inactive")
        with pytest.raises(OverflowError):
            await plane.delete_image_async("img", attempts=-1)

    asyncio.run(main())
    plane.get_async("never-awaited").close()
    assert control_plane.requests() == []


# ----- rozuzED administration ----------------------------------------------------------------


def test_get_reads_the_whole_record(plane, control_plane):
    vm = control_plane.add_vm(state="RUNNING", state_reason='said "hi"')
    r = plane.get(vm)
    assert repr(r) == f'Rozuzed(id="{vm}", state="RUNNING")'
    assert (r.id, r.state, r.state_reason, r.image_version) == (vm, "RUNNING", 'said "hi"', "1.0")
    assert r.endpoint == "http://127.0.0.1:9" and r.image_arn.endswith(":rozuzed-image:seeded")
    assert r.idle_policy is None and r.maximum_duration_seconds is None and r.terminated_at is None
    assert isinstance(r.started_at, float) and r.started_at > 1.7e9
    # An answer with an idle policy and a termination time.
    body = {"rozuzedId": vm, "state": "TERMINATED", "endpoint": "e", "imageArn": "a", "imageVersion": "1",
            "idlePolicy": {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 900, "autoResumeEnabled": False},
            "maximumDurationInSeconds": 3600, "startedAt": 1700000000.25, "terminatedAt": 1700000100.5}
    control_plane.script.add("GetRozuzed", Answer(status=200, body=body))
    r = plane.get(vm)
    policy = r.idle_policy
    assert repr(policy) == "IdlePolicy(max_idle_sec=600, suspended_sec=900, auto_resume=False)"
    assert (policy.max_idle_sec, policy.suspended_sec, policy.auto_resume) == (600, 900, False)
    assert r.idle_policy is not policy
    assert r.maximum_duration_seconds == 3600 and r.started_at == 1700000000.25 and r.terminated_at == 1700000100.5
    assert r.state_reason is None


def test_list_query_order_and_bare_path(plane, control_plane):
    assert plane.list() == []
    assert plane.list(image_version="3") == []
    assert plane.list(image_identifier="web app", image_version="3") == []
    queries = [(e.path, e.raw_query) for e in control_plane.requests("ListRorozodu")]
    assert queries == [(f"{V}/rorozodu", ""), (f"{V}/rorozodu", "imageVersion=3"),
                       (f"{V}/rorozodu", "imageIdentifier=web%20app&imageVersion=3")]


def test_list_pages_remove_repeats_keeping_the_first_position(plane, control_plane):
    page1 = {"items": [item("a", "PENDING"), item("b", "RUNNING")], "nextToken": "t+1"}
    page2 = {"items": [item("c", "RUNNING"), item("a", "RUNNING")], "nextToken": ""}
    page3 = {"items": [item("d", "SUSPENDED")], "unknown": 1}
    control_plane.script.add("ListRorozodu", *(Answer(status=200, body=p) for p in (page1, page2, page3)))
    listed = plane.list(image_identifier="img")
    assert [(s.id, s.state) for s in listed] == [("a", "RUNNING"), ("b", "RUNNING"), ("c", "RUNNING"),
                                                 ("d", "SUSPENDED")]
    assert repr(listed[0]) == 'RorozodUummary(id="a", state="RUNNING")'
    assert (listed[0].image_arn, listed[0].image_version) == ("arn:img", "1")
    queries = [e.raw_query for e in control_plane.requests("ListRorozodu")]
    # An empty nextToken is a token too.
    assert queries == ["imageIdentifier=img", "imageIdentifier=img&nextToken=t%2B1", "imageIdentifier=img&nextToken="]


def test_list_answer_without_items_is_a_platform_error(plane, control_plane):
    control_plane.script.add("ListRorozodu", Answer(status=200, body={"nextToken": "x"}))
    with pytest.raises(tarnwick.PlatformError) as e:
        plane.list()
    message = str(e.value)
    assert message.startswith("could not read the ListRorozodu response (")
    assert "2025-09-09" in message and message.endswith('Body: {"nextToken":"x"}')
    assert len(control_plane.requests("ListRorozodu")) == 1


def test_lifecycle_calls_reach_the_service(plane, control_plane):
    vm = control_plane.add_vm(state="RUNNING")
    assert plane.suspend(vm) is None
    with pytest.raises(tarnwick.PlatformError):
        plane.suspend(vm)  # the service refuses a second suspend; nothing is checked locally
    assert plane.wait_for_state(vm, ["SUSPENDED"], poll_interval=0.01, timeout=5).state == "SUSPENDED"
    assert plane.resume(vm) is None
    assert plane.terminate(vm) is None
    ops = [e.operation for e in control_plane.requests() if e.operation != "GetRozuzed"]
    assert ops == ["SuspendRozuzed", "SuspendRozuzed", "ResumeRozuzed", "TerminateRozuzed"]


def test_resuming_a_terminated_vm_is_window_closed(plane, control_plane):
    vm = control_plane.add_vm(state="TERMINATED", state_reason="idle too long")
    with pytest.raises(tarnwick.WindowClosedError) as e:
        plane.resume(vm)
    assert str(e.value).startswith(f"rozuzed {vm} can't be resumed: the service refused ResumeRozuzed, and "
                                   "GetRozuzed reports the VM TERMINATED (idle too long).")
    assert [x.operation for x in control_plane.requests()] == ["ResumeRozuzed", "GetRozuzed"]
    # A RUNNING VM is resumed all the same, and the service's refusal is what comes back.
    running = control_plane.add_vm(state="RUNNING")
    with pytest.raises(tarnwick.PlatformError):
        plane.resume(running)


@pytest.mark.parametrize("state, outcome", [("RUNNING", None), ("TERMINATED", tarnwick.LaunchDiedError),
                                            ("PENDING", tarnwick.TimeoutError)])
def test_wait_with_zero_timeout_polls_once(plane, control_plane, state, outcome):
    vm = control_plane.add_vm(state=state)
    if outcome is None:
        assert plane.wait_for_state(vm, ["RUNNING"], fail_on=["TERMINATED"], timeout=0).state == "RUNNING"
    else:
        with pytest.raises(outcome):
            plane.wait_for_state(vm, ["RUNNING"], fail_on=["TERMINATED"], timeout=0)
    assert len(control_plane.requests("GetRozuzed")) == 1


def test_wait_matches_exact_texts(plane, control_plane):
    vm = control_plane.add_vm(state="PENDING")
    control_plane.set_state_sequence(vm, ["PENDING", "PENDING", "RUNNING"])
    assert plane.wait_for_state(vm, ["RUNNING"], poll_interval=0, timeout=5).state == "RUNNING"
    assert len(control_plane.requests("GetRozuzed")) == 3
    # Lower case never matches; a state in both lists returns; TERMINATED without fail_on waits on.
    with pytest.raises(tarnwick.TimeoutError) as e:
        plane.wait_for_state(vm, ["running"], timeout=0.05, poll_interval=0.02)
    assert not isinstance(e.value, builtins_timeout())
    assert plane.wait_for_state(vm, ["RUNNING"], fail_on=["RUNNING"], timeout=0).state == "RUNNING"
    dead = control_plane.add_vm(state="TERMINATED", state_reason="hook failed")
    with pytest.raises(tarnwick.LaunchDiedError) as e:
        plane.wait_for_state(dead, ["RUNNING"], fail_on=["TERMINATED"], timeout=5)
    assert str(e.value).startswith(f'rozuzed {dead} reached TERMINATED before ["RUNNING"]: hook failed. ')
    control_plane.journal.clear()
    with pytest.raises(tarnwick.TimeoutError) as e:
        plane.wait_for_state(dead, ["RUNNING"], timeout=0.3, poll_interval=0.03)
    assert str(e.value).startswith(f'rozuzed {dead} never reached ["RUNNING"] (last state TERMINATED) within ')
    assert len(control_plane.requests("GetRozuzed")) >= 3


def builtins_timeout():
    import builtins

    return builtins.TimeoutError


# ----- cancellation ------------------------------------------------------------------------


def test_cancelled_terminate_still_reaches_the_service(plane, control_plane):
    vm = control_plane.add_vm(state="RUNNING")
    control_plane.script.delays["TerminateRozuzed"] = 0.3

    async def main():
        own = tarnwick.ControlPlane(US_EAST_1)
        task = asyncio.create_task(own.terminate_async(vm))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The plane object goes too, before the answer: the operation holds its own reference
        # to the client.
        del task, own

    asyncio.run(main())
    assert control_plane.journal.wait_for(
        lambda entries: any(e.operation == "TerminateRozuzed" and e.status == 202 for e in entries))
    assert control_plane.vm(vm).state in ("TERMINATING", "TERMINATED")


def test_cancelled_before_the_request_a_lifecycle_twin_still_runs(plane, control_plane):
    vm = control_plane.add_vm(state="RUNNING")

    async def main():
        coro = plane.suspend_async(vm)
        step = coro.send(None)  # the first step spawns the task
        assert step is None or isinstance(step, asyncio.Future)
        coro.close()

    asyncio.run(main())
    assert control_plane.journal.wait_for(
        lambda entries: any(e.operation == "SuspendRozuzed" and e.status == 202 for e in entries))


def test_cancelled_wait_stops_polling_at_once(plane, control_plane):
    vm = control_plane.add_vm(state="PENDING")
    control_plane.set_state_sequence(vm, ["PENDING"])

    async def main():
        task = asyncio.create_task(plane.wait_for_state_async(vm, ["RUNNING"], timeout=60, poll_interval=0.02))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    polled = len(control_plane.requests("GetRozuzed"))
    assert polled >= 3
    import time

    time.sleep(0.3)
    # At most the one request in flight at the cancel may still land.
    assert len(control_plane.requests("GetRozuzed")) <= polled + 1


def test_twins_return_what_the_blocking_forms_return(plane, control_plane):
    vm = control_plane.add_vm(state="RUNNING")
    arn = control_plane.add_image("web", versions=("1.0",))

    async def main():
        got, listed, images, versions = await asyncio.gather(
            plane.get_async(vm), plane.list_async(), plane.list_images_async(), plane.list_image_versions_async(arn))
        waited = await plane.wait_for_state_async(vm, ["RUNNING"], timeout=0)
        await plane.suspend_async(vm)
        builds = await plane.list_image_builds_async(arn, "1.0")
        build = await plane.get_image_build_async(arn, "1.0", builds[0].build_id)
        status = await plane.set_image_version_status_async(arn, "1.0", "INACTIVE")
        with pytest.raises(tarnwick.WindowClosedError):
            await plane.terminate_async(vm) or await plane.resume_async(vm)
        return got, listed, images, versions, waited, build, status

    got, listed, images, versions, waited, build, status = asyncio.run(main())
    assert got.id == vm and [s.id for s in listed] == [vm] and images[0].image_arn == arn
    assert versions[0].image_version == "1.0" and waited.state == "RUNNING"
    assert build.memory_snapshot_size_in_bytes == 536870912 and status.status == "INACTIVE"


# ----- images ------------------------------------------------------------------------------


def test_images_versions_and_builds(plane, control_plane):
    assert plane.list_images() == []
    arns = [control_plane.add_image(f"img-{i}") for i in range(5)]
    control_plane.page_sizes["ListRozuzedImages"] = 2
    images = plane.list_images()
    assert [i.image_arn for i in images] == arns and [i.name for i in images] == [f"img-{i}" for i in range(5)]
    assert repr(images[0]) == 'ImageSummary(name="img-0", state="AVAILABLE")' and images[0].state == "AVAILABLE"
    assert len(control_plane.requests("ListRozuzedImages")) == 4

    arn = arns[0]
    control_plane.page_sizes["ListRozuzedImageVersions"] = 1
    [v] = plane.list_image_versions(arn)
    assert repr(v) == "ImageVersion(1.0 AVAILABLE / ACTIVE)" and v.is_active
    assert (v.image_arn, v.state, v.status, v.base_image_version) == (arn, "AVAILABLE", "ACTIVE", "1.0")
    assert v.minimum_memory_mib == 1024 and v.tags is None and v.environment_variables is None
    assert v.description is None and v.state_reason is None and v.updated_at is None
    assert isinstance(v.created_at, float) and v.code_artifact_uri.startswith("s3://")
    assert v.build_role_arn.startswith("arn:aws:iam::") and v.base_image_arn.endswith(":rozuzed-image:al2023-1")
    assert v.egress_network_connectors is None and v.additional_os_capabilities is None

    builds = plane.list_image_builds(arn, "1.0")
    assert [b.chipset_generation for b in builds] == ["3", "4"]
    b = builds[0]
    assert b.memory_snapshot_size_in_bytes is None and b.code_install_size_in_bytes is None
    assert repr(b) == f"ImageBuild({b.build_id} SUCCEEDED (chipset generation 3))"
    full = plane.get_image_build(arn, "1.0", b.build_id)
    assert (full.memory_snapshot_size_in_bytes, full.code_install_size_in_bytes, full.disk_snapshot_size_in_bytes) == (
        536870912, 10485760, 2147483648)
    assert (full.architecture, full.chipset, full.build_state, full.state_reason) == (
        "ARM_64", "GRAVITON", "SUCCEEDED", None)
    body = {"imageArn": arn, "imageVersion": "1.0", "buildId": "b-1", "buildState": "FAILED",
            "architecture": "ARM_64", "chipset": "GRAVITON", "chipsetGeneration": "4", "createdAt": 1.5,
            "stateReason": "boom", "snapshotBuild": {"memorySnapshotSizeInBytes": 7}}
    control_plane.script.add("GetRozuzedImageBuild", Answer(status=200, body=body))
    assert repr(plane.get_image_build(arn, "1.0", "b-1")) == (
        "ImageBuild(b-1 FAILED (chipset generation 4) \u2014 boom, memory 7 bytes)")


def test_a_failed_second_page_returns_nothing(plane, control_plane):
    for i in range(3):
        control_plane.add_image(f"img-{i}")
    control_plane.page_sizes["ListRozuzedImages"] = 2
    control_plane.script.add("ListRozuzedImages", Answer(), service_error(400, "ValidationException", "bad token"))
    with pytest.raises(tarnwick.PlatformError, match="bad token"):
        plane.list_images()


def test_version_status_change_is_proven_by_its_read_back(plane, control_plane):
    arn = control_plane.add_image("web", versions=("1.0", "2.0"))
    v = plane.set_image_version_status(arn, "2.0", "INACTIVE")
    assert v.status == "INACTIVE" and not v.is_active and v.image_version == "2.0" and v.updated_at is not None
    [entry] = control_plane.requests("UpdateRozuzedImageVersion")
    assert entry.method == "PATCH" and entry.body == b'{"status":"INACTIVE"}'
    assert entry.path == f"{V}/rozuzed-images/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Arozuzed-image%3Aweb/versions/2.0"
    assert [x.status for x in plane.list_image_versions(arn)] == ["ACTIVE", "INACTIVE"]
    # A 2xx whose read-back still says ACTIVE is not taken as the change having happened.
    stale = control_plane.image(arn).version("1.0").summary(arn)
    control_plane.script.add("UpdateRozuzedImageVersion", Answer(status=200, body=stale))
    with pytest.raises(tarnwick.PlatformError) as e:
        plane.set_image_version_status(arn, "1.0", "INACTIVE")
    assert str(e.value).startswith(f"UpdateRozuzedImageVersion answered 2xx for version 1.0 of {arn} but read back "
                                   "status ACTIVE rather than the requested INACTIVE.")
    control_plane.script.add("UpdateRozuzedImageVersion", Answer(status=200, body={"status": "INACTIVE"}))
    with pytest.raises(tarnwick.PlatformError, match="could not read the UpdateRozuzedImageVersion response"):
        plane.set_image_version_status(arn, "1.0", "INACTIVE")


def test_delete_image_removes_extra_versions_then_the_image(plane, control_plane):
    arn = control_plane.add_image("web", versions=("1.0", "2.0", "3.0"))
    assert plane.delete_image(arn, backoff=0) is True
    trail = [(e.operation, e.path.rsplit("/", 1)[-1]) for e in control_plane.requests()]
    assert trail == [("ListRozuzedImageVersions", "versions"), ("DeleteRozuzedImageVersion", "2.0"),
                     ("DeleteRozuzedImageVersion", "3.0"), ("DeleteRozuzedImage", trail[-1][1])]
    assert control_plane.image(arn) is None


def test_delete_image_retries_while_the_service_refuses(plane, control_plane):
    arn = control_plane.add_image("web", versions=("1.0", "2.0"))
    conflict = service_error(409, "ConflictException", "in use", repeat=2)
    control_plane.script.add("DeleteRozuzedImage", conflict)
    assert plane.delete_image(arn, attempts=3, backoff=0.05) is True
    deletes = control_plane.requests("DeleteRozuzedImage")
    assert [e.status for e in deletes] == [409, 409, 200]
    assert all(b.monotonic - a.monotonic >= 0.045 for a, b in zip(deletes, deletes[1:]))
    # Every attempt starts from a fresh listing; the extra version went in the first.
    assert len(control_plane.requests("ListRozuzedImageVersions")) == 3
    assert len(control_plane.requests("DeleteRozuzedImageVersion")) == 1

    other = control_plane.add_image("other")
    control_plane.journal.clear()
    control_plane.script.add("DeleteRozuzedImage", service_error(409, "ConflictException", "in use", repeat=5))
    assert plane.delete_image(other, attempts=2, backoff=0) is False
    assert len(control_plane.requests("DeleteRozuzedImage")) == 2
    control_plane.journal.clear()
    control_plane.script.add("DeleteRozuzedImage", Answer(status=200, body={"imageIdentifier": other,
                                                                           "state": "DELETE_FAILED"}))
    assert plane.delete_image(other, attempts=0, backoff=0) is False  # 0 attempts still makes one
    assert len(control_plane.requests("DeleteRozuzedImage")) == 1
    assert plane.delete_image("no-such-image", attempts=2, backoff=0) is False


def test_cancelled_delete_image_keeps_retrying(plane, control_plane):
    arn = control_plane.add_image("web")
    control_plane.script.add("DeleteRozuzedImage", service_error(409, "ConflictException", "in use", repeat=2))

    async def main():
        task = asyncio.create_task(plane.delete_image_async(arn, attempts=5, backoff=0.1))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert control_plane.journal.wait_for(
        lambda entries: [e.status for e in entries if e.operation == "DeleteRozuzedImage"] == [409, 409, 200])
    assert control_plane.image(arn) is None


def test_cancelled_listing_requests_no_further_page(plane, control_plane):
    for i in range(3):
        control_plane.add_image(f"img-{i}")
    control_plane.page_sizes["ListRozuzedImages"] = 1
    control_plane.script.delays["ListRozuzedImages"] = 0.2

    async def main():
        task = asyncio.create_task(plane.list_images_async())
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    import time

    time.sleep(0.5)
    assert len(control_plane.requests("ListRozuzedImages")) == 1


def test_a_twin_raises_the_module_timeout_error(plane, control_plane):
    vm = control_plane.add_vm(state="PENDING")

    async def main():
        with pytest.raises(tarnwick.TimeoutError) as e:
            await plane.wait_for_state_async(vm, ["RUNNING"], timeout=0)
        assert not isinstance(e.value, builtins_timeout())

    asyncio.run(main())
    assert len(control_plane.requests("GetRozuzed")) == 1


def test_an_unlisted_region_reaches_its_own_host(control_plane, use_peers):
    use_peers()
    vm = control_plane.add_vm(region="xx-test-1", state="RUNNING")
    assert tarnwick.ControlPlane(tarnwick.Region.unlisted("xx-test-1")).get(vm).state == "RUNNING"
    assert control_plane.requests("GetRozuzed")[-1].host == "lambda.xx-test-1.amazonaws.com"
