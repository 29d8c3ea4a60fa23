"""moto's S3 and STS behind the TLS front, reached the way the library reaches them."""

import hashlib
from urllib.parse import quote

import pytest

from peers.aws_services import s3_error, sts_error
from peers.client import signed_request
from peers.env import connect_to_value, peer_env
from peers.sigv4 import TEST_CREDENTIALS, StaticCredentials

KEY = "prefix/web app/v1+build/artifact.zip"


def encode_key(key):
    return "/".join(quote(piece, safe="-._~") for piece in key.split("/"))


@pytest.fixture
def put(aws_services, peer_tls):
    def do(url, body=b"PK\x05\x06" + b"\0" * 18, *, region="us-east-1", **kw):
        return signed_request("PUT", url, body, port=aws_services.port, ca_pem=peer_tls.ca_pem, service="s3",
                              region=region, s3=True, headers={"content-type": "application/zip"}, **kw)

    return do


@pytest.fixture
def sts(aws_services, peer_tls):
    def do(host="sts.us-east-1.amazonaws.com", region="us-east-1", **kw):
        return signed_request("POST", f"https://{host}/", b"Action=GetCallerIdentity&Version=2011-06-15",
                              port=aws_services.port, ca_pem=peer_tls.ca_pem, service="sts", region=region,
                              headers={"content-type": "application/x-www-form-urlencoded; charset=utf-8"}, **kw)

    return do


def test_put_object_virtual_hosted_for_a_plain_bucket(aws_services, put):
    aws_services.create_bucket("tarnwick-artifacts")
    reply = put(f"https://tarnwick-artifacts.s3.us-east-1.amazonaws.com/{encode_key(KEY)}", b"zip bytes")
    assert reply.status == 200
    assert aws_services.list_keys("tarnwick-artifacts") == [KEY]
    assert aws_services.get_object("tarnwick-artifacts", KEY) == b"zip bytes"
    [entry] = aws_services.requests()
    assert entry.operation == "PutObject" and entry.signature_ok
    assert entry.path == "/prefix/web%20app/v1%2Bbuild/artifact.zip"
    assert entry.header("x-amz-content-sha256") == hashlib.sha256(b"zip bytes").hexdigest()


def test_put_object_path_style_for_a_dotted_bucket(aws_services, put):
    aws_services.create_bucket("tarnwick.artifacts.eu", "eu-west-1")
    reply = put(f"https://s3.eu-west-1.amazonaws.com/tarnwick.artifacts.eu/{encode_key(KEY)}", region="eu-west-1")
    assert reply.status == 200
    assert aws_services.list_keys("tarnwick.artifacts.eu", "eu-west-1") == [KEY]


def test_s3_refusals(aws_services, put):
    aws_services.create_bucket("plain")
    url = "https://plain.s3.us-east-1.amazonaws.com/k"

    def flip(h):
        auth = h["Authorization"]
        return {**h, "Authorization": auth[:-1] + ("0" if auth[-1] != "0" else "1")}

    reply = put(url, tamper=flip)
    assert reply.status == 403 and b"<Code>SignatureDoesNotMatch</Code>" in reply.body
    reply = put(url, tamper=lambda h: {**h, "X-Amz-Content-SHA256": hashlib.sha256(b"other").hexdigest()})
    assert reply.status == 400 and b"<Code>XAmzContentSHA256Mismatch</Code>" in reply.body
    reply = put(url, tamper=lambda h: {k: v for k, v in h.items() if k != "X-Amz-Content-SHA256"})
    assert reply.status == 400 and b"x-amz-content-sha256" in reply.body
    reply = put(url, region="us-west-2")
    assert reply.status == 400 and b"<Code>AuthorizationHeaderMalformed</Code>" in reply.body
    assert b"<Region>us-east-1</Region>" in reply.body
    reply = put(url, credentials=StaticCredentials("AKIAUNKNOWN", "x"))
    assert reply.status == 403 and b"InvalidAccessKeyId" in reply.body
    reply = put("https://nosuchbucket.s3.us-east-1.amazonaws.com/k")
    assert reply.status == 404 and b"<Code>NoSuchBucket</Code>" in reply.body
    assert aws_services.list_keys("plain") == []


def test_a_bucket_of_another_region_redirects(aws_services, put):
    aws_services.create_bucket("westbucket", "us-west-2")
    reply = put("https://westbucket.s3.us-east-1.amazonaws.com/k")
    assert reply.status == 301 and b"<Code>PermanentRedirect</Code>" in reply.body
    assert reply.header("x-amz-bucket-region") == "us-west-2"
    assert put("https://westbucket.s3.us-west-2.amazonaws.com/k", region="us-west-2").status == 200


def test_scripted_s3_answers(aws_services, put):
    aws_services.create_bucket("plain")
    aws_services.script.add(
        "PutObject",
        s3_error(503, "SlowDown", "Please reduce your request rate.", repeat=2),
        s3_error(301, "PermanentRedirect", "The bucket is in another region.", Region="us-west-2"),
    )
    url = "https://plain.s3.us-east-1.amazonaws.com/k"
    statuses = [put(url) for _ in range(4)]
    assert [r.status for r in statuses] == [503, 503, 301, 200]
    assert b"<Region>us-west-2</Region>" in statuses[2].body
    assert aws_services.list_keys("plain") == ["k"]


def test_sts_caller_identity(aws_services, sts):
    for host, region in (("sts.us-east-1.amazonaws.com", "us-east-1"), ("sts.ap-northeast-1.amazonaws.com", "ap-northeast-1"),
                         ("sts.amazonaws.com", "us-east-1")):
        reply = sts(host, region)
        assert reply.status == 200, reply.body
        assert b"<Account>123456789012</Account>" in reply.body
    reply = sts("sts.amazonaws.com", "us-west-2")
    assert reply.status == 403 and b"<Code>SignatureDoesNotMatch</Code>" in reply.body
    aws_services.script.add("GetCallerIdentity", sts_error(403, "AccessDenied", "not allowed"))
    assert sts().status == 403
    assert [e.operation for e in aws_services.requests()] == ["GetCallerIdentity"] * 5


def test_environment_for_the_library(make_peer_env, control_plane, peer_tls):
    base = {"AWS_PROFILE": "prod", "HTTPS_PROXY": "http://proxy:3128", "PATH": "/bin"}
    env = peer_env(ca_pem=peer_tls.ca_pem, connect_to="x:443=127.0.0.1:1", base=base)
    assert env["PATH"] == "/bin" and "AWS_PROFILE" not in env and "HTTPS_PROXY" not in env
    assert env["AWS_ACCESS_KEY_ID"] == TEST_CREDENTIALS.access_key and env["AWS_EC2_METADATA_DISABLED"] == "true"
    assert env["SSL_CERT_FILE"] == peer_tls.ca_pem
    assert "AWS_ACCESS_KEY_ID" not in peer_env(ca_pem="ca", connect_to="", credentials=None, base={})

    value = connect_to_value(control_plane_port=1, aws_port=2, buckets=["plain", "dotted.bucket"], regions=("us-west-2",))
    assert value.split(",") == [
        "lambda.us-west-2.amazonaws.com:443=127.0.0.1:1",
        "s3.us-west-2.amazonaws.com:443=127.0.0.1:2",
        "sts.us-west-2.amazonaws.com:443=127.0.0.1:2",
        "plain.s3.us-west-2.amazonaws.com:443=127.0.0.1:2",
        "sts.amazonaws.com:443=127.0.0.1:2",
    ]
    env = make_peer_env()
    assert f"lambda.eu-west-1.amazonaws.com:443=127.0.0.1:{control_plane.port}" in env["TARNWICK_CONNECT_TO"]
    assert "sts.amazonaws.com" not in env["TARNWICK_CONNECT_TO"]
