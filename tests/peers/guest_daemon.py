"""The guest-daemon stand-in: the daemon's HTTP API on loopback, over plain HTTP and HTTPS.

It serves both schemes at once (https with a certificate for 127.0.0.1 from the test CA),
keeps a temporary guest root, checks the agent token on every route but GET /v1/health, keeps
a journal of every request (raw target, headers in the order they came), and can be scripted
per route with faults: a status and body, a delay, a dropped connection, a lying
Content-Length, a body that stalls, a body sent in slow chunks.

Proxied mode puts the service's endpoint proxy in front of it: a request is admitted only when
the control-plane stand-in says its "X-aws-proxy-auth" token may reach this VM's daemon port
and "X-aws-proxy-port" names that port; otherwise the proxy answers 403.

The front also routes what is meant for other guest ports, as the service's proxy does: a
request whose "X-aws-proxy-port" names another port needs a token the control plane minted
for this VM (else 401) whose scope covers that port (else 403); it is then sent to
127.0.0.1:port with both proxy headers removed (502 when nothing listens there), and a switch
of protocols is spliced byte for byte. `forwarded` lists (port, status) of each such request.

Serving launches (`serve_launches`) makes it the daemon of every VM the control plane launches:
the VM's endpoint is this stand-in, its run-hook payload is delivered here once (a second
delivery is refused, as the daemon's one-shot bootstrap refuses it), the proxy token names the
VM a request is for, the payload's agent token is that VM's bearer, and the health answer says
bootstrapped only once the payload arrived and the control plane reports the VM RUNNING.

Execs run for real on this machine (guest_exec.py): their records, stdin, kill, /v1/procs and
the output stream, "/v1/exec/{id}/stream?offset=N", whose connections can be planned one by one
(`plan_streams`: cuts, drops, silence, scripted gaps, other terminators, split writes) and
whose ends are recorded (`closes`). Health answers carry the live exec counts, the members in
`health_fields`, and can be scripted poll by poll (`script_health`); `refuse_connections`
closes a listener for a while.

Routes are registered in one table (`ROUTES`); a route's handler takes the request and the
path's match and answers. Add a route there and a `_route_<name>` method.
"""

from __future__ import annotations

import asyncio
import base64
import json
import math
import re
import secrets
import shutil
import tempfile
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import unquote

import aiohttp
from aiohttp import web
from yarl import URL

from .background import BackgroundServer
from .guest_exec import ExecSettings, ExecTable, Refusal, decode_stdin
from .guest_files import FILE_ROUTES, GuestFiles, prepare_guest_root
from .scripting import Answer, Journal, JournalEntry, Script
from .takeover import PIECE, RawConnection, splice
from .tls import TlsMaterial
from .tunnel_route import TunnelRoute, launch_keys, proxy_credential

DAEMON_PORT = 9000
VERSION = "stand-in-0.1"

# (method, path pattern, route name): the pattern is matched against the whole raw path
# (without the query); its groups reach the handler.
ROUTES: list[tuple[str, str, str]] = [
    ("GET", r"/v1/health", "health"),
    ("GET", r"/v1/procs", "procs"),
    ("POST", r"/v1/exec/start", "exec_start"),
    ("GET", r"/v1/exec/([^/]+)", "exec_poll"),
    ("POST", r"/v1/exec/([^/]+)/ack", "exec_ack"),
    ("POST", r"/v1/exec/([^/]+)/kill", "exec_kill"),
    ("POST", r"/v1/exec/([^/]+)/stdin", "exec_stdin"),
    ("GET", r"/v1/exec/([^/]+)/stream", "exec_stream"),
    ("GET", r"/v1/tcp", "tcp"),
]

# The launched VM a request is for (serving launches).
_GUEST = web.RequestKey("guest", str)
ROUTES += FILE_ROUTES

POLL = 0.01  # how often a stream looks for new output


@dataclass
class StreamPlan:
    """How one stream connection misbehaves (taken one per connection, in order).

    cut_after ends the body after that many events ("end": a clean end; "drop": the connection
    is closed mid-body); silent_after sends nothing more after that many events, holding the
    connection until the client leaves. gaps are gap events sent first. terminator is the
    frame terminator ("\n\n", "\r\n\r\n" or "\r\r"; lines end to match); split_at lists
    body byte positions at which writes are cut.
    """

    cut_after: int | None = None
    cut: str = "end"
    silent_after: int | None = None
    gaps: list[tuple[int, int]] = field(default_factory=list)
    terminator: str = "\n\n"
    split_at: list[int] = field(default_factory=list)


@dataclass
class StreamClose:
    exec_id: str
    offset: int  # the requested offset
    events: int  # output, gap and exit events sent
    end: str  # "exit", "end", "drop", "silent" (the client left a silent stream) or "gone"
    cursor: int  # the offset after the last event sent

# Routes that carry no bearer token.
UNAUTHENTICATED = {"health"}


@dataclass
class Fault(Answer):
    """A scripted answer (see scripting.Answer) with the faults a daemon connection can show.

    content_length announces this length whatever the body (a lie either way); the connection
    is closed after the body. stall_after sends that many bytes of the body, then waits
    `stall` seconds (math.inf: until the client leaves) before the rest. chunks sends the body
    in these pieces with chunk_delay seconds before each. before runs (on the server's thread)
    when the answer is taken, before the request is admitted, so it can change the world the
    request is judged in; with status None the route then answers as it normally would.
    body_from builds the body from the request's journal entry in place of `body` (a refusal
    that quotes what the client sent).
    """

    content_length: int | None = None
    stall_after: int | None = None
    stall: float = math.inf
    chunks: list[bytes] | None = None
    chunk_delay: float = 0.0
    before: Callable[[], Any] | None = None
    body_from: Callable[[JournalEntry], bytes | str] | None = None


async def serve_fault(request: web.Request, entry: JournalEntry, answer: Answer) -> web.StreamResponse:
    """Serves a scripted answer with its faults (a Fault, or a plain Answer)."""
    fault = answer if isinstance(answer, Fault) else Fault()
    payload = answer.body_bytes()
    if fault.body_from is not None:
        built = fault.body_from(entry)
        payload = built.encode() if isinstance(built, str) else built
    entry.status = answer.status
    plain = fault.content_length is None and fault.stall_after is None and fault.chunks is None
    if plain:
        return web.Response(status=answer.status, body=payload, headers=answer.headers)
    resp = web.StreamResponse(status=answer.status, headers=answer.headers)
    if fault.chunks is not None:
        resp.enable_chunked_encoding()
    else:
        resp.content_length = fault.content_length if fault.content_length is not None else len(payload)
    await resp.prepare(request)
    if fault.chunks is not None:
        for piece in fault.chunks:
            if fault.chunk_delay:
                await asyncio.sleep(fault.chunk_delay)
            await resp.write(piece)
        await resp.write_eof()
        return resp
    head = payload if fault.stall_after is None else payload[: fault.stall_after]
    if head:
        await resp.write(head)
    if fault.stall_after is not None:
        # Stalled: wait (the handler is cancelled if the client goes away), then the rest.
        await asyncio.sleep(fault.stall if math.isfinite(fault.stall) else 3600)
        await resp.write(payload[fault.stall_after:])
    if fault.content_length is not None and fault.content_length != len(payload):
        request.transport.close()  # the announced length is a lie: end the connection
        return resp
    await resp.write_eof()
    return resp


@dataclass
class Guest:
    """A launched VM whose daemon this stand-in is: what its run-hook payload delivered."""

    rozuzed_id: str
    agent_token: str
    payload: dict


def _compile_routes():
    return [(method, re.compile(pattern), name) for method, pattern, name in ROUTES]


class GuestDaemonStandIn(GuestFiles):
    """One guest daemon. Scripting and inspection methods are thread-safe."""

    def __init__(self, tls: TlsMaterial, agent_token: str | None = None):
        self.tls = tls
        self.agent_token = agent_token or "agent-" + secrets.token_urlsafe(16)
        self.journal = Journal()
        self.script = Script()
        self._routes = _compile_routes()
        self._lock = threading.RLock()
        self.root: str | None = None
        self.http: BackgroundServer | None = None
        self.https: BackgroundServer | None = None
        self.execs = ExecTable("")
        self.execs.wrap_command = self._guest_command
        # The tunnel route: its script (the daemon's keys and misbehaviour) and frame journal.
        self.tunnel = TunnelRoute()
        self.reset()

    # ----- knobs and state -------------------------------------------------------------

    def reset(self) -> None:
        """Direct mode, an empty guest root, no script, an empty journal."""
        with self._lock:
            if self.root is not None:
                shutil.rmtree(self.root, ignore_errors=True)
            self.root = tempfile.mkdtemp(prefix="tarnwick-guest-")
            self.proxy: tuple[Any, str, int] | None = None  # (control plane, VM id, daemon port)
            self.launches: tuple[Any, int] | None = None  # (control plane, daemon port)
            self.guests: dict[str, Guest] = {}
            self.refused_deliveries: list[str] = []  # VM ids whose payload came again
            self.forwarded: list[tuple[int, int]] = []  # (guest port, status) the front answered
            prepare_guest_root(self.root)
            # The image's default user (uid, gid): None is none configured (no marker header);
            # `default_user_marker` replaces the marker's value when set.
            self.default_user: tuple[int, int] | None = None
            self.default_user_marker: str | None = None
            # The health answer's "tarnwick-poweroff-on-exit" header, when set.
            self.poweroff_header: str | None = None
            # Members laid over every health answer (disk, hooks, identity_steps, ...).
            self.health_fields: dict[str, Any] = {}
            # One step per health poll, then the plain answer: a dict laid over that answer,
            # or an Answer given instead of it (503, 401, an unreadable body).
            self.health_steps: deque[dict | Answer] = deque()
            self.stream_plans: deque[StreamPlan] = deque()
            self.stream_closes: list[StreamClose] = []
            # ": keepalive" comments on a stream that has had nothing to send this long.
            self.stream_keepalive = 15.0
        self.execs.clear(self.root)
        self.tunnel.reset()
        self.journal.clear()
        self.script.clear()

    def bind_proxy(self, control_plane, rozuzed_id: str, daemon_port: int = DAEMON_PORT, scheme: str = "https") -> None:
        """Proxied mode: this is the daemon of that VM of the control-plane stand-in (its
        endpoint becomes this stand-in's URL, as do the endpoints of VMs launched later), and
        only requests whose proxy token the control plane issued for this VM and this daemon
        port are admitted."""
        with self._lock:
            self.proxy = (control_plane, rozuzed_id, daemon_port)
        control_plane.daemon_endpoint = self.url(scheme)
        control_plane.set_vm_endpoint(rozuzed_id, self.url(scheme))

    def serve_launches(self, control_plane, scheme: str = "https", daemon_port: int = DAEMON_PORT) -> None:
        """Be the daemon of every VM the control plane launches from now on (see the module's
        text). A launched VM's requests are admitted through the endpoint proxy's check."""
        with self._lock:
            self.launches = (control_plane, daemon_port)
        control_plane.daemon_endpoint = self.url(scheme)
        control_plane.run_hook_sink = self.deliver_run_hook

    def deliver_run_hook(self, rozuzed_id: str, payload_text: str) -> bool:
        """The run hook's delivery of a VM's payload: accepted once, refused (False) again."""
        payload = json.loads(payload_text)
        with self._lock:
            if rozuzed_id in self.guests:
                self.refused_deliveries.append(rozuzed_id)
                return False
            self.guests[rozuzed_id] = Guest(rozuzed_id, payload["agent_token"], payload)
            return True

    def guest(self, rozuzed_id: str) -> Guest | None:
        with self._lock:
            return self.guests.get(rozuzed_id)

    def set_default_user(self, uid: int = 65534, gid: int = 65534) -> None:
        """The image configures this default user: the health answer carries the marker "1"
        and commands without a user run as it."""
        with self._lock:
            self.default_user = (uid, gid)

    def guest_path(self, guest: str) -> str:
        """Where a guest path lives on this machine."""
        return self._guest(guest)

    def _default_user_headers(self) -> dict[str, str]:
        with self._lock:
            marker = self.default_user_marker
            if marker is None and self.default_user is not None:
                marker = "1"
        return {} if marker is None else {"tarnwick-default-user-configured": marker}

    def script_health(self, *steps: dict | Answer) -> None:
        """Health polls from now on: each step is one poll (see health_steps)."""
        with self._lock:
            self.health_steps.extend(steps)

    def not_bootstrapped(self, times: int) -> None:
        self.script_health(*[{"bootstrapped": False}] * times)

    def plan_streams(self, *plans: StreamPlan) -> None:
        with self._lock:
            self.stream_plans.extend(plans)

    def closes(self, count: int = 0, timeout: float = 5.0) -> list[StreamClose]:
        """Every stream connection ended so far, oldest first, after waiting (bounded) until
        there are at least `count`: a connection is recorded once its handler has finished,
        which may be a moment after the client saw its end."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                done = list(self.stream_closes)
            if len(done) >= count or time.monotonic() >= deadline:
                return done
            time.sleep(0.01)

    def refuse_connections(self, seconds: float, scheme: str = "http") -> None:
        """Closes the listener (connections are refused) and opens it again on the same port
        after `seconds`; returns once it is closed."""
        (self.http if scheme == "http" else self.https).pause(seconds)

    @property
    def exec_settings(self) -> ExecSettings:
        """Output cap, linger, grace period, replay ring and image environment of the execs
        started from now on (reset before every test)."""
        return self.execs.settings

    def url(self, scheme: str = "http") -> str:
        server = self.http if scheme == "http" else self.https
        return f"{scheme}://127.0.0.1:{server.port}"

    def requests(self, route: str | None = None) -> list[JournalEntry]:
        return self.journal.entries(route)

    # ----- server -------------------------------------------------------------------

    def start(self) -> "GuestDaemonStandIn":
        self.http = BackgroundServer(self._app(), None, "guest-daemon-http").start()
        self.https = BackgroundServer(self._app(), self.tls.loopback_server_context(), "guest-daemon-https").start()
        return self

    def stop(self) -> None:
        for server in (self.http, self.https):
            if server is not None:
                server.stop()
        self.execs.clear(self.root)
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)

    def _app(self) -> web.Application:
        app = web.Application(client_max_size=1024 * 1024 * 1024)
        app.router.add_route("*", r"/{tail:[\s\S]*}", self._handle)  # any path, line breaks too
        return app

    # ----- request handling ---------------------------------------------------------

    def _match(self, method: str, path: str):
        for m, pattern, name in self._routes:
            found = pattern.fullmatch(path)
            if found and m == method:
                return name, found
        return None, None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        port = self._other_port(request)
        if port is not None:
            return await self._forward(request, port)
        body = await request.read()
        path, _, raw_query = request.raw_path.partition("?")
        entry = JournalEntry(
            time=time.time(),
            monotonic=time.monotonic(),
            method=request.method,
            host=request.headers.get("Host", ""),
            path=path,
            raw_query=raw_query,
            headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
            body=body,
            peer=request.transport.get_extra_info("peername") if request.transport is not None else None,
        )
        self.journal.add(entry)
        route, match = self._match(request.method, path)
        entry.operation = route
        answer = self.script.take(route) if route is not None else None
        step = None
        if answer is None and route == "health":
            with self._lock:
                step = self.health_steps.popleft() if self.health_steps else None
            if isinstance(step, Answer):
                answer, step = step, None
        if answer is None:
            answer = self.script.take("*")
        if answer is not None:
            entry.scripted = True
            if isinstance(answer, Fault) and answer.before is not None:
                answer.before()

        refused = self._admit(request, route)
        if refused is not None:
            return self._finish(entry, refused)

        if answer is not None and answer.delay:
            await asyncio.sleep(answer.delay)
        if answer is not None and answer.disconnect:
            request.transport.close()
            raise asyncio.CancelledError()  # no answer at all
        if answer is not None and answer.status is not None:
            return await self._scripted(request, entry, answer)
        if route is None:
            return self._finish(entry, web.Response(status=404, text=f"no route for {request.method} {path}"))
        handler = getattr(self, f"_route_{route}")
        more = {"step": step} if step is not None else {}
        try:
            return self._finish(entry, await handler(request, match, **more))
        except Refusal as refused:
            return self._finish(entry, web.Response(status=refused.status, text=refused.text))

    def _admit(self, request: web.Request, route: str | None) -> web.Response | None:
        """The endpoint proxy's check (proxied mode), then the daemon's bearer check."""
        with self._lock:
            proxy = self.proxy
            launches = self.launches
        if proxy is None and launches is not None:
            return self._admit_launched(request, route, *launches)
        if proxy is not None:
            control_plane, vm_id, daemon_port = proxy
            token = request.headers.get("X-aws-proxy-auth")
            port = request.headers.get("X-aws-proxy-port", "")
            if route == "tcp":
                # A WebSocket carries its proxy credential in three subprotocols, which the proxy
                # strips before the daemon sees the request.
                offered = proxy_credential(request.headers.get("Sec-WebSocket-Protocol"))
                token, port = (offered[0], str(offered[1])) if offered is not None else (None, "")
            if token is None or not port.isdigit() or int(port) != daemon_port:
                return web.json_response({"message": "Forbidden"}, status=403)
            if not control_plane.token_allows(token, vm_id, daemon_port):
                return web.json_response({"message": "Forbidden"}, status=403)
        if route in UNAUTHENTICATED:
            return None
        if request.headers.get("Authorization") != f"Bearer {self.agent_token}":
            return web.Response(status=401, text="missing or wrong agent token")
        return None

    # ----- the front's road to other guest ports ------------------------------------------

    def _other_port(self, request: web.Request) -> int | None:
        """The guest port a proxied request names when it is not the daemon's."""
        with self._lock:
            daemon_port = self.proxy[2] if self.proxy else self.launches[1] if self.launches else None
        port = request.headers.get("X-aws-proxy-port", "")
        if daemon_port is None or not port.isdigit() or int(port) == daemon_port:
            return None
        return int(port)

    def _front_refusal(self, request: web.Request, port: int) -> web.Response | None:
        with self._lock:
            proxy, launches = self.proxy, self.launches
        control_plane = proxy[0] if proxy else launches[0]
        token = request.headers.get("X-aws-proxy-auth")
        vm_id = control_plane.token_vm(token) if token is not None else None
        if vm_id is None or (proxy is not None and vm_id != proxy[1]):
            return web.Response(status=401, text="Unauthorized")
        if not control_plane.token_allows(token, vm_id, port):
            return web.Response(status=403, text="Access to port denied")
        return None

    @staticmethod
    def _guest_headers(request: web.Request, skip: set[str]) -> list[tuple[str, str]]:
        skip = skip | {"x-aws-proxy-auth", "x-aws-proxy-port"}
        return [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers
                if k.decode("latin-1").lower() not in skip]

    def _forwarded(self, port: int, status: int) -> None:
        with self._lock:
            self.forwarded.append((port, status))

    async def _forward(self, request: web.Request, port: int) -> web.StreamResponse:
        refused = self._front_refusal(request, port)
        if refused is not None:
            self._forwarded(port, refused.status)
            return refused
        connection = {t.strip().lower() for t in request.headers.get("Connection", "").split(",")}
        if "upgrade" in connection and request.headers.get("Upgrade", "").lower() in ("websocket", "tcp"):
            return await self._forward_switch(request, port)
        hop = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
               "content-length", "host"}
        body = await request.read()
        try:
            async with aiohttp.ClientSession(auto_decompress=False, timeout=aiohttp.ClientTimeout(total=None),
                                             skip_auto_headers=("User-Agent", "Accept", "Accept-Encoding",
                                                                "Content-Type")) as client:
                # The target goes on as it came (encoded=True: no normalising of %2F and the like).
                async with client.request(request.method, URL(f"http://127.0.0.1:{port}{request.raw_path}",
                                                              encoded=True),
                                          headers=self._guest_headers(request, hop), data=body or None,
                                          allow_redirects=False) as guest:
                    return await self._relay_guest(request, port, guest, hop)
        except aiohttp.ClientConnectorError:
            self._forwarded(port, 502)
            return web.Response(status=502, text="Bad Gateway")

    async def _relay_guest(self, request, port, guest, hop) -> web.StreamResponse:
        self._forwarded(port, guest.status)
        resp = web.StreamResponse(status=guest.status, reason=guest.reason)
        for k, v in guest.raw_headers:
            name = k.decode("latin-1")
            if name.lower() not in hop | {"date", "server"}:
                resp.headers.add(name, v.decode("latin-1"))
        if guest.content_length is not None:
            resp.content_length = guest.content_length
        await resp.prepare(request)
        try:
            async for piece in guest.content.iter_any():
                await resp.write(piece)
        except aiohttp.ClientPayloadError:
            request.transport.close()  # the guest's body broke off: so does this one
            return resp
        await resp.write_eof()
        return resp

    async def _forward_switch(self, request: web.Request, port: int):
        """An upgrade: the head goes to the guest as is (less the proxy headers); its answer
        comes back raw, and after a 101 both connections are joined."""
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            self._forwarded(port, 502)
            return web.Response(status=502, text="Bad Gateway")
        try:
            head = f"{request.method} {request.raw_path} HTTP/1.1\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in self._guest_headers(request, set())) + "\r\n"
            writer.write(head.encode("latin-1"))
            answer = await reader.readuntil(b"\r\n\r\n")
        except (OSError, asyncio.IncompleteReadError):
            writer.close()
            self._forwarded(port, 502)
            return web.Response(status=502, text="Bad Gateway")
        status = int(answer.split(b" ", 2)[1])
        self._forwarded(port, status)
        conn = RawConnection(request)
        try:
            await conn.write(answer)
            if status == 101:
                await splice(conn, reader, writer)
            else:
                length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", answer)
                rest = await reader.readexactly(int(length.group(1))) if length else await reader.read(PIECE)
                await conn.write(rest)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()
        conn.finish()

    def _admit_launched(self, request: web.Request, route: str | None, control_plane, daemon_port: int):
        """A launched VM's request: the proxy token names the VM, whose payload's token is the bearer."""
        token = request.headers.get("X-aws-proxy-auth")
        port = request.headers.get("X-aws-proxy-port", "")
        if route == "tcp":
            offered = proxy_credential(request.headers.get("Sec-WebSocket-Protocol"))
            token, port = (offered[0], str(offered[1])) if offered is not None else (None, "")
        vm_id = control_plane.token_vm(token) if token is not None else None
        if vm_id is None or not port.isdigit() or int(port) != daemon_port:
            return web.json_response({"message": "Forbidden"}, status=403)
        if not control_plane.token_allows(token, vm_id, daemon_port):
            return web.json_response({"message": "Forbidden"}, status=403)
        request[_GUEST] = vm_id
        if route in UNAUTHENTICATED:
            return None
        guest = self.guest(vm_id)
        if guest is None or request.headers.get("Authorization") != f"Bearer {guest.agent_token}":
            return web.Response(status=401, text="missing or wrong agent token")
        return None

    def _bootstrapped(self, request: web.Request) -> bool:
        """Always, for a direct or bound daemon; for a launched VM once its payload arrived and
        the control plane reports it RUNNING."""
        vm_id = request.get(_GUEST)
        if vm_id is None:
            return True
        with self._lock:
            control_plane = self.launches[0] if self.launches else None
        return self.guest(vm_id) is not None and control_plane is not None and control_plane.vm(vm_id).state == "RUNNING"

    @staticmethod
    def _finish(entry: JournalEntry, response: web.StreamResponse) -> web.StreamResponse:
        entry.status = response.status
        return response

    async def _scripted(self, request: web.Request, entry: JournalEntry, answer: Answer) -> web.StreamResponse:
        return await serve_fault(request, entry, answer)

    # ----- routes ---------------------------------------------------------------------

    async def _route_health(self, request: web.Request, match, step: dict | None = None) -> web.Response:
        headers = self._default_user_headers()
        if self.poweroff_header is not None:
            headers["tarnwick-poweroff-on-exit"] = self.poweroff_header
        record = {
            "version": VERSION,
            "bootstrapped": self._bootstrapped(request),
            "identity_degraded": False,
            "identity_repaired": True,
            "busy": self.execs.busy(),
            "execs": self.execs.count(),
        }
        with self._lock:
            record.update(self.health_fields)
        record.update(step or {})
        return web.json_response(record, headers=headers)

    async def _route_procs(self, request: web.Request, match) -> web.Response:
        return web.json_response({"procs": self.execs.procs()})

    # ----- execs ------------------------------------------------------------------------

    @staticmethod
    async def _json_body(request: web.Request) -> dict:
        try:
            body = json.loads(await request.read())
        except ValueError:
            raise Refusal(400, "the body is not JSON") from None
        if not isinstance(body, dict):
            raise Refusal(400, "the body is not a JSON object")
        return body

    @staticmethod
    def _exec_id(match) -> str:
        return unquote(match.group(1))  # one raw segment, decoded once

    async def _route_exec_start(self, request: web.Request, match) -> web.Response:
        body = await self._json_body(request)
        loop = asyncio.get_running_loop()
        return web.json_response(await loop.run_in_executor(None, self.execs.start, body))

    async def _route_exec_poll(self, request: web.Request, match) -> web.Response:
        e = self.execs.get(self._exec_id(match))
        with self.execs.lock:
            return web.json_response(e.record())

    async def _route_exec_ack(self, request: web.Request, match) -> web.Response:
        return web.json_response(self.execs.ack(self._exec_id(match)))

    async def _route_exec_kill(self, request: web.Request, match) -> web.Response:
        e = self.execs.get(self._exec_id(match))
        return web.json_response({"exec_id": e.exec_id, "killed": e.kill()})

    async def _route_exec_stdin(self, request: web.Request, match) -> web.Response:
        e = self.execs.get(self._exec_id(match))
        data, eof = decode_stdin(await self._json_body(request))
        loop = asyncio.get_running_loop()
        return web.json_response(await loop.run_in_executor(None, e.write_stdin, data, eof))

    async def _route_tcp(self, request: web.Request, match) -> web.StreamResponse:
        """The tunnel: a WebSocket relayed to the guest port, behind the identity handshake when
        asked; keyed by the test's script, else by the bound VM's launch."""
        keys = None
        with self._lock:
            proxy = self.proxy
        if proxy is not None:
            control_plane, vm_id, _ = proxy
            run_request = control_plane.vm(vm_id).run_request or {}
            keys = launch_keys(run_request.get("runHookPayload"))
        elif request.get(_GUEST) is not None:
            guest = self.guest(request[_GUEST])
            keys = launch_keys(json.dumps(guest.payload)) if guest is not None else None
        return await self.tunnel.handle(request, keys)

    async def _route_exec_stream(self, request: web.Request, match) -> web.StreamResponse:
        e = self.execs.get(self._exec_id(match))
        try:
            offset = int(request.query.get("offset", "0"))
        except ValueError:
            raise Refusal(400, "offset is not a number") from None
        with self._lock:
            plan = self.stream_plans.popleft() if self.stream_plans else StreamPlan()
            keepalive = self.stream_keepalive
            # A stream of an earlier test may end after the reset: it is recorded in that
            # test's list, never in the next one's.
            closes = self.stream_closes
        out = _SseWriter(request, plan)
        await out.open()
        close = StreamClose(e.exec_id, offset, 0, "gone", offset)
        try:
            close.end = await self._pump(e, out, plan, close, keepalive)
        finally:
            with self._lock:
                closes.append(close)
        return out.response

    async def _pump(self, e, out: "_SseWriter", plan: StreamPlan, close: StreamClose, keepalive: float) -> str:
        async def event(name: str, data: dict) -> str | None:
            await out.event(name, data)
            close.events += 1
            if plan.cut_after is not None and close.events >= plan.cut_after:
                return await out.cut(plan.cut)
            if plan.silent_after is not None and close.events >= plan.silent_after:
                close.end = "silent"
                await asyncio.sleep(3600)  # cancelled when the client leaves
                return "silent"
            return None

        for start, end in plan.gaps:
            if ended := await event("gap", {"from": start, "to": end}):
                return ended
        if plan.cut_after == 0:
            return await out.cut(plan.cut)
        index = None
        quiet_since = time.monotonic()
        while True:
            with self.execs.lock:
                pieces, index, lost, done = e.replay(close.cursor, index)
            if lost is not None:
                close.cursor = lost[1]
                if ended := await event("gap", {"from": lost[0], "to": lost[1]}):
                    return ended
            for piece in pieces:
                data = piece.data[max(0, close.cursor - piece.offset):]
                at = max(close.cursor, piece.offset)
                close.cursor = piece.end
                if ended := await event("output", {"stream": piece.stream, "offset": at,
                                                   "output": base64.b64encode(data).decode()}):
                    return ended
            if done is not None and not pieces:
                if ended := await event("exit", done):
                    return ended
                await out.response.write_eof()
                return "exit"
            if pieces or lost is not None:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= keepalive:
                await out.write(": keepalive")
                quiet_since = time.monotonic()
            await asyncio.sleep(POLL)


class _SseWriter:
    """Frames events with the plan's terminator and cuts writes at its byte positions."""

    def __init__(self, request: web.Request, plan: StreamPlan):
        self.request = request
        self.terminator = plan.terminator
        self.eol = {"\r\n\r\n": "\r\n", "\r\r": "\r"}.get(plan.terminator, "\n")
        self.splits = sorted(plan.split_at)
        self.written = 0
        self.response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream",
                                                                "Cache-Control": "no-cache"})

    async def open(self) -> None:
        await self.response.prepare(self.request)

    async def event(self, name: str, data: dict) -> None:
        await self.write(f"event: {name}{self.eol}data: {json.dumps(data, separators=(',', ':'))}")

    async def write(self, frame: str) -> None:
        body = (frame + self.terminator).encode()
        while self.splits and self.splits[0] < self.written + len(body):
            cut = max(0, self.splits.pop(0) - self.written)
            if cut:
                await self.response.write(body[:cut])
                await asyncio.sleep(0.02)  # lets the piece leave on its own
                self.written += cut
                body = body[cut:]
        self.written += len(body)
        await self.response.write(body)

    async def cut(self, how: str) -> str:
        if how == "drop":
            self.request.transport.close()
            return "drop"
        await self.response.write_eof()
        return "end"
