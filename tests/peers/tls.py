"""One test CA and one server certificate for every production host name a stand-in answers.

The client keeps its production URLs, Host headers, SNI and certificate checks; it only
trusts this CA (SSL_CERT_FILE) and connects to loopback (TARNWICK_CONNECT_TO).
"""

from __future__ import annotations

import os
import ssl
import tempfile
from dataclasses import dataclass

import trustme

REGIONS = ("us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1")
# A region the client does not list, which the stand-ins answer too: a VM registered there is
# adopted by name without the caller opting into it.
UNLISTED_TEST_REGION = "xx-test-1"
STAND_IN_REGIONS = REGIONS + (UNLISTED_TEST_REGION,)


def control_plane_host(region: str) -> str:
    return f"lambda.{region}.amazonaws.com"


def s3_host(region: str) -> str:
    return f"s3.{region}.amazonaws.com"


def sts_host(region: str | None = None) -> str:
    return "sts.amazonaws.com" if region is None else f"sts.{region}.amazonaws.com"


def server_names(regions=STAND_IN_REGIONS) -> list[str]:
    names = []
    for region in regions:
        names += [
            control_plane_host(region),
            s3_host(region),
            # Virtual-hosted buckets; a dotted bucket cannot match a wildcard, which is
            # why such buckets are addressed path-style.
            f"*.{s3_host(region)}",
            sts_host(region),
        ]
    names += [sts_host(), "s3.amazonaws.com", "*.s3.amazonaws.com"]
    # GitHub's web and API origins and the host release downloads are redirected to.
    names += ["github.com", "api.github.com", "objects.githubusercontent.com"]
    return names


@dataclass
class TlsMaterial:
    directory: str
    ca_pem: str  # the file SSL_CERT_FILE points at
    cert_chain_pem: str
    key_pem: str
    # A certificate for the IP address 127.0.0.1 from the same CA: guest-daemon endpoints
    # are addresses, not production host names.
    loopback_chain_pem: str = ""
    loopback_key_pem: str = ""

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.cert_chain_pem, self.key_pem)
        return ctx

    def loopback_server_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.loopback_chain_pem, self.loopback_key_pem)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.ca_pem)


def make_tls_material(directory: str | None = None) -> TlsMaterial:
    directory = directory or tempfile.mkdtemp(prefix="tarnwick-peers-tls-")
    ca = trustme.CA(organization_name="tarnwick test CA")
    cert = ca.issue_cert(*server_names())
    ca_pem = os.path.join(directory, "ca.pem")
    chain = os.path.join(directory, "server-chain.pem")
    key = os.path.join(directory, "server-key.pem")
    ca.cert_pem.write_to_path(ca_pem)
    with open(chain, "wb") as f:
        for blob in cert.cert_chain_pems:
            f.write(blob.bytes())
    cert.private_key_pem.write_to_path(key)
    os.chmod(key, 0o600)
    loopback = ca.issue_cert("127.0.0.1")
    loopback_chain = os.path.join(directory, "loopback-chain.pem")
    loopback_key = os.path.join(directory, "loopback-key.pem")
    with open(loopback_chain, "wb") as f:
        for blob in loopback.cert_chain_pems:
            f.write(blob.bytes())
    loopback.private_key_pem.write_to_path(loopback_key)
    os.chmod(loopback_key, 0o600)
    return TlsMaterial(directory, ca_pem, chain, key, loopback_chain, loopback_key)
