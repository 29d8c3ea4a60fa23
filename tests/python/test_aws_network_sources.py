"""The network credential sources against loopback stand-ins: the container endpoint, the
instance metadata service and the SSO portal (tests/peers/credential_endpoints.py), and
moto's STS for web identity. For each source configured alone our credentials equal
botocore's; each stand-in that answers badly or not at all gives a clear error that holds
no secret. Nothing here leaves loopback."""

import hashlib
import json
import subprocess
import time

import pytest
from moto.server import ThreadedMotoServer
from peers.credential_endpoints import CredentialEndpoints, iso
from peers.moto_tls import MotoTls
from test_aws_credentials import base_env, botocores, tool_path

STS_HOST = "sts.us-east-1.amazonaws.com"
WEB_ROLE = "arn:aws:iam::123456789012:role/web-deployer"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    with CredentialEndpoints(tmp_path_factory.mktemp("endpoints")) as e:
        yield e


@pytest.fixture
def endpoints(served):
    served.reset()
    yield served
    served.reset()


@pytest.fixture(scope="module")
def moto_tls(tmp_path_factory):
    with MotoTls([STS_HOST], tmp_path_factory.mktemp("moto")) as server:
        yield server


@pytest.fixture(scope="module")
def moto_plain():
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    yield "http://%s:%d" % server.get_host_and_port()
    server.stop()


def run_ours(env, *args, timeout=60):
    out = subprocess.run([tool_path(), "--region", "us-east-1", *args], env=env, capture_output=True, text=True,
                         timeout=timeout, check=True)
    return json.loads(out.stdout)


def scene(tmp_path, config=""):
    env = base_env(tmp_path)
    (tmp_path / "config").write_text(config)
    env["AWS_CONFIG_FILE"] = str(tmp_path / "config")
    env["AWS_SHARED_CREDENTIALS_FILE"] = str(tmp_path / "none")
    return env


def imds_on(env, url):
    env.pop("AWS_EC2_METADATA_DISABLED", None)
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = url
    return env


def write_sso_token(env, key, token="sso-access-token", expires_in=8 * 3600):
    cache = tmp_home(env) / ".aws" / "sso" / "cache"
    cache.mkdir(parents=True, exist_ok=True)
    path = cache / (hashlib.sha1(key.encode()).hexdigest() + ".json")
    path.write_text(json.dumps({"accessToken": token, "expiresAt": iso(expires_in), "region": "us-east-1",
                                "startUrl": "https://corp.awsapps.com/start"}))
    return path


def tmp_home(env):
    import pathlib
    return pathlib.Path(env["HOME"])


SSO_SESSION_CONFIG = """
[default]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = Developer

[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = us-east-1
"""

SSO_LEGACY_CONFIG = """
[profile legacy]
sso_start_url = https://corp.awsapps.com/start
sso_region = us-east-1
sso_account_id = 111122223333
sso_role_name = Developer
"""


def single_source(kind, tmp_path, e):
    """(our environment, botocore's environment) for one source configured alone."""
    if kind == "container token":
        env = scene(tmp_path)
        env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = e.url + "/creds"
        env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = e.container_token
        return env, env
    if kind == "container token file":
        env = scene(tmp_path)
        (tmp_path / "token").write_text(e.container_token)
        env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = e.url + "/creds"
        env["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = str(tmp_path / "token")
        env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "the-file-wins"
        return env, env
    if kind == "instance metadata":
        env = imds_on(scene(tmp_path), e.url)
        return env, env
    if kind in ("sso session", "sso legacy"):
        legacy = kind == "sso legacy"
        env = scene(tmp_path, SSO_LEGACY_CONFIG if legacy else SSO_SESSION_CONFIG)
        if legacy:
            env["AWS_PROFILE"] = "legacy"
        write_sso_token(env, "https://corp.awsapps.com/start" if legacy else "corp")
        ours = {**env, **e.sso_env()}
        # botocore cannot keep the production host; it is sent to the plain stand-in instead.
        theirs = {**env, "AWS_ENDPOINT_URL_SSO": e.url}
        return ours, theirs
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["container token", "container token file", "instance metadata", "sso session",
                                  "sso legacy"])
def test_single_source_same_credentials_as_botocore(tmp_path, monkeypatch, endpoints, kind):
    ours_env, theirs_env = single_source(kind, tmp_path, endpoints)
    if kind.startswith("sso"):
        # botocore fixes its token cache folder when it is imported, from the real home.
        import botocore.credentials
        import botocore.tokens
        cache = str(tmp_home(ours_env) / ".aws" / "sso" / "cache")
        monkeypatch.setattr(botocore.credentials.SSOProvider, "_SSO_TOKEN_CACHE_DIR", cache)
        monkeypatch.setattr(botocore.tokens.SSOTokenProvider, "_SSO_TOKEN_CACHE_DIR", cache)
    mine = run_ours(ours_env)
    theirs = botocores(theirs_env, monkeypatch)
    assert mine["ok"], mine
    assert theirs["ok"], theirs
    for key in ("access_key_id", "secret_sha256", "session_token"):
        assert mine[key] == theirs[key], key
    assert mine["expires_at"]


def test_sso_portal_call(tmp_path, endpoints):
    ours, _ = single_source("sso session", tmp_path, endpoints)
    assert run_ours(ours)["ok"]
    (name, method, path, headers), = [r for r in endpoints.requests if r[0] == "sso"]
    assert method == "GET"
    assert path == "/federation/credentials?role_name=Developer&account_id=111122223333"
    assert headers["x-amz-sso_bearer_token"] == "sso-access-token"
    assert headers["Host"] == "portal.sso.us-east-1.amazonaws.com"


def test_instance_metadata_exchange(tmp_path, endpoints):
    env = imds_on(scene(tmp_path), endpoints.url)
    assert run_ours(env)["ok"]
    steps = [(r[0], r[1], r[2]) for r in endpoints.requests]
    assert steps == [
        ("imds-token", "PUT", "/latest/api/token"),
        ("imds-role", "GET", "/latest/meta-data/iam/security-credentials/"),
        ("imds-credentials", "GET", "/latest/meta-data/iam/security-credentials/tarnwick-instance-role"),
    ]
    assert endpoints.requests[0][3]["X-aws-ec2-metadata-token-ttl-seconds"] == "21600"
    assert endpoints.requests[2][3]["X-aws-ec2-metadata-token"] == "imds-session-token"


def caller_arn_botocore(env, monkeypatch):
    import botocore.session
    for k in list(__import__("os").environ):
        monkeypatch.delenv(k)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    session = botocore.session.Session()
    sts = session.create_client("sts", region_name="us-east-1")
    return sts.get_caller_identity()["Arn"]


@pytest.mark.parametrize("where", ["environment", "profile"])
def test_web_identity_assumes_the_same_role_as_botocore(tmp_path, monkeypatch, moto_tls, moto_plain, where):
    (tmp_path / "web-token").write_text("eyJhbGciOiJSUzI1NiJ9.e30.SECRET-signature")
    if where == "environment":
        env = scene(tmp_path)
        env.update({"AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "web-token"), "AWS_ROLE_ARN": WEB_ROLE,
                    "AWS_ROLE_SESSION_NAME": "web-session"})
    else:
        env = scene(tmp_path, f"[default]\nweb_identity_token_file = {tmp_path / 'web-token'}\n"
                              f"role_arn = {WEB_ROLE}\nrole_session_name = web-session\n")
    mine = run_ours({**env, **moto_tls.env()}, "--caller-identity")
    assert mine["ok"], mine
    assert mine["access_key_id"].startswith("ASIA") and mine["session_token"] and mine["expires_at"]
    theirs = caller_arn_botocore({**env, "AWS_ENDPOINT_URL_STS": moto_plain}, monkeypatch)
    assert mine["caller_arn"] == theirs == "arn:aws:sts::123456789012:assumed-role/web-deployer/web-session"


def assert_clear(mine, *parts):
    assert not mine["ok"], mine
    assert mine["kind"] == "Credentials", mine
    for part in parts:
        assert part in mine["message"], mine["message"]
    assert "SECRET-" not in mine["message"]
    assert "container-auth-token" not in mine["message"]
    assert "sso-access-token" not in mine["message"]


@pytest.mark.parametrize("mode,parts", [
    (500, ["answered HTTP 500 (StandInRefusal: refused with 500)"]),
    (403, ["answered HTTP 403 (StandInRefusal: refused with 403)", "authorization token"]),
    ("garbage", ["answered with a body that is not a JSON object of credentials"]),
    ("drop", ["could not be reached"]),
])
def test_container_endpoint_answering_badly(tmp_path, endpoints, mode, parts):
    env, _ = single_source("container token", tmp_path, endpoints)
    endpoints.modes["container"] = mode
    mine = run_ours(env)
    assert_clear(mine, f"the container credentials endpoint {endpoints.url}/creds ", *parts)


def test_container_endpoint_refusals(tmp_path, endpoints):
    env, _ = single_source("container token", tmp_path, endpoints)
    assert_clear(run_ours({**env, "AWS_CONTAINER_AUTHORIZATION_TOKEN": "wrong-SECRET-token"}),
                 "answered HTTP 403 (AccessDenied: bad authorization token)")
    # Nothing listens there.
    assert_clear(run_ours({**env, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://127.0.0.1:9/creds"}),
                 "the container credentials endpoint http://127.0.0.1:9/creds could not be reached")
    # Plain http to a host that is neither loopback nor a container agent: refused before any call.
    before = len(endpoints.requests)
    assert_clear(run_ours({**env, "AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://192.0.2.1/creds"}),
                 'names host "192.0.2.1" over plain http')
    assert len(endpoints.requests) == before


@pytest.mark.parametrize("kind,step,token", [("container token", "container", "container-auth-token"),
                                              ("instance metadata", "imds-credentials", "imds-session-token"),
                                              ("sso session", "sso", "sso-access-token")])
def test_a_refusal_that_quotes_the_credential_masks_it(tmp_path, endpoints, kind, step, token):
    env, _ = single_source(kind, tmp_path, endpoints)
    endpoints.modes[step] = "echo"
    mine = run_ours(env)
    assert_clear(mine, "HTTP 403", "Refused: rejected ", ": <redacted>)")
    assert token not in mine["message"]


@pytest.mark.parametrize("step,mode,parts", [
    ("imds-token", 403, ["answered HTTP 403 to the session token request (IMDSv2)"]),
    ("imds-role", 404, ["reports no IAM role attached to this instance"]),
    ("imds-credentials", "garbage", ['(role "tarnwick-instance-role") answered with a body that is not a JSON']),
    ("imds-credentials", 500, ['(role "tarnwick-instance-role") answered HTTP 500']),
    ("imds-token", "hang", ["did not answer (request timed out after 0.3s"]),
])
def test_instance_metadata_answering_badly(tmp_path, endpoints, step, mode, parts):
    env = imds_on(scene(tmp_path), endpoints.url)
    endpoints.hang_seconds = 2.0
    endpoints.modes[step] = mode
    mine = run_ours(env, "--imds-timeout-ms", "300")
    # As the last source, its reason ends the list of reasons why nothing resolved.
    assert_clear(mine, "no credential source is configured (AWS_ACCESS_KEY_ID is not set; ",
                 f"the instance metadata service at {endpoints.url} ", *parts)


def test_absent_instance_metadata_costs_about_a_second(tmp_path):
    # A loopback address where nothing answers: the connection is refused, so this is quick;
    # the time-out bound is the default one of the chain (about a second).
    env = imds_on(scene(tmp_path), "http://127.0.0.1:9")
    start = time.monotonic()
    mine = run_ours(env)
    assert time.monotonic() - start < 5
    assert_clear(mine, "the instance metadata service at http://127.0.0.1:9 did not answer")


@pytest.mark.parametrize("case,parts", [
    ("no token", ["there is no SSO token for sso-session \"corp\" (profile \"default\")",
                  "run `aws sso login --sso-session corp`"]),
    ("expired token", ["the SSO token of sso-session \"corp\" (profile \"default\") expired at ",
                       "run `aws sso login --sso-session corp`"]),
    ("refused token", ["refused the cached token (HTTP 401, Session token not found or invalid)",
                       "run `aws sso login --sso-session corp`"]),
    ("portal fault", ["answered HTTP 500 (StandInRefusal: refused with 500)"]),
    ("portal garbage", ["answered without a roleCredentials object"]),
    ("legacy no token", ["there is no SSO token for profile \"legacy\"", "run `aws sso login --profile legacy`"]),
])
def test_sso_failures_say_how_to_log_in(tmp_path, endpoints, case, parts):
    legacy = case.startswith("legacy")
    env, _ = single_source("sso legacy" if legacy else "sso session", tmp_path, endpoints)
    cache = tmp_home(env) / ".aws" / "sso" / "cache"
    if case in ("no token", "legacy no token"):
        for f in cache.iterdir():
            f.unlink()
    elif case == "expired token":
        write_sso_token(env, "corp", token="sso-SECRET-token", expires_in=-60)
    elif case == "refused token":
        write_sso_token(env, "corp", token="sso-SECRET-token")
    elif case == "portal fault":
        endpoints.modes["sso"] = 500
    elif case == "portal garbage":
        endpoints.modes["sso"] = "garbage"
    assert_clear(run_ours(env), *parts)


def test_web_identity_failures(tmp_path, moto_tls):
    env = scene(tmp_path)
    env.update({"AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "missing-token"), "AWS_ROLE_ARN": WEB_ROLE})
    assert_clear(run_ours({**env, **moto_tls.env()}), "could not read the web identity token file ",
                 "of AWS_WEB_IDENTITY_TOKEN_FILE")
    (tmp_path / "token").write_text("SECRET-jwt")
    env["AWS_WEB_IDENTITY_TOKEN_FILE"] = str(tmp_path / "token")
    # STS not answering: the base environment sends it to a closed loopback port.
    assert_clear(run_ours(env), "the AssumeRoleWithWebIdentity call to https://sts.us-east-1.amazonaws.com/ "
                                "for AWS_WEB_IDENTITY_TOKEN_FILE did not complete")
    del env["AWS_ROLE_ARN"]
    assert_clear(run_ours(env), "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not")


def test_nothing_configured_with_metadata_off(tmp_path):
    mine = run_ours(scene(tmp_path))
    assert_clear(mine, "no credential source is configured (AWS_ACCESS_KEY_ID is not set; ",
                 "AWS_WEB_IDENTITY_TOKEN_FILE is not set; neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
                 "AWS_CONTAINER_CREDENTIALS_FULL_URI is set; the instance metadata service is switched off by "
                 "AWS_EC2_METADATA_DISABLED)")


PRECEDENCE = [
    # sources configured, the one that must win
    (("env", "profile", "web identity", "container", "metadata"), "env"),
    (("profile", "web identity", "container", "metadata"), "profile"),
    (("sso profile", "web identity", "container", "metadata"), "sso profile"),
    (("web identity", "container", "metadata"), "web identity"),
    (("container", "metadata"), "container"),
    (("metadata",), "metadata"),
]


@pytest.mark.parametrize("sources,winner", PRECEDENCE, ids=[w for _, w in PRECEDENCE])
def test_which_source_wins(tmp_path, endpoints, moto_tls, sources, winner):
    config = ""
    env = scene(tmp_path)
    env.pop("AWS_EC2_METADATA_DISABLED")
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9"  # nothing there unless switched on below
    if "env" in sources:
        env.update({"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "s"})
    if "profile" in sources:
        config = "[default]\naws_access_key_id = PROFILEKEY\naws_secret_access_key = s\n"
    if "sso profile" in sources:
        config = SSO_SESSION_CONFIG
        write_sso_token(env, "corp")
    if "web identity" in sources:
        (tmp_path / "web-token").write_text("jwt")
        env.update({"AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "web-token"), "AWS_ROLE_ARN": WEB_ROLE})
    if "container" in sources:
        env.update({"AWS_CONTAINER_CREDENTIALS_FULL_URI": endpoints.url + "/creds",
                    "AWS_CONTAINER_AUTHORIZATION_TOKEN": endpoints.container_token})
    if "metadata" in sources:
        env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = endpoints.url
    (tmp_path / "config").write_text(config)
    env.update(moto_tls.env())
    env["TARNWICK_CONNECT_TO"] += "," + endpoints.sso_env()["TARNWICK_CONNECT_TO"]
    env["SSL_CERT_FILE"] = str(tmp_path / "cas.pem")
    (tmp_path / "cas.pem").write_text(open(moto_tls.ca_file).read() + open(endpoints.ca_file).read())
    mine = run_ours(env)
    assert mine["ok"], mine
    expected = {"env": "ENVKEY", "profile": "PROFILEKEY", "sso profile": "ASIASSOPORTAL0000001",
                "container": "ASIACONTAINER0000001", "metadata": "ASIAINSTANCE00000001"}
    if winner == "web identity":
        assert mine["access_key_id"].startswith("ASIA") and mine["access_key_id"] not in expected.values()
    else:
        assert mine["access_key_id"] == expected[winner]
    # Nothing after the winner was asked.
    asked = {r[0] for r in endpoints.requests}
    if winner != "container":
        assert "container" not in asked
    if winner != "metadata":
        assert not any(a.startswith("imds") for a in asked)
