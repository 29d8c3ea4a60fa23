"""The far end of a verified tunnel, built on the noiseprotocol package alone.

The prologue is written out here byte by byte rather than taken from the client, so a test
that handshakes with it also pins the client's prologue.
"""

from __future__ import annotations

import warnings

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from noise.connection import Keypair, NoiseConnection

PROTOCOL = b"Noise_KK_25519_ChaChaPoly_BLAKE2s"
READY = b"tarnwick-tunnel-ready"


def prologue(guest_port: int, version: bytes = b"2", route: bytes = b"/v1/tcp") -> bytes:
    return b"tarnwick-tunnel\0" + PROTOCOL + b"\0" + version + b"\0" + route + b"\0" + guest_port.to_bytes(2, "big")


def public_key(private: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes_raw()


def connection(
    initiator: bool,
    static_private: bytes,
    remote_public: bytes,
    prologue_bytes: bytes,
    ephemeral: bytes | None = None,
) -> NoiseConnection:
    """A started handshake; `ephemeral` fixes the ephemeral private key (test vectors)."""
    conn = NoiseConnection.from_name(PROTOCOL)
    if initiator:
        conn.set_as_initiator()
    else:
        conn.set_as_responder()
    conn.set_prologue(prologue_bytes)
    conn.set_keypair_from_private_bytes(Keypair.STATIC, static_private)
    conn.set_keypair_from_public_bytes(Keypair.REMOTE_STATIC, remote_public)
    with warnings.catch_warnings():
        # noiseprotocol warns about a fixed ephemeral key, which is what test vectors want.
        warnings.simplefilter("ignore")
        if ephemeral is not None:
            conn.set_keypair_from_private_bytes(Keypair.EPHEMERAL, ephemeral)
        conn.start_handshake()
    return conn
