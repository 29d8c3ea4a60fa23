"""The C++ control-plane client end to end: signed HTTPS to the production host names,
TCP to the stand-ins on loopback, driven through the control_call test tool."""

import hashlib
import json
import socket
import subprocess

import pytest

from build_tools import tool
from peers.aws_services import MOTO_ACCOUNT, s3_error, sts_error
from peers.scripting import Answer, service_error, throttling
from peers.sigv4 import StaticCredentials

V = "/2025-09-09"


@pytest.fixture
def control(make_peer_env):
    """control(op, aws=False, buckets=(), **args) -> the tool's JSON answer."""

    def run(op, *, aws=False, buckets=(), credentials=..., connect_to=None, **args):
        kwargs = {"aws": aws, "buckets": buckets}
        if credentials is not ...:
            kwargs["credentials"] = credentials
        env = make_peer_env(**kwargs)
        if connect_to is not None:
            env["TARNWICK_CONNECT_TO"] = connect_to
        done = subprocess.run([tool("control_call")], input=json.dumps({"op": op, **args}), env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


def failure(answer, kind):
    assert answer["ok"] is False, answer
    assert answer["kind"] == kind, answer
    return answer["message"]


# ----- transport, retries, service errors --------------------------------------------------


def test_get_is_signed_and_carries_the_json_content_type(control_plane, control):
    vm = control_plane.add_vm(state="RUNNING")
    answer = control("get", id=vm)
    assert answer["ok"] and answer["value"]["id"] == vm and answer["value"]["state"] == "RUNNING"
    [entry] = control_plane.requests()
    assert entry.signature_ok and entry.method == "GET" and entry.host == "lambda.us-east-1.amazonaws.com"
    assert entry.header("content-type") == "application/json"
    assert "content-type" in entry.signed_headers
    assert entry.body == b""


def test_429_is_sent_six_times_then_reported(control_plane, control):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", throttling(repeat=10))
    message = failure(control("get", id=vm), "Retryable")
    assert message == ('GetRozuzed failed with HTTP 429: the service said "Rate exceeded". '
                       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 429 — retry the identical request.")
    entries = control_plane.requests("GetRozuzed")
    assert len(entries) == 6
    gaps = [b.monotonic - a.monotonic for a, b in zip(entries, entries[1:])]
    # 200 ms doubling, each with up to 100 % jitter on top.
    for gap, base in zip(gaps, (0.2, 0.4, 0.8, 1.6, 3.2)):
        assert base * 0.9 <= gap <= base * 2 + 0.5, gaps


def test_429_without_the_header_takes_the_status_text(control_plane, control):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", Answer(status=429, body={"message": "slow down"}, repeat=10))
    message = failure(control("get", id=vm), "Retryable")
    assert message.endswith(': the service said "slow down". ThrottlingException — retry the identical request.')
    assert len(control_plane.requests("GetRozuzed")) == 6


@pytest.mark.parametrize("header", [
    "ThrottlingException",
    "ThrottlingException:http://internal.amazon.com/coral/com.amazon.coral.availability/",
    "com.amazon.coral.availability#ThrottlingException",
    "  aws.protocols#ThrottlingException : more text",
])
def test_400_named_throttling_is_retried(control_plane, control, header):
    vm = control_plane.add_vm(state="RUNNING")
    control_plane.script.add("GetRozuzed", Answer(status=400, error_type=header, body={"message": "Rate exceeded"}))
    answer = control("get", id=vm)
    assert answer["ok"], answer
    assert [e.status for e in control_plane.requests("GetRozuzed")] == [400, 200]


def test_throttling_text_names_the_status(control_plane, control):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", Answer(status=400, error_type="x#ThrottlingException:y", body="{}", repeat=6))
    message = failure(control("get", id=vm), "Retryable")
    assert message == ("GetRozuzed failed with HTTP 400: the service sent no message. ThrottlingException, named by "
                       "the x-amzn-ErrorType header on an HTTP 400 — retry the identical request.")


def test_service_refusals_are_classified_and_not_retried(control_plane, control):
    vm = control_plane.add_vm()
    cases = [
        (service_error(403, "AccessDeniedException", "   "), "Credentials",
         "GetRozuzed failed with HTTP 403: the service sent no message. AccessDeniedException with an empty or null "
         "message field."),
        (service_error(403, "AccessDeniedException", 'User: x is not "allowed"'), "Credentials",
         'GetRozuzed failed with HTTP 403: the service said "User: x is not \\"allowed\\"". AccessDeniedException, '
         "with a message — so this is a genuine denial rather than the null-message region trap."),
        (Answer(status=404, body=b"<html>not found</html>"), "Platform",
         "GetRozuzed failed with HTTP 404: the service sent no message. ResourceNotFoundException — the image or "
         "RozuzED does not exist."),
        (service_error(402, "ServiceQuotaExceededException", "quota"), "Platform",
         'GetRozuzed failed with HTTP 402: the service said "quota". ServiceQuotaExceededException — an account '
         "limit, not a request defect."),
        (service_error(409, "ConflictException", None), "Platform",
         "GetRozuzed failed with HTTP 409: the service sent no message. ConflictException — the resource is in a "
         "state that forbids this call."),
        (service_error(418, "Teapot", "tea"), "Platform",
         'GetRozuzed failed with HTTP 418: the service said "tea". an unmodeled status: the service model declares '
         "400, 402, 403, 404, 409, 429, and 500 for these operations."),
        (service_error(400, "ValidationException", "bad"), "Platform",
         'GetRozuzed failed with HTTP 400: the service said "bad". ValidationException — the service refused a value.'),
    ]
    for answer, kind, prefix in cases:
        control_plane.journal.clear()
        control_plane.script.add("GetRozuzed", answer)
        message = failure(control("get", id=vm), kind)
        assert message.startswith(prefix), message
        assert len(control_plane.requests("GetRozuzed")) == 1
    assert "Check the region before the policy." in failure(
        (control_plane.script.add("GetRozuzed", service_error(403, "AccessDeniedException", None)), control("get", id=vm))[1],
        "Credentials")


def test_503_is_retried_and_the_sixth_returned(control_plane, control):
    vm = control_plane.add_vm(state="RUNNING")
    control_plane.script.add("GetRozuzed", service_error(503, "InternalServerException", "busy", repeat=2))
    assert control("get", id=vm)["ok"]
    assert [e.status for e in control_plane.requests("GetRozuzed")] == [503, 503, 200]


def test_a_dropped_connection_is_retried(control_plane, control):
    vm = control_plane.add_vm(state="RUNNING")
    control_plane.script.add("GetRozuzed", Answer(disconnect=True))
    assert control("get", id=vm)["ok"]
    assert len(control_plane.requests("GetRozuzed")) == 2


def test_a_body_cut_off_halfway_is_a_retried_body_read_failure(control_plane, control):
    vm = control_plane.add_vm(state="RUNNING")
    cut = Answer(status=200, body={"rozuzedId": vm, "padding": "x" * 200}, truncate=True)
    control_plane.script.add("GetRozuzed", cut)
    assert control("get", id=vm)["ok"]
    assert [e.status for e in control_plane.requests("GetRozuzed")] == [200, 200]

    control_plane.journal.clear()
    cut.repeat = 6
    control_plane.script.add("GetRozuzed", cut)
    message = failure(control("get", id=vm), "Retryable")
    assert message.startswith("could not read the GetRozuzed response body: "), message
    assert "did not complete" not in message
    assert len(control_plane.requests("GetRozuzed")) == 6


def test_a_refused_connection_did_not_complete(control_plane, control):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again at once: nothing listens there
    vm = control_plane.add_vm()
    message = failure(control("get", id=vm, connect_to=f"lambda.us-east-1.amazonaws.com:443=127.0.0.1:{port}"),
                      "Retryable")
    assert message.startswith(f"the GetRozuzed request to https://lambda.us-east-1.amazonaws.com{V}/rorozodu/{vm} "
                              "did not complete: could not connect to 127.0.0.1:"), message


def test_a_signature_the_service_refuses_is_a_credentials_error(control_plane, control):
    from peers.sigv4 import StaticCredentials

    vm = control_plane.add_vm()
    message = failure(control("get", id=vm, credentials=StaticCredentials("AKIAUNKNOWNUNKNOWN", "secret")), "Credentials")
    assert message.startswith("GetRozuzed failed with HTTP 403: the service said ")
    assert "secret" not in message


def test_no_credentials(control_plane, control):
    vm = control_plane.add_vm()
    message = failure(control("get", id=vm, credentials=None), "Credentials")
    assert message.startswith("could not resolve credentials for GetRozuzed: ")
    assert message.endswith(". Waiting will not fix this — the identity is wrong or absent.")
    assert control_plane.requests() == []
    message = failure(control("check_credentials", credentials=None), "Credentials")
    assert message.startswith("the default credential chain resolved no credentials for us-east-1: ")
    assert control("check_credentials")["ok"]


# ----- operations and paging ------------------------------------------------------------


def test_lifecycle_calls(control_plane, control):
    vm = control_plane.add_vm(state="RUNNING")
    assert control("suspend", id=vm) == {"ok": True, "value": None}
    [entry] = control_plane.requests("SuspendRozuzed")
    assert entry.method == "POST" and entry.body == b"{}" and entry.path == f"{V}/rorozodu/{vm}/suspend"
    assert control("get", id=vm)["value"]["state"] == "SUSPENDED"
    assert control("resume", id=vm)["ok"]
    assert control("terminate", id=vm)["ok"]
    [entry] = control_plane.requests("TerminateRozuzed")
    assert entry.method == "DELETE" and entry.body == b""
    message = failure(control("resume", id=vm), "WindowClosed")
    assert message.startswith(f"rozuzed {vm} can't be resumed: the service refused ResumeRozuzed, and GetRozuzed "
                              "reports the VM TERMINATED (no stateReason).")
    message = failure(control("suspend", id="a/b"), "Platform")
    assert control_plane.requests()[-1].path == f"{V}/rorozodu/a%2Fb/suspend"
    assert failure(control("get", id=""), "InvalidArg").startswith("rozuzedIdentifier is empty")


def test_wait_for_state_through_the_stand_in(control_plane, control):
    vm = control_plane.add_vm(state="PENDING")
    control_plane.set_state_sequence(vm, ["PENDING", "PENDING", "RUNNING"])
    answer = control("wait", id=vm, wanted=["RUNNING"], fail_on=["TERMINATED"], timeout=30, poll=0.05)
    assert answer["ok"] and answer["value"]["state"] == "RUNNING"
    assert len(control_plane.requests("GetRozuzed")) == 3
    control_plane.set_state_sequence(vm, [("TERMINATED", "hook failed")])
    message = failure(control("wait", id=vm, wanted=["RUNNING"], fail_on=["TERMINATED"], timeout=30, poll=0.05),
                      "LaunchDied")
    assert message.startswith(f'rozuzed {vm} reached TERMINATED before ["RUNNING"]: hook failed. ')


def test_listing_pages_in_order_with_tokens_that_need_encoding(control_plane, control):
    ids = [control_plane.add_vm(rozuzed_id=f"rz-{i:02}") for i in range(7)]
    control_plane.page_sizes["ListRorozodu"] = 3
    control_plane.token_texts.extend(["a+b/c==", "d e&f=g"])
    answer = control("list_rorozodu")
    assert [i["id"] for i in answer["value"]] == ids
    queries = [e.raw_query for e in control_plane.requests("ListRorozodu")]
    assert queries == ["", "nextToken=a%2Bb%2Fc%3D%3D", "nextToken=d%20e%26f%3Dg"]


def test_listing_removes_repeated_vms(control_plane, control):
    page1 = {"items": [{"rozuzedId": "a", "state": "PENDING", "imageArn": "x", "imageVersion": "1"},
                       {"rozuzedId": "b", "state": "RUNNING", "imageArn": "x", "imageVersion": "1"}],
             "nextToken": "t1"}
    page2 = {"items": [{"rozuzedId": "c", "state": "RUNNING", "imageArn": "x", "imageVersion": "1"},
                       {"rozuzedId": "a", "state": "RUNNING", "imageArn": "x", "imageVersion": "1"}]}
    control_plane.script.add("ListRorozodu", Answer(status=200, body=page1), Answer(status=200, body=page2))
    answer = control("list_rorozodu", image="img", version="3")
    assert answer["value"] == [{"id": "a", "state": "RUNNING"}, {"id": "b", "state": "RUNNING"},
                               {"id": "c", "state": "RUNNING"}]
    queries = [e.raw_query for e in control_plane.requests("ListRorozodu")]
    assert queries == ["imageIdentifier=img&imageVersion=3", "imageIdentifier=img&imageVersion=3&nextToken=t1"]


def test_a_repeated_page_token_ends_the_listing(control_plane, control):
    page = {"items": [], "nextToken": "same+token"}
    control_plane.script.add("ListRozuzedImages", Answer(status=200, body=page, repeat=5))
    message = failure(control("list_images"), "Platform")
    assert message.startswith('ListRozuzedImages answered with the nextToken "same+token" that its request had just sent')
    assert len(control_plane.requests("ListRozuzedImages")) == 2


def test_image_operations_and_their_paths(control_plane, control):
    arn = control_plane.add_image("web", versions=("1", "2", "3"))
    control_plane.page_sizes["ListRozuzedImageVersions"] = 2
    answer = control("list_versions", image=arn)
    assert [v["version"] for v in answer["value"]] == ["1", "2", "3"]
    assert control_plane.requests()[0].path == f"{V}/rozuzed-images/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Arozuzed-image%3Aweb/versions"
    assert control("get_image", image="web")["value"]["arn"] == arn
    assert control("list_images", name_filter="we b")["ok"]
    assert control_plane.requests("ListRozuzedImages")[0].raw_query == "nameFilter=we%20b"
    answer = control("update_version", image="web", version="2", status="INACTIVE")
    assert answer["value"]["status"] == "INACTIVE"
    assert control_plane.requests("UpdateRozuzedImageVersion")[0].body == b'{"status":"INACTIVE"}'
    builds = control("list_builds", image="web", version="1")
    assert builds["ok"] and builds["value"]
    build_id = builds["value"][0]["build_id"]
    assert control("get_build", image="web", version="1", build_id=build_id)["value"]["build_id"] == build_id
    assert failure(control("get_build", image="web", version="..", build_id="b"), "InvalidArg")
    managed = control("list_managed")
    assert managed["ok"] and managed["value"]["items"]
    versions = control("list_managed_versions", arn=managed["value"]["items"][0])
    assert [v["version"] for v in versions["value"]] == ["0", "1"]
    assert control("delete_version", image="web", version="3")["ok"]
    assert control("delete_image", image="web")["ok"]


def test_a_body_that_does_not_fit_is_a_platform_error(control_plane, control):
    vm = control_plane.add_vm()
    control_plane.script.add("GetRozuzed", Answer(status=200, body={"rozuzedId": vm}))
    message = failure(control("get", id=vm), "Platform")
    assert "GetRozuzed" in message and "2025-09-09" in message
    assert len(control_plane.requests("GetRozuzed")) == 1


# A temporary identity whose session token travels with every request; a service that quotes
# the request back could show it, and a stand-in that knows the secret key could too.
TEMPORARY = StaticCredentials("ASIATARNWICKTEMP0002", "temporary/secret+key", "session/token+value=0123456789")


def test_service_messages_that_quote_the_signing_secrets_mask_them(control_plane, control):
    control_plane.credentials[TEMPORARY.access_key] = TEMPORARY
    vm = control_plane.add_vm()
    control_plane.script.add(
        "GetRozuzed",
        service_error(403, "AccessDeniedException", f"token {TEMPORARY.token} signed with {TEMPORARY.secret_key}"),
        Answer(status=200, body={"rozuzedId": vm, "echo": TEMPORARY.token}))
    denied = failure(control("get", id=vm, credentials=TEMPORARY), "Credentials")
    assert denied.startswith('GetRozuzed failed with HTTP 403: the service said "token <redacted> signed with '
                             '<redacted>". '), denied
    unread = failure(control("get", id=vm, credentials=TEMPORARY), "Platform")
    assert unread.endswith(f'Body: {{"rozuzedId":"{vm}","echo":"<redacted>"}}'), unread
    for message in (denied, unread):
        assert TEMPORARY.token not in message and TEMPORARY.secret_key not in message


# An STS session token runs to hundreds of characters, longer than the reader's 100-character
# quote of a value.
SESSION = StaticCredentials("ASIATARNWICKTEMP0003", "session/secret+key/0123456789",
                            "IQoJb3JpZ2luX2VjE" + "Zm9vYmFy/+" * 64 + "==")


def test_a_record_member_that_quotes_a_signing_secret_shows_no_part_of_it(control_plane, control):
    control_plane.credentials[SESSION.access_key] = SESSION
    vm = control_plane.add_vm()
    token, key = SESSION.token, SESSION.secret_key
    # (what the wrong-typed member holds, how the reader's fault quotes it)
    plants = [(token, "<redacted>..."),
              ("x" * 88 + token, "x" * 88 + "<redacted>..."),
              ("x" * 99 + key, "x" * 99 + "<redacted>..."),
              ("x" * 10 + key + "x" * 5, "x" * 10 + "<redacted>" + "x" * 5),
              ("x" * 440 + token, "x" * 100 + "...")]
    control_plane.script.add("GetRozuzed", *[Answer(status=200, body={"rozuzedId": vm, "startedAt": value})
                                             for value, _ in plants])
    for value, shown in plants:
        message = failure(control("get", id=vm, credentials=SESSION), "Platform")
        assert f'response (invalid type: string "{shown}", expected f64 at line 1 column ' in message, message
        assert token[:8] not in message and key[:8] not in message, message
    # The body's quote is cut at character 512, which the last token straddles: masked whole.
    assert message.endswith('"startedAt":"' + "x" * 440 + "<redacted>"), message


# ----- proxy tokens -----------------------------------------------------------------------


def test_mint_body_is_byte_exact_and_the_token_is_valid(control_plane, control):
    vm = control_plane.add_vm()
    answer = control("mint", id=vm, entries=[{"port": 9000}])
    assert answer["ok"]
    headers = answer["value"]
    assert sorted(headers) == ["X-aws-proxy-auth", "X-aws-proxy-port"] and headers["X-aws-proxy-port"] == "9000"
    assert control_plane.token_allows(headers["X-aws-proxy-auth"], vm, 9000)
    [entry] = control_plane.requests("CreateRozuzedAuthToken")
    assert entry.body == b'{"expirationInMinutes":60,"allowedPorts":[{"port":9000}]}'
    assert entry.path == f"{V}/rorozodu/{vm}/auth-token"
    control_plane.journal.clear()
    assert control("mint", id=vm, entries=[{"range": [8000, 8100]}, {"all": True}])["ok"]
    assert control_plane.requests()[0].body == (
        b'{"expirationInMinutes":60,"allowedPorts":[{"range":{"startPort":8000,"endPort":8100}},{"allPorts":{}}]}')


def test_mint_ports_and_refusals(control_plane, control):
    vm = control_plane.add_vm()
    headers = control("mint_ports", id=vm, ports=[8080, 9000])["value"]
    assert headers["X-aws-proxy-port"] == "9000"
    assert control_plane.requests()[0].json()["allowedPorts"] == [{"port": 8080}, {"port": 9000}]
    assert control("mint_agent", id=vm)["ok"]
    control_plane.journal.clear()
    assert failure(control("mint", id=vm, entries=[]), "Precondition").startswith(
        "a proxy token must allow at least one port ('allowedPorts' declares min: 1).")
    assert "allowedPorts[].port" in failure(control("mint", id=vm, entries=[{"port": 1}, {"port": 0}]), "InvalidArg")
    assert control_plane.requests() == []
    control_plane.script.add("CreateRozuzedAuthToken",
                             Answer(status=200, body={"authToken": {"x-aws-proxy-auth": "secret-value", "b": "c"}}))
    answer = control("mint", id=vm, entries=[{"port": 9000}])
    assert answer["kind"] == "Retryable" and answer["wire_kind"] == "AuthTokenMint"
    assert answer["message"] == ('the CreateRozuzedAuthToken response carried no X-aws-proxy-auth key. The authToken '
                                 'member is a map, not a string, and that key is the header value (keys present: '
                                 '["b", "x-aws-proxy-auth"]).')


# ----- S3 and STS -------------------------------------------------------------------------

KEY = "prefix/web app/v1+build/artifact.zip"


def test_put_object_virtual_hosted_and_path_style(aws_services, control):
    aws_services.create_bucket("tarnwick-artifacts")
    answer = control("put_object", aws=True, buckets=["tarnwick-artifacts"], bucket="tarnwick-artifacts", key=KEY,
                     body="zip bytes")
    assert answer["ok"], answer
    assert aws_services.get_object("tarnwick-artifacts", KEY) == b"zip bytes"
    [entry] = aws_services.requests("PutObject")
    assert entry.host == "tarnwick-artifacts.s3.us-east-1.amazonaws.com"
    assert entry.path == "/prefix/web%20app/v1%2Bbuild/artifact.zip"
    assert entry.header("content-type") == "application/zip"
    assert entry.header("x-amz-content-sha256") == hashlib.sha256(b"zip bytes").hexdigest()

    aws_services.create_bucket("tarnwick.artifacts")
    assert control("put_object", aws=True, bucket="tarnwick.artifacts", key=KEY, body="dotted")["ok"]
    entry = aws_services.requests("PutObject")[-1]
    assert entry.host == "s3.us-east-1.amazonaws.com"
    assert entry.path == "/tarnwick.artifacts/prefix/web%20app/v1%2Bbuild/artifact.zip"
    assert aws_services.get_object("tarnwick.artifacts", KEY) == b"dotted"


def test_s3_refusals(aws_services, control):
    aws_services.create_bucket("plain")
    aws_services.create_bucket("westbucket", "us-west-2")

    def put(bucket, key="k"):
        return control("put_object", aws=True, buckets=[bucket], bucket=bucket, key=key, body="x")

    message = failure(put("westbucket"), "Precondition")
    assert message.startswith("PutObject s3://westbucket/k failed with HTTP 301: PermanentRedirect: ")
    assert message.endswith(". The bucket is in another region. The artifact bucket must be in the sandbox's "
                            "region, where the image build reads it.")
    assert failure(put("nosuchbucket"), "Precondition").endswith(
        "The bucket does not exist in this account and region.")
    aws_services.script.add("PutObject", s3_error(403, "AuthorizationHeaderMalformed", "bad region", Region="us-west-2"))
    assert failure(put("plain"), "Precondition").endswith(
        "The bucket is in another region (us-west-2). The artifact bucket must be in the sandbox's region, where the "
        "image build reads it.")
    aws_services.script.add("PutObject", s3_error(403, "AccessDenied", "Access Denied"))
    assert failure(put("plain"), "Credentials") == (
        "PutObject s3://plain/k failed with HTTP 403: AccessDenied: Access Denied. The identity is not allowed this "
        "call: an upload needs s3:PutObject on the bucket and key prefix.")
    aws_services.script.add("PutObject", s3_error(400, "InvalidBucketName", "no"))
    assert failure(put("plain"), "Platform") == "PutObject s3://plain/k failed with HTTP 400: InvalidBucketName: no."
    aws_services.script.add("PutObject", Answer(status=204))
    assert failure(put("plain", "a b+c"), "Platform") == (
        "PutObject s3://plain/a b+c failed with HTTP 204: the service sent no error code.")
    aws_services.journal.clear()
    aws_services.script.add("PutObject", s3_error(400, "SlowDown", "slow"), s3_error(503, "InternalError", "x"))
    assert put("plain")["ok"]
    assert [e.status for e in aws_services.requests("PutObject")] == [400, 503, 200]


def test_sts_caller_identity(aws_services, control):
    answer = control("caller_identity", aws=True)
    assert answer == {"ok": True, "value": MOTO_ACCOUNT}
    [entry] = aws_services.requests("GetCallerIdentity")
    assert entry.host == "sts.us-east-1.amazonaws.com" and entry.body == b"Action=GetCallerIdentity&Version=2011-06-15"
    aws_services.script.add("GetCallerIdentity", sts_error(403, "AccessDenied", "not allowed"))
    message = failure(control("caller_identity", aws=True), "Credentials")
    assert message.startswith("GetCallerIdentity failed with HTTP 403: AccessDenied: not allowed. ")
    aws_services.script.add("GetCallerIdentity", Answer(status=200, body="<Account>12345678901</Account>"))
    assert failure(control("caller_identity", aws=True), "Platform") == (
        "GetCallerIdentity answered 200 with no twelve-digit Account: <Account>12345678901</Account>")


def test_s3_and_sts_messages_that_quote_the_signing_secrets_mask_them(aws_services, control):
    aws_services.credentials[TEMPORARY.access_key] = TEMPORARY
    aws_services.create_bucket("plain")
    aws_services.script.add("PutObject",
                            s3_error(403, "AccessDenied", f"token {TEMPORARY.token} key {TEMPORARY.secret_key}"))
    put = control("put_object", aws=True, buckets=["plain"], bucket="plain", key="k", body="x", credentials=TEMPORARY)
    assert failure(put, "Credentials") == (
        "PutObject s3://plain/k failed with HTTP 403: AccessDenied: token <redacted> key <redacted>. The identity is "
        "not allowed this call: an upload needs s3:PutObject on the bucket and key prefix.")
    # The quote of a 200 answer is cut at 512 characters; the token that the cut would split
    # is masked whole.
    aws_services.script.add("GetCallerIdentity", Answer(status=200, body="x" * 505 + TEMPORARY.token))
    assert failure(control("caller_identity", aws=True, credentials=TEMPORARY), "Platform") == (
        "GetCallerIdentity answered 200 with no twelve-digit Account: " + "x" * 505 + "<redacted>")


def test_run_and_create_image_send_their_bodies(control_plane, control):
    control_plane.add_image("web")
    answer = control("run", body='{"imageIdentifier":"web"}')
    assert answer["ok"] and answer["value"]["state"] == "PENDING", answer
    [entry] = control_plane.requests("RunRozuzed")
    assert entry.method == "POST" and entry.path == f"{V}/rorozodu" and entry.body == b'{"imageIdentifier":"web"}'
    body = json.dumps({"name": "api", "baseImageArn": "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1",
                       "buildRoleArn": "arn:aws:iam::123456789012:role/build",
                       "codeArtifact": {"uri": "s3://bucket/api/artifact.zip"}}, separators=(",", ":"))
    answer = control("create_image", body=body)
    assert answer["ok"] and answer["value"]["name"] == "api" and answer["value"]["state"] == "CREATING", answer
    assert control_plane.requests("CreateRozuzedImage")[0].body == body.encode()
    message = failure(control("create_image", body=body), "Platform")
    assert message.startswith('CreateRozuzedImage failed with HTTP 409: the service said "Rozuzed image api already exists". ')


def test_sts_body_cut_off_halfway_is_retried_with_the_body_read_text(aws_services, control):
    body = ("<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
            "</GetCallerIdentityResult></GetCallerIdentityResponse>")
    cut = Answer(status=200, body=body, headers={"Content-Type": "text/xml"}, truncate=True)
    aws_services.script.add("GetCallerIdentity", cut)
    assert control("caller_identity", aws=True) == {"ok": True, "value": MOTO_ACCOUNT}
    assert len(aws_services.requests("GetCallerIdentity")) == 2
    aws_services.journal.clear()
    cut.repeat = 6
    aws_services.script.add("GetCallerIdentity", cut)
    message = failure(control("caller_identity", aws=True), "Retryable")
    assert message.startswith("could not read the GetCallerIdentity response body: "), message
    assert len(aws_services.requests("GetCallerIdentity")) == 6


def test_sts_retries_five_times_then_returns_the_sixth_failure(aws_services, control):
    aws_services.script.add("GetCallerIdentity", sts_error(500, "InternalFailure", "try later", repeat=10))
    message = failure(control("caller_identity", aws=True), "Retryable")
    assert message == ("GetCallerIdentity failed with HTTP 500: InternalFailure: try later. A service fault; retry "
                       "the identical request.")
    assert len(aws_services.requests("GetCallerIdentity")) == 6
