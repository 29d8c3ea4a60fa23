"""The guest-daemon stand-in's execs: real commands on this machine, each in its own process
group, with their output read 16 KiB at a time into one offset space both sides share.

Everything here is thread-based (the stand-in serves http and https from two event loops that
share the same execs); route handlers only read state under the table's lock.
"""

from __future__ import annotations

import base64
import grp
import os
import pwd
import secrets
import shutil
import signal
import subprocess
import threading
import time
from collections import deque
from dataclasses import dataclass, field

READ_SIZE = 16 * 1024
DEFAULT_CAP = 8 * 1024 * 1024


class Refusal(Exception):
    """A request the daemon answers with this status and text before anything happens."""

    def __init__(self, status: int, text: str):
        super().__init__(text)
        self.status = status
        self.text = text


@dataclass
class ExecSettings:
    """Knobs a test sets on the stand-in; every exec started afterwards takes them."""

    output_cap: int = DEFAULT_CAP  # per side
    linger: float = 1.0  # after the child exits, how long its pipes may stay open
    term_grace: float = 1.0  # timeout_sec: SIGTERM, this long, then SIGKILL
    ring_bytes: int = 64 * 1024 * 1024  # replay ring of the stream route
    image_env: dict[str, str] = field(default_factory=dict)
    # The start answers only once the command has exited (output collected), so the first
    # poll finds it done: what a measurement of the client's own cost wants.
    start_answers_at_exit: bool = False
    # False: the daemon never enforces timeout_sec (it is still recorded), so only a client's
    # own deadline can end a command that outlives it.
    daemon_deadline: bool = True
    # A command sent exactly so (its "command" list) is replaced by this list, which runs
    # with the shell, user and directory as sent; the journal keeps what was sent. How a test scripts the
    # outcome of a command that must not run on this machine.
    substitutes: dict[tuple[str, ...], list[str]] = field(default_factory=dict)


@dataclass
class Piece:
    offset: int
    stream: str
    data: bytes

    @property
    def end(self) -> int:
        return self.offset + len(self.data)


def _principal(value, kind: str):
    """A user or group by id or name -> its numeric id; unknown names are refused."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise Refusal(400, f"{kind} must be an id or a name")
    if isinstance(value, int):
        return value
    try:
        return pwd.getpwnam(value).pw_uid if kind == "user" else grp.getgrnam(value).gr_gid
    except KeyError:
        raise Refusal(400, f"unknown {kind} {value!r}") from None


class Exec:
    def __init__(self, table: "ExecTable", exec_id: str, request: dict, settings: ExecSettings):
        self.table = table
        self.exec_id = exec_id
        self.request = request
        self.cap = settings.output_cap
        self.linger = settings.linger
        self.grace = settings.term_grace
        self.daemon_deadline = settings.daemon_deadline
        self.ring_bytes = settings.ring_bytes
        self.reap = bool(request.get("reap_group_on_exit"))
        self.poweroff_on_exit = bool(request.get("poweroff_on_exit"))
        self.started_at = int(time.time())
        self.phase = "running"
        self.exit_code: int | None = None
        self.signal: int | None = None
        self.timed_out = False
        self.truncated = False
        self.writers_may_be_alive = False
        self.child_exited = False
        self.total = 0  # bytes published, both sides
        self.ring: deque[Piece] = deque()
        self.ring_size = 0
        self.ring_start = 0  # the lowest offset the ring still holds
        self.evicted = 0  # pieces dropped from the ring's front so far (piece i is ring[i - evicted])
        self.kept = {"stdout": bytearray(), "stderr": bytearray()}
        self.stdin_state = "open" if request.get("stdin") else "none"
        self.proc: subprocess.Popen | None = None
        self.pgid: int | None = None
        self._collecting = True

    # ----- running ---------------------------------------------------------------------

    def launch(self, argv, cwd, env, user, group) -> None:
        self.proc = subprocess.Popen(
            argv, cwd=cwd, env=env, user=user, group=group,
            stdin=subprocess.PIPE if self.stdin_state == "open" else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, close_fds=True)
        self.pgid = self.proc.pid  # a new session leads its own group
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "stdout"), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "stderr"), daemon=True)]
        for t in self.readers:
            t.start()
        threading.Thread(target=self._supervise, daemon=True).start()

    def _read(self, pipe, side: str) -> None:
        fd = pipe.fileno()
        while True:
            try:
                data = os.read(fd, READ_SIZE)
            except OSError:
                break
            if not data:
                break
            with self.table.lock:
                if not self._collecting:
                    continue  # past the linger deadline: drained, never published
                room = self.cap - len(self.kept[side])
                if len(data) > room:
                    self.truncated = True
                    data = data[:max(room, 0)]
                if data:
                    self._publish(side, data)
        pipe.close()

    def _publish(self, side: str, data: bytes) -> None:
        piece = Piece(self.total, side, data)
        self.total += len(data)
        self.kept[side] += data
        self.ring.append(piece)
        self.ring_size += len(data)
        while self.ring_size > self.ring_bytes and self.ring:
            gone = self.ring.popleft()
            self.evicted += 1
            self.ring_size -= len(gone.data)
            self.ring_start = gone.end

    def _supervise(self) -> None:
        proc = self.proc
        timeout = self.request.get("timeout_sec") if self.daemon_deadline else None
        try:
            proc.wait(timeout if timeout is not None and timeout >= 0 else None)
        except subprocess.TimeoutExpired:
            with self.table.lock:
                self.timed_out = True
            self._signal_group(signal.SIGTERM)
            try:
                proc.wait(self.grace)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                proc.wait()
        with self.table.lock:
            self.child_exited = True
        if self.reap:
            self._signal_group(signal.SIGKILL)
        deadline = time.monotonic() + self.linger
        for t in self.readers:
            t.join(max(0.0, deadline - time.monotonic()))
        with self.table.lock:
            if any(t.is_alive() for t in self.readers):
                self.writers_may_be_alive = True
                self._collecting = False
            code = proc.returncode
            if code < 0:
                self.signal = -code
            else:
                self.exit_code = code
            self.phase = "exited"
        if self.stdin_state == "open":
            try:
                proc.stdin.close()
            except OSError:
                pass

    def _signal_group(self, sig) -> bool:
        try:
            os.killpg(self.pgid, sig)
            return True
        except (ProcessLookupError, PermissionError):
            return False

    def group_pids(self) -> list[int]:
        if self.pgid is None:
            return []
        pids = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses
            fields = stat[stat.rfind(b")") + 2:].split()
            if len(fields) > 2 and int(fields[2]) == self.pgid and fields[0] != b"Z":
                pids.append(int(name))
        return sorted(pids)

    def kill(self) -> bool:
        if not self.group_pids():
            return False
        return self._signal_group(signal.SIGKILL)

    def write_stdin(self, data: bytes, eof: bool) -> dict:
        if self.stdin_state == "none":
            raise Refusal(409, "stdin was not enabled for this exec")
        if self.stdin_state == "closed":
            raise Refusal(410, "stdin is closed")
        written = 0
        try:
            if data:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
                written = len(data)
            if eof:
                self.stdin_state = "closed"
                self.proc.stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            self.stdin_state = "closed"
            raise Refusal(410, "stdin is closed") from None
        return {"exec_id": self.exec_id, "written": written, "eof": self.stdin_state == "closed"}

    # ----- records ---------------------------------------------------------------------

    def record(self) -> dict:
        out = {"exec_id": self.exec_id, "phase": self.phase}
        if self.phase != "running":
            out.update(exit_code=self.exit_code, signal=self.signal, timed_out=self.timed_out,
                       stdout=self.kept["stdout"].decode("utf-8", "replace"),
                       stderr=self.kept["stderr"].decode("utf-8", "replace"),
                       truncated=self.truncated, writers_may_be_alive=self.writers_may_be_alive)
        return out

    def replay(self, cursor: int, index: int | None) -> tuple[list[Piece], int, tuple[int, int] | None, dict | None]:
        """What a stream at `cursor` gets next (call under the table's lock): the pieces from
        ring position `index` (None: the first piece ending past the cursor), the next index, the
        range the ring no longer holds (or None), and the exit event once the
        exec has ended and everything is published."""
        lost = None
        if cursor < self.ring_start:
            lost = (cursor, self.ring_start)
            index = None
        if index is None:
            index = self.evicted
            for piece in self.ring:
                if piece.end > max(cursor, self.ring_start):
                    break
                index += 1
        pieces = list(self.ring)[index - self.evicted:] if index - self.evicted < len(self.ring) else []
        done = self.exit_event() if self.phase != "running" else None
        return pieces, index + len(pieces), lost, done

    def exit_event(self) -> dict:
        return {"exit_code": self.exit_code, "signal": self.signal, "timed_out": self.timed_out,
                "truncated": self.truncated, "writers_may_be_alive": self.writers_may_be_alive,
                "offset": self.total}

    def proc_group(self) -> dict:
        return {"exec_id": self.exec_id, "pgid": self.pgid, "started_at": self.started_at,
                "child_exited": self.child_exited, "reap": self.reap, "pids": self.group_pids()}


class ExecTable:
    """Every exec the stand-in holds, by id."""

    def __init__(self, root: str):
        self.lock = threading.RLock()
        self.root = root
        self.settings = ExecSettings()
        self.execs: dict[str, Exec] = {}
        # Set by the stand-in: (argv, env, user, group) -> the (argv, user, group) to launch,
        # for the guest's default user and its shared directories.
        self.wrap_command = None

    def start(self, body: dict) -> dict:
        exec_id = body.get("exec_id") or "x-" + secrets.token_hex(8)
        argv = body.get("command")
        if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv):
            raise Refusal(400, "command must be a non-empty list of texts")
        argv = list(self.settings.substitutes.get(tuple(argv), argv))
        shell = body.get("shell", False)
        if shell is True:
            argv = ["/bin/sh", "-c", *argv]
        elif isinstance(shell, str):
            path = shell if os.path.isabs(shell) else shutil.which(shell)
            if not path or not os.access(path, os.X_OK):
                raise Refusal(400, f"unknown shell {shell!r}")
            argv = [path, "-c", *argv]
        elif shell is not False:
            raise Refusal(400, "shell must be a flag or a name")
        user = _principal(body.get("user"), "user")
        group = _principal(body.get("group"), "group")
        cwd = self._cwd(body.get("cwd"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.root}
        if body.get("inherit_image_env"):
            env.update(self.settings.image_env)
        env.update(body.get("env") or {})
        if self.wrap_command is not None:
            argv, user, group = self.wrap_command(argv, env, user, group)
        as_root = os.geteuid() == 0
        with self.lock:
            if exec_id in self.execs:
                raise Refusal(409, f"exec {exec_id} already exists")
            e = Exec(self, exec_id, body, self.settings)
            try:
                e.launch(argv, cwd, env, user if as_root else None, group if as_root else None)
            except OSError as fault:
                raise Refusal(400, f"cannot start {argv[0]}: {fault.strerror}") from None
            self.execs[exec_id] = e
            settle = self.settings.start_answers_at_exit
        deadline = time.monotonic() + 60
        while settle and time.monotonic() < deadline:
            with self.lock:
                if e.phase != "running":
                    break
            time.sleep(0.0005)
        return {"exec_id": exec_id, "phase": "running"}

    def _cwd(self, cwd) -> str:
        if cwd is None:
            return self.root
        inside = os.path.realpath(os.path.join(self.root, str(cwd).lstrip("/")))
        if not (inside == os.path.realpath(self.root) or inside.startswith(os.path.realpath(self.root) + os.sep)):
            raise Refusal(400, f"cwd {cwd!r} leaves the guest root")
        if not os.path.isdir(inside):
            raise Refusal(400, f"cwd {cwd!r} is not a directory")
        return inside

    def get(self, exec_id: str) -> Exec:
        with self.lock:
            e = self.execs.get(exec_id)
        if e is None:
            raise Refusal(404, f"no exec {exec_id}")
        return e

    def ack(self, exec_id: str) -> dict:
        e = self.get(exec_id)
        with self.lock:
            if e.phase == "running":
                raise Refusal(409, f"exec {exec_id} is still running")
            e.phase = "acked"
            e.evicted += len(e.ring)
            e.ring.clear()
            e.ring_size = 0
            e.ring_start = e.total
            return e.record()

    def busy(self) -> bool:
        with self.lock:
            return any(e.phase == "running" for e in self.execs.values())

    def count(self) -> int:
        with self.lock:
            return len(self.execs)

    def procs(self) -> list[dict]:
        with self.lock:
            held = [e for e in self.execs.values() if e.phase != "acked"]
        return [e.proc_group() for e in held]

    def clear(self, root: str) -> None:
        """Kills every group still alive and forgets every exec."""
        with self.lock:
            held = list(self.execs.values())
            self.execs.clear()
            self.root = root
            self.settings = ExecSettings()
        for e in held:
            if e.pgid is not None:
                e._signal_group(signal.SIGKILL)


def decode_stdin(body: dict) -> tuple[bytes, bool]:
    data = body.get("data_b64")
    sig = body.get("signal")
    if sig not in (None, "eof"):
        raise Refusal(400, f"unknown stdin signal {sig!r}")
    try:
        raw = base64.b64decode(data, validate=True) if data is not None else b""
    except (ValueError, TypeError):
        raise Refusal(400, "data_b64 is not base64") from None
    return raw, sig == "eof"
