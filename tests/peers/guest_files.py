"""The guest-daemon stand-in's file side: the file and tar routes on the guest root, the VM's
default user, and the private mount namespace its commands run in when the stand-in is root.

Guest paths name places under the guest root ("/etc/app.conf" is `<root>/etc/app.conf`; a
relative path is taken from the guest's "/"). Nothing is written or read outside the guest
root: a path whose parent resolves out of it (through ".." or a symbolic link) is refused.

The guest's "/tmp" and "/workspace" are `<root>/tmp` (root's, mode 1777) and
`<root>/workspace`. When the stand-in runs as root, every command runs in its own mount
namespace with those two directories bind-mounted at "/workspace" and "/tmp", so the routes and
the commands see the same files at the same guest paths; the user switch happens inside the
namespace, after the mounts.
"""

from __future__ import annotations

import errno
import io
import os
import shutil
import tarfile

from aiohttp import web

from .guest_exec import Refusal

# The file and tar routes: (method, path pattern, route name), as in guest_daemon.ROUTES.
FILE_ROUTES: list[tuple[str, str, str]] = [
    ("PUT", r"/v1/fs/file", "file_put"),
    ("GET", r"/v1/fs/file", "file_get"),
    ("PUT", r"/v1/fs/tar", "tar_put"),
    ("GET", r"/v1/fs/tar", "tar_get"),
]

# The guest directories shared by the routes and the commands, in mounting order.
SHARED_DIRS = ("/workspace", "/tmp")

# Mounts the shared directories, then runs argv: $1 the workspace source, $2 the tmp source.
_NAMESPACE_SHELL = r"""set -e
mount --bind "$1" /workspace
mount --bind "$2" /tmp
shift 2
exec "$@"
"""


def running_as_root() -> bool:
    return os.geteuid() == 0


def prepare_guest_root(root: str) -> None:
    """The guest's shared directories; /tmp as a real guest has it when we can."""
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o1777)
    os.makedirs(os.path.join(root, "workspace"), exist_ok=True)
    if running_as_root():
        os.makedirs("/workspace", exist_ok=True)  # only a mount point, never written through


def namespaced_argv(root: str, argv: list[str], env: dict[str, str], uid: int | None,
                    gid: int | None) -> list[str]:
    """argv wrapped to run in a private mount namespace, switched to `uid` and `gid` (each
    kept as it is when None) after the mounts. A program that is not there is refused before
    anything starts, as a direct start would be."""
    if os.sep not in argv[0] and shutil.which(argv[0], path=env.get("PATH", os.defpath)) is None:
        raise Refusal(400, f"cannot start {argv[0]}: {os.strerror(errno.ENOENT)}")
    switch = []
    if uid is not None or gid is not None:
        switch = ["setpriv", *([f"--reuid={uid}"] if uid is not None else []),
                  *([f"--regid={gid}"] if gid is not None else []), "--clear-groups", "--"]
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", _NAMESPACE_SHELL,
            "guest-namespace", os.path.join(root, "workspace"), os.path.join(root, "tmp"), *switch, *argv]


def host_path(root: str, guest: str) -> str:
    """The place under the guest root for a guest path; it must resolve inside the root."""
    if not guest:
        raise Refusal(400, "path is empty")
    if "\0" in guest:
        raise Refusal(400, "path holds a NUL")
    inside = os.path.normpath("/" + guest).lstrip("/")
    real_root = os.path.realpath(root)
    place = os.path.join(real_root, inside) if inside else real_root
    resolved = os.path.realpath(place)
    if resolved != real_root and not resolved.startswith(real_root + os.sep):
        raise Refusal(400, f"{guest!r} leaves the guest root")
    return place


def _query_path(request: web.Request) -> str:
    path = request.query.get("path")
    if path is None:
        raise Refusal(400, "the path query parameter is missing")
    return path


def _member_filter(member: tarfile.TarInfo, dest: str) -> tarfile.TarInfo:
    # Unpacked as root, owned by root: the archive's owners are not applied.
    member = tarfile.tar_filter(member, dest)
    return member.replace(uid=0, gid=0, uname="root", gname="root", deep=False)


class GuestFiles:
    """Mixed into the stand-in: `root` is its guest root, `default_user` the image's default
    user or None, `_lock` guards both."""

    root: str

    def _guest_command(self, argv, env, user, group):
        """The exec table's launch hook: a command without a user runs as the default user
        (its group too, unless one is asked for); as root, in the guest's mount namespace."""
        with self._lock:
            default = self.default_user
            root = self.root
        if user is None and default is not None:
            user = default[0]
            if group is None:
                group = default[1]
        if not running_as_root():
            return argv, user, group
        return namespaced_argv(root, argv, env, user, group), None, None

    def _guest(self, guest: str) -> str:
        return host_path(self.root, guest)

    async def _route_file_put(self, request: web.Request, match) -> web.Response:
        guest = _query_path(request)
        mode = request.query.get("mode")
        try:
            bits = int(mode, 8) if mode is not None else None
        except ValueError:
            raise Refusal(400, f"mode {mode!r} is not octal") from None
        place = self._guest(guest)
        body = await request.read()
        os.makedirs(os.path.dirname(place), exist_ok=True)
        if os.path.isdir(place) and not os.path.islink(place):
            raise Refusal(409, f"{guest} is a directory")
        with open(place, "wb") as f:
            f.write(body)
        if bits is not None:
            os.chmod(place, bits)
        return web.json_response({"path": guest, "written": len(body)})

    async def _route_file_get(self, request: web.Request, match) -> web.Response:
        guest = _query_path(request)
        place = self._guest(guest)
        if not os.path.isfile(place):
            raise Refusal(404, f"no file {guest}")
        bounds = [request.query.get(k) for k in ("start_line", "end_line")]
        if all(b is None for b in bounds):
            # Streamed from the file, so a big (sparse) one costs the stand-in no memory.
            return web.FileResponse(place, headers={"content-type": "application/octet-stream"})
        # The daemon's slice: 1-based, inclusive, an end past the last line reads to EOF.
        with open(place, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        first = int(bounds[0]) if bounds[0] is not None else 1
        last = int(bounds[1]) if bounds[1] is not None else len(lines)
        content = b"".join(lines[first - 1:last])
        return web.Response(body=content, content_type="application/octet-stream")

    async def _route_tar_put(self, request: web.Request, match) -> web.Response:
        guest = _query_path(request)
        place = self._guest(guest)
        body = await request.read()
        os.makedirs(place, exist_ok=True)
        try:
            with tarfile.open(fileobj=io.BytesIO(body), mode="r:") as archive:
                archive.extractall(place, filter=_member_filter)
        except (tarfile.TarError, OSError) as fault:
            raise Refusal(400, f"the archive does not unpack: {fault}") from None
        return web.json_response({"path": guest})

    async def _route_tar_get(self, request: web.Request, match) -> web.Response:
        guest = _query_path(request)
        place = self._guest(guest)
        if not os.path.isdir(place):
            raise Refusal(404, f"no directory {guest}")
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for name in sorted(os.listdir(place)):
                archive.add(os.path.join(place, name), arcname=name, recursive=True)
        return web.Response(body=out.getvalue(), content_type="application/x-tar")
