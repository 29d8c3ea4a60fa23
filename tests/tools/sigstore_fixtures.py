#!/usr/bin/env python3
"""Writes the offline Sigstore fixtures: a test trusted root, bundles shaped like the public
instance's, and the table of cases both verifiers are held to.

Nothing here touches the network. Keys are made fresh on every run; the signing time is the
time of the run, and verification uses the proven signing time, so the fixtures never
expire. RFC 3161 responses come from `openssl ts -reply`.

    python tests/tools/sigstore_fixtures.py [OUTPUT_DIR]   (default tests/fixtures/sigstore)
"""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field, replace
from pathlib import Path

import rfc8785
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, ObjectIdentifier

IDENTITY = "https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1"
ISSUER = "https://token.actions.githubusercontent.com"
PREDICATE = "https://slsa.dev/provenance/v1"
INTOTO = "application/vnd.in-toto+json"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
MEDIA = {
    "0.1": "application/vnd.dev.sigstore.bundle+json;version=0.1",
    "0.2": "application/vnd.dev.sigstore.bundle+json;version=0.2",
    "0.3": "application/vnd.dev.sigstore.bundle+json;version=0.3",
    "0.3-alt": "application/vnd.dev.sigstore.bundle.v0.3+json",
}
OID_ISSUER_LEGACY = ObjectIdentifier("1.3.6.1.4.1.57264.1.1")
OID_ISSUER = ObjectIdentifier("1.3.6.1.4.1.57264.1.8")
OID_SCT_LIST = ObjectIdentifier("1.3.6.1.4.1.11129.2.4.2")
REKOR1_NAME = "rekor.tarnwick-test.example"
REKOR1_ORIGIN = REKOR1_NAME + " - 4911726331271902311"
REKOR2_NAME = "log2026-1.rekor.tarnwick-test.example"
DAY = 86400


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def rfc3339(seconds: int) -> str:
    return dt.datetime.fromtimestamp(seconds, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def when(seconds: int) -> dt.datetime:
    return dt.datetime.fromtimestamp(seconds, dt.timezone.utc)


def der_octet_string(data: bytes) -> bytes:
    n = len(data)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return b"\x04" + head + data


def der_utf8(text: str) -> bytes:
    data = text.encode()
    assert len(data) < 0x80
    return bytes([0x0C, len(data)]) + data


def spki(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def ecdsa(key, data: bytes) -> bytes:
    return key.sign(data, ec.ECDSA(hashes.SHA256()))


def new_ec():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(x509.NameOID.ORGANIZATION_NAME, "tarnwick-test"),
                      x509.NameAttribute(x509.NameOID.COMMON_NAME, cn)])


def ca_cert(key, subject: str, issuer_key=None, issuer_name=None, start=0, end=0, path_len=None) -> x509.Certificate:
    issuer_key = issuer_key or key
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject))
               .issuer_name(issuer_name or name(subject))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(when(start)).not_valid_after(when(end))
               .add_extension(x509.BasicConstraints(ca=True, path_length=path_len), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer_key is not key:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


@dataclass
class Chain:
    """An authority: its anchor and the one certificate under it that issues leaves or, for a
    timestamp authority, signs the tokens."""
    root_key: object
    root: x509.Certificate
    key: object
    cert: x509.Certificate

    def ders(self) -> list[bytes]:
        return [c.public_bytes(serialization.Encoding.DER) for c in (self.cert, self.root)]


def make_chain(label: str, t0: int) -> Chain:
    root_key, key = new_ec(), new_ec()
    root = ca_cert(root_key, f"{label} root", start=t0 - 730 * DAY, end=t0 + 3650 * DAY)
    inter = ca_cert(key, f"{label} intermediate", issuer_key=root_key, issuer_name=root.subject,
                    start=t0 - 730 * DAY, end=t0 + 3650 * DAY, path_len=0)
    return Chain(root_key, root, key, inter)


def make_tsa(label: str, t0: int) -> Chain:
    root_key, key = new_ec(), new_ec()
    root = ca_cert(root_key, f"{label} root", start=t0 - 730 * DAY, end=t0 + 3650 * DAY)
    cert = (x509.CertificateBuilder()
            .subject_name(name(label)).issuer_name(root.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(when(t0 - 365 * DAY)).not_valid_after(when(t0 + 3650 * DAY))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), critical=True)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key()), critical=False)
            .sign(root_key, hashes.SHA256()))
    return Chain(root_key, root, key, cert)


@dataclass
class World:
    t0: int
    ca: Chain
    other_ca: Chain
    ct: object
    other_ct: object
    rekor1: object
    rekor2: ed25519.Ed25519PrivateKey
    other_rekor: object
    tsa: Chain
    other_tsa: Chain

    @property
    def rekor1_id(self) -> bytes:
        return sha256(spki(self.rekor1))

    @property
    def rekor2_id(self) -> bytes:
        raw = self.rekor2.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return sha256(REKOR2_NAME.encode() + b"\n\x01" + raw)


def make_world() -> World:
    t0 = int(dt.datetime.now(dt.timezone.utc).timestamp())
    return World(t0, make_chain("fulcio-test", t0), make_chain("untrusted-ca", t0), new_ec(), new_ec(), new_ec(),
                 ed25519.Ed25519PrivateKey.generate(), new_ec(), make_tsa("tsa-test", t0), make_tsa("untrusted-tsa", t0))


# ---------------------------------------------------------------- the trusted root

def log_json(base_url: str, key, key_details: str, log_id: bytes, start: int, end: int | None = None) -> dict:
    valid = {"start": rfc3339(start)}
    if end is not None:
        valid["end"] = rfc3339(end)
    return {"baseUrl": base_url, "hashAlgorithm": "SHA2_256",
            "publicKey": {"rawBytes": b64(spki(key)), "keyDetails": key_details, "validFor": valid},
            "logId": {"keyId": b64(log_id)}}


def authority_json(uri: str, ders: list[bytes], start: int, end: int | None = None) -> dict:
    valid = {"start": rfc3339(start)}
    if end is not None:
        valid["end"] = rfc3339(end)
    return {"subject": {"organization": "tarnwick-test", "commonName": uri.split("//")[1]}, "uri": uri,
            "certChain": {"certificates": [{"rawBytes": b64(d)} for d in ders]}, "validFor": valid}


def root_json(w: World, *, ca_start=None, rekor1_start=None, ct_start=None, tsa_window=None) -> dict:
    t0 = w.t0
    tsa_start, tsa_end = tsa_window or (t0 - 30 * DAY, None)
    return {
        "mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1",
        "tlogs": [
            log_json("https://" + REKOR1_NAME, w.rekor1, "PKIX_ECDSA_P256_SHA_256", w.rekor1_id,
                     rekor1_start if rekor1_start is not None else t0 - 365 * DAY),
            log_json("https://" + REKOR2_NAME, w.rekor2, "PKIX_ED25519", w.rekor2_id, t0 - 30 * DAY),
        ],
        "certificateAuthorities": [
            authority_json("https://fulcio.tarnwick-test.example", w.ca.ders(),
                           ca_start if ca_start is not None else t0 - 365 * DAY),
        ],
        "ctlogs": [
            log_json("https://ctfe.tarnwick-test.example/2026", w.ct, "PKIX_ECDSA_P256_SHA_256", sha256(spki(w.ct)),
                     ct_start if ct_start is not None else t0 - 365 * DAY),
        ],
        "timestampAuthorities": [
            authority_json("https://timestamp.tarnwick-test.example/api/v1/timestamp", w.tsa.ders(), tsa_start, tsa_end),
        ],
    }


# ---------------------------------------------------------------- the signing certificate

@dataclass
class LeafSpec:
    uri: str | None = IDENTITY
    email: str | None = None
    issuer: str | None = ISSUER
    legacy_issuer: str | None = ISSUER
    code_signing: bool = True
    digital_signature: bool = True
    valid_from: int = -60       # relative to t0
    valid_until: int = 600
    untrusted_ca: bool = False
    sct: str = "ok"             # ok, none, tampered, unknown-log


def make_leaf(w: World, spec: LeafSpec):
    key = new_ec()
    chain = w.other_ca if spec.untrusted_ca else w.ca
    names = []
    if spec.uri is not None:
        names.append(x509.UniformResourceIdentifier(spec.uri))
    if spec.email is not None:
        names.append(x509.RFC822Name(spec.email))
    serial = x509.random_serial_number()
    extensions = [
        # Without digitalSignature the usage names non-repudiation, so the extension stays well formed.
        (x509.KeyUsage(spec.digital_signature, not spec.digital_signature, False, False, False, False, False, False,
                       False), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING if spec.code_signing
                                else ExtendedKeyUsageOID.EMAIL_PROTECTION]), False),
        (x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False),
        (x509.AuthorityKeyIdentifier.from_issuer_public_key(chain.key.public_key()), False),
        (x509.SubjectAlternativeName(names), True),
    ]
    if spec.legacy_issuer is not None:
        extensions.append((x509.UnrecognizedExtension(OID_ISSUER_LEGACY, spec.legacy_issuer.encode()), False))
    if spec.issuer is not None:
        extensions.append((x509.UnrecognizedExtension(OID_ISSUER, der_utf8(spec.issuer)), False))

    def build(extra):
        builder = (x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(chain.cert.subject)
                   .public_key(key.public_key()).serial_number(serial)
                   .not_valid_before(when(w.t0 + spec.valid_from)).not_valid_after(when(w.t0 + spec.valid_until)))
        for ext, critical in extensions + extra:
            builder = builder.add_extension(ext, critical=critical)
        return builder.sign(chain.key, hashes.SHA256())

    if spec.sct == "none":
        return build([]), key
    # The precertificate's TBS is the final certificate's without the SCT list.
    tbs = build([]).tbs_certificate_bytes
    log = w.other_ct if spec.sct == "unknown-log" else w.ct
    stamp = (w.t0 - 30) * 1000
    issuer_hash = sha256(spki(chain.key))
    signed = (b"\x00\x00" + stamp.to_bytes(8, "big") + b"\x00\x01" + issuer_hash
              + len(tbs).to_bytes(3, "big") + tbs + b"\x00\x00")
    sig = ecdsa(log, signed)
    if spec.sct == "tampered":
        sig = ecdsa(log, signed + b"!")
    sct = (b"\x00" + sha256(spki(log)) + stamp.to_bytes(8, "big") + b"\x00\x00" + b"\x04\x03"
           + len(sig).to_bytes(2, "big") + sig)
    listed = len(sct).to_bytes(2, "big") + sct
    value = der_octet_string(len(listed).to_bytes(2, "big") + listed)
    return build([(x509.UnrecognizedExtension(OID_SCT_LIST, value), False)]), key


# ---------------------------------------------------------------- logs

def leaf_hash(body: bytes) -> bytes:
    return sha256(b"\x00" + body)


def node(left: bytes, right: bytes) -> bytes:
    return sha256(b"\x01" + left + right)


def tree_root(leaves: list[bytes]) -> bytes:
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node(tree_root(leaves[:k]), tree_root(leaves[k:]))


def audit_path(index: int, leaves: list[bytes]) -> list[bytes]:
    if len(leaves) <= 1:
        return []
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    if index < k:
        return audit_path(index, leaves[:k]) + [tree_root(leaves[k:])]
    return audit_path(index - k, leaves[k:]) + [tree_root(leaves[:k])]


def checkpoint(origin: str, size: int, root: bytes, signer_name: str, key, key_id: bytes) -> str:
    text = f"{origin}\n{size}\n{b64(root)}\n"
    sig = key.sign(text.encode()) if isinstance(key, ed25519.Ed25519PrivateKey) else ecdsa(key, text.encode())
    return text + "\n" + f"\u2014 {signer_name} {b64(key_id[:4] + sig)}\n"


@dataclass
class EntrySpec:
    set: bool = True
    proof: bool = True
    checkpoint: bool = True
    checkpoint_root: str = "ok"   # ok, wrong-root, wrong-size, other-key
    tree_size: int = 13
    index: int = 6


def proof_for(w: World, body: bytes, spec: EntrySpec, v2: bool) -> dict:
    others = [leaf_hash(f"other entry {i}".encode()) for i in range(spec.tree_size)]
    leaves = others[:spec.index] + [leaf_hash(body)] + others[spec.index + 1:]
    root = tree_root(leaves)
    proof = {"logIndex": str(spec.index), "rootHash": b64(root), "treeSize": str(spec.tree_size),
             "hashes": [b64(h) for h in audit_path(spec.index, leaves)]}
    if spec.checkpoint:
        size, signed_root = spec.tree_size, root
        if spec.checkpoint_root == "wrong-root":
            signed_root = sha256(b"another root")
        if spec.checkpoint_root == "wrong-size":
            size += 1
        if v2:
            key, key_id, signer, origin = w.rekor2, w.rekor2_id, REKOR2_NAME, REKOR2_NAME
        else:
            key, key_id, signer, origin = w.rekor1, w.rekor1_id, REKOR1_NAME, REKOR1_ORIGIN
        if spec.checkpoint_root == "other-key":
            key = w.other_rekor if not v2 else ed25519.Ed25519PrivateKey.generate()
        proof["checkpoint"] = {"envelope": checkpoint(origin, size, signed_root, signer, key, key_id)}
    return proof


SHARD_OFFSET = 1_193_050_959


def rekor1_entry(w: World, kind: str, body: dict, spec: EntrySpec, integrated: int) -> dict:
    raw = rfc8785.dumps(body)
    log_index = SHARD_OFFSET + spec.index
    entry = {"logIndex": str(log_index), "logId": {"keyId": b64(w.rekor1_id)},
             "kindVersion": {"kind": kind, "version": "0.0.1"}, "integratedTime": str(integrated),
             "canonicalizedBody": b64(raw)}
    if spec.set:
        payload = rfc8785.dumps({"body": b64(raw), "integratedTime": integrated, "logID": w.rekor1_id.hex(),
                                 "logIndex": log_index})
        entry["inclusionPromise"] = {"signedEntryTimestamp": b64(ecdsa(w.rekor1, payload))}
    if spec.proof:
        entry["inclusionProof"] = proof_for(w, raw, spec, v2=False)
    return entry


def rekor2_entry(w: World, kind: str, body: dict, spec: EntrySpec) -> dict:
    raw = rfc8785.dumps(body)
    entry = {"logIndex": str(spec.index), "logId": {"keyId": b64(w.rekor2_id)},
             "kindVersion": {"kind": kind, "version": "0.0.2"}, "integratedTime": "0",
             "canonicalizedBody": b64(raw)}
    if spec.proof:
        entry["inclusionProof"] = proof_for(w, raw, spec, v2=True)
    return entry


def pem_b64(cert: x509.Certificate) -> str:
    return b64(cert.public_bytes(serialization.Encoding.PEM))


def dsse_v001_body(payload: bytes, sig: bytes, cert: x509.Certificate, envelope_json: bytes) -> dict:
    return {"apiVersion": "0.0.1", "kind": "dsse", "spec": {
        "envelopeHash": {"algorithm": "sha256", "value": sha256(envelope_json).hex()},
        "payloadHash": {"algorithm": "sha256", "value": sha256(payload).hex()},
        "signatures": [{"signature": b64(sig), "verifier": pem_b64(cert)}]}}


def dsse_v002_body(payload: bytes, sig: bytes, cert: x509.Certificate) -> dict:
    return {"apiVersion": "0.0.2", "kind": "dsse", "spec": {"dsseV002": {
        "payloadHash": {"algorithm": "SHA2_256", "digest": b64(sha256(payload))},
        "signatures": [{"content": b64(sig), "verifier": {
            "x509Certificate": {"rawBytes": b64(cert.public_bytes(serialization.Encoding.DER))},
            "keyDetails": "PKIX_ECDSA_P256_SHA_256"}}]}}}


def hashedrekord_v002_body(digest: bytes, sig: bytes, cert: x509.Certificate) -> dict:
    return {"apiVersion": "0.0.2", "kind": "hashedrekord", "spec": {"hashedRekordV002": {
        "data": {"algorithm": "SHA2_256", "digest": b64(digest)},
        "signature": {"content": b64(sig), "verifier": {
            "x509Certificate": {"rawBytes": b64(cert.public_bytes(serialization.Encoding.DER))},
            "keyDetails": "PKIX_ECDSA_P256_SHA_256"}}}}}


def hashedrekord_v001_body(digest: bytes, sig: bytes, cert: x509.Certificate) -> dict:
    return {"apiVersion": "0.0.1", "kind": "hashedrekord", "spec": {
        "data": {"hash": {"algorithm": "sha256", "value": digest.hex()}},
        "signature": {"content": b64(sig), "publicKey": {"content": pem_b64(cert)}}}}


# ---------------------------------------------------------------- RFC 3161

TS_CONFIG = """
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {dir}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.57264.2
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def tsa_response(tsa: Chain, signed_bytes: bytes, with_cert: bool) -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        (d / "serial").write_text("01\n")
        (d / "tsa.pem").write_bytes(tsa.cert.public_bytes(serialization.Encoding.PEM))
        (d / "chain.pem").write_bytes(tsa.root.public_bytes(serialization.Encoding.PEM))
        (d / "tsa.key").write_bytes(tsa.key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()))
        (d / "ts.cnf").write_text(TS_CONFIG.format(dir=tmp))
        query = ["openssl", "ts", "-query", "-digest", sha256(signed_bytes).hex(), "-sha256", "-no_nonce"]
        subprocess.run(query + (["-cert"] if with_cert else []) + ["-out", str(d / "q.tsq")], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "ts", "-reply", "-config", str(d / "ts.cnf"), "-queryfile", str(d / "q.tsq"),
                        "-out", str(d / "r.tsr")], check=True, capture_output=True)
        return (d / "r.tsr").read_bytes()


# ---------------------------------------------------------------- bundles

@dataclass
class BundleSpec:
    media: str = "0.3"
    # v1 (ECDSA, dsse 0.0.1); v2 (Ed25519, hashedrekord 0.0.2 over the PAE, as sigstore-python
    # reads DSSE on Rekor v2); v2-dsse (Ed25519, dsse 0.0.2)
    log: str = "v1"
    chain_form: bool = False         # x509CertificateChain rather than certificate
    leaf: LeafSpec = field(default_factory=LeafSpec)
    entry: EntrySpec = field(default_factory=EntrySpec)
    tsa: str = "none"                # none, ok, ok-with-cert (the signer's certificate in the token), other-bytes, unknown
    message: bool = False            # a message signature instead of a DSSE envelope
    statement_type: str = STATEMENT_TYPE
    predicate: str = PREDICATE
    subject_digest: str | None = None
    payload: bytes | None = None     # replaces the statement (bad JSON)
    body: str = "ok"                 # ok, other-signature, other-payload


def statement(spec: BundleSpec, artifact: bytes) -> bytes:
    if spec.payload is not None:
        return spec.payload
    digest = spec.subject_digest or sha256(artifact).hex()
    return json.dumps({"_type": spec.statement_type,
                       "subject": [{"name": "redave", "digest": {"sha256": digest}}],
                       "predicateType": spec.predicate,
                       "predicate": {"buildDefinition": {"buildType": "https://tarnwick-test.example/build/v1"}}},
                      separators=(",", ":")).encode()


def pae(payload_type: str, payload: bytes) -> bytes:
    return b"DSSEv1 %d %s %d " % (len(payload_type), payload_type.encode(), len(payload)) + payload


def make_bundle(w: World, spec: BundleSpec, artifact: bytes) -> dict:
    cert, key = make_leaf(w, spec.leaf)
    der = cert.public_bytes(serialization.Encoding.DER)
    integrated = w.t0 + 5
    if spec.message:
        sig = ecdsa(key, artifact)
        content = {"messageSignature": {"messageDigest": {"algorithm": "SHA2_256", "digest": b64(sha256(artifact))},
                                        "signature": b64(sig)}}
        body = hashedrekord_v001_body(sha256(artifact), sig, cert)
        entry = rekor1_entry(w, "hashedrekord", body, spec.entry, integrated)
    else:
        payload = statement(spec, artifact)
        sig = ecdsa(key, pae(INTOTO, payload))
        envelope = {"payload": b64(payload), "payloadType": INTOTO, "signatures": [{"sig": b64(sig), "keyid": ""}]}
        content = {"dsseEnvelope": envelope}
        body_sig = sig if spec.body != "other-signature" else ecdsa(key, b"something else")
        body_payload = payload if spec.body != "other-payload" else payload + b" "
        if spec.log == "v1":
            body = dsse_v001_body(body_payload, body_sig, cert, rfc8785.dumps(envelope))
            entry = rekor1_entry(w, "dsse", body, spec.entry, integrated)
        elif spec.log == "v2-dsse":
            body = dsse_v002_body(body_payload, body_sig, cert)
            entry = rekor2_entry(w, "dsse", body, spec.entry)
        else:
            body = hashedrekord_v002_body(sha256(pae(INTOTO, body_payload)), body_sig, cert)
            entry = rekor2_entry(w, "hashedrekord", body, spec.entry)
    material: dict = {}
    if spec.chain_form:
        material["x509CertificateChain"] = {"certificates": [{"rawBytes": b64(der)}]}
    else:
        material["certificate"] = {"rawBytes": b64(der)}
    material["tlogEntries"] = [entry]
    if spec.tsa != "none":
        stamped = sig if spec.tsa != "other-bytes" else b"other bytes"
        response = tsa_response(w.tsa if spec.tsa != "unknown" else w.other_tsa, stamped, spec.tsa == "ok-with-cert")
        material["timestampVerificationData"] = {"rfc3161Timestamps": [{"signedTimestamp": b64(response)}]}
    else:
        material["timestampVerificationData"] = {}
    return {"mediaType": MEDIA[spec.media], "verificationMaterial": material, **content}


# ---------------------------------------------------------------- the cases

def flip_b64(text: str, at: int = -5) -> str:
    raw = bytearray(base64.b64decode(text))
    raw[at] ^= 0x01
    return b64(bytes(raw))


def v1_positive(media="0.3", chain=False):
    return BundleSpec(media=media, chain_form=chain, entry=EntrySpec(set=True))


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "fixtures" / "sigstore"
    if shutil.which("openssl") is None:
        sys.exit("openssl is needed for the RFC 3161 responses")
    w = make_world()
    artifact = b"redave test executable\n" + os.urandom(64)
    other_artifact = b"another executable\n"
    bundles: dict[str, dict] = {}
    cases: list[dict] = []

    def add(name, bundle, *, expect, oracle=True, root="root.json", artifact_file="artifact.bin",
            identity=IDENTITY, issuer=ISSUER, why=None):
        file = f"bundles/{name}.json"
        bundles[file] = bundle
        case = {"name": name, "bundle": file, "root": root, "artifact": artifact_file, "identity": identity,
                "issuer": issuer, "predicate_type": PREDICATE, "expect": expect, "oracle": oracle}
        if why:
            case["why"] = why
        cases.append(case)

    def spec_bundle(spec: BundleSpec) -> dict:
        return make_bundle(w, spec, artifact)

    def mutated(spec: BundleSpec, edit) -> dict:
        bundle = spec_bundle(spec)
        edit(bundle)
        return bundle

    v2 = BundleSpec(media="0.3", log="v2", tsa="ok")
    base = v1_positive("0.3")
    entry0 = lambda b: b["verificationMaterial"]["tlogEntries"][0]  # noqa: E731

    # Positive: every media type with a Rekor v1 entry, a Rekor v2 entry with a TSA token,
    # an e-mail SAN, only the legacy issuer extension, an unusual statement type.
    add("v0.1-chain-set", spec_bundle(v1_positive("0.1", chain=True)), expect="pass")
    add("v0.2-chain-set-proof", spec_bundle(v1_positive("0.2", chain=True)), expect="pass")
    add("v0.3-certificate", spec_bundle(base), expect="pass")
    add("v0.3-alt-media-type", spec_bundle(v1_positive("0.3-alt")), expect="pass")
    add("v0.3-rekor-v2-tsa", spec_bundle(v2), expect="pass")
    add("v0.3-rekor-v2-dsse-entry", spec_bundle(replace(v2, log="v2-dsse")), expect="pass", oracle=False,
        why="sigstore-python 4.5 reads DSSE on a Rekor v2 log only as a hashedrekord 0.0.2 entry")
    add("v0.3-rekor-v1-set-and-tsa", spec_bundle(replace(base, tsa="ok-with-cert")), expect="pass")
    add("email-san", spec_bundle(replace(base, leaf=LeafSpec(uri=None, email="release-bot@tarnwick-test.example"))),
        expect="pass", identity="release-bot@tarnwick-test.example")
    add("legacy-issuer-only", spec_bundle(replace(base, leaf=LeafSpec(issuer=None))), expect="pass")
    add("odd-statement-type", spec_bundle(replace(base, statement_type="https://in-toto.io/Statement/v0.9-odd")),
        expect="pass")

    # Artifact and statement.
    add("other-artifact", spec_bundle(base), expect="fail", artifact_file="other-artifact.bin")
    add("other-subject", spec_bundle(replace(base, subject_digest=sha256(b"x").hex())), expect="fail")
    add("payload-tampered", mutated(base, lambda b: b["dsseEnvelope"].update(
        payload=b64(base64.b64decode(b["dsseEnvelope"]["payload"]).replace(b"redave", b"redavf")))), expect="fail")
    add("payload-type-tampered", mutated(base, lambda b: b["dsseEnvelope"].update(
        payloadType="application/vnd.in-toto+jsonx")), expect="fail")
    add("signature-tampered", mutated(base, lambda b: b["dsseEnvelope"]["signatures"][0].update(
        sig=flip_b64(b["dsseEnvelope"]["signatures"][0]["sig"]))), expect="fail")
    add("two-signatures", mutated(base, lambda b: b["dsseEnvelope"]["signatures"].append(
        dict(b["dsseEnvelope"]["signatures"][0]))), expect="fail")
    add("message-signature", spec_bundle(replace(base, message=True)), expect="fail")
    add("other-predicate-type", spec_bundle(replace(base, predicate="https://slsa.dev/provenance/v0.2")), expect="fail")
    add("statement-not-json", spec_bundle(replace(base, payload=b"{\"_type\": ")), expect="fail")
    add("statement-without-predicate-type", spec_bundle(replace(
        base, payload=json.dumps({"_type": STATEMENT_TYPE, "subject": [
            {"name": "redave", "digest": {"sha256": sha256(artifact).hex()}}]}).encode())), expect="fail")

    # Identity.
    add("other-workflow", spec_bundle(base), expect="fail",
        identity=IDENTITY.replace("release.yml", "nightly.yml"))
    add("other-tag", spec_bundle(base), expect="fail", identity=IDENTITY.replace("v1.1.1", "v1.1.2"))
    add("identity-letter-case", spec_bundle(base), expect="fail", identity=IDENTITY.replace("tarnwick", "Tarnwick"))
    add("other-issuer", spec_bundle(base), expect="fail", issuer="https://issuer.tarnwick-test.example")
    add("no-issuer", spec_bundle(replace(base, leaf=LeafSpec(issuer=None, legacy_issuer=None))), expect="fail")
    add("certificate-by-other-workflow", spec_bundle(replace(
        base, leaf=LeafSpec(uri=IDENTITY.replace("release.yml", "evil.yml")))), expect="fail")

    # Certificate.
    add("certificate-expired-at-signing", spec_bundle(replace(base, leaf=LeafSpec(valid_from=-1200, valid_until=-600))),
        expect="fail")
    add("untrusted-ca", spec_bundle(replace(base, leaf=LeafSpec(untrusted_ca=True))), expect="fail")
    add("no-code-signing-eku", spec_bundle(replace(base, leaf=LeafSpec(code_signing=False))), expect="fail")
    add("no-digital-signature-ku", spec_bundle(replace(base, leaf=LeafSpec(digital_signature=False))), expect="fail")

    # SCT.
    add("sct-missing", spec_bundle(replace(base, leaf=LeafSpec(sct="none"))), expect="fail")
    add("sct-tampered", spec_bundle(replace(base, leaf=LeafSpec(sct="tampered"))), expect="fail")
    add("sct-unknown-log", spec_bundle(replace(base, leaf=LeafSpec(sct="unknown-log"))), expect="fail")

    # Transparency log.
    add("set-tampered", mutated(base, lambda b: entry0(b)["inclusionPromise"].update(
        signedEntryTimestamp=flip_b64(entry0(b)["inclusionPromise"]["signedEntryTimestamp"]))), expect="fail")
    add("set-missing-without-tsa", spec_bundle(replace(base, entry=EntrySpec(set=False))), expect="fail")
    add("v0.1-set-missing", spec_bundle(replace(v1_positive("0.1", chain=True), entry=EntrySpec(set=False))),
        expect="fail")
    add("unknown-log-id", mutated(base, lambda b: entry0(b)["logId"].update(keyId=b64(sha256(b"unknown log")))),
        expect="fail")
    add("body-other-signature", spec_bundle(replace(base, body="other-signature")), expect="fail")
    add("body-other-payload", spec_bundle(replace(base, body="other-payload")), expect="fail")
    add("body-v2-other-signature", spec_bundle(replace(v2, body="other-signature")), expect="fail")
    add("body-v2-other-payload", spec_bundle(replace(v2, body="other-payload")), expect="fail")
    add("body-v2-dsse-other-payload", spec_bundle(replace(v2, log="v2-dsse", body="other-payload")), expect="fail")
    add("body-kind-unknown", mutated(base, lambda b: entry0(b)["kindVersion"].update(kind="intoto")), expect="fail")
    add("proof-hash-tampered", mutated(base, lambda b: entry0(b)["inclusionProof"]["hashes"].__setitem__(
        0, flip_b64(entry0(b)["inclusionProof"]["hashes"][0]))), expect="fail")
    add("proof-index-changed", mutated(base, lambda b: entry0(b)["inclusionProof"].update(logIndex="7")),
        expect="fail")
    add("proof-size-changed", mutated(base, lambda b: entry0(b)["inclusionProof"].update(treeSize="7")),
        expect="fail")
    add("checkpoint-root", spec_bundle(replace(base, entry=EntrySpec(checkpoint_root="wrong-root"))), expect="fail")
    add("checkpoint-size", spec_bundle(replace(base, entry=EntrySpec(checkpoint_root="wrong-size"))), expect="fail",
        oracle=False, why="sigstore-python 4.x does not compare the checkpoint's tree size with the proof's")
    add("checkpoint-other-key", spec_bundle(replace(base, entry=EntrySpec(checkpoint_root="other-key"))),
        expect="fail")
    add("checkpoint-v2-other-key", spec_bundle(replace(v2, entry=EntrySpec(checkpoint_root="other-key"))),
        expect="fail")
    add("proof-missing", mutated(base, lambda b: entry0(b).pop("inclusionProof")), expect="fail")
    add("checkpoint-missing", mutated(base, lambda b: entry0(b)["inclusionProof"].pop("checkpoint")), expect="fail")
    add("integrated-time-changed", mutated(base, lambda b: entry0(b).update(
        integratedTime=str(int(entry0(b)["integratedTime"]) + 1))), expect="fail")

    # Time.
    add("tsa-token-over-other-bytes", spec_bundle(replace(v2, tsa="other-bytes")), expect="fail")
    add("tsa-unknown", spec_bundle(replace(v2, tsa="unknown")), expect="fail")
    add("tsa-gentime-outside-window", spec_bundle(v2), expect="fail", root="root-tsa-closed.json")

    # Shape.
    add("unknown-media-type", mutated(base, lambda b: b.update(
        mediaType="application/vnd.dev.sigstore.bundle+json;version=0.4")), expect="fail")
    add("no-content", mutated(base, lambda b: b.pop("dsseEnvelope")), expect="fail")
    add("certificate-trailing-bytes", mutated(base, lambda b: b["verificationMaterial"]["certificate"].update(
        rawBytes=b64(base64.b64decode(b["verificationMaterial"]["certificate"]["rawBytes"]) + b"\x00"))),
        expect="fail")

    # Stricter than sigstore-python 4.x by design: it judges these windows by the present,
    # ours by the proven signing time.
    stricter = "the authority's validFor starts after the proven signing time; sigstore-python 4.x judges it by the present"
    add("ca-not-yet-valid-at-signing", spec_bundle(base), expect="fail", oracle=False,
        root="root-ca-later.json", why=stricter)
    add("log-not-yet-valid-at-signing", spec_bundle(base), expect="fail", oracle=False,
        root="root-log-later.json", why=stricter)
    add("ctlog-not-yet-valid-at-signing", spec_bundle(base), expect="fail", oracle=False,
        root="root-ctlog-later.json", why=stricter)

    # Write everything, then move it into place.
    tmp = Path(tempfile.mkdtemp(dir=out.parent if out.parent.exists() else None, prefix=".sigstore-"))
    (tmp / "bundles").mkdir()
    roots = {
        "root.json": root_json(w),
        "root-tsa-closed.json": root_json(w, tsa_window=(w.t0 - 30 * DAY, w.t0 - DAY)),
        "root-ca-later.json": root_json(w, ca_start=w.t0 + 60),
        "root-log-later.json": root_json(w, rekor1_start=w.t0 + 60),
        "root-ctlog-later.json": root_json(w, ct_start=w.t0 + 60),
    }
    for file, doc in roots.items():
        (tmp / file).write_text(json.dumps(doc, indent=2) + "\n")
    for file, doc in bundles.items():
        (tmp / file).write_text(json.dumps(doc, indent=2) + "\n")
    (tmp / "bundles" / "bad-json.json").write_text('{"mediaType": "application/vnd.dev.sigstore.bundle+json;version=0.3",')
    cases.append({"name": "bundle-not-json", "bundle": "bundles/bad-json.json", "root": "root.json",
                  "artifact": "artifact.bin", "identity": IDENTITY, "issuer": ISSUER, "predicate_type": PREDICATE,
                  "expect": "fail", "oracle": True})
    (tmp / "artifact.bin").write_bytes(artifact)
    (tmp / "other-artifact.bin").write_bytes(other_artifact)
    (tmp / "cases.json").write_text(json.dumps({"signing_time": rfc3339(w.t0 + 5), "cases": cases}, indent=2) + "\n")
    if out.exists():
        shutil.rmtree(out)
    tmp.rename(out)
    print(f"wrote {len(cases)} cases to {out}")


if __name__ == "__main__":
    main()
