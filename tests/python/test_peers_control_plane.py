"""The control-plane stand-in, driven the way the library drives it: botocore-signed HTTPS
to the production host name, TCP to loopback, certificate checked against the test CA."""

import http.client
import json
import ssl
import time
from urllib.parse import quote

import pytest

from peers.client import send, sign, signed_request
from peers.scripting import Answer, service_error, throttling
from peers.sigv4 import TEST_CREDENTIALS, StaticCredentials

V = "/2025-09-09"


def enc(text):
    # The client's one encoder: RFC 3986 unreserved characters stay, every other byte is %XX.
    return quote(text, safe="-._~")


@pytest.fixture
def call(control_plane, peer_tls):
    """call(method, path, body=None, region=..., **signed_request options) -> (status, json or bytes, reply)."""

    def do(method, path, body=None, *, region="us-east-1", **kw):
        raw = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        reply = signed_request(
            method, f"https://lambda.{region}.amazonaws.com{path}", raw,
            port=control_plane.port, ca_pem=peer_tls.ca_pem, service="lambda", region=region,
            headers={"content-type": "application/json"}, **kw,
        )
        try:
            value = json.loads(reply.body) if reply.body else None
        except ValueError:
            value = reply.body
        return reply.status, value, reply

    return do


def test_signed_request_is_accepted_and_journaled(control_plane, call):
    vm = control_plane.add_vm(state="RUNNING")
    status, body, reply = call("GET", f"{V}/rorozodu/{vm}")
    assert status == 200
    assert body["rozuzedId"] == vm and body["state"] == "RUNNING"
    assert reply.header("content-type") == "application/json"
    [entry] = control_plane.requests()
    assert entry.operation == "GetRozuzed" and entry.signature_ok and entry.status == 200
    assert entry.method == "GET" and entry.host == "lambda.us-east-1.amazonaws.com"
    assert entry.signed_headers == ["content-type", "host", "x-amz-date"]
    assert entry.header("content-type") == "application/json"
    assert abs(entry.time - time.time()) < 60


def _resign(**changes):
    def tamper(headers):
        out = dict(headers)
        out.update(changes)
        return out

    return tamper


def _flip_last(headers):
    auth = headers["Authorization"]
    return {**headers, "Authorization": auth[:-1] + ("0" if auth[-1] != "0" else "1")}


@pytest.mark.parametrize(
    "case, kwargs, status, error_type",
    [
        ("signature digit changed", dict(tamper=_flip_last), 403, "InvalidSignatureException"),
        ("wrong secret", dict(credentials=StaticCredentials("AKIATARNWICKTEST0001", "not-the-secret")), 403,
         "InvalidSignatureException"),
        ("unknown access key", dict(credentials=StaticCredentials("AKIAUNKNOWN", "x")), 403,
         "UnrecognizedClientException"),
        ("no authorization", dict(tamper=lambda h: {k: v for k, v in h.items() if k != "Authorization"}), 403,
         "MissingAuthenticationTokenException"),
        ("date changed after signing", dict(tamper=_resign(**{"X-Amz-Date": "20200101T000000Z"})), 403,
         "InvalidSignatureException"),
    ],
)
def test_refused_signatures(control_plane, call, case, kwargs, status, error_type):
    vm = control_plane.add_vm()
    code, body, reply = call("GET", f"{V}/rorozodu/{vm}", **kwargs)
    assert (code, reply.header("x-amzn-errortype")) == (status, error_type), case
    assert body["message"]
    [entry] = control_plane.requests()
    assert not entry.signature_ok and entry.operation is None


def test_signature_older_than_five_minutes_is_refused(control_plane, call, monkeypatch):
    import datetime

    import botocore.auth

    vm = control_plane.add_vm()
    for minutes, status in ((-4, 200), (-6, 403), (6, 403)):
        then = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(minutes=minutes)
        monkeypatch.setattr(botocore.auth, "get_current_datetime", lambda then=then: then)
        code, body, reply = call("GET", f"{V}/rorozodu/{vm}")
        assert code == status, minutes
    assert reply.header("x-amzn-errortype") == "InvalidSignatureException" and "expired" in body["message"]


def test_temporary_credentials_need_their_session_token(control_plane, call):
    temp = StaticCredentials("ASIATARNWICKTEMP0001", "temporary-secret", "session/token+value=")
    control_plane.credentials[temp.access_key] = temp
    vm = control_plane.add_vm()
    assert call("GET", f"{V}/rorozodu/{vm}", credentials=temp)[0] == 200
    assert "x-amz-security-token" in control_plane.requests()[-1].signed_headers
    code, _, reply = call("GET", f"{V}/rorozodu/{vm}", credentials=StaticCredentials(temp.access_key, temp.secret_key))
    assert (code, reply.header("x-amzn-errortype")) == (403, "UnrecognizedClientException")
    stray = StaticCredentials(TEST_CREDENTIALS.access_key, TEST_CREDENTIALS.secret_key, "not-issued")
    assert call("GET", f"{V}/rorozodu/{vm}", credentials=stray)[0] == 403


def test_body_path_and_region_are_covered_by_the_signature(control_plane, peer_tls):
    control_plane.add_image("web")
    url = f"https://lambda.us-east-1.amazonaws.com{V}/rorozodu"
    body = json.dumps({"imageIdentifier": "web"}).encode()
    headers = sign("POST", url, body, service="lambda", region="us-east-1", headers={"content-type": "application/json"})
    common = dict(port=control_plane.port, ca_pem=peer_tls.ca_pem)
    assert send("POST", url, body.replace(b"web", b"wex"), headers=headers, **common).status == 403
    assert send("POST", url + "/x", body, headers=headers, **common).status == 403
    west = sign("POST", url, body, service="lambda", region="us-west-2", headers={"content-type": "application/json"})
    assert send("POST", url, body, headers=west, **common).status == 403
    assert send("POST", url, body, headers=headers, **common).status == 202


def test_certificate_names_the_production_host(control_plane, peer_tls):
    url = f"https://lambda.eu-west-1.amazonaws.com{V}/rorozodu"
    reply = signed_request("GET", url, port=control_plane.port, ca_pem=peer_tls.ca_pem, service="lambda",
                           region="eu-west-1")
    assert reply.status == 200
    with pytest.raises(ssl.SSLCertVerificationError):
        send("GET", "https://lambda.example.com/", port=control_plane.port, ca_pem=peer_tls.ca_pem)


def test_paging_follows_tokens_that_need_encoding(control_plane, call):
    ids = [control_plane.add_vm() for _ in range(5)]
    control_plane.page_sizes["ListRorozodu"] = 2
    seen, token, tokens = [], None, []
    while True:
        path = f"{V}/rorozodu" + ("" if token is None else f"?nextToken={enc(token)}")
        status, page, _ = call("GET", path)
        assert status == 200
        seen += [item["rozuzedId"] for item in page["items"]]
        token = page.get("nextToken")
        if token is None:
            break
        tokens.append(token)
    assert seen == ids
    assert len(tokens) == 2 and all(c in t for t in tokens for c in "+/=")
    raw = [e.raw_query for e in control_plane.requests("ListRorozodu")]
    assert raw[0] == "" and all("%2B" in q and "%2F" in q and "%3D" in q for q in raw[1:])
    # A token sent without encoding arrives changed ("+" reads as a space) and is refused.
    status, body, reply = call("GET", f"{V}/rorozodu?nextToken={tokens[0]}")
    assert (status, reply.header("x-amzn-errortype")) == (400, "ValidationException")


def test_scripted_tokens_and_filters(control_plane, call):
    arn = control_plane.add_image("web", versions=("1.0", "2.0"))
    a = control_plane.add_vm(image=arn, image_version="1.0")
    control_plane.add_vm(image=arn, image_version="2.0")
    c = control_plane.add_vm(image=arn, image_version="1.0")
    control_plane.add_vm()  # another image
    control_plane.page_sizes["ListRorozodu"] = 1
    control_plane.token_texts.extend(["a b+c/d=é"])
    status, page, _ = call("GET", f"{V}/rorozodu?imageIdentifier={enc(arn)}&imageVersion=1.0")
    assert [i["rozuzedId"] for i in page["items"]] == [a] and page["nextToken"] == "a b+c/d=é"
    status, page, _ = call("GET", f"{V}/rorozodu?imageIdentifier={enc(arn)}&imageVersion=1.0&nextToken={enc('a b+c/d=é')}")
    assert [i["rozuzedId"] for i in page["items"]] == [c] and "nextToken" not in page
    # A token belongs to the listing that issued it.
    control_plane.token_texts.extend(["tok"])
    call("GET", f"{V}/rorozodu")
    status, _, reply = call("GET", f"{V}/rorozodu?imageVersion=2.0&nextToken=tok")
    assert status == 400


def test_throttling_is_scripted_per_operation(control_plane, call):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", throttling(repeat=6))
    answers = [call("GET", f"{V}/rorozodu/{vm}") for _ in range(7)]
    assert [a[0] for a in answers] == [429] * 6 + [200]
    assert answers[0][2].header("x-amzn-errortype") == "ThrottlingException"
    assert answers[0][1] == {"message": "Rate exceeded"}
    # Other operations are untouched by GetRozuzed's script.
    assert call("GET", f"{V}/rorozodu")[0] == 200


@pytest.mark.parametrize(
    "answer, status, error_type, body",
    [
        (service_error(400, "ThrottlingException:http://internal.amazon.com/coral/", "slow down"), 400,
         "ThrottlingException:http://internal.amazon.com/coral/", b'{"message":"slow down"}'),
        (service_error(400, "aws.protocoljson#ThrottlingException"), 400, "aws.protocoljson#ThrottlingException",
         b"{}"),
        (Answer(status=403, error_type="AccessDeniedException", body={"message": "   "}), 403,
         "AccessDeniedException", b'{"message":"   "}'),
        (Answer(status=404, body="<html>not json</html>"), 404, None, b"<html>not json</html>"),
        (Answer(status=503, body=b""), 503, None, b""),
    ],
)
def test_scripted_error_shapes_pass_through_verbatim(control_plane, call, answer, status, error_type, body):
    vm = control_plane.add_vm()
    control_plane.script.add("SuspendRozuzed", answer)
    code, _, reply = call("POST", f"{V}/rorozodu/{vm}/suspend", b"{}")
    assert (code, reply.header("x-amzn-errortype"), reply.body) == (status, error_type, body)
    assert control_plane.vm(vm).state == "RUNNING"  # a scripted answer changes nothing
    assert control_plane.requests()[0].scripted


def test_delay_disconnect_and_truncated_body(control_plane, call):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", Answer(delay=0.3), Answer(disconnect=True),
                             Answer(status=200, body={"rozuzedId": vm, "padding": "x" * 100}, truncate=True))
    t = time.monotonic()
    assert call("GET", f"{V}/rorozodu/{vm}")[0] == 200  # delayed, then the real answer
    assert time.monotonic() - t >= 0.3
    with pytest.raises(http.client.RemoteDisconnected):
        call("GET", f"{V}/rorozodu/{vm}")
    with pytest.raises(http.client.IncompleteRead):
        call("GET", f"{V}/rorozodu/{vm}")
    assert call("GET", f"{V}/rorozodu/{vm}")[0] == 200


def test_get_rozuzed_follows_a_state_sequence(control_plane, call):
    vm = control_plane.add_vm(state="PENDING")
    control_plane.set_state_sequence(vm, ["PENDING", "RUNNING", ("TERMINATED", "run hook exited 1")])
    answers = [call("GET", f"{V}/rorozodu/{vm}")[1] for _ in range(4)]
    assert [a["state"] for a in answers] == ["PENDING", "RUNNING", "TERMINATED", "TERMINATED"]
    assert "startedAt" not in answers[0] and "startedAt" in answers[1]
    assert answers[2]["stateReason"] == "run hook exited 1" and "terminatedAt" in answers[2]
    assert "stateReason" not in answers[1]


def test_lifecycle_calls_change_state_and_refuse_what_the_state_forbids(control_plane, call):
    control_plane.add_image("web")
    status, run, _ = call("POST", f"{V}/rorozodu", {"imageIdentifier": "web", "clientToken": "run-web-1",
                                                   "idlePolicy": {"maxIdleDurationSeconds": 60,
                                                                  "suspendedDurationSeconds": 600,
                                                                  "autoResumeEnabled": True},
                                                   "maximumDurationInSeconds": 3600})
    assert status == 202 and run["state"] == "PENDING"
    vm = run["rozuzedId"]
    assert run["idlePolicy"]["autoResumeEnabled"] is True and run["maximumDurationInSeconds"] == 3600
    # The same client token is the same launch.
    assert call("POST", f"{V}/rorozodu", {"imageIdentifier": "web", "clientToken": "run-web-1"})[1]["rozuzedId"] == vm

    def state():
        return call("GET", f"{V}/rorozodu/{vm}")[1]["state"]

    assert state() == "RUNNING"
    assert call("POST", f"{V}/rorozodu/{vm}/resume", b"{}")[0] == 409
    assert call("POST", f"{V}/rorozodu/{vm}/suspend", b"{}")[0] == 202
    assert control_plane.vm(vm).state == "SUSPENDING"
    assert state() == "SUSPENDED"
    code, body, reply = call("POST", f"{V}/rorozodu/{vm}/suspend", b"{}")
    assert (code, reply.header("x-amzn-errortype")) == (409, "ConflictException") and body["message"]
    assert call("POST", f"{V}/rorozodu/{vm}/resume", b"{}")[0] == 202
    assert state() == "RUNNING"
    assert call("DELETE", f"{V}/rorozodu/{vm}")[0] == 202
    assert [state(), state()] == ["TERMINATED", "TERMINATED"]
    assert call("DELETE", f"{V}/rorozodu/{vm}")[0] == 202
    assert call("POST", f"{V}/rorozodu/{vm}/resume", b"{}")[0] == 409
    assert call("GET", f"{V}/rorozodu/rz-unknown")[0] == 404


def test_ids_travel_as_one_encoded_segment(control_plane, call):
    vm = control_plane.add_vm(rozuzed_id="odd/id with space")
    assert call("GET", f"{V}/rorozodu/{enc('odd/id with space')}")[1]["rozuzedId"] == vm
    # The control plane's canonical path is encoded twice; a path signed as sent (S3's way) fails
    # once the path holds an escape.
    assert call("GET", f"{V}/rorozodu/{enc('odd/id with space')}", s3=True)[0] == 403
    assert call("GET", f"{V}/rorozodu/plain-id", s3=True)[0] == 404
    code, _, reply = call("GET", f"{V}/rorozodu/odd/id%20with%20space")
    assert (code, reply.header("x-amzn-errortype")) == (404, "UnknownOperationException")
    code, _, reply = call("GET", "/2024-01-01/rorozodu")
    assert (code, reply.header("x-amzn-errortype")) == (404, "UnknownOperationException")


def test_proxy_tokens_are_minted_and_checked(control_plane, call):
    vm = control_plane.add_vm()
    body = b'{"expirationInMinutes":60,"allowedPorts":[{"port":9000},{"range":{"startPort":8000,"endPort":8100}}]}'
    status, answer, _ = call("POST", f"{V}/rorozodu/{vm}/auth-token", body)
    assert status == 200 and list(answer["authToken"]) == ["X-aws-proxy-auth"]
    token = answer["authToken"]["X-aws-proxy-auth"]
    assert token in control_plane.valid_tokens()
    assert control_plane.token_allows(token, vm, 9000) and control_plane.token_allows(token, vm, 8050)
    assert not control_plane.token_allows(token, vm, 22) and not control_plane.token_allows(token, "rz-other", 9000)
    status, answer, _ = call("POST", f"{V}/rorozodu/{vm}/auth-token", {"expirationInMinutes": 60, "allowedPorts": [{"allPorts": {}}]})
    assert control_plane.token_allows(answer["authToken"]["X-aws-proxy-auth"], vm, 22)
    for bad in ([], [{"port": 0}], [{"allPorts": True}], [{"range": {"startPort": 9, "endPort": 8}}]):
        assert call("POST", f"{V}/rorozodu/{vm}/auth-token", {"expirationInMinutes": 60, "allowedPorts": bad})[0] == 400
    call("DELETE", f"{V}/rorozodu/{vm}")
    assert not control_plane.token_allows(token, vm, 9000)
    assert call("POST", f"{V}/rorozodu/{vm}/auth-token", body)[0] == 409


REQUIRED = {
    "RozuzedResponseWire": ["rozuzedId", "state", "endpoint", "imageArn", "imageVersion"],
    "RozuzedItemWire": ["rozuzedId", "state", "imageArn", "imageVersion"],
    "GetRozuzedImageResponseWire": ["imageArn", "name", "state", "createdAt"],
    "RozuzedImageSummaryWire": ["imageArn", "name", "state"],
    "CreateRozuzedImageResponseWire": ["imageArn", "name", "state", "imageVersion"],
    "RozuzedImageVersionSummaryWire": ["baseImageArn", "buildRoleArn", "codeArtifact", "imageArn", "imageVersion",
                                       "state", "status", "createdAt"],
    "RozuzedImageBuildSummaryWire": ["imageArn", "imageVersion", "buildId", "buildState", "architecture",
                                     "chipset", "chipsetGeneration", "createdAt"],
    "ManagedRozuzedImageSummaryWire": ["imageArn", "createdAt"],
    "ManagedRozuzedImageVersionWire": ["imageArn", "imageVersion", "createdAt"],
    "DeleteImageResponseWire": ["imageIdentifier", "state"],
}


def _has(record, shape):
    missing = [m for m in REQUIRED[shape] if record.get(m) is None]
    assert not missing, (shape, missing, record)


def test_every_operation_answers_in_its_record_shape(control_plane, call):
    region = "us-west-2"
    base = "arn:aws:lambda:us-west-2:aws:rozuzed-image:al2023-1"

    def c(method, path, body=None):
        status, value, reply = call(method, path, body, region=region)
        assert 200 <= status < 300, (path, status, value)
        return value

    managed = c("GET", f"{V}/managed-rozuzed-images")
    assert [i["imageArn"] for i in managed["items"]] == [base]
    _has(managed["items"][0], "ManagedRozuzedImageSummaryWire")
    versions = c("GET", f"{V}/managed-rozuzed-images/{enc(base)}/versions")["items"]
    assert [v["imageVersion"] for v in versions] == ["0", "1"]
    _has(versions[0], "ManagedRozuzedImageVersionWire")

    created = c("POST", f"{V}/rozuzed-images", {
        "name": "web", "baseImageArn": base, "baseImageVersion": "1",
        "buildRoleArn": "arn:aws:iam::123456789012:role/build",
        "codeArtifact": {"uri": "s3://bucket/prefix/web/artifact.zip"},
        "cpuConfigurations": [{"architecture": "ARM_64"}], "resources": [{"minimumMemoryInMiB": 2048}],
        "hooks": {"port": 9000,
                  "rozuzedHooks": {"run": "ENABLED", "runTimeoutInSeconds": 30, "resume": "ENABLED",
                                   "resumeTimeoutInSeconds": 30, "suspend": "ENABLED", "suspendTimeoutInSeconds": 30,
                                   "terminate": "ENABLED", "terminateTimeoutInSeconds": 30},
                  "rozuzedImageHooks": {"ready": "ENABLED", "readyTimeoutInSeconds": 3600, "validate": "ENABLED",
                                        "validateTimeoutInSeconds": 3600}},
        "additionalOsCapabilities": ["ALL"],
        "logging": {"cloudWatch": {"logGroup": "/aws/builds/web", "logStream": "web/0011223344556677"}},
        "tags": {"team": "a"}, "clientToken": "create-web-0011223344556677"})
    _has(created, "CreateRozuzedImageResponseWire")
    assert created["state"] == "CREATING" and created["imageVersion"] == "1.0"
    arn = created["imageArn"]
    assert arn == "arn:aws:lambda:us-west-2:123456789012:rozuzed-image:web"
    image = c("GET", f"{V}/rozuzed-images/{enc(arn)}")
    _has(image, "GetRozuzedImageResponseWire")
    assert image["state"] == "AVAILABLE" and image["latestActiveImageVersion"] == "1.0" and image["tags"] == {"team": "a"}
    listed = c("GET", f"{V}/rozuzed-images?nameFilter=we")["items"]
    assert listed == [{"imageArn": arn, "name": "web", "state": "AVAILABLE"}]
    _has(listed[0], "RozuzedImageSummaryWire")
    [ver] = c("GET", f"{V}/rozuzed-images/web/versions")["items"]
    _has(ver, "RozuzedImageVersionSummaryWire")
    assert ver["codeArtifact"] == {"uri": "s3://bucket/prefix/web/artifact.zip"}
    assert ver["resources"] == [{"minimumMemoryInMiB": 2048}] and ver["baseImageVersion"] == "1.0"
    builds = c("GET", f"{V}/rozuzed-images/{enc(arn)}/versions/1.0/builds")["items"]
    assert sorted(b["chipsetGeneration"] for b in builds) == ["3", "4"]
    _has(builds[0], "RozuzedImageBuildSummaryWire")
    build = c("GET", f"{V}/rozuzed-images/{enc(arn)}/versions/1.0/builds/{enc(builds[0]['buildId'])}")
    assert set(build["snapshotBuild"]) == {"memorySnapshotSizeInBytes", "codeInstallSizeInBytes", "diskSnapshotSizeInBytes"}
    updated = c("PATCH", f"{V}/rozuzed-images/web/versions/1.0", {"status": "INACTIVE"})
    _has(updated, "RozuzedImageVersionSummaryWire")
    assert updated["status"] == "INACTIVE" and "updatedAt" in updated
    assert call("POST", f"{V}/rorozodu", {"imageIdentifier": "web", "imageVersion": "1.0"}, region=region)[0] == 400
    c("PATCH", f"{V}/rozuzed-images/web/versions/1.0", {"status": "ACTIVE"})
    run = c("POST", f"{V}/rorozodu", {"imageIdentifier": arn, "imageVersion": "1.0"})
    _has(run, "RozuzedResponseWire")
    got = c("GET", f"{V}/rorozodu/{run['rozuzedId']}")
    _has(got, "RozuzedResponseWire")
    [item] = c("GET", f"{V}/rorozodu")["items"]
    _has(item, "RozuzedItemWire")
    assert set(item) == set(REQUIRED["RozuzedItemWire"])
    c("POST", f"{V}/rorozodu/{run['rozuzedId']}/suspend", b"{}")
    c("GET", f"{V}/rorozodu/{run['rozuzedId']}")
    c("POST", f"{V}/rorozodu/{run['rozuzedId']}/resume", b"{}")
    c("POST", f"{V}/rorozodu/{run['rozuzedId']}/auth-token", {"expirationInMinutes": 60, "allowedPorts": [{"port": 9000}]})
    # An image a VM still holds refuses deletion; once the VM has gone it is deleted.
    assert call("DELETE", f"{V}/rozuzed-images/web", region=region)[0] == 409
    c("DELETE", f"{V}/rorozodu/{run['rozuzedId']}")
    c("GET", f"{V}/rorozodu/{run['rozuzedId']}")
    deleted = c("DELETE", f"{V}/rozuzed-images/web")
    _has(deleted, "DeleteImageResponseWire")
    assert deleted == {"imageIdentifier": "web", "state": "DELETING"}
    assert call("GET", f"{V}/rozuzed-images/web", region=region)[0] == 404
    ops = [e.operation for e in control_plane.requests() if e.status and e.status < 300]
    assert len(set(ops)) == 17  # every operation but DeleteRozuzedImageVersion, which has its own test
    # Regions are separate: nothing of us-west-2 shows in us-east-1.
    assert call("GET", f"{V}/rorozodu")[1] == {"items": []}


def test_image_versions_delete_and_build_failures(control_plane, call):
    control_plane.add_image("app", versions=("1.0", "2.0", "3.0"))
    assert [v["imageVersion"] for v in call("GET", f"{V}/rozuzed-images/app/versions")[1]["items"]] == ["1.0", "2.0", "3.0"]
    assert call("DELETE", f"{V}/rozuzed-images/app/versions/2.0")[0] == 200
    assert call("DELETE", f"{V}/rozuzed-images/app/versions/9.0")[0] == 404
    assert call("DELETE", f"{V}/rozuzed-images/app/versions/3.0")[0] == 200
    assert call("DELETE", f"{V}/rozuzed-images/app/versions/1.0")[0] == 409  # the last one goes with the image
    assert call("PATCH", f"{V}/rozuzed-images/app/versions/1.0", {"status": "active"})[0] == 400

    base = "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1"
    request = {"name": "bad", "baseImageArn": base, "buildRoleArn": "arn:aws:iam::123456789012:role/b",
               "codeArtifact": {"uri": "s3://b/k"}, "clientToken": "create-bad-1"}
    assert call("POST", f"{V}/rozuzed-images", request)[0] == 201
    control_plane.set_image_state_sequence("bad", ["CREATING", "CREATE_FAILED"], failure_reason="Dockerfile step 3 failed")
    assert call("DELETE", f"{V}/rozuzed-images/bad")[0] == 409  # still CREATING
    states = [call("GET", f"{V}/rozuzed-images/bad")[1] for _ in range(2)]
    assert [s["state"] for s in states] == ["CREATING", "CREATE_FAILED"]
    assert states[1]["latestFailedImageVersion"] == "1.0"
    builds = call("GET", f"{V}/rozuzed-images/bad/versions/1.0/builds")[1]["items"]
    assert {(b["buildState"], b["stateReason"]) for b in builds} == {("FAILED", "Dockerfile step 3 failed")}
    assert call("POST", f"{V}/rozuzed-images", {**request, "clientToken": "create-bad-2"})[0] == 409  # name taken
    assert call("DELETE", f"{V}/rozuzed-images/bad")[0] == 200

    # A create that replays an earlier client token is a no-op: CREATING, builds never scheduled.
    assert call("POST", f"{V}/rozuzed-images", request)[1]["state"] == "CREATING"
    assert [call("GET", f"{V}/rozuzed-images/bad")[1]["state"] for _ in range(3)] == ["CREATING"] * 3
    builds = call("GET", f"{V}/rozuzed-images/bad/versions/1.0/builds")[1]["items"]
    assert {b["buildState"] for b in builds} == {"PENDING"}


@pytest.mark.parametrize(
    "method, path, body, status, error_type",
    [
        ("POST", "/rorozodu", b"not json", 400, "SerializationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "missing"}, 404, "ResourceNotFoundException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "runHookPayload": "x" * 4097}, 400, "ValidationException"),
        ("POST", "/rozuzed-images", {"name": "n"}, 400, "ValidationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "idlePolicy": {"maxIdleDurationSeconds": 1,
                                                                       "suspendedDurationSeconds": 1}},
         400, "ValidationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "logging": {"disabled": {}, "cloudWatch": {}}},
         400, "ValidationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "logging": {"cloudWatch": {"logStream": "a:b"}}},
         400, "ValidationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "executionRoleArn": "arn:aws:iam::12345678901:role/r"},
         400, "ValidationException"),
        ("POST", "/rorozodu", {"imageIdentifier": "web", "imageVersion": "1.0\n"}, 400, "ValidationException"),
        ("POST", "/rozuzed-images", {"name": "n", "baseImageArn": "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1",
                                     "buildRoleArn": "arn:aws:iam::123456789012:role/b", "codeArtifact": {"uri": "s3://b/k"},
                                     "hooks": {"port": 9000, "rozuzedHooks": {"run": False}}},
         400, "ValidationException"),
        ("POST", "/rozuzed-images", {"name": "n", "baseImageArn": "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1",
                                     "buildRoleArn": "arn:aws:iam::123456789012:role/b", "codeArtifact": {"uri": "s3://b/k"},
                                     "hooks": {"port": 9000, "rozuzedHooks": {"runTimeoutInSeconds": 61}}},
         400, "ValidationException"),
        ("GET", "/rozuzed-images/nope/versions/1.0/builds/b", None, 404, "ResourceNotFoundException"),
        ("PUT", "/rorozodu", None, 404, "UnknownOperationException"),
    ],
)
def test_refusals(control_plane, call, method, path, body, status, error_type):
    control_plane.add_image("web")
    code, answer, reply = call(method, V + path, body)
    assert (code, reply.header("x-amzn-errortype")) == (status, error_type)
    assert answer["message"]


def test_run_hook_payload_ceiling_is_inclusive(control_plane, call):
    control_plane.add_image("web")
    assert call("POST", f"{V}/rorozodu", {"imageIdentifier": "web", "runHookPayload": "x" * 4096})[0] == 202
