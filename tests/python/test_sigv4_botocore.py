"""The C++ SigV4 signer against botocore's SigV4Auth, S3SigV4Auth and SigV4QueryAuth."""

import datetime
import json
from unittest import mock

import pytest
from aiohttp import web
from botocore.auth import S3SigV4Auth, SigV4Auth, SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from http_support import LoopbackServer, run_probe

FROZEN = datetime.datetime(2026, 3, 14, 15, 9, 26)
FROZEN_EPOCH = int(FROZEN.replace(tzinfo=datetime.timezone.utc).timestamp())
KEY_ID = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "IQoJb3JpZ2luX2VjE+/session=token"

LAMBDA = "https://lambda.us-east-1.amazonaws.com"
ARN = "arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Arozuzed%2Fvm-1"
JSON = [["content-type", "application/json"]]

# (name, auth class, service, method, url, headers, body, session token)
CASES = [
    ("get", SigV4Auth, "lambda", "GET", f"{LAMBDA}/2025-09-09/rozuzeds/{ARN}", JSON, "", None),
    ("arn with raw colon and slash", SigV4Auth, "lambda", "GET",
     f"{LAMBDA}/2025-09-09/images/arn:aws:lambda:us-east-1:123456789012:image/x/versions/3", JSON, "", None),
    ("next token", SigV4Auth, "lambda", "GET",
     f"{LAMBDA}/2025-09-09/rozuzeds?maxResults=50&nextToken=ab%2Bcd%2Fef%3D%3D", JSON, "", None),
    ("post body", SigV4Auth, "lambda", "POST", f"{LAMBDA}/2025-09-09/rozuzeds", JSON,
     '{"imageIdentifier":"img","clientToken":"t"}', None),
    ("empty post", SigV4Auth, "lambda", "POST", f"{LAMBDA}/2025-09-09/rozuzeds/{ARN}/suspend", JSON, "{}", TOKEN),
    ("delete with token", SigV4Auth, "lambda", "DELETE", f"{LAMBDA}/2025-09-09/images/{ARN}", JSON, "", TOKEN),
    ("patch", SigV4Auth, "lambda", "PATCH", f"{LAMBDA}/2025-09-09/images/x", JSON, '{"a":1}', None),
    ("unlisted region port", SigV4Auth, "lambda", "GET", "https://lambda.xx-test-9.amazonaws.com:8443/a/./b//c",
     JSON, "", None),
    ("sts", SigV4Auth, "sts", "POST", "https://sts.us-east-1.amazonaws.com/",
     [["content-type", "application/x-www-form-urlencoded; charset=utf-8"]],
     "Action=GetCallerIdentity&Version=2011-06-15", TOKEN),
    ("s3 virtual host", S3SigV4Auth, "s3", "PUT",
     "https://bucket.s3.us-east-1.amazonaws.com/builds/key%20with%20space/a%2Bb/artifact.zip",
     [["content-type", "application/zip"]], "PK\u0003\u0004zip", None),
    ("s3 path style", S3SigV4Auth, "s3", "PUT",
     "https://s3.us-east-1.amazonaws.com/my.bucket/p/%2B/x%3Dy/artifact.zip",
     [["content-type", "application/zip"]], "", TOKEN),
    ("s3 dot segments kept", S3SigV4Auth, "s3", "PUT",
     "https://b.s3.us-west-2.amazonaws.com/a/../b//c", [["content-type", "application/zip"]], "z", None),
]


def botocore_sign(auth_class, service, method, url, headers, body, token, region="us-east-1"):
    creds = Credentials(KEY_ID, SECRET, token)
    req = AWSRequest(method=method, url=url, headers=dict(headers), data=body.encode())
    with mock.patch("botocore.auth.get_current_datetime", return_value=FROZEN):
        auth_class(creds, service, region).add_auth(req)
    return req


def probe_sign(service, method, url, headers, body, token, mode, region="us-east-1", expires=None):
    step = {
        "op": "sign",
        "method": method,
        "url": url,
        "headers": headers,
        "body": body,
        "sign": {
            "access_key": KEY_ID,
            "secret_key": SECRET,
            "token": token,
            "region": region,
            "service": service,
            "mode": mode,
            "time": FROZEN_EPOCH,
        },
    }
    if expires is not None:
        step["sign"]["expires"] = expires
    return step


def test_header_signatures_match_botocore():
    steps = []
    expected = []
    for name, cls, service, method, url, headers, body, token in CASES:
        region = "xx-test-9" if "xx-test-9" in url else ("us-west-2" if "us-west-2" in url else "us-east-1")
        mode = "s3" if cls is S3SigV4Auth else "default"
        steps.append(probe_sign(service, method, url, headers, body, token, mode, region))
        expected.append((name, botocore_sign(cls, service, method, url, headers, body, token, region)))
    results = run_probe(steps)
    for (name, want), got in zip(expected, results):
        assert got["ok"], (name, got)
        added = {k: v for k, v in got["headers"]}
        assert added["authorization"] == want.headers["Authorization"], name
        assert added["x-amz-date"] == want.headers["X-Amz-Date"], name
        assert added.get("x-amz-security-token") == want.headers.get("X-Amz-Security-Token"), name
        assert added.get("x-amz-content-sha256") == want.headers.get("X-Amz-Content-SHA256"), name


@pytest.mark.parametrize("token", [None, TOKEN])
@pytest.mark.parametrize("expires", [1, 900, 43200])
def test_presigned_urls_match_botocore(token, expires):
    url = "https://bedrock.amazonaws.com/?Action=CallWithBearerToken"
    headers = [["host", "bedrock.amazonaws.com"]]
    creds = Credentials(KEY_ID, SECRET, token)
    req = AWSRequest(method="POST", url=url, headers={"host": "bedrock.amazonaws.com"}, data=b"")
    with mock.patch("botocore.auth.get_current_datetime", return_value=FROZEN):
        SigV4QueryAuth(creds, "bedrock", "eu-west-1", expires=expires).add_auth(req)
    [got] = run_probe([probe_sign("bedrock", "POST", url, headers, "", token, "presign", "eu-west-1", expires)])
    assert got["ok"], got
    assert got["url"] == req.url


def make_verifier(seen):
    """A server that checks each request's SigV4 with botocore, at the request's own time."""

    async def handler(request):
        body = await request.read()
        date = request.headers["X-Amz-Date"]
        when = datetime.datetime.strptime(date, "%Y%m%dT%H%M%SZ")
        headers = {k: v for k, v in request.headers.items() if k.lower() in ("content-type", "host")}
        url = f"https://{request.headers['Host']}{request.raw_path}"
        token = request.headers.get("X-Amz-Security-Token")
        auth = S3SigV4Auth if "s3" in request.headers["Host"] else SigV4Auth
        service = "s3" if auth is S3SigV4Auth else "lambda"
        want = AWSRequest(method=request.method, url=url, headers=headers, data=body)
        with mock.patch("botocore.auth.get_current_datetime", return_value=when):
            auth(Credentials(KEY_ID, SECRET, token), service, "us-east-1").add_auth(want)
        ok = want.headers["Authorization"] == request.headers.get("Authorization")
        seen.append(ok)
        return web.json_response({"ok": ok}, status=200 if ok else 403)

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", handler)
    return app


def test_signed_requests_verify_on_the_wire(tmp_path):
    seen = []
    server = LoopbackServer(make_verifier(seen)).start()
    try:
        sign = {"access_key": KEY_ID, "secret_key": SECRET, "region": "us-east-1", "service": "lambda"}
        s3 = dict(sign, service="s3", mode="s3", token=TOKEN)
        base = f"http://127.0.0.1:{server.port}"
        steps = [
            {"method": "POST", "url": f"{base}/2025-09-09/rozuzeds", "headers": JSON, "body": '{"a":"b"}', "sign": sign},
            {"method": "GET", "url": f"{base}/2025-09-09/rozuzeds/{ARN}?nextToken=a%2Bb%3D", "headers": JSON,
             "sign": sign},
            {"method": "PUT", "url": f"{base}/k%20y/a%2Bb.zip", "headers": [["content-type", "application/zip"],
                                                                           ["host", "b.s3.us-east-1.amazonaws.com"]],
             "body_size": 100000, "sign": s3},
        ]
        results = run_probe(steps)
        assert [r["status"] for r in results] == [200, 200, 200], results
        assert seen == [True, True, True]
        assert all(json.loads(r["body"])["ok"] for r in results)
    finally:
        server.stop()
