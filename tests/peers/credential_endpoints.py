"""Stand-ins for the credential endpoints a client reaches over the network: the container
credentials endpoint, the EC2 instance metadata service (IMDSv2) and the SSO portal's
GetRoleCredentials. One aiohttp app serves all three, on plain http for the first two (as
the real services are) and over TLS as well for the portal, whose production host name a
client reaches through TARNWICK_CONNECT_TO with the CA this stand-in writes.

Each endpoint answers as the service would, and can be told to misbehave instead:
`modes[name]` is "ok", an HTTP status (int), "garbage" (a body that is not the document),
"echo" (a 403 whose message quotes the credential header the request carried), "drop" (close
the connection without answering) or "hang" (answer after `hang_seconds`).
"""

from __future__ import annotations

import asyncio
import datetime
import ssl
import time

import trustme
from aiohttp import web

from .background import BackgroundServer

IMDS_TOKEN_TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds"
IMDS_TOKEN_HEADER = "X-aws-ec2-metadata-token"
SSO_TOKEN_HEADER = "x-amz-sso_bearer_token"


# The header that carries each endpoint's credential.
_CREDENTIAL_HEADERS = {"container": "Authorization", "imds": IMDS_TOKEN_HEADER, "sso": SSO_TOKEN_HEADER}


def iso(seconds_from_now: float) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class CredentialEndpoints:
    def __init__(self, ca_dir, sso_regions=("us-east-1",)):
        self.modes = {"container": "ok", "imds-token": "ok", "imds-role": "ok", "imds-credentials": "ok", "sso": "ok"}
        self.hang_seconds = 5.0
        self.container_token = "container-auth-token"
        self.imds_role = "tarnwick-instance-role"
        self.sso_access_token = "sso-access-token"
        self.requests = []  # (endpoint, method, path with query, headers)
        self.lifetime = 3600
        self.ca = trustme.CA()
        self.ca_file = str(ca_dir / "credential-endpoints-ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)
        self.sso_hosts = [f"portal.sso.{r}.amazonaws.com" for r in sso_regions]
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ca.issue_cert(*self.sso_hosts).configure_cert(ctx)
        app = web.Application()
        app.router.add_get("/creds", self._container)
        app.router.add_put("/latest/api/token", self._imds_token)
        app.router.add_get("/latest/meta-data/iam/security-credentials/", self._imds_roles)
        app.router.add_get("/latest/meta-data/iam/security-credentials/{role}", self._imds_credentials)
        app.router.add_get("/federation/credentials", self._sso)
        self._plain = BackgroundServer(app, name="credential-endpoints")
        self._tls_app = web.Application()
        self._tls_app.router.add_get("/federation/credentials", self._sso)
        self._tls = BackgroundServer(self._tls_app, ssl_context=ctx, name="sso-portal")

    def __enter__(self):
        self._plain.start()
        self._tls.start()
        return self

    def __exit__(self, *exc):
        self._tls.stop()
        self._plain.stop()

    @property
    def port(self) -> int:
        return self._plain.port

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def reset(self):
        for k in self.modes:
            self.modes[k] = "ok"
        self.requests.clear()

    def sso_env(self) -> dict:
        """What sends the client's portal calls here, over TLS, keeping the production host."""
        return {
            "TARNWICK_CONNECT_TO": ",".join(f"{h}:443=127.0.0.1:{self._tls.port}" for h in self.sso_hosts),
            "SSL_CERT_FILE": self.ca_file,
        }

    # ---- credentials each endpoint hands out (fixed, so two clients can be compared) ----

    def container_document(self):
        return {
            "AccessKeyId": "ASIACONTAINER0000001",
            "SecretAccessKey": "container-SECRET-key",
            "Token": "container-SECRET-session",
            "Expiration": iso(self.lifetime),
            "RoleArn": "arn:aws:iam::123456789012:role/task",
        }

    def imds_document(self):
        return {
            "Code": "Success",
            "LastUpdated": iso(0),
            "Type": "AWS-HMAC",
            "AccessKeyId": "ASIAINSTANCE00000001",
            "SecretAccessKey": "instance-SECRET-key",
            "Token": "instance-SECRET-session",
            "Expiration": iso(self.lifetime),
        }

    def sso_document(self):
        return {
            "roleCredentials": {
                "accessKeyId": "ASIASSOPORTAL0000001",
                "secretAccessKey": "sso-SECRET-key",
                "sessionToken": "sso-SECRET-session",
                "expiration": int((time.time() + self.lifetime) * 1000),
            }
        }

    # ---- handlers ----

    async def _misbehave(self, request, name):
        """An answer in place of the real one, or None to answer normally."""
        mode = self.modes[name]
        if mode == "ok":
            return None
        if isinstance(mode, int):
            return web.json_response({"code": "StandInRefusal", "message": f"refused with {mode}"}, status=mode)
        if mode == "garbage":
            return web.Response(text="<html>SECRET-garbage</html>", content_type="text/html")
        if mode == "echo":
            header = _CREDENTIAL_HEADERS[name.split("-")[0]]
            quoted = f"rejected {header}: {request.headers.get(header)}"
            return web.json_response({"code": "Refused", "message": quoted}, status=403)
        if mode == "drop":
            request.transport.close()
            raise asyncio.CancelledError()
        if mode == "hang":
            await asyncio.sleep(self.hang_seconds)
            return None
        raise AssertionError(f"unknown mode {mode!r}")

    def _record(self, name, request):
        self.requests.append((name, request.method, request.path_qs, request.headers.copy()))

    async def _container(self, request):
        self._record("container", request)
        if (bad := await self._misbehave(request, "container")) is not None:
            return bad
        if request.headers.get("Authorization") != self.container_token:
            return web.json_response({"code": "AccessDenied", "message": "bad authorization token"}, status=403)
        return web.json_response(self.container_document())

    async def _imds_token(self, request):
        self._record("imds-token", request)
        if (bad := await self._misbehave(request, "imds-token")) is not None:
            return bad
        if IMDS_TOKEN_TTL_HEADER not in request.headers:
            return web.Response(status=400)
        return web.Response(text="imds-session-token")

    def _imds_authorised(self, request):
        return request.headers.get(IMDS_TOKEN_HEADER) == "imds-session-token"

    async def _imds_roles(self, request):
        self._record("imds-role", request)
        if (bad := await self._misbehave(request, "imds-role")) is not None:
            return bad
        if not self._imds_authorised(request):
            return web.Response(status=401)
        return web.Response(text=self.imds_role)

    async def _imds_credentials(self, request):
        self._record("imds-credentials", request)
        if (bad := await self._misbehave(request, "imds-credentials")) is not None:
            return bad
        if not self._imds_authorised(request):
            return web.Response(status=401)
        if request.match_info["role"] != self.imds_role:
            return web.Response(status=404)
        return web.json_response(self.imds_document())

    async def _sso(self, request):
        self._record("sso", request)
        if (bad := await self._misbehave(request, "sso")) is not None:
            return bad
        if request.headers.get(SSO_TOKEN_HEADER) != self.sso_access_token:
            return web.json_response({"message": "Session token not found or invalid"}, status=401,
                                     headers={"x-amzn-ErrorType": "UnauthorizedException"})
        if "role_name" not in request.query or "account_id" not in request.query:
            return web.json_response({"message": "missing role_name or account_id"}, status=400)
        return web.json_response(self.sso_document())
