"""Bedrock bearer tokens against botocore's SigV4QueryAuth: the same POST presigned at the
token's own X-Amz-Date, written in the bearer-token form, must give the same bytes."""

import base64
import datetime
import json
import subprocess
import sys
import time
import urllib.parse
from unittest import mock

import pytest
from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from build_tools import tool

KEY_ID = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "IQoJb3JpZ2luX2VjE+/session=token"
PREFIX = "bedrock-api-key-"


def mint(env=None, **args):
    argv = [tool("mint_bedrock_token")]
    for k, v in args.items():
        argv += ["--" + k.replace("_", "-"), str(v)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True, env=env)
    return json.loads(out.stdout)


def url_of(token):
    assert token.startswith(PREFIX)
    return base64.b64decode(token[len(PREFIX):], validate=True).decode()


def botocore_token(key_id, secret, session_token, region, ttl, signed_at):
    """botocore's presign of the same request at `signed_at`, in the bearer-token form."""
    req = AWSRequest(method="POST", url="https://bedrock.amazonaws.com/", params={"Action": "CallWithBearerToken"},
                     headers={"host": "bedrock.amazonaws.com"}, data=b"")
    with mock.patch("botocore.auth.get_current_datetime", return_value=signed_at):
        SigV4QueryAuth(Credentials(key_id, secret, session_token), "bedrock", region, expires=ttl).add_auth(req)
    assert req.url.startswith("https://")
    return PREFIX + base64.b64encode((req.url[len("https://"):] + "&Version=1").encode()).decode()


def signed_at(token):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit("https://" + url_of(token)).query)
    return datetime.datetime.strptime(query["X-Amz-Date"][0], "%Y%m%dT%H%M%SZ")


@pytest.mark.parametrize("session_token", [None, TOKEN])
@pytest.mark.parametrize("ttl", [1, 900, 43200])
@pytest.mark.parametrize("region", ["us-east-1", "eu-west-1", "ap-northeast-1", "xx-test-9"])
def test_tokens_equal_botocores_presign(session_token, ttl, region):
    args = {"region": region, "ttl": ttl, "access_key": KEY_ID, "secret": SECRET}
    if session_token:
        args["token"] = session_token
    before = time.time()
    got = mint(**args)
    assert got["ok"], got
    at = signed_at(got["text"])
    assert got["text"] == botocore_token(KEY_ID, SECRET, session_token, region, ttl, at)
    assert before + ttl - 1 <= got["expires_at"] <= time.time() + ttl
    url = url_of(got["text"])
    assert url.startswith("bedrock.amazonaws.com/?Action=CallWithBearerToken&") and url.endswith("&Version=1")
    assert ("X-Amz-Security-Token=" in url) == bool(session_token)


def test_expiry_is_capped_by_the_credentials():
    soon = time.time() + 600
    got = mint(region="us-west-2", ttl=43200, access_key=KEY_ID, secret=SECRET, token=TOKEN, expires_at=soon)
    assert got["ok"], got
    assert got["expires_at"] == pytest.approx(soon, abs=1e-3)
    gone = mint(region="us-west-2", ttl=900, access_key=KEY_ID, secret=SECRET, expires_at=time.time() - 1)
    assert gone == {"ok": False, "kind": "InvalidArg",
                    "message": "AWS signing credentials have expired; obtain a fresh session"}


def process_env(tmp_path, expiration):
    script = tmp_path / "creds.py"
    script.write_text("import json, sys\n" + "json.dump(" + repr({
        "Version": 1, "AccessKeyId": "PROCKEY", "SecretAccessKey": SECRET, "SessionToken": TOKEN,
        "Expiration": expiration}) + ", sys.stdout)\n")
    config = tmp_path / "config"
    config.write_text(f"[default]\ncredential_process = {sys.executable} {script}\n")
    return {"AWS_CONFIG_FILE": str(config), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"),
            "AWS_EC2_METADATA_DISABLED": "true", "HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}


def test_chain_mint_through_a_credential_process_is_capped_by_its_expiration(tmp_path):
    expiration = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(minutes=10)
    got = mint(env=process_env(tmp_path, expiration.strftime("%Y-%m-%dT%H:%M:%SZ")), region="eu-west-1", ttl=43200)
    assert got["ok"], got
    assert got["expires_at"] == expiration.timestamp()
    at = signed_at(got["text"])
    assert got["text"] == botocore_token("PROCKEY", SECRET, TOKEN, "eu-west-1", 43200, at)


def test_chain_without_any_source_is_a_credentials_error(tmp_path):
    env = {"AWS_CONFIG_FILE": str(tmp_path / "none"), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"),
           "AWS_EC2_METADATA_DISABLED": "true", "HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}
    got = mint(env=env, region="us-east-1", ttl=900)
    assert got["ok"] is False and got["kind"] == "Credentials"
    assert got["message"].startswith("the credential chain resolved but could not provide credentials: "
                                     "no credential source is configured (")
