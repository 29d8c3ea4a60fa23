"""Run the stand-ins outside pytest (a demo script, a debugging session)."""

from __future__ import annotations

import shutil
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass

from .aws_services import AwsServicesStandIn
from .control_plane import ControlPlaneStandIn
from .env import connect_to_value, peer_env
from .guest_daemon import GuestDaemonStandIn
from .tls import TlsMaterial, make_tls_material


@dataclass
class RunningStandIns:
    tls: TlsMaterial
    control_plane: ControlPlaneStandIn
    aws_services: AwsServicesStandIn | None
    env: dict[str, str]  # the whole environment for a process that should use them
    guest_daemon: GuestDaemonStandIn | None = None  # the daemon of every VM the control plane launches


@contextmanager
def running_stand_ins(*, aws: bool = True, buckets: tuple[str, ...] = (), region: str = "us-east-1",
                      daemon: bool = False):
    directory = tempfile.mkdtemp(prefix="tarnwick-peers-")
    tls = make_tls_material(directory)
    started = []
    try:
        cp = ControlPlaneStandIn(tls).start()
        started.append(cp)
        services = AwsServicesStandIn(tls).start() if aws else None
        if services is not None:
            started.append(services)
        guest = GuestDaemonStandIn(tls).start() if daemon else None
        if guest is not None:
            started.append(guest)
            guest.serve_launches(cp)
        connect_to = connect_to_value(
            control_plane_port=cp.port, aws_port=services.port if services else None, buckets=buckets
        )
        env = peer_env(ca_pem=tls.ca_pem, connect_to=connect_to, region=region)
        yield RunningStandIns(tls, cp, services, env, guest)
    finally:
        for s in reversed(started):
            s.stop()
        shutil.rmtree(directory, ignore_errors=True)
