"""Server-side SigV4 check: recompute the signature of a received request with botocore.

The canonical request is built by botocore's own signer from exactly what arrived on the
wire: the raw (still percent-encoded) path and query, the headers the client listed in
SignedHeaders, the body, and the client's x-amz-date. Only the choice of headers is ours:
the signer is told to use the listed ones, so a client that signs a header botocore would
skip is still judged as AWS would judge it.
"""

from __future__ import annotations

import calendar
import datetime as _dt
import hashlib
import hmac
import re
from dataclasses import dataclass, field

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest, HTTPHeaders
from botocore.credentials import Credentials

UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
MAX_SKEW_SECONDS = 300  # AWS refuses requests signed more than five minutes away from now

_AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256\s+Credential=([^,\s]+)\s*,\s*SignedHeaders=([^,\s]+)\s*,\s*Signature=([0-9a-f]+)\s*$"
)


@dataclass
class StaticCredentials:
    access_key: str
    secret_key: str
    token: str | None = None


# The static identity every test environment carries (see env.py).
TEST_CREDENTIALS = StaticCredentials("AKIATARNWICKTEST0001", "tarnwick/test/secret/key+0000000000000000")


class SignatureRefused(Exception):
    """Why a request's signature was refused; `reason` picks the service's error shape."""

    def __init__(self, reason: str, message: str, **extra):
        super().__init__(message)
        self.reason = reason  # missing, malformed, unknown-key, bad-token, scope, expired, mismatch, content-sha
        self.message = message
        self.extra = extra


@dataclass
class Verified:
    access_key: str
    region: str
    service: str
    signed_headers: list[str] = field(default_factory=list)
    amz_date: str = ""


class _ListedHeadersMixin:
    signed: HTTPHeaders

    def headers_to_sign(self, request):  # noqa: D401 - botocore hook
        return self.signed


class _ListedSigV4(_ListedHeadersMixin, SigV4Auth):
    pass


class _ListedS3SigV4(_ListedHeadersMixin, S3SigV4Auth):
    pass


def _parse_amz_date(text: str) -> float:
    t = _dt.datetime.strptime(text, "%Y%m%dT%H%M%SZ")
    return float(calendar.timegm(t.timetuple()))


def verify(
    *,
    method: str,
    host: str,
    raw_path: str,
    headers,
    body: bytes,
    service: str,
    region: str,
    credentials: dict[str, StaticCredentials],
    s3_mode: bool = False,
    now: float | None = None,
) -> Verified:
    """Check one request; raise SignatureRefused, or return what the signature names.

    `headers` is a case-insensitive multi-map (aiohttp's CIMultiDictProxy or similar) of the
    headers as received; `raw_path` is the path and query exactly as sent.
    """
    auth = headers.get("Authorization")
    if auth is None:
        raise SignatureRefused("missing", "Missing Authentication Token")
    m = _AUTH_RE.match(auth.strip())
    if not m:
        raise SignatureRefused(
            "malformed",
            "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' "
            "parameters in the AWS4-HMAC-SHA256 form.",
        )
    credential, signed_list, signature = m.groups()
    parts = credential.split("/")
    if len(parts) != 5 or parts[4] != "aws4_request":
        raise SignatureRefused("malformed", f"Credential is malformed: {credential!r}.")
    access_key, scope_date, scope_region, scope_service, _ = parts
    creds = credentials.get(access_key)
    if creds is None:
        raise SignatureRefused("unknown-key", "The security token included in the request is invalid.")
    if headers.get("X-Amz-Security-Token") != creds.token:  # also a token sent for long-term keys
        raise SignatureRefused("bad-token", "The security token included in the request is invalid.")
    if scope_region != region:
        raise SignatureRefused(
            "scope-region",
            f"Credential should be scoped to a valid region, not '{scope_region}'.",
            wrong=scope_region,
            expected=region,
        )
    if scope_service != service:
        raise SignatureRefused("scope-service", f"Credential should be scoped to correct service: '{service}'.")

    amz_date = headers.get("X-Amz-Date")
    if amz_date is None:
        raise SignatureRefused("malformed", "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.")
    try:
        signed_at = _parse_amz_date(amz_date)
    except ValueError:
        raise SignatureRefused("malformed", f"X-Amz-Date {amz_date!r} is not in the basic ISO 8601 form.") from None
    if amz_date[:8] != scope_date:
        raise SignatureRefused("mismatch", "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP.")
    now = _dt.datetime.now(_dt.timezone.utc).timestamp() if now is None else now
    if abs(now - signed_at) > MAX_SKEW_SECONDS:
        raise SignatureRefused(
            "expired",
            f"Signature expired: {amz_date} is now earlier or later than five minutes from the service's clock.",
        )

    request = AWSRequest(method=method, url=f"https://{host}{raw_path}", data=body)
    content_sha = headers.get("X-Amz-Content-SHA256")
    if s3_mode:
        if content_sha is None:
            raise SignatureRefused("content-sha", "Missing required header for this request: x-amz-content-sha256")
        if content_sha != UNSIGNED_PAYLOAD and content_sha != hashlib.sha256(body).hexdigest():
            raise SignatureRefused(
                "content-sha",
                "The provided 'x-amz-content-sha256' header does not match what was computed.",
            )
        # S3 takes the payload hash from this header.
        request.headers["X-Amz-Content-SHA256"] = content_sha

    names = signed_list.split(";")
    if "host" not in names:
        raise SignatureRefused("mismatch", "'Host' or ':authority' must be a 'SignedHeader' in the AWS Authorization.")
    signed = HTTPHeaders()
    for name in names:
        values = headers.getall(name, None) if hasattr(headers, "getall") else headers.get_all(name)
        if not values:
            raise SignatureRefused("mismatch", f"The header {name!r} is listed in SignedHeaders but was not sent.")
        for value in values:
            signed[name] = value

    request.context["timestamp"] = amz_date

    signer = (_ListedS3SigV4 if s3_mode else _ListedSigV4)(
        Credentials(creds.access_key, creds.secret_key, creds.token), service, region
    )
    signer.signed = signed
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if not hmac.compare_digest(expected, signature):
        raise SignatureRefused(
            "mismatch",
            "The request signature we calculated does not match the signature you provided. "
            "Check your AWS Secret Access Key and signing method. Consult the service documentation for details.",
            canonical_request=canonical,
        )
    return Verified(access_key, region, service, names, amz_date)
