"""A credential_process started while the program forks from another thread (a prefork server,
a worker pool): a child forked while the parent still holds the output pipe's write end would
keep it, and the parent would read until that child exits. Here through the module as Python
uses it: os.fork() holds the interpreter lock and runs every fork handler while the mints run
without it."""

import datetime
import json
import os
import threading
import time

import pytest

import tarnwick

LIFE = 0.2  # seconds a forked child lives: a mint that takes this long waited for one
LIVE = 16  # forked children alive at once, at most
FORKING = 2.5  # seconds


@pytest.fixture
def shell_process_chain(tmp_path, monkeypatch):
    """The default chain answers through a quick /bin/sh credential_process, run anew for every mint."""
    expiration = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(minutes=10)
    script = tmp_path / "creds.sh"
    script.write_text("printf '%s' '" + json.dumps({
        "Version": 1, "AccessKeyId": "PROCKEY", "SecretAccessKey": "procsecret",
        "Expiration": expiration.strftime("%Y-%m-%dT%H:%M:%SZ")}) + "'\n")
    config = tmp_path / "config"
    config.write_text(f"[default]\ncredential_process = /bin/sh {script}\n")
    for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
              "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"):
        monkeypatch.delenv(k, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")


def test_no_mint_waits_for_a_child_forked_while_its_credential_process_starts(shell_process_chain):
    stop = threading.Event()
    took, failures = [], []

    def mint_until_stopped():
        while not stop.is_set():
            started = time.monotonic()
            try:
                tarnwick.mint_bedrock_token(tarnwick.Region.eu_west_1())
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
                return
            took.append(time.monotonic() - started)

    minter = threading.Thread(target=mint_until_stopped, daemon=True)
    minter.start()
    live = []
    forks = 0
    try:
        end = time.monotonic() + FORKING
        while time.monotonic() < end and minter.is_alive():
            while len(live) >= LIVE:
                os.waitpid(live.pop(0), 0)
            pid = os.fork()
            if pid == 0:  # pragma: no cover - the child: it only lives a while
                time.sleep(LIFE)
                os._exit(0)
            live.append(pid)
            forks += 1
    finally:
        stop.set()
        minter.join(10)
        for pid in live:
            os.waitpid(pid, 0)
    assert not minter.is_alive(), "a mint did not end within 10 s"
    assert not failures
    assert forks > 20 and len(took) > 20, (forks, len(took))
    slow = [t for t in took if t >= LIFE]
    assert not slow, (f"{len(slow)} of {len(took)} mints took >= {LIFE} s, a forked child's lifetime "
                      f"({forks} forks), the slowest {max(slow):.3f} s")
