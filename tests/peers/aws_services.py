"""S3 and STS for tests: moto in server mode behind a TLS front at the production host names.

The front terminates TLS for s3.<region>.amazonaws.com, <bucket>.s3.<region>.amazonaws.com,
sts.<region>.amazonaws.com and sts.amazonaws.com, checks each request's SigV4 signature with
botocore (S3's signing mode for S3: the path signed as sent and the payload hash taken from
x-amz-content-sha256), keeps a journal, can be scripted per operation, and passes what it
accepts, Host header unchanged, to moto over loopback HTTP.
"""

from __future__ import annotations

import asyncio
import logging
import re
import threading
import time
import uuid
from dataclasses import dataclass
from urllib.parse import parse_qsl, unquote
from xml.sax.saxutils import escape

import aiohttp
import yarl
from aiohttp import web

from .background import BackgroundServer
from .scripting import Answer, Journal, JournalEntry, Script
from .sigv4 import TEST_CREDENTIALS, SignatureRefused, StaticCredentials, verify
from .tls import TlsMaterial

MOTO_ACCOUNT = "123456789012"  # moto's default account: what GetCallerIdentity answers
_S3_RE = re.compile(r"^(?:(?P<bucket>.+)\.)?s3(?:\.(?P<region>[a-z0-9-]+))?\.amazonaws\.com$")
_STS_RE = re.compile(r"^sts(?:\.(?P<region>[a-z0-9-]+))?\.amazonaws\.com$")
_HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "upgrade", "te", "trailer"}


def s3_error(status: int, code: str, message: str, *, repeat: int = 1, **elements: str) -> Answer:
    """An S3-style XML error answer; extra elements (Region, Endpoint, ...) follow Message."""
    extra = "".join(f"<{k}>{escape(v)}</{k}>" for k, v in elements.items())
    body = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Error><Code>{escape(code)}</Code><Message>{escape(message)}</Message>{extra}"
        f"<RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId><HostId>tarnwick-test</HostId></Error>"
    )
    return Answer(status=status, body=body, headers={"Content-Type": "application/xml"}, repeat=repeat)


def sts_error(status: int, code: str, message: str, *, repeat: int = 1, error_type: str = "Sender") -> Answer:
    """An STS-style XML error answer."""
    body = (
        '<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">\n'
        f"  <Error>\n    <Type>{error_type}</Type>\n    <Code>{escape(code)}</Code>\n"
        f"    <Message>{escape(message)}</Message>\n  </Error>\n"
        f"  <RequestId>{uuid.uuid4()}</RequestId>\n</ErrorResponse>\n"
    )
    return Answer(status=status, body=body, headers={"Content-Type": "text/xml"}, repeat=repeat)


@dataclass
class Target:
    service: str  # "s3" or "sts"
    region: str
    bucket: str | None  # the bucket a virtual-hosted S3 host names


def classify_host(hostname: str) -> Target | None:
    m = _STS_RE.match(hostname)
    if m:
        # The global STS endpoint signs for us-east-1.
        return Target("sts", m.group("region") or "us-east-1", None)
    m = _S3_RE.match(hostname)
    if m:
        return Target("s3", m.group("region") or "us-east-1", m.group("bucket"))
    return None


def s3_operation(method: str, target: Target, path: str, query: str) -> tuple[str, str | None, str | None]:
    """(operation, bucket, key) of an S3 request, with the key decoded."""
    raw = path.lstrip("/")
    if target.bucket is not None:
        bucket, key = target.bucket, raw
    else:
        bucket, _, key = raw.partition("/")
        bucket = unquote(bucket) or None
    key = unquote(key) if key else None
    if key is None:
        op = {"PUT": "CreateBucket", "DELETE": "DeleteBucket", "HEAD": "HeadBucket", "GET": "ListObjects"}.get(method)
    else:
        op = {"PUT": "PutObject", "GET": "GetObject", "HEAD": "HeadObject", "DELETE": "DeleteObject"}.get(method)
    return op or f"{method} s3", bucket, key


class AwsServicesStandIn:
    """moto (S3, STS) in a thread, and the TLS front in front of it."""

    def __init__(self, tls: TlsMaterial, credentials: list[StaticCredentials] | None = None):
        self.tls = tls
        self._initial_credentials = list(credentials or [TEST_CREDENTIALS])
        self.credentials = {c.access_key: c for c in self._initial_credentials}
        self.journal = Journal()
        self.script = Script()
        self.moto = None
        self.moto_port: int | None = None
        self.server: BackgroundServer | None = None
        self._session: aiohttp.ClientSession | None = None
        self._admin_clients: dict = {}

    # ----- lifecycle -------------------------------------------------------------------

    def start(self) -> "AwsServicesStandIn":
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
        from werkzeug.serving import make_server

        logging.getLogger("werkzeug").setLevel(logging.WARNING)  # one line per request otherwise
        # Bound here, so a failure to listen raises now rather than leaving a thread waiting.
        self.moto = make_server(
            "127.0.0.1", 0, DomainDispatcherApplication(create_backend_app), threaded=True,
            request_handler=MotoRequestHandler,
        )
        self.moto_port = self.moto.server_port
        self._moto_thread = threading.Thread(target=self.moto.serve_forever, name="tarnwick-moto", daemon=True)
        self._moto_thread.start()
        app = web.Application(client_max_size=1024 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        app.on_startup.append(self._open_session)
        app.on_cleanup.append(self._close_session)
        self.server = BackgroundServer(app, self.tls.server_context(), "aws-services").start()
        return self

    def stop(self) -> None:
        if self.server is not None:
            self.server.stop()
        if self.moto is not None:
            self.moto.shutdown()
            self._moto_thread.join(10)
            self.moto.server_close()

    def reset(self) -> None:
        """Empty moto's buckets and forget scripts and the journal."""
        import http.client

        # http.client rather than urllib: no proxy variable can send this anywhere but loopback.
        conn = http.client.HTTPConnection("127.0.0.1", self.moto_port, timeout=10)
        try:
            conn.request("POST", "/moto-api/reset", body=b"")
            conn.getresponse().read()
        finally:
            conn.close()
        self.credentials = {c.access_key: c for c in self._initial_credentials}
        self.journal.clear()
        self.script.clear()

    @property
    def port(self) -> int:
        return self.server.port

    def requests(self, operation: str | None = None) -> list[JournalEntry]:
        return self.journal.entries(operation)

    # ----- direct access to moto (test set-up and inspection, not through the front) ---

    def admin_client(self, service: str = "s3", region: str = "us-east-1"):
        import botocore.session
        from botocore.config import Config

        cached = self._admin_clients.get((service, region))
        if cached is not None:
            return cached
        session = botocore.session.Session()
        client = self._admin_clients[(service, region)] = session.create_client(
            service,
            region_name=region,
            endpoint_url=f"http://127.0.0.1:{self.moto_port}",
            aws_access_key_id=TEST_CREDENTIALS.access_key,
            aws_secret_access_key=TEST_CREDENTIALS.secret_key,
            # proxies={}: never a proxy from the environment, the endpoint is loopback.
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, proxies={}),
        )
        return client

    def create_bucket(self, name: str, region: str = "us-east-1") -> None:
        kwargs = {} if region == "us-east-1" else {"CreateBucketConfiguration": {"LocationConstraint": region}}
        self.admin_client("s3", region).create_bucket(Bucket=name, **kwargs)

    def get_object(self, bucket: str, key: str, region: str = "us-east-1") -> bytes | None:
        client = self.admin_client("s3", region)
        try:
            return client.get_object(Bucket=bucket, Key=key)["Body"].read()
        except client.exceptions.NoSuchKey:
            return None

    def list_keys(self, bucket: str, region: str = "us-east-1") -> list[str]:
        out = self.admin_client("s3", region).list_objects_v2(Bucket=bucket)
        return [o["Key"] for o in out.get("Contents", [])]

    # ----- the front ----------------------------------------------------------------

    async def _open_session(self, app) -> None:
        self._session = aiohttp.ClientSession(
            auto_decompress=False, timeout=aiohttp.ClientTimeout(total=120)
        )

    async def _close_session(self, app) -> None:
        if self._session is not None:
            await self._session.close()

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw = request.raw_path
        path, _, raw_query = raw.partition("?")
        host = request.headers.get("Host", "")
        name, sep, port = host.rpartition(":")
        hostname = name if sep and port.isdigit() else host
        entry = JournalEntry(
            time=time.time(), monotonic=time.monotonic(), method=request.method, host=hostname, path=path,
            raw_query=raw_query, headers=list(request.headers.items()), body=body,
        )
        self.journal.add(entry)
        target = classify_host(hostname)
        if target is None:
            return self._done(entry, s3_error(400, "InvalidRequest", f"no service at host {hostname}"))
        if target.service == "sts":
            form = dict(parse_qsl(body.decode("utf-8", "replace"))) if body else dict(parse_qsl(raw_query))
            entry.operation = form.get("Action", "POST sts")
        else:
            entry.operation = s3_operation(request.method, target, path, raw_query)[0]
        try:
            verified = verify(
                method=request.method, host=hostname, raw_path=raw, headers=request.headers, body=body,
                service=target.service, region=target.region, credentials=self.credentials,
                s3_mode=target.service == "s3",
            )
        except SignatureRefused as e:
            return self._done(entry, self._refusal(target, e))
        entry.signature_ok = True
        entry.signed_headers = verified.signed_headers

        if target.service == "s3":
            bucket = s3_operation(request.method, target, path, raw_query)[1]
            home = self._bucket_region(bucket) if bucket else None
            if home is not None and home != target.region and entry.operation != "CreateBucket":
                # moto serves any bucket from any region; S3 sends the client to the bucket's own.
                answer = s3_error(
                    301, "PermanentRedirect",
                    "The bucket you are attempting to access must be addressed using the specified endpoint. "
                    "Please send all future requests to this endpoint.",
                    Endpoint=f"{bucket}.s3.{home}.amazonaws.com", Bucket=bucket,
                )
                answer.headers["x-amz-bucket-region"] = home
                return self._done(entry, answer)

        delay = self.script.delays.get(entry.operation, 0.0)
        answer = self.script.take(entry.operation)
        if answer is not None:
            entry.scripted = True
            delay += answer.delay
        if delay:
            await asyncio.sleep(delay)
        if answer is not None and answer.disconnect:
            request.transport.close()
            raise asyncio.CancelledError()
        if answer is not None and answer.status is not None:
            if answer.truncate:
                return await self._truncated(request, entry, answer)
            return self._done(entry, answer)

        headers = [(k, v) for k, v in request.headers.items() if k.lower() not in _HOP_BY_HOP]
        url = yarl.URL(f"http://127.0.0.1:{self.moto_port}{raw}", encoded=True)
        async with self._session.request(
            request.method, url, data=body, headers=headers, skip_auto_headers=("Accept-Encoding", "User-Agent", "Content-Type"),
            allow_redirects=False,
        ) as upstream:
            payload = await upstream.read()
            out_headers = [(k, v) for k, v in upstream.headers.items() if k.lower() not in _HOP_BY_HOP]
            resp = web.Response(status=upstream.status, body=payload)
            for k, v in out_headers:
                resp.headers.add(k, v)
        entry.status = resp.status
        return resp

    @staticmethod
    def _bucket_region(bucket: str) -> str | None:
        try:
            from moto.s3.models import s3_backends

            found = s3_backends[MOTO_ACCOUNT]["aws"].buckets.get(bucket)
        except Exception:  # a moto without this layout: no region check
            return None
        return None if found is None else found.region_name

    @staticmethod
    def _done(entry: JournalEntry, answer: Answer) -> web.Response:
        entry.status = answer.status
        headers = dict(answer.headers)
        headers.setdefault("x-amz-request-id", uuid.uuid4().hex[:16].upper())
        return web.Response(status=answer.status, body=answer.body_bytes(), headers=headers)

    @staticmethod
    async def _truncated(request: web.Request, entry: JournalEntry, answer: Answer) -> web.StreamResponse:
        # The head announces the whole body; half of it is sent, then the connection drops.
        entry.status = answer.status
        payload = answer.body_bytes()
        resp = web.StreamResponse(status=answer.status, headers=dict(answer.headers))
        resp.content_length = len(payload)
        await resp.prepare(request)
        await resp.write(payload[: len(payload) // 2])
        request.transport.close()
        raise asyncio.CancelledError()

    @staticmethod
    def _refusal(target: Target, e: SignatureRefused) -> Answer:
        # The shapes S3 and STS send for refused signatures.
        if target.service == "sts":
            code = {
                "missing": (403, "MissingAuthenticationToken"),
                "malformed": (400, "IncompleteSignature"),
                "unknown-key": (403, "InvalidClientTokenId"),
                "bad-token": (403, "InvalidClientTokenId"),
            }.get(e.reason, (403, "SignatureDoesNotMatch"))
            return sts_error(code[0], code[1], e.message)
        if e.reason == "missing":
            return s3_error(403, "AccessDenied", "Access Denied")
        if e.reason == "scope-region":
            return s3_error(
                400, "AuthorizationHeaderMalformed",
                f"The authorization header is malformed; the region '{e.extra['wrong']}' is wrong; "
                f"expecting '{e.extra['expected']}'",
                Region=e.extra["expected"],
            )
        if e.reason in ("malformed", "scope-service"):
            return s3_error(400, "AuthorizationHeaderMalformed", f"The authorization header is malformed; {e.message}")
        if e.reason == "unknown-key":
            return s3_error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        if e.reason == "bad-token":
            return s3_error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        if e.reason == "expired":
            return s3_error(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.")
        if e.reason == "content-sha":
            if "Missing" in e.message:
                return s3_error(400, "InvalidRequest", e.message)
            return s3_error(400, "XAmzContentSHA256Mismatch", e.message)
        return s3_error(
            403, "SignatureDoesNotMatch",
            "The request signature we calculated does not match the signature you provided. Check your key and signing method.",
        )
