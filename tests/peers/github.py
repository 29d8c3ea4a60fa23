"""GitHub as the release download and the attestations lookup see it, on loopback over TLS.

One server answers three production names: "github.com" (release files, answered with a
redirect to the download host, as the real site does), the download host (the bytes) and
"api.github.com" (the attestations lookup by SHA-256). Any repository's releases can be
published; each request is journalled with its headers, and answers can be scripted per
operation with the faults of guest_daemon.Fault (a lying Content-Length, a cut body, a stall,
chunks, a dropped connection).

Operations: "release:<file>" (the github.com request of a release file), "download:<file>"
(the download host's answer), "attestations" (the lookup) and "redirected" (where a scripted
redirect sends a request; it answers 200 with an empty attestations list).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import re
import threading
import time

from aiohttp import web

from .background import BackgroundServer
from .guest_daemon import Fault, serve_fault
from .scripting import Answer, Journal, JournalEntry, Script
from .tls import TlsMaterial

WEB_HOST = "github.com"
API_HOST = "api.github.com"
DOWNLOAD_HOST = "objects.githubusercontent.com"
HOSTS = (WEB_HOST, API_HOST, DOWNLOAD_HOST)

_RELEASE = re.compile(r"/([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+)")
_DOWNLOAD = re.compile(r"/releases/([^/]+)/([^/]+)/([^/]+)/([^/]+)")
_LOOKUP = re.compile(r"/repos/([^/]+)/([^/]+)/attestations/sha256:([0-9a-f]{64})")

__all__ = ["GitHubStandIn", "Fault", "Answer", "HOSTS", "WEB_HOST", "API_HOST", "DOWNLOAD_HOST"]


class GitHubStandIn:
    """Releases and attestations in memory; scripting and inspection are thread-safe."""

    def __init__(self, tls: TlsMaterial):
        self.tls = tls
        self.journal = Journal()
        self.script = Script()
        self._lock = threading.Lock()
        self._files: dict[tuple[str, str, str], bytes] = {}  # (repo, tag, file) -> bytes
        self._attestations: dict[tuple[str, str], list[dict]] = {}  # (repo, sha256) -> entries
        self.server: BackgroundServer | None = None

    # ----- lifecycle ------------------------------------------------------------------

    def start(self) -> "GitHubStandIn":
        app = web.Application(client_max_size=1 << 20)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self.server = BackgroundServer(app, self.tls.server_context(), name="github").start()
        return self

    def stop(self) -> None:
        if self.server is not None:
            self.server.stop()

    @property
    def port(self) -> int:
        return self.server.port

    def connect_to(self) -> dict[str, int]:
        """The connect-to entries (host -> port) that send all three names here."""
        return {host: self.port for host in HOSTS}

    def reset(self) -> None:
        with self._lock:
            self._files.clear()
            self._attestations.clear()
        self.journal.clear()
        self.script.clear()

    # ----- content --------------------------------------------------------------------

    def publish(self, repo: str, tag: str, files: dict[str, bytes]) -> None:
        """Release files of one tag (the asset, SHA256SUMS, the bundle file: whatever is given)."""
        with self._lock:
            for name, data in files.items():
                self._files[(repo, tag, name)] = bytes(data)

    def attest(self, repo: str, artifact: bytes, bundles: list) -> None:
        """Lookup entries for the artifact's digest: each a bundle (dict) or a whole entry
        ({"no_bundle": True} lists an attestation without an inline bundle)."""
        digest = hashlib.sha256(artifact).hexdigest()
        entries = []
        for b in bundles:
            if isinstance(b, dict) and b.get("no_bundle"):
                entries.append({"repository_id": 1, "bundle_url": f"https://{DOWNLOAD_HOST}/bundle"})
            else:
                entries.append({"bundle": b, "repository_id": 1})
        with self._lock:
            self._attestations[(repo, digest)] = entries

    def requests(self, operation: str | None = None) -> list[JournalEntry]:
        return self.journal.entries(operation)

    # ----- serving --------------------------------------------------------------------

    def _operation(self, host: str, path: str):
        if host == WEB_HOST and (m := _RELEASE.fullmatch(path)):
            return f"release:{m.group(4)}", m
        if host == DOWNLOAD_HOST and (m := _DOWNLOAD.fullmatch(path)):
            return f"download:{m.group(4)}", m
        if host == API_HOST and (m := _LOOKUP.fullmatch(path)):
            return "attestations", m
        if host == DOWNLOAD_HOST and path == "/redirected":
            return "redirected", None
        return None, None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        path, _, raw_query = request.raw_path.partition("?")
        host = request.headers.get("Host", "").split(":")[0].lower()
        entry = JournalEntry(
            time=time.time(),
            monotonic=time.monotonic(),
            method=request.method,
            host=host,
            path=path,
            raw_query=raw_query,
            headers=[(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
            body=await request.read(),
        )
        operation, match = self._operation(host, path)
        entry.operation = operation
        self.journal.add(entry)
        answer = self.script.take(operation) if operation else None
        if answer is not None:
            entry.scripted = True
            if answer.delay:
                await asyncio.sleep(answer.delay)
            if answer.disconnect:
                request.transport.close()
                raise asyncio.CancelledError()  # no answer at all
            if answer.status is not None:
                return await serve_fault(request, entry, answer)
        if operation is None:
            return self._finish(entry, web.json_response({"message": "Not Found"}, status=404))
        if operation == "redirected":
            return self._finish(entry, web.json_response({"attestations": []}))
        kind = operation.split(":")[0]
        if kind == "release":
            owner, name, tag, file = match.groups()
            target = f"https://{DOWNLOAD_HOST}/releases/{owner}/{name}/{tag}/{file}"
            return self._finish(entry, web.Response(status=302, headers={"Location": target}))
        if kind == "download":
            owner, name, tag, file = match.groups()
            with self._lock:
                data = self._files.get((f"{owner}/{name}", tag, file))
            if data is None:
                return self._finish(entry, web.Response(status=404, text="Not Found"))
            return self._finish(entry, web.Response(body=data, content_type="application/octet-stream"))
        owner, name, digest = match.groups()
        with self._lock:
            entries = self._attestations.get((f"{owner}/{name}", digest))
        if entries is None:
            return self._finish(entry, web.json_response({"message": "Not Found"}, status=404))
        return self._finish(entry, web.Response(body=json.dumps({"attestations": entries}).encode(),
                                                content_type="application/json"))

    @staticmethod
    def _finish(entry: JournalEntry, response: web.StreamResponse) -> web.StreamResponse:
        entry.status = response.status
        return response
