"""What the provisioning tests share: synthetic ELF files and a cache entry written by hand."""

import hashlib
import json
import os
import struct

import pytest

# The build's release repository (CMake's TARNWICK_RELEASE_REPOSITORY).
REPO = "rorozodu/redave"
TAG = "v1.1.1"
CAP = 64 * 1024 * 1024
PROVISION_VARIABLES = ("TARNWICK_REDAVE", "TARNWICK_RELEASE_DIR", "GITHUB_TOKEN", "TARNWICK_STATE_DIR")


def elf(machine=0xB7, size=64, little=True, fill=b"\0"):
    """An ELF header for `machine`, padded to `size` bytes."""
    head = bytearray(b"\x7fELF" + bytes([2, 1 if little else 2]) + bytes(10))
    head += struct.pack("<H" if little else ">H", 2) + struct.pack("<H" if little else ">H", machine)
    body = bytes(head) + b"redave-test"
    return body + fill * (size - len(body)) if size > len(body) else body[:size]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def sidecar(data, verification="attestation", version="1.1.1", **extra):
    doc = {"sha256": sha(data), "verification": verification, "version": version, **extra}
    return json.dumps(doc, separators=(",", ":"))


def cache_dir(state, version="1.1.1"):
    return os.path.join(state, "redave", "v" + version)


def write_cache(state, data, side=None, version="1.1.1"):
    d = cache_dir(state, version)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "redave"), "wb") as f:
        f.write(data)
    if side is not None:
        with open(os.path.join(d, "redave.verified.json"), "w") as f:
            f.write(side)
    return d


@pytest.fixture
def clean_env(monkeypatch):
    """No caller-supplied binary, release directory, token or state directory."""
    for name in PROVISION_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch
