"""A small SigV4-signing HTTPS client for tests: production URL, Host and SNI, loopback TCP.

It signs with botocore (SigV4Auth, or S3SigV4Auth for S3), verifies the stand-in's
certificate against the test CA under the production host name, and connects the socket to
127.0.0.1 at the stand-in's port: the same path the library takes with TARNWICK_CONNECT_TO.
"""

from __future__ import annotations

import http.client
import socket
import ssl
from dataclasses import dataclass
from urllib.parse import urlsplit

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from .sigv4 import TEST_CREDENTIALS, StaticCredentials


@dataclass
class Reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    def header(self, name: str) -> str | None:
        return self.headers.get(name)


class _PinnedHTTPSConnection(http.client.HTTPSConnection):
    def __init__(self, host: str, addr: tuple[str, int], context: ssl.SSLContext, timeout: float):
        super().__init__(host, 443, context=context, timeout=timeout)
        self._addr = addr
        self._ctx = context

    def connect(self):
        sock = socket.create_connection(self._addr, self.timeout)
        self.sock = self._ctx.wrap_socket(sock, server_hostname=self.host)


def sign(
    method: str,
    url: str,
    body: bytes = b"",
    *,
    service: str,
    region: str,
    headers: dict[str, str] | None = None,
    credentials: StaticCredentials = TEST_CREDENTIALS,
    s3: bool = False,
) -> dict[str, str]:
    """The headers botocore signs the request with (the given ones plus date and authorization)."""
    req = AWSRequest(method=method, url=url, data=body, headers=dict(headers or {}))
    signer = (S3SigV4Auth if s3 else SigV4Auth)(
        Credentials(credentials.access_key, credentials.secret_key, credentials.token), service, region
    )
    signer.add_auth(req)
    return dict(req.headers.items())


def send(
    method: str,
    url: str,
    body: bytes = b"",
    *,
    port: int,
    ca_pem: str,
    headers: dict[str, str] | None = None,
    timeout: float = 10.0,
) -> Reply:
    """Send one request as given (already signed or deliberately not) to 127.0.0.1:port."""
    parts = urlsplit(url)
    target = parts.path + (("?" + parts.query) if parts.query else "")
    ctx = ssl.create_default_context(cafile=ca_pem)
    conn = _PinnedHTTPSConnection(parts.hostname, ("127.0.0.1", port), ctx, timeout)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        hdrs = {"Host": parts.hostname, **(headers or {})}
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return Reply(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def signed_request(
    method: str,
    url: str,
    body: bytes = b"",
    *,
    port: int,
    ca_pem: str,
    service: str,
    region: str,
    headers: dict[str, str] | None = None,
    credentials: StaticCredentials = TEST_CREDENTIALS,
    s3: bool = False,
    tamper=None,
) -> Reply:
    """Sign with botocore and send; `tamper`, when given, may change the signed headers first."""
    hdrs = sign(method, url, body, service=service, region=region, headers=headers, credentials=credentials, s3=s3)
    if tamper is not None:
        hdrs = tamper(hdrs)
    return send(method, url, body, port=port, ca_pem=ca_pem, headers=hdrs)
