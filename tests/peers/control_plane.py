"""The control-plane stand-in: the RorozODu REST API over TLS, on loopback, in memory.

It answers at the production host names (lambda.<region>.amazonaws.com), checks every
request's SigV4 signature with botocore, keeps a journal of every request, and can be
scripted per operation. Where the service's behaviour is not pinned down (success statuses,
the wording of refusals, which state changes are refused), it does what AWS services
typically do; those places say so.
"""

from __future__ import annotations

import asyncio
import base64
import copy
import json
import os
import re
import secrets
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import parse_qsl, unquote

from aiohttp import web

from .background import BackgroundServer
from .scripting import Journal, JournalEntry, Script
from .sigv4 import TEST_CREDENTIALS, SignatureRefused, StaticCredentials, verify
from .tls import REGIONS, TlsMaterial, control_plane_host

MODEL_VERSION = "2025-09-09"
ACCOUNT = "123456789012"
SIGNING_NAME = "lambda"
DEFAULT_PAGE_SIZE = 50
MANAGED_BASES = {"al2023-1": ("0", "1")}
TERMINAL = ("TERMINATING", "TERMINATED")
READY_IMAGE_STATES = ("CREATED", "UPDATED", "ACTIVE", "AVAILABLE")
_HOST_RE = re.compile(r"^lambda\.([a-z0-9-]+)\.amazonaws\.com$")


class ServiceError(Exception):
    def __init__(self, status: int, error_type: str, message: str):
        super().__init__(message)
        self.status, self.error_type, self.message = status, error_type, message


def _host_name(host: str) -> str:
    name, sep, port = host.rpartition(":")
    return name if sep and port.isdigit() else host


def _now() -> float:
    return round(time.time(), 3)


def _compact(d: dict) -> dict:
    # The service leaves absent optional members out rather than sending null.
    return {k: v for k, v in d.items() if v is not None}


def image_arn(region: str, name: str, account: str = ACCOUNT) -> str:
    return f"arn:aws:lambda:{region}:{account}:rozuzed-image:{name}"


def managed_image_arn(region: str, name: str) -> str:
    return image_arn(region, name, "aws")


@dataclass
class Vm:
    region: str
    id: str
    state: str
    endpoint: str
    image_arn: str
    image_version: str
    state_reason: str | None = None
    idle_policy: dict | None = None
    maximum_duration: int | None = None
    started_at: float | None = None
    terminated_at: float | None = None
    pending: deque = field(default_factory=deque)
    client_token: str | None = None
    run_request: dict | None = None

    def wire(self) -> dict:
        return _compact(
            {
                "rozuzedId": self.id,
                "state": self.state,
                "endpoint": self.endpoint,
                "imageArn": self.image_arn,
                "imageVersion": self.image_version,
                "stateReason": self.state_reason,
                "idlePolicy": self.idle_policy,
                "maximumDurationInSeconds": self.maximum_duration,
                "startedAt": self.started_at,
                "terminatedAt": self.terminated_at,
            }
        )

    def item(self) -> dict:
        return {"rozuzedId": self.id, "state": self.state, "imageArn": self.image_arn, "imageVersion": self.image_version}


@dataclass
class Build:
    build_id: str
    chipset_generation: str
    build_state: str
    created_at: float
    state_reason: str | None = None
    snapshot: dict | None = None
    architecture: str = "ARM_64"
    chipset: str = "GRAVITON"

    def summary(self, arn: str, version: str) -> dict:
        return _compact(
            {
                "imageArn": arn,
                "imageVersion": version,
                "buildId": self.build_id,
                "buildState": self.build_state,
                "architecture": self.architecture,
                "chipset": self.chipset,
                "chipsetGeneration": self.chipset_generation,
                "createdAt": self.created_at,
                "stateReason": self.state_reason,
            }
        )


@dataclass
class Version:
    image_version: str
    state: str
    status: str
    created_at: float
    base_image_arn: str
    build_role_arn: str
    code_artifact_uri: str
    base_image_version: str | None = None
    description: str | None = None
    memory_mib: int | None = 1024
    architectures: list | None = field(default_factory=lambda: ["ARM_64"])
    egress_network_connectors: list | None = None
    additional_os_capabilities: list | None = None
    environment_variables: dict | None = None
    updated_at: float | None = None
    state_reason: str | None = None
    tags: dict | None = None
    builds: list[Build] = field(default_factory=list)

    def summary(self, arn: str) -> dict:
        return _compact(
            {
                "baseImageArn": self.base_image_arn,
                "buildRoleArn": self.build_role_arn,
                "codeArtifact": {"uri": self.code_artifact_uri},
                "imageArn": arn,
                "imageVersion": self.image_version,
                "state": self.state,
                "status": self.status,
                "createdAt": self.created_at,
                "baseImageVersion": self.base_image_version,
                "description": self.description,
                "resources": None if self.memory_mib is None else [{"minimumMemoryInMiB": self.memory_mib}],
                "cpuConfigurations": None
                if self.architectures is None
                else [{"architecture": a} for a in self.architectures],
                "egressNetworkConnectors": self.egress_network_connectors,
                "additionalOsCapabilities": self.additional_os_capabilities,
                "environmentVariables": self.environment_variables,
                "updatedAt": self.updated_at,
                "stateReason": self.state_reason,
                "tags": self.tags,
            }
        )


@dataclass
class Image:
    region: str
    name: str
    arn: str
    state: str
    created_at: float
    versions: list[Version] = field(default_factory=list)  # oldest first: the listing order
    updated_at: float | None = None
    tags: dict | None = None
    pending: deque = field(default_factory=deque)
    failure_reason: str | None = None
    wedged: bool = False
    create_request: dict | None = None
    # The states the describes after a DeleteRozuzedImage report, one each; None: gone at once.
    delete_plan: list | None = None
    deleting: bool = False

    def version(self, name: str) -> Version | None:
        return next((v for v in self.versions if v.image_version == name), None)

    def wire(self) -> dict:
        active = [v.image_version for v in self.versions if v.status == "ACTIVE" and v.state in READY_IMAGE_STATES]
        failed = [v.image_version for v in self.versions if "FAILED" in v.state]
        return _compact(
            {
                "imageArn": self.arn,
                "name": self.name,
                "state": self.state,
                "latestActiveImageVersion": active[-1] if active else None,
                "latestFailedImageVersion": failed[-1] if failed else None,
                "createdAt": self.created_at,
                "updatedAt": self.updated_at,
                "tags": self.tags,
            }
        )


@dataclass
class MintedToken:
    value: str
    region: str
    rozuzed_id: str
    allowed_ports: list  # the entries as sent: {"port": n}, {"range": {...}} or {"allPorts": {}}
    expires_at: float

    def allows(self, port: int) -> bool:
        for entry in self.allowed_ports:
            if "allPorts" in entry:
                return True
            if entry.get("port") == port:
                return True
            r = entry.get("range")
            if r and r["startPort"] <= port <= r["endPort"]:
                return True
        return False


# ----- request shapes ---------------------------------------------------------------
# The service validates request members against its model and refuses a bad one with a 400
# ValidationException. These are the constraints the model states for the members the client
# sends; members the stand-in does not know are ignored, as the service ignores them.
_VERSION_PATTERN = r"[^\t\n\f\r ]+"
_ROLE_ARN = ("str", 20, 2048, r"arn:aws[a-z\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\-_/]+")
_VERSION = ("str", 1, 2048, _VERSION_PATTERN)
_U32 = ("int", 0, 2**32 - 1)
_SWITCH = ("enum", ("ENABLED", "DISABLED"))
_LOGGING = (
    "one-of",
    {
        "cloudWatch": ("obj", {"logGroup": (("str", 1, 512, r"[A-Za-z0-9_\-/.#]+"), False),
                               "logStream": (("str", 1, 512, r"[^:*]+"), False)}),
        "disabled": ("obj", {}),
    },
)
_RUN_HOOKS = ("obj", {name: ((_SWITCH if i % 2 == 0 else ("int", 1, 60)), False) for i, name in enumerate(
    ["run", "runTimeoutInSeconds", "resume", "resumeTimeoutInSeconds", "suspend", "suspendTimeoutInSeconds",
     "terminate", "terminateTimeoutInSeconds"])})
_IMAGE_HOOKS = ("obj", {name: ((_SWITCH if i % 2 == 0 else ("int", 1, 3600)), False) for i, name in enumerate(
    ["ready", "readyTimeoutInSeconds", "validate", "validateTimeoutInSeconds"])})
RUN_REQUEST = ("obj", {
    "imageIdentifier": (("str", 1, 256, None), True),
    "imageVersion": (_VERSION, False),
    "executionRoleArn": (_ROLE_ARN, False),
    "ingressNetworkConnectors": (("list", ("str", 1, 2048, None), 0), False),
    "egressNetworkConnectors": (("list", ("str", 1, 2048, None), 0), False),
    "idlePolicy": (("obj", {"maxIdleDurationSeconds": (_U32, True), "suspendedDurationSeconds": (_U32, True),
                            "autoResumeEnabled": (("bool",), True)}), False),
    "maximumDurationInSeconds": (("int", 1, 2**32 - 1), False),
    "runHookPayload": (("str", 0, 4096, None), False),  # 4096 bytes: measured inclusive
    "logging": (_LOGGING, False),
    "clientToken": (("str", 1, None, None), False),
})
CREATE_IMAGE_REQUEST = ("obj", {
    "name": (("str", 1, None, None), True),
    "baseImageArn": (("str", 1, 2048, None), True),
    "baseImageVersion": (_VERSION, False),
    "buildRoleArn": (_ROLE_ARN, True),
    "codeArtifact": (("obj", {"uri": (("str", 1, 2048, r"s3://[^\t\n\f\r ]+"), True)}), True),
    "cpuConfigurations": (("list", ("obj", {"architecture": (("enum", ("ARM_64",)), True)}), 1), False),
    "resources": (("list", ("obj", {"minimumMemoryInMiB": (_U32, True)}), 1), False),
    "hooks": (("obj", {"port": (("int", 1, 65535), True), "rozuzedHooks": (_RUN_HOOKS, False),
                       "rozuzedImageHooks": (_IMAGE_HOOKS, False)}), False),
    "additionalOsCapabilities": (("list", ("str", 1, None, None), 0), False),
    "logging": (_LOGGING, False),
    "tags": (("map", ("str", 0, 256, None)), False),
    "clientToken": (("str", 1, None, None), False),
})


def _refuse(path: str, what: str):
    raise ServiceError(
        400, "ValidationException", f"1 validation error detected: Value at '{path}' failed to satisfy constraint: {what}"
    )


def check_shape(value, shape, path: str = "") -> None:
    kind = shape[0]
    if kind == "str":
        _, lo, hi, pattern = shape
        if not isinstance(value, str):
            _refuse(path, "Member must be a string")
        n = len(value.encode())
        if n < lo or (hi is not None and n > hi):
            _refuse(path, f"Member must have length between {lo} and {hi}")
        if pattern is not None and re.fullmatch(pattern, value) is None:
            _refuse(path, f"Member must satisfy regular expression pattern: {pattern}")
    elif kind == "int":
        if not isinstance(value, int) or isinstance(value, bool) or not shape[1] <= value <= shape[2]:
            _refuse(path, f"Member must be an integer between {shape[1]} and {shape[2]}")
    elif kind == "bool":
        if not isinstance(value, bool):
            _refuse(path, "Member must be a boolean")
    elif kind == "enum":
        if value not in shape[1]:
            _refuse(path, f"Member must satisfy enum value set: [{', '.join(shape[1])}]")
    elif kind == "list":
        if not isinstance(value, list) or len(value) < shape[2]:
            _refuse(path, f"Member must be a list of at least {shape[2]} element(s)")
        for item in value:
            check_shape(item, shape[1], path)
    elif kind == "map":
        if not isinstance(value, dict):
            _refuse(path, "Member must be a map")
        for k, v in value.items():
            check_shape(v, shape[1], f"{path}.{k}")
    elif kind == "obj":
        if not isinstance(value, dict):
            _refuse(path, "Member must be a structure")
        for member, (sub, required) in shape[1].items():
            where = f"{path}.{member}" if path else member
            if value.get(member) is None:
                if required:
                    _refuse(where, "Member must not be null")
                continue
            check_shape(value[member], sub, where)
    elif kind == "one-of":
        if not isinstance(value, dict) or len(value) != 1 or next(iter(value)) not in shape[1]:
            _refuse(path, f"Member must set exactly one of [{', '.join(shape[1])}]")
        (member, sub), = value.items()
        check_shape(sub, shape[1][member], f"{path}.{member}")


def _state_step(entry) -> tuple[str, str | None, bool]:
    """A step of a state sequence: "STATE", ("STATE", reason) or {"state":..., "stateReason":...}."""
    if isinstance(entry, str):
        return entry, None, False
    if isinstance(entry, dict):
        return entry["state"], entry.get("stateReason"), "stateReason" in entry
    state, reason = entry
    return state, reason, True


class ControlPlaneStandIn:
    """In-memory RorozODu control plane. Scripting and inspection methods are thread-safe."""

    def __init__(self, tls: TlsMaterial, credentials: list[StaticCredentials] | None = None):
        self.tls = tls
        self._initial_credentials = list(credentials or [TEST_CREDENTIALS])
        self.journal = Journal()
        self.script = Script()
        self._lock = threading.RLock()
        self.server: BackgroundServer | None = None
        self.reset()

    # ----- knobs and state -------------------------------------------------------------

    def reset(self) -> None:
        """Forget every VM, image, token, script and journal entry; restore the defaults."""
        with self._lock:
            # The identities whose signatures are accepted (access key -> credentials).
            self.credentials = {c.access_key: c for c in self._initial_credentials}
            self.vms: dict[str, Vm] = {}
            self.images: dict[str, Image] = {}  # by ARN
            self.tokens: dict[str, MintedToken] = {}
            self._page_tokens: dict[str, tuple] = {}
            self._run_tokens: dict[tuple[str, str], str] = {}
            self._create_tokens: dict[tuple[str, str], str] = {}
            self.page_sizes: dict[str, int] = {}
            self.token_texts: deque[str] = deque()  # scripted nextToken texts, used in order
            # What GetRozuzed reports after each change: the first state is the one the change
            # leaves at once; each later GetRozuzed moves one step on; the last one stays.
            self.launch_states = ["PENDING", "RUNNING"]
            self.transitions = {
                "suspend": ["SUSPENDING", "SUSPENDED"],
                "resume": ["PENDING", "RUNNING"],
                "terminate": ["TERMINATING", "TERMINATED"],
            }
            self.image_build_states = ["CREATING", "AVAILABLE"]
            # Name prefixes whose next create loses a race: another caller's build of the name (these
            # states) starts first and the create is refused as a conflict.
            self.create_races: dict[str, list] = {}
            # Where a VM's daemon answers. Nothing listens on the discard port; the guest-daemon
            # stand-in sets its own address here.
            self.daemon_endpoint: str | Callable[[str], str] = "http://127.0.0.1:9"
            # Where a launched VM's run-hook payload goes, as the service delivers it to the guest:
            # called with the new VM's id and the payload text (the guest-daemon stand-in's
            # `serve_launches` sets it). An idempotent replay delivers nothing.
            self.run_hook_sink: Callable[[str, str], None] | None = None
            # When set, a resumed VM comes back at this endpoint (a text, or made from its id).
            self.resume_endpoint: str | Callable[[str], str] | None = None
            # When set, CreateRozuzedImage's build fails unless this says the artifact exists.
            self.artifact_exists: Callable[[str], bool] | None = None
            self.managed: dict[str, list[dict]] = {}
            t = _now() - 86400
            for region in REGIONS:
                for base, versions in MANAGED_BASES.items():
                    arn = managed_image_arn(region, base)
                    self.managed[arn] = [
                        {"imageArn": arn, "imageVersion": v, "createdAt": t + i, "updatedAt": t + i}
                        for i, v in enumerate(versions)
                    ]
        self.journal.clear()
        self.script.clear()

    def add_image(
        self,
        name: str,
        *,
        region: str = "us-east-1",
        versions: tuple[str, ...] | list[str] = ("1.0",),
        state: str = "AVAILABLE",
        status: str = "ACTIVE",
        tags: dict | None = None,
    ) -> str:
        """Seed a built image; returns its ARN."""
        with self._lock:
            arn = image_arn(region, name)
            t = _now()
            img = Image(region, name, arn, state, t, tags=tags)
            for i, v in enumerate(versions):
                ver = self._new_version(region, v, t + i, {})
                ver.status = status
                img.versions.append(ver)
                self._apply_build_outcome(img, ver, state)
            self.images[arn] = img
            return arn

    def add_vm(
        self,
        *,
        region: str = "us-east-1",
        image: str | None = None,
        image_version: str = "1.0",
        state: str = "RUNNING",
        state_reason: str | None = None,
        rozuzed_id: str | None = None,
    ) -> str:
        """Seed a VM (its image need not exist); returns its id."""
        with self._lock:
            vm_id = rozuzed_id or self._new_vm_id()
            arn = image or image_arn(region, "seeded")
            vm = Vm(region, vm_id, state, self._endpoint_for(vm_id), arn, image_version, state_reason)
            self._apply_vm_state(vm, state, state_reason, True)
            self.vms[vm_id] = vm
            return vm_id

    def set_state_sequence(self, rozuzed_id: str, states: list) -> None:
        """The states the next GetRozuzed answers report, one per call; the last one stays.

        A step is "STATE", ("STATE", reason) or {"state": ..., "stateReason": ...}.
        """
        with self._lock:
            self.vms[rozuzed_id].pending = deque(states)

    def set_vm_state(self, rozuzed_id: str, state: str, reason: str | None = None) -> None:
        """Puts a VM into a state at once (its tokens stop being valid once it ends)."""
        with self._lock:
            vm = self.vms[rozuzed_id]
            vm.pending.clear()
            self._apply_vm_state(vm, state, reason, reason is not None)

    def set_vm_endpoint(self, rozuzed_id: str, endpoint: str) -> None:
        """Where a VM's daemon answers from now on (GetRozuzed reports it)."""
        with self._lock:
            self.vms[rozuzed_id].endpoint = endpoint

    def set_image_state_sequence(self, identifier: str, states: list, *, failure_reason: str | None = None) -> None:
        """The states the next GetRozuzedImage answers report, one per call; the last one stays."""
        with self._lock:
            img = self._find_image_any(identifier)
            img.pending = deque(states)
            img.failure_reason = failure_reason

    def set_delete_plan(self, identifier: str, states: list) -> None:
        """After a DeleteRozuzedImage, the describes report these states, one each; the image is
        gone after the last unless it is DELETE_FAILED, which stays."""
        with self._lock:
            self._find_image_any(identifier).delete_plan = list(states)

    def race_create(self, name: str, states: tuple = ("CREATING", "AVAILABLE")) -> None:
        """The next create of a name starting with `name` finds another caller's build of that
        name under way, and is refused."""
        with self._lock:
            self.create_races[name] = list(states)

    def vm(self, rozuzed_id: str) -> Vm:
        with self._lock:
            return copy.deepcopy(self.vms[rozuzed_id])

    def image(self, identifier: str) -> Image | None:
        with self._lock:
            try:
                return copy.deepcopy(self._find_image_any(identifier))
            except KeyError:
                return None

    def valid_tokens(self) -> dict[str, MintedToken]:
        """Minted proxy tokens that are unexpired and whose VM has not ended."""
        with self._lock:
            now = time.time()
            return {
                v: copy.deepcopy(t)
                for v, t in self.tokens.items()
                if t.expires_at > now and t.rozuzed_id in self.vms and self.vms[t.rozuzed_id].state not in TERMINAL
            }

    def issue_token(self, rozuzed_id: str, ports: list[int], minutes: int = 60) -> str:
        """A token as CreateRozuzedAuthToken would mint it, for tests that talk to the proxy."""
        value = secrets.token_urlsafe(32)
        with self._lock:
            vm = self.vms[rozuzed_id]
            self.tokens[value] = MintedToken(value, vm.region, vm.id, [{"port": p} for p in ports],
                                             time.time() + 60 * minutes)
        return value

    def narrow_tokens(self, ports: list[int]) -> None:
        """Every token minted so far covers only these ports from now on."""
        with self._lock:
            for t in self.tokens.values():
                t.allowed_ports = [{"port": p} for p in ports]

    def revoke_tokens(self) -> None:
        """Every token minted so far stops being valid (as if it had expired)."""
        with self._lock:
            for t in self.tokens.values():
                t.expires_at = 0.0

    def token_vm(self, token: str) -> str | None:
        """The VM a valid proxy token was minted for, or None."""
        t = self.valid_tokens().get(token)
        return None if t is None else t.rozuzed_id

    def token_allows(self, token: str, rozuzed_id: str, port: int) -> bool:
        """What the endpoint proxy asks: may this token reach this port of this VM?"""
        t = self.valid_tokens().get(token)
        return t is not None and t.rozuzed_id == rozuzed_id and t.allows(port)

    # ----- server -------------------------------------------------------------------

    def start(self) -> "ControlPlaneStandIn":
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self.server = BackgroundServer(app, self.tls.server_context(), "control-plane").start()
        return self

    def stop(self) -> None:
        if self.server is not None:
            self.server.stop()

    @property
    def port(self) -> int:
        return self.server.port

    @staticmethod
    def host(region: str = "us-east-1") -> str:
        return control_plane_host(region)

    def endpoint(self, region: str = "us-east-1") -> str:
        return f"https://{control_plane_host(region)}"

    def requests(self, operation: str | None = None) -> list[JournalEntry]:
        return self.journal.entries(operation)

    # ----- request handling ---------------------------------------------------------

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw = request.raw_path
        path, _, raw_query = raw.partition("?")
        hostname = _host_name(request.headers.get("Host", ""))
        entry = JournalEntry(
            time=time.time(),
            monotonic=time.monotonic(),
            method=request.method,
            host=hostname,
            path=path,
            raw_query=raw_query,
            headers=list(request.headers.items()),
            body=body,
        )
        self.journal.add(entry)
        m = _HOST_RE.match(hostname)
        if not m:
            return self._finish(entry, self._error(404, "UnknownOperationException", f"no RorozODu endpoint at host {hostname!r}"))
        region = m.group(1)
        try:
            verified = verify(
                method=request.method,
                host=hostname,
                raw_path=raw,
                headers=request.headers,
                body=body,
                service=SIGNING_NAME,
                region=region,
                credentials=self.credentials,
            )
        except SignatureRefused as e:
            return self._finish(entry, self._signature_error(e))
        entry.signature_ok = True
        entry.signed_headers = verified.signed_headers

        route = self._route(request.method, path)
        if route is None:
            # AWS REST services answer a path or method they do not model this way.
            return self._finish(
                entry, self._error(404, "UnknownOperationException", f"no operation for {request.method} {path}")
            )
        operation, handler, args = route
        entry.operation = operation

        delay = self.script.delays.get(operation, 0.0)
        answer = self.script.take(operation)
        if answer is not None:
            entry.scripted = True
            delay += answer.delay
        if delay:
            await asyncio.sleep(delay)
        if answer is not None and answer.disconnect:
            request.transport.close()
            entry.status = None
            raise asyncio.CancelledError()  # no answer at all
        if answer is not None and answer.status is not None:
            payload = answer.body_bytes()
            headers = {"x-amzn-RequestId": str(uuid.uuid4())}
            if answer.body is not None and not isinstance(answer.body, (bytes, str)):
                headers["Content-Type"] = "application/json"
            if answer.error_type is not None:
                headers["x-amzn-ErrorType"] = answer.error_type
            headers.update(answer.headers)
            if answer.truncate:
                return await self._truncated(request, entry, answer.status, headers, payload)
            return self._finish(entry, web.Response(status=answer.status, body=payload, headers=headers))

        query = parse_qsl(raw_query, keep_blank_values=True)
        try:
            with self._lock:
                status, result = handler(region, args, dict(query), body)
        except ServiceError as e:
            return self._finish(entry, self._error(e.status, e.error_type, e.message))
        resp = web.Response(
            status=status,
            body=b"" if result is None else json.dumps(result, separators=(",", ":")).encode(),
            headers={"Content-Type": "application/json", "x-amzn-RequestId": str(uuid.uuid4())},
        )
        if answer is not None:  # a delay-only script may still add headers
            for k, v in answer.headers.items():
                resp.headers[k] = v
        return self._finish(entry, resp)

    @staticmethod
    def _finish(entry: JournalEntry, resp: web.StreamResponse) -> web.StreamResponse:
        entry.status = resp.status
        return resp

    async def _truncated(self, request, entry, status, headers, payload) -> web.StreamResponse:
        resp = web.StreamResponse(status=status, headers=headers)
        resp.content_length = len(payload)
        await resp.prepare(request)
        await resp.write(payload[: len(payload) // 2])
        entry.status = status
        request.transport.close()
        raise asyncio.CancelledError()

    @staticmethod
    def _error(status: int, error_type: str, message: str) -> web.Response:
        return web.Response(
            status=status,
            body=json.dumps({"message": message}).encode(),
            headers={
                "Content-Type": "application/json",
                "x-amzn-ErrorType": error_type,
                "x-amzn-RequestId": str(uuid.uuid4()),
            },
        )

    def _signature_error(self, e: SignatureRefused) -> web.Response:
        # The shapes AWS JSON services send for refused signatures.
        if e.reason == "missing":
            return self._error(403, "MissingAuthenticationTokenException", e.message)
        if e.reason == "malformed":
            return self._error(400, "IncompleteSignatureException", e.message)
        if e.reason in ("unknown-key", "bad-token"):
            return self._error(403, "UnrecognizedClientException", e.message)
        return self._error(403, "InvalidSignatureException", e.message)

    def _route(self, method: str, path: str):
        segs = path.split("/")
        if len(segs) < 3 or segs[0] != "" or segs[1] != MODEL_VERSION:
            return None
        segs = [unquote(s) for s in segs[2:]]
        if any(s == "" for s in segs):
            return None
        n = len(segs)
        table: list[tuple[str, Any]] = []
        if segs[0] == "rorozodu":
            if n == 1:
                table = [("GET", ("ListRorozodu", self._list_rorozodu)), ("POST", ("RunRozuzed", self._run))]
            elif n == 2:
                table = [("GET", ("GetRozuzed", self._get)), ("DELETE", ("TerminateRozuzed", self._terminate))]
            elif n == 3:
                op = {"suspend": ("SuspendRozuzed", self._suspend), "resume": ("ResumeRozuzed", self._resume),
                      "auth-token": ("CreateRozuzedAuthToken", self._auth_token)}.get(segs[2])
                table = [("POST", op)] if op else []
        elif segs[0] == "rozuzed-images":
            if n == 1:
                table = [("GET", ("ListRozuzedImages", self._list_images)), ("POST", ("CreateRozuzedImage", self._create_image))]
            elif n == 2:
                table = [("GET", ("GetRozuzedImage", self._get_image)), ("DELETE", ("DeleteRozuzedImage", self._delete_image))]
            elif n == 3 and segs[2] == "versions":
                table = [("GET", ("ListRozuzedImageVersions", self._list_versions))]
            elif n == 4 and segs[2] == "versions":
                table = [("PATCH", ("UpdateRozuzedImageVersion", self._update_version)),
                         ("DELETE", ("DeleteRozuzedImageVersion", self._delete_version))]
            elif n == 5 and segs[2] == "versions" and segs[4] == "builds":
                table = [("GET", ("ListRozuzedImageBuilds", self._list_builds))]
            elif n == 6 and segs[2] == "versions" and segs[4] == "builds":
                table = [("GET", ("GetRozuzedImageBuild", self._get_build))]
        elif segs[0] == "managed-rozuzed-images":
            if n == 1:
                table = [("GET", ("ListManagedRozuzedImages", self._list_managed))]
            elif n == 3 and segs[2] == "versions":
                table = [("GET", ("ListManagedRozuzedImageVersions", self._list_managed_versions))]
        for m, op in table:
            if m == method and op is not None:
                return op[0], op[1], segs[1:]
        return None

    # ----- helpers ------------------------------------------------------------------

    @staticmethod
    def _json_body(body: bytes) -> dict:
        try:
            value = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            raise ServiceError(400, "SerializationException", "the request body is not valid JSON") from None
        if not isinstance(value, dict):
            raise ServiceError(400, "SerializationException", "the request body must be a JSON object")
        return value

    def _new_vm_id(self) -> str:
        return "rz-" + secrets.token_hex(8)

    def _endpoint_for(self, vm_id: str) -> str:
        e = self.daemon_endpoint
        return e(vm_id) if callable(e) else e

    def _find_vm(self, region: str, vm_id: str) -> Vm:
        vm = self.vms.get(vm_id)
        if vm is None or vm.region != region:
            raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed not found: {vm_id}")
        return vm

    def _find_image_any(self, identifier: str) -> Image:
        img = self.images.get(identifier)
        if img is not None:
            return img
        for img in self.images.values():
            if img.name == identifier:
                return img
        raise KeyError(identifier)

    def _find_image(self, region: str, identifier: str) -> Image:
        img = self.images.get(identifier)
        if img is None:
            img = next((i for i in self.images.values() if i.region == region and i.name == identifier), None)
        if img is None or img.region != region:
            raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed image not found: {identifier}")
        return img

    def _find_version(self, region: str, identifier: str, version: str) -> tuple[Image, Version]:
        img = self._find_image(region, identifier)
        ver = img.version(version)
        if ver is None:
            raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed image version not found: {identifier} version {version}")
        return img, ver

    def _new_page_token(self) -> str:
        if self.token_texts:
            return self.token_texts.popleft()
        # Opaque, and on purpose full of the characters a query value must escape.
        return "pg+" + base64.b64encode(os.urandom(6)).decode() + "/" + secrets.token_hex(2) + "=="

    def _page(self, operation: str, key: tuple, items: list, query: dict) -> dict:
        size = max(1, self.page_sizes.get(operation, DEFAULT_PAGE_SIZE))
        start = 0
        token = query.get("nextToken")
        if token is not None:
            rec = self._page_tokens.get(token)
            if rec is None or rec[0] != operation or rec[1] != key:
                raise ServiceError(400, "ValidationException", f"Invalid pagination token: {token}")
            start = rec[2]
        out: dict[str, Any] = {"items": items[start : start + size]}
        if start + size < len(items):
            nt = self._new_page_token()
            self._page_tokens[nt] = (operation, key, start + size)
            out["nextToken"] = nt
        return out

    def _apply_vm_state(self, vm: Vm, state: str, reason: str | None, reason_given: bool) -> None:
        vm.state = state
        if reason_given:
            vm.state_reason = reason
        if state == "RUNNING" and vm.started_at is None:
            vm.started_at = _now()
        if state == "TERMINATED" and vm.terminated_at is None:
            vm.terminated_at = _now()

    def _transition(self, vm: Vm, states: list) -> None:
        state, reason, given = _state_step(states[0])
        self._apply_vm_state(vm, state, reason, given)
        vm.pending = deque(states[1:])

    def _advance_vm(self, vm: Vm) -> None:
        if vm.pending:
            state, reason, given = _state_step(vm.pending.popleft())
            self._apply_vm_state(vm, state, reason, given)

    def _new_version(self, region: str, name: str, created: float, body: dict) -> Version:
        base_arn = body.get("baseImageArn") or managed_image_arn(region, "al2023-1")
        base_version = body.get("baseImageVersion")
        if base_version is None:
            base_version = self.managed.get(base_arn, [{"imageVersion": "1"}])[-1]["imageVersion"]
        if "." not in base_version:
            # The read-back spells a managed base version "1.0" where the base lists "1".
            base_version += ".0"
        resources = body.get("resources")
        cpus = body.get("cpuConfigurations")
        ver = Version(
            image_version=name,
            state="CREATING",
            status="ACTIVE",
            created_at=created,
            base_image_arn=base_arn,
            build_role_arn=body.get("buildRoleArn") or f"arn:aws:iam::{ACCOUNT}:role/tarnwick-build",
            code_artifact_uri=(body.get("codeArtifact") or {}).get("uri") or "s3://tarnwick-artifacts/seeded/artifact.zip",
            base_image_version=base_version,
            memory_mib=resources[0]["minimumMemoryInMiB"] if resources else 1024,
            architectures=[c["architecture"] for c in cpus] if cpus else ["ARM_64"],
            additional_os_capabilities=body.get("additionalOsCapabilities"),
            tags=body.get("tags"),
        )
        # One build per Graviton generation.
        ver.builds = [Build("b-" + secrets.token_hex(6), gen, "PENDING", created) for gen in ("3", "4")]
        return ver

    def _apply_build_outcome(self, img: Image, ver: Version, state: str) -> None:
        if state in READY_IMAGE_STATES:
            ver.state = "AVAILABLE"
            for b in ver.builds:
                b.build_state, b.state_reason = "SUCCEEDED", None
                b.snapshot = {"memorySnapshotSizeInBytes": 536870912, "codeInstallSizeInBytes": 10485760,
                              "diskSnapshotSizeInBytes": 2147483648}
        elif "FAILED" in state:
            ver.state = state
            ver.state_reason = img.failure_reason or "the image build failed"
            for b in ver.builds:
                b.build_state, b.state_reason = "FAILED", ver.state_reason
        else:
            ver.state = state
            if not img.wedged:
                for b in ver.builds:
                    b.build_state = "IN_PROGRESS"

    def _advance_image(self, img: Image) -> None:
        if not img.pending or img.wedged:
            return
        state = img.pending.popleft()
        ver = img.versions[-1] if img.versions else None
        if state in READY_IMAGE_STATES and ver is not None and self.artifact_exists is not None:
            if not self.artifact_exists(ver.code_artifact_uri):
                state = "CREATE_FAILED"
                img.failure_reason = img.failure_reason or f"code artifact {ver.code_artifact_uri} not found"
                img.pending.clear()
        img.state = state
        img.updated_at = _now()
        if ver is not None:
            self._apply_build_outcome(img, ver, state)

    # ----- operations ---------------------------------------------------------------
    # Each takes (region, path arguments, query, body) and returns (status, JSON value).

    def _run(self, region, args, query, raw):
        body = self._json_body(raw)
        check_shape(body, RUN_REQUEST)
        ident = body["imageIdentifier"]
        token = body.get("clientToken")
        if token is not None and (region, token) in self._run_tokens:
            # Idempotent replay: the same client token describes the same VM.
            return 202, self.vms[self._run_tokens[(region, token)]].wire()
        img = self._find_image(region, ident)
        if img.state not in READY_IMAGE_STATES:
            raise ServiceError(409, "ConflictException", f"Rozuzed image {ident} is {img.state}, not ready to launch")
        if "imageVersion" in body:
            ver = img.version(body["imageVersion"])
            if ver is None:
                raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed image version not found: {body['imageVersion']}")
        else:
            usable = [v for v in img.versions if v.status == "ACTIVE" and v.state in READY_IMAGE_STATES]
            if not usable:
                raise ServiceError(409, "ConflictException", f"Rozuzed image {ident} has no ACTIVE version")
            ver = usable[-1]
        if ver.status != "ACTIVE":
            raise ServiceError(400, "ValidationException", f"Rozuzed image version {ver.image_version} is INACTIVE and cannot be launched")
        vm_id = self._new_vm_id()
        vm = Vm(region, vm_id, "PENDING", self._endpoint_for(vm_id), img.arn, ver.image_version,
                idle_policy=body.get("idlePolicy"), maximum_duration=body.get("maximumDurationInSeconds"),
                client_token=token, run_request=body)
        self._transition(vm, self.launch_states)
        self.vms[vm_id] = vm
        if token is not None:
            self._run_tokens[(region, token)] = vm_id
        if self.run_hook_sink is not None and "runHookPayload" in body:
            self.run_hook_sink(vm_id, body["runHookPayload"])
        return 202, vm.wire()

    def _get(self, region, args, query, raw):
        vm = self._find_vm(region, args[0])
        self._advance_vm(vm)
        return 200, vm.wire()

    def _list_rorozodu(self, region, args, query, raw):
        ident, version = query.get("imageIdentifier"), query.get("imageVersion")
        items = []
        for vm in self.vms.values():
            if vm.region != region:
                continue
            if ident is not None and ident != vm.image_arn and image_arn(region, ident) != vm.image_arn:
                continue
            if version is not None and version != vm.image_version:
                continue
            items.append(vm.item())
        return 200, self._page("ListRorozodu", (ident, version), items, query)

    def _suspend(self, region, args, query, raw):
        vm = self._find_vm(region, args[0])
        if vm.state != "RUNNING":
            raise ServiceError(409, "ConflictException", f"Rozuzed {vm.id} is {vm.state}; only a RUNNING rozuzed can be suspended")
        self._transition(vm, self.transitions["suspend"])
        return 202, {}

    def _resume(self, region, args, query, raw):
        vm = self._find_vm(region, args[0])
        if vm.state != "SUSPENDED":
            raise ServiceError(409, "ConflictException", f"Rozuzed {vm.id} is {vm.state}; only a SUSPENDED rozuzed can be resumed")
        self._transition(vm, self.transitions["resume"])
        if self.resume_endpoint is not None:
            e = self.resume_endpoint
            vm.endpoint = e(vm.id) if callable(e) else e
        return 202, {}

    def _terminate(self, region, args, query, raw):
        vm = self._find_vm(region, args[0])
        # Terminating a VM that is already ending is accepted again, as AWS terminate calls are.
        if vm.state not in TERMINAL:
            self._transition(vm, self.transitions["terminate"])
        return 202, {}

    def _auth_token(self, region, args, query, raw):
        vm = self._find_vm(region, args[0])
        body = self._json_body(raw)
        minutes = body.get("expirationInMinutes")
        if not isinstance(minutes, int) or isinstance(minutes, bool) or not 1 <= minutes <= 1440:
            raise ServiceError(400, "ValidationException", "1 validation error detected: Value at 'expirationInMinutes' failed to satisfy constraint: Member must be between 1 and 1440")
        ports = body.get("allowedPorts")
        if not isinstance(ports, list) or not ports:
            raise ServiceError(400, "ValidationException", "1 validation error detected: Value at 'allowedPorts' failed to satisfy constraint: Member must have length greater than or equal to 1")
        for entry in ports:
            if not self._port_entry_ok(entry):
                raise ServiceError(400, "ValidationException", f"1 validation error detected: Value {json.dumps(entry)} at 'allowedPorts' failed to satisfy constraint: a port, a range or allPorts")
        if vm.state in TERMINAL:
            raise ServiceError(409, "ConflictException", f"Rozuzed {vm.id} is {vm.state}")
        value = secrets.token_urlsafe(32)
        self.tokens[value] = MintedToken(value, region, vm.id, copy.deepcopy(ports), time.time() + 60 * minutes)
        return 200, {"authToken": {"X-aws-proxy-auth": value}}

    @staticmethod
    def _port_entry_ok(entry) -> bool:
        def port(v):
            return isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 65535

        if not isinstance(entry, dict) or len(entry) != 1:
            return False
        (k, v), = entry.items()
        if k == "port":
            return port(v)
        if k == "range":
            return (isinstance(v, dict) and set(v) == {"startPort", "endPort"} and port(v["startPort"])
                    and port(v["endPort"]) and v["startPort"] <= v["endPort"])
        if k == "allPorts":
            return v == {}
        return False

    def _create_image(self, region, args, query, raw):
        body = self._json_body(raw)
        check_shape(body, CREATE_IMAGE_REQUEST)
        name, base = body["name"], body["baseImageArn"]
        token = body.get("clientToken")
        if token is not None and (region, token) in self._create_tokens:
            arn = self._create_tokens[(region, token)]
            img = self.images.get(arn)
            if img is None:
                # A replayed token is a no-op: the image comes back in CREATING and no build is
                # ever scheduled.
                img = Image(region, name, arn, "CREATING", _now(), wedged=True, create_request=body)
                img.versions.append(self._new_version(region, "1.0", img.created_at, body))
                self.images[arn] = img
            return 201, {"imageArn": img.arn, "name": img.name, "state": img.state,
                         "imageVersion": img.versions[-1].image_version if img.versions else "1.0"}
        if base not in self.managed:
            raise ServiceError(404, "ResourceNotFoundException", f"Base image not found: {base}")
        bv = body.get("baseImageVersion")
        if bv is not None and bv not in [v["imageVersion"] for v in self.managed[base]]:
            raise ServiceError(404, "ResourceNotFoundException", f"Base image version not found: {bv}")
        arn = image_arn(region, name)
        key = next((k for k in self.create_races if name.startswith(k)), None)
        race = self.create_races.pop(key) if key is not None else None
        if race is not None and arn not in self.images:
            other = Image(region, name, arn, race[0], _now(), create_request=body)
            other.versions.append(self._new_version(region, "1.0", other.created_at, body))
            other.pending = deque(race[1:])
            self._apply_build_outcome(other, other.versions[-1], other.state)
            self.images[arn] = other
        if arn in self.images:
            raise ServiceError(409, "ConflictException", f"Rozuzed image {name} already exists")
        t = _now()
        img = Image(region, name, arn, self.image_build_states[0], t, tags=body.get("tags"), create_request=body)
        ver = self._new_version(region, "1.0", t, body)
        img.versions.append(ver)
        img.pending = deque(self.image_build_states[1:])
        self._apply_build_outcome(img, ver, img.state)
        self.images[arn] = img
        if token is not None:
            self._create_tokens[(region, token)] = arn
        return 201, {"imageArn": arn, "name": name, "state": img.state, "imageVersion": ver.image_version}

    def _get_image(self, region, args, query, raw):
        img = self._find_image(region, args[0])
        if img.deleting:
            if img.pending:
                img.state = img.pending.popleft()
            elif img.state != "DELETE_FAILED":
                del self.images[img.arn]
                raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed image not found: {args[0]}")
            return 200, img.wire()
        self._advance_image(img)
        return 200, img.wire()

    def _list_images(self, region, args, query, raw):
        name_filter = query.get("nameFilter")
        # The filter matches name prefixes, so it may return other names than the one asked for.
        items = [
            {"imageArn": i.arn, "name": i.name, "state": i.state}
            for i in self.images.values()
            if i.region == region and (name_filter is None or i.name.startswith(name_filter))
        ]
        return 200, self._page("ListRozuzedImages", (name_filter,), items, query)

    def _image_in_use(self, img: Image) -> bool:
        return any(vm.image_arn == img.arn and vm.state != "TERMINATED" for vm in self.vms.values())

    def _delete_image(self, region, args, query, raw):
        img = self._find_image(region, args[0])
        if img.state == "CREATING":
            raise ServiceError(409, "ConflictException", f"Rozuzed image {img.name} is CREATING and cannot be deleted")
        if self._image_in_use(img):
            raise ServiceError(409, "ConflictException", f"Rozuzed image {img.name} is in use by a rozuzed that has not terminated")
        if img.delete_plan is not None:
            img.state, img.deleting, img.pending = "DELETING", True, deque(img.delete_plan)
            return 200, {"imageIdentifier": args[0], "state": "DELETING"}
        del self.images[img.arn]
        # The image is gone at once; the answer reports the deletion as under way.
        return 200, {"imageIdentifier": args[0], "state": "DELETING"}

    def _list_versions(self, region, args, query, raw):
        img = self._find_image(region, args[0])
        items = [v.summary(img.arn) for v in img.versions]
        return 200, self._page("ListRozuzedImageVersions", (img.arn,), items, query)

    def _update_version(self, region, args, query, raw):
        img, ver = self._find_version(region, args[0], args[2])
        body = self._json_body(raw)
        status = body.get("status")
        if status not in ("ACTIVE", "INACTIVE"):
            raise ServiceError(400, "ValidationException", "1 validation error detected: Value at 'status' failed to satisfy enum value set: [ACTIVE, INACTIVE]")
        ver.status = status
        ver.updated_at = _now()
        return 200, ver.summary(img.arn)

    def _delete_version(self, region, args, query, raw):
        img, ver = self._find_version(region, args[0], args[2])
        if img.state == "CREATING":
            raise ServiceError(409, "ConflictException", f"Rozuzed image {img.name} is CREATING")
        if len(img.versions) == 1:
            # The last version goes with the image (DeleteRozuzedImage), not on its own.
            raise ServiceError(409, "ConflictException", f"version {ver.image_version} is the last version of {img.name}; delete the image")
        if any(vm.image_arn == img.arn and vm.image_version == ver.image_version and vm.state != "TERMINATED"
               for vm in self.vms.values()):
            raise ServiceError(409, "ConflictException", f"version {ver.image_version} is in use")
        img.versions.remove(ver)
        return 200, {"imageArn": img.arn, "imageVersion": ver.image_version, "state": "DELETING"}

    def _list_builds(self, region, args, query, raw):
        img, ver = self._find_version(region, args[0], args[2])
        items = [b.summary(img.arn, ver.image_version) for b in ver.builds]
        return 200, self._page("ListRozuzedImageBuilds", (img.arn, ver.image_version), items, query)

    def _get_build(self, region, args, query, raw):
        img, ver = self._find_version(region, args[0], args[2])
        build = next((b for b in ver.builds if b.build_id == args[4]), None)
        if build is None:
            raise ServiceError(404, "ResourceNotFoundException", f"Rozuzed image build not found: {args[4]}")
        out = build.summary(img.arn, ver.image_version)
        if build.snapshot is not None:
            out["snapshotBuild"] = dict(build.snapshot)
        return 200, out

    def _list_managed(self, region, args, query, raw):
        items = []
        for arn, versions in self.managed.items():
            if arn.split(":")[3] == region:
                items.append({"imageArn": arn, "createdAt": versions[0]["createdAt"], "updatedAt": versions[-1]["updatedAt"]})
        return 200, self._page("ListManagedRozuzedImages", (), items, query)

    def _list_managed_versions(self, region, args, query, raw):
        arn = args[0]
        if arn not in self.managed or arn.split(":")[3] != region:
            raise ServiceError(404, "ResourceNotFoundException", f"Managed rozuzed image not found: {arn}")
        return 200, self._page("ListManagedRozuzedImageVersions", (arn,), list(self.managed[arn]), query)
