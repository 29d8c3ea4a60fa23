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


# ---- mint_bedrock_token_with_credentials ----

def with_credentials(region="us-east-1", **kw):
    import tarnwick
    args = {"access_key_id": KEY_ID, "secret_access_key": SECRET, "credentials_expires_at": time.time() + 3600}
    args.update(kw)
    return tarnwick.mint_bedrock_token_with_credentials(tarnwick.Region.parse(region), **args)


@pytest.mark.parametrize("session_token", [None, TOKEN])
@pytest.mark.parametrize("ttl", [1, 900, 43200])
def test_explicit_credentials_mint_botocores_token(session_token, ttl):
    later = time.time() + 86400
    before = time.time()
    token = with_credentials("eu-west-1", session_token=session_token, credentials_expires_at=later, ttl_seconds=ttl)
    text = token.expose()
    assert text == botocore_token(KEY_ID, SECRET, session_token, "eu-west-1", ttl, signed_at(text))
    assert token.region.name == "eu-west-1"
    assert before + ttl - 1e-3 <= token.expires_at <= time.time() + ttl
    assert text not in repr(token) and repr(token).startswith(f"BearerToken(<{len(text)} bytes>, ")


def test_explicit_credentials_defaults_and_cap():
    assert with_credentials(credentials_expires_at=time.time() + 86400).expires_at <= time.time() + 43200
    soon = time.time() + 600
    assert with_credentials(credentials_expires_at=soon).expires_at == pytest.approx(soon, abs=1e-6)


@pytest.mark.parametrize("kw, message", [
    ({"credentials_expires_at": float("nan"), "access_key_id": "", "ttl_seconds": -1.0},
     "NaN seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ({"credentials_expires_at": -5.0}, "-5.0 seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ({"credentials_expires_at": 1e19, "ttl_seconds": -1.0}, "credential expiry is out of range"),
    ({"ttl_seconds": float("inf"), "access_key_id": ""},
     "inf seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ({"access_key_id": "", "ttl_seconds": 0.0}, "explicit AWS signing credentials must not be empty"),
    ({"secret_access_key": ""}, "explicit AWS signing credentials must not be empty"),
    ({"ttl_seconds": 0.5}, "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); 0 seconds was asked"),
    ({"ttl_seconds": 43200.001}, "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); 43200 seconds"),
    ({"credentials_expires_at": 1.0}, "AWS signing credentials have expired; obtain a fresh session"),
])
def test_explicit_credentials_refusals_in_order(kw, message):
    import tarnwick
    with pytest.raises(tarnwick.InvalidArgError) as info:
        with_credentials(**kw)
    assert str(info.value).startswith(message)


def test_explicit_credentials_argument_types():
    import tarnwick
    with pytest.raises(TypeError):
        tarnwick.mint_bedrock_token_with_credentials("us-east-1", access_key_id="k", secret_access_key="s",
                                                     credentials_expires_at=1.0)
    with pytest.raises(TypeError):
        tarnwick.mint_bedrock_token_with_credentials(tarnwick.Region.us_east_1(), access_key_id="k",
                                                     secret_access_key="s")


# ---- mint_bedrock_token and its twin: the default chain of this process ----

@pytest.fixture
def process_chain(tmp_path, monkeypatch):
    """The process's default chain answers through a credential_process with an Expiration."""
    expiration = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(minutes=10)
    env = process_env(tmp_path, expiration.strftime("%Y-%m-%dT%H:%M:%SZ"))
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
              "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"):
        monkeypatch.delenv(k, raising=False)
    for k in ("AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_EC2_METADATA_DISABLED"):
        monkeypatch.setenv(k, env[k])
    return expiration.timestamp()


def test_mint_from_the_chain_is_capped_by_the_process_expiration(process_chain):
    import tarnwick
    token = tarnwick.mint_bedrock_token(tarnwick.Region.eu_west_1())
    assert token.expires_at == process_chain
    assert token.region == tarnwick.Region.eu_west_1()
    text = token.expose()
    assert text == botocore_token("PROCKEY", SECRET, TOKEN, "eu-west-1", 43200, signed_at(text))
    short = tarnwick.mint_bedrock_token(tarnwick.Region.unlisted("xx-test-9"), ttl_seconds=60)
    assert short.expires_at <= time.time() + 60 and short.region.name == "xx-test-9"
    assert "&X-Amz-Expires=60&" in url_of(short.expose())


def test_mint_refusals(process_chain, tmp_path, monkeypatch):
    import tarnwick
    with pytest.raises(tarnwick.InvalidArgError) as info:
        tarnwick.mint_bedrock_token(tarnwick.Region.us_east_1(), ttl_seconds=-1.0)
    assert str(info.value).startswith("-1.0 seconds is not a duration")
    for ttl, named in ((0.0, 0), (43200.5, 43200)):
        with pytest.raises(tarnwick.InvalidArgError) as info:
            tarnwick.mint_bedrock_token(tarnwick.Region.us_east_1(), ttl_seconds=ttl)
        assert str(info.value).startswith(f"a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); "
                                          f"{named} seconds was asked for.")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "absent"))
    with pytest.raises(tarnwick.CredentialsError) as info:
        tarnwick.mint_bedrock_token(tarnwick.Region.us_east_1())
    assert str(info.value).startswith("the credential chain resolved but could not provide credentials: ")


def test_mint_twin(process_chain):
    import asyncio
    import tarnwick

    async def main():
        token = await tarnwick.mint_bedrock_token_async(tarnwick.Region.us_west_2(), ttl_seconds=900)
        pending = tarnwick.mint_bedrock_token_async("us-west-2")  # converted on the first step
        with pytest.raises(TypeError):
            await pending
        return token

    token = asyncio.run(main())
    assert token.region.name == "us-west-2" and token.expires_at <= time.time() + 900
    assert "X-Amz-Security-Token=" in url_of(token.expose())
