"""The environment a test hands the library so that it reaches the stand-ins on loopback."""

from __future__ import annotations

import os

from .sigv4 import TEST_CREDENTIALS, StaticCredentials
from .tls import STAND_IN_REGIONS, control_plane_host, s3_host, sts_host


# A proxy would carry traffic off loopback.
_PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy"}


def connect_to_value(
    *,
    control_plane_port: int | None = None,
    aws_port: int | None = None,
    buckets: list[str] | tuple[str, ...] = (),
    regions: tuple[str, ...] = STAND_IN_REGIONS,
    extra: dict[str, int] | None = None,
) -> str:
    """The TARNWICK_CONNECT_TO text: "host:443=127.0.0.1:port" entries joined by ",".

    Entries are exact host names, so every virtual-hosted bucket a test uses must be named.
    A bucket with a dot in its name is addressed path-style and needs no entry of its own.
    """
    entries: list[tuple[str, int]] = []
    for region in regions:
        if control_plane_port is not None:
            entries.append((control_plane_host(region), control_plane_port))
        if aws_port is not None:
            entries.append((s3_host(region), aws_port))
            entries.append((sts_host(region), aws_port))
            for bucket in buckets:
                if "." not in bucket:
                    entries.append((f"{bucket}.{s3_host(region)}", aws_port))
    if aws_port is not None:
        entries.append((sts_host(), aws_port))
    for host, port in (extra or {}).items():
        entries.append((host, port))
    return ",".join(f"{host}:443=127.0.0.1:{port}" for host, port in entries)


def peer_env(
    *,
    ca_pem: str,
    connect_to: str,
    credentials: StaticCredentials | None = TEST_CREDENTIALS,
    region: str | None = "us-east-1",
    base: dict[str, str] | None = None,
) -> dict[str, str]:
    """A whole environment for a test process or for monkeypatching os.environ.

    AWS variables of the caller's environment are dropped so that nothing but the static test
    identity (or, with credentials=None, no identity at all) can be found.
    """
    env = {
        k: v
        for k, v in (os.environ if base is None else base).items()
        if not k.startswith("AWS_") and k.lower() not in _PROXY_VARIABLES
    }
    env.update(
        {
            "TARNWICK_CONNECT_TO": connect_to,
            "SSL_CERT_FILE": ca_pem,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": os.devnull,
            "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
        }
    )
    if region is not None:
        env["AWS_REGION"] = region
    if credentials is not None:
        env["AWS_ACCESS_KEY_ID"] = credentials.access_key
        env["AWS_SECRET_ACCESS_KEY"] = credentials.secret_key
        if credentials.token is not None:
            env["AWS_SESSION_TOKEN"] = credentials.token
    return env
