"""Our local credential chain against botocore's resolver, for a table of environments and
shared files. Nothing here leaves the machine: instance metadata is off, no role is
assumed (the STS calls are covered by the C++ tests), and HOME points at a scratch dir."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import botocore.exceptions
import botocore.session
import pytest
from build_tools import tool



def tool_path():
    return tool("resolve_credentials")


def process_script(tmp, name, payload, exit_code=0):
    """A credential_process command (python, so botocore's shell-less split runs it too)."""
    script = tmp / f"{name}.py"
    script.write_text(
        "import json, sys\n"
        f"sys.stdout.write({payload!r} if isinstance({payload!r}, str) else json.dumps({payload!r}))\n"
        "sys.stderr.write('SECRET-DIAGNOSTIC\\n')\n"
        f"sys.exit({exit_code})\n"
    )
    return f"{sys.executable} {script}"


def ours(env):
    out = subprocess.run([tool_path(), "--process-timeout-ms", "10000"], env=env, capture_output=True,
                         text=True, timeout=60, check=True)
    return json.loads(out.stdout)


def botocores(env, monkeypatch):
    for k in list(os.environ):
        monkeypatch.delenv(k)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    try:
        creds = botocore.session.Session().get_credentials()
    except botocore.exceptions.BotoCoreError as e:
        return {"ok": False, "error": type(e).__name__}
    if creds is None:
        return {"ok": False, "error": None}
    frozen = creds.get_frozen_credentials()
    return {
        "ok": True,
        "access_key_id": frozen.access_key,
        "secret_sha256": hashlib.sha256(frozen.secret_key.encode()).hexdigest(),
        "session_token": frozen.token,
    }


P = "{process}"  # replaced by a credential_process command built in the test

CASES = [
    # name, env, config text, credentials text, expected key id (None: both must fail)
    ("env with token", {"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "envsecret",
                        "AWS_SESSION_TOKEN": "envtoken"}, "", "", "ENVKEY"),
    ("env beats files", {"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "s"},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n", "", "ENVKEY"),
    ("env beats AWS_PROFILE", {"AWS_ACCESS_KEY_ID": "ENVKEY", "AWS_SECRET_ACCESS_KEY": "s", "AWS_PROFILE": "dev"},
     "[profile dev]\naws_access_key_id = DEV\naws_secret_access_key = s\n", "", "ENVKEY"),
    ("empty env key", {"AWS_ACCESS_KEY_ID": "", "AWS_SECRET_ACCESS_KEY": "s"},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n", "", "CFG"),
    ("env key without secret", {"AWS_ACCESS_KEY_ID": "ENVKEY"}, "", "", None),
    ("credentials file", {}, "", "[default]\naws_access_key_id = CRED\naws_secret_access_key = credsecret\n", "CRED"),
    ("config file with token", {},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\naws_session_token = cfgtoken\n", "", "CFG"),
    ("credentials file beats config file", {},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n",
     "[default]\naws_access_key_id = CRED\naws_secret_access_key = s\n", "CRED"),
    ("AWS_PROFILE in config", {"AWS_PROFILE": "dev"},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n"
     "[profile dev]\naws_access_key_id = DEV\naws_secret_access_key = devsecret\n", "", "DEV"),
    ("AWS_PROFILE in credentials", {"AWS_PROFILE": "dev"}, "",
     "[dev]\naws_access_key_id = CREDDEV\naws_secret_access_key = s\n", "CREDDEV"),
    ("profile default spelled out", {}, "[profile default]\naws_access_key_id = PD\naws_secret_access_key = s\n",
     "", "PD"),
    ("extra blanks and quotes in the header", {"AWS_PROFILE": "my team"},
     "[profile   \"my team\"]\naws_access_key_id = TEAM\naws_secret_access_key = s\n", "", "TEAM"),
    ("config sections need the prefix", {"AWS_PROFILE": "dev"},
     "[dev]\naws_access_key_id = NOPE\naws_secret_access_key = s\n", "", None),
    ("missing AWS_PROFILE", {"AWS_PROFILE": "ghost"}, "", "", None),
    ("AWS_PROFILE=default with no files", {"AWS_PROFILE": "default"}, "", "", None),
    ("duplicate section", {}, "",
     "[default]\naws_access_key_id = A\naws_secret_access_key = s\n[default]\nregion = x\n", None),
    ("setting before any section", {}, "aws_access_key_id = A\n[default]\n", "", None),
    ("comments, case and continuations", {},
     "# top comment\n; another\n[default]\n  # indented comment\nAWS_ACCESS_KEY_ID = AKID#not-a-comment\n"
     "aws_secret_access_key: colon-secret ; kept\naws_session_token = part1\n  part2\n\n  part3\n\n", "",
     "AKID#not-a-comment"),
    ("key without secret in file", {}, "", "[default]\naws_access_key_id = HALF\n", None),
    ("nothing configured", {}, "", "", None),
    ("process", {}, "[default]\ncredential_process = " + P + "\n", "", "PROC"),
    ("process beats config keys", {},
     "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\ncredential_process = " + P + "\n", "", "PROC"),
    ("credentials keys beat process", {}, "[default]\ncredential_process = " + P + "\n",
     "[default]\naws_access_key_id = CRED\naws_secret_access_key = s\n", "CRED"),
    ("process in the credentials file", {}, "", "[default]\ncredential_process = " + P + "\n", "PROC"),
    ("loop in role profiles", {"AWS_PROFILE": "a"},
     "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = b\n"
     "[profile b]\nrole_arn = arn:aws:iam::123456789012:role/b\nsource_profile = a\n", "", None),
    ("role without a source", {"AWS_PROFILE": "a"},
     "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\n", "", None),
    ("role with both sources", {"AWS_PROFILE": "a"},
     "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = a\n"
     "credential_source = Environment\n", "", None),
    ("role with a missing source profile", {"AWS_PROFILE": "a"},
     "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = ghost\n", "", None),
]


def base_env(tmp):
    home = tmp / "home"
    home.mkdir(exist_ok=True)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "AWS_EC2_METADATA_DISABLED": "true",
        # Should a case ever reach STS, it stays on loopback (a closed port) for both resolvers.
        "TARNWICK_CONNECT_TO": "sts.us-east-1.amazonaws.com:443=127.0.0.1:9",
        "AWS_ENDPOINT_URL_STS": "http://127.0.0.1:9",
    }


@pytest.mark.parametrize("name,env,config,credentials,expect", CASES, ids=[c[0] for c in CASES])
def test_same_credentials_as_botocore(tmp_path, monkeypatch, name, env, config, credentials, expect):
    process = process_script(tmp_path, "proc", {
        "Version": 1, "AccessKeyId": "PROC", "SecretAccessKey": "procsecret", "SessionToken": "proctoken",
        "Expiration": "2099-01-01T00:00:00Z"})
    full = base_env(tmp_path)
    (tmp_path / "config").write_text(config.replace(P, process))
    (tmp_path / "credentials").write_text(credentials.replace(P, process))
    full["AWS_CONFIG_FILE"] = str(tmp_path / "config")
    full["AWS_SHARED_CREDENTIALS_FILE"] = str(tmp_path / "credentials")
    full.update(env)

    mine = ours(full)
    theirs = botocores(full, monkeypatch)
    if expect is None:
        assert not theirs["ok"], theirs
        assert not mine["ok"], mine
        assert mine["kind"] == "Credentials"
        return
    assert theirs["ok"], theirs
    assert mine["ok"], mine
    assert theirs["access_key_id"] == expect
    for key in ("access_key_id", "secret_sha256", "session_token"):
        assert mine[key] == theirs[key], key


def test_default_paths_under_home(tmp_path, monkeypatch):
    env = base_env(tmp_path)
    aws = pathlib.Path(env["HOME"]) / ".aws"
    aws.mkdir()
    (aws / "credentials").write_text("[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key = s\n")
    mine = ours(env)
    theirs = botocores(env, monkeypatch)
    assert theirs["ok"] and mine["ok"]
    assert mine["access_key_id"] == theirs["access_key_id"] == "HOMEKEY"
    # USERPROFILE comes before HOME.
    other = tmp_path / "profile-home"
    (other / ".aws").mkdir(parents=True)
    (other / ".aws" / "credentials").write_text("[default]\naws_access_key_id = UPKEY\naws_secret_access_key = s\n")
    assert ours({**env, "USERPROFILE": str(other)})["access_key_id"] == "UPKEY"


def test_nothing_configured_names_the_sources(tmp_path):
    env = base_env(tmp_path)
    env["AWS_CONFIG_FILE"] = str(tmp_path / "none-config")
    env["AWS_SHARED_CREDENTIALS_FILE"] = str(tmp_path / "none-credentials")
    mine = ours(env)
    assert not mine["ok"]
    assert mine["message"].startswith(
        "no credential source is configured (AWS_ACCESS_KEY_ID is not set; profile \"default\" holds no credentials in ")


@pytest.mark.parametrize("payload,exit_code,part", [
    ({"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE"}, 2, "exited with status 2"),
    ("SECRETVALUE not json", 0, "not JSON"),
    ({"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "SECRETVALUE"}, 0, "Version 2"),
])
def test_failing_process_gives_a_clear_secret_free_error(tmp_path, payload, exit_code, part):
    env = base_env(tmp_path)
    cmd = process_script(tmp_path, "bad", payload, exit_code)
    (tmp_path / "config").write_text(f"[default]\ncredential_process = {cmd}\n")
    env["AWS_CONFIG_FILE"] = str(tmp_path / "config")
    env["AWS_SHARED_CREDENTIALS_FILE"] = str(tmp_path / "none")
    out = subprocess.run([tool_path()], env=env, capture_output=True, text=True, timeout=60, check=True)
    mine = json.loads(out.stdout)
    assert not mine["ok"] and mine["kind"] == "Credentials"
    assert part in mine["message"]
    assert mine["message"].startswith('the credential_process of profile "default"')
    assert "SECRET" not in mine["message"]


def test_hanging_process_is_stopped_within_its_time_out(tmp_path):
    env = base_env(tmp_path)
    (tmp_path / "config").write_text("[default]\ncredential_process = sleep 60\n")
    env["AWS_CONFIG_FILE"] = str(tmp_path / "config")
    env["AWS_SHARED_CREDENTIALS_FILE"] = str(tmp_path / "none")
    out = subprocess.run([tool_path(), "--process-timeout-ms", "500"], env=env, capture_output=True, text=True,
                         timeout=10, check=True)
    mine = json.loads(out.stdout)
    assert not mine["ok"]
    assert "did not finish within 500 ms and was stopped" in mine["message"]
