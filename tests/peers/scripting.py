"""What every stand-in shares: scripted answers per operation and the request journal."""

from __future__ import annotations

import copy
import json
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import parse_qsl


@dataclass
class Answer:
    """One scripted answer for the next request of an operation.

    status None means "answer as the stand-in normally would" (use it with `delay` to slow a
    real answer down). `body` may be bytes, str, or a JSON value (dict or list). `error_type`
    sets the "x-amzn-errortype" header. `disconnect` drops the connection without any answer;
    `truncate` announces the whole body but sends only half of it and closes. `repeat` makes the
    answer serve that many requests in a row.
    """

    status: int | None = None
    body: Any = None
    headers: dict[str, str] = field(default_factory=dict)
    error_type: str | None = None
    delay: float = 0.0
    disconnect: bool = False
    truncate: bool = False
    repeat: int = 1

    def body_bytes(self) -> bytes:
        if self.body is None:
            return b""
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body, separators=(",", ":")).encode()


def service_error(status: int, error_type: str | None, message: str | None = None, *, repeat: int = 1, **more) -> Answer:
    """An AWS-style JSON error answer: "x-amzn-errortype" plus {"message": ...}."""
    body = {} if message is None else {"message": message}
    return Answer(status=status, error_type=error_type, body=body, repeat=repeat, **more)


def throttling(repeat: int = 1) -> Answer:
    return service_error(429, "ThrottlingException", "Rate exceeded", repeat=repeat)


@dataclass
class JournalEntry:
    time: float  # wall clock, seconds since the epoch
    monotonic: float
    method: str
    host: str
    path: str  # raw path, still percent-encoded, without the query
    raw_query: str
    headers: list[tuple[str, str]]
    body: bytes
    operation: str | None = None
    signed_headers: list[str] = field(default_factory=list)
    signature_ok: bool = False
    status: int | None = None
    scripted: bool = False
    # The client's address and port as the server saw them: one per connection it opened.
    peer: tuple | None = None

    @property
    def query(self) -> list[tuple[str, str]]:
        return parse_qsl(self.raw_query, keep_blank_values=True)

    @property
    def raw_target(self) -> str:
        return self.path + ("?" + self.raw_query if self.raw_query else "")

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def json(self):
        return json.loads(self.body)


class Journal:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries: list[JournalEntry] = []

    def add(self, entry: JournalEntry) -> None:
        with self._lock:
            self._entries.append(entry)

    def entries(self, operation: str | None = None) -> list[JournalEntry]:
        with self._lock:
            return [e for e in self._entries if operation is None or e.operation == operation]

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()

    def wait_for(self, predicate: Callable[[list[JournalEntry]], bool], timeout: float = 5.0) -> bool:
        """Poll the journal until predicate holds (for tests of things that run on in the background)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.entries()):
                return True
            time.sleep(0.01)
        return predicate(self.entries())


class Script:
    """Queues of scripted answers, one per operation name, plus standing delays."""

    def __init__(self):
        self._lock = threading.Lock()
        self._queues: dict[str, deque[Answer]] = {}
        self.delays: dict[str, float] = {}

    def add(self, operation: str, *answers: Answer) -> None:
        with self._lock:
            q = self._queues.setdefault(operation, deque())
            for a in answers:
                q.append(copy.copy(a))  # serving an answer uses up its repeat count

    def take(self, operation: str) -> Answer | None:
        with self._lock:
            q = self._queues.get(operation)
            if not q:
                return None
            head = q[0]
            if head.repeat <= 1:
                q.popleft()
                return head
            head.repeat -= 1
            return head

    def pending(self, operation: str) -> int:
        with self._lock:
            return sum(a.repeat for a in self._queues.get(operation, ()))

    def clear(self) -> None:
        with self._lock:
            self._queues.clear()
            self.delays.clear()
