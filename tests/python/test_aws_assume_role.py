"""Role assumption through moto's STS (server mode, TLS on loopback): the chain signs
AssumeRole with the source profile's keys, uses the session credentials it gets back, and
fetches new ones when they near expiry."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from moto_tls import MotoTls  # noqa: E402
from test_aws_credentials import base_env, tool_path  # noqa: E402

STS_HOST = "sts.us-east-1.amazonaws.com"
ROLE = "arn:aws:iam::123456789012:role/deployer"


@pytest.fixture(scope="module")
def moto(tmp_path_factory):
    with MotoTls([STS_HOST], tmp_path_factory.mktemp("moto")) as server:
        yield server


def run(tmp_path, moto, config, *args, env_extra=None):
    env = base_env(tmp_path)
    (tmp_path / "config").write_text(config)
    env.update({
        "AWS_CONFIG_FILE": str(tmp_path / "config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"),
        "AWS_PROFILE": "role",
        **moto.env(),
        **(env_extra or {}),
    })
    out = subprocess.run([tool_path(), "--region", "us-east-1", *args], env=env, capture_output=True, text=True,
                         timeout=60, check=True)
    return json.loads(out.stdout)


CONFIG = f"""
[profile base]
aws_access_key_id = AKIABASEEXAMPLE00001
aws_secret_access_key = basesecret

[profile role]
role_arn = {ROLE}
source_profile = base
role_session_name = tarnwick-test
duration_seconds = 900
"""


def test_assumed_credentials_are_used(tmp_path, moto):
    got = run(tmp_path, moto, CONFIG, "--caller-identity")
    assert got["ok"], got
    assert got["access_key_id"].startswith("ASIA")
    assert got["session_token"]
    assert got["expires_at"]
    assert got["caller_status"] == 200
    assert got["caller_arn"] == "arn:aws:sts::123456789012:assumed-role/deployer/tarnwick-test"


def test_session_credentials_are_refreshed_before_expiry(tmp_path, moto):
    # Cached while far from expiry...
    steady = run(tmp_path, moto, CONFIG, "--calls", "3")
    assert steady["ok"], steady
    assert len(set(steady["keys"])) == 1
    # ...and fetched anew once inside the refresh window (here wider than the 900 s session).
    churn = run(tmp_path, moto, CONFIG, "--calls", "3", "--refresh-window-s", "1000")
    assert churn["ok"], churn
    assert len(set(churn["keys"])) == 3


def test_role_chain_and_credential_source(tmp_path, moto):
    config = CONFIG + f"""
[profile outer]
role_arn = arn:aws:iam::123456789012:role/outer
source_profile = role

[profile fromenv]
role_arn = arn:aws:iam::123456789012:role/fromenv
credential_source = Environment
"""
    outer = run(tmp_path, moto, config, "--caller-identity", env_extra={"AWS_PROFILE": "outer"})
    assert outer["ok"], outer
    assert outer["caller_arn"].startswith("arn:aws:sts::123456789012:assumed-role/outer/tarnwick-session-")
    fromenv = run(tmp_path, moto, config, "--caller-identity", env_extra={"AWS_PROFILE": "fromenv"})
    assert not fromenv["ok"]
    assert "the environment holds no credentials" in fromenv["message"]


def test_unreachable_sts_is_a_clear_error(tmp_path, moto):
    got = run(tmp_path, moto, CONFIG, env_extra={"TARNWICK_CONNECT_TO": f"{STS_HOST}:443=127.0.0.1:9"})
    assert not got["ok"]
    assert got["kind"] == "Credentials"
    assert got["message"].startswith(
        'the AssumeRole call to https://sts.us-east-1.amazonaws.com/ for profile "role" did not complete: ')
    assert "basesecret" not in got["message"]
