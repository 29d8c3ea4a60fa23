"""pytest fixtures that run the stand-ins for a test session.

Each stand-in starts once per session on an ephemeral loopback port (bounded start-up) and is
reset before every test that asks for it, so tests never see each other's VMs, buckets,
scripts or journal entries.
"""

from __future__ import annotations

import os

import pytest

from .aws_services import AwsServicesStandIn
from .control_plane import ControlPlaneStandIn
from .github import GitHubStandIn
from .env import connect_to_value, peer_env
from .guest_daemon import GuestDaemonStandIn
from .guest_http import GuestHttpService
from .guest_services import GuestServices
from .sigv4 import TEST_CREDENTIALS
from .tls import make_tls_material

__all__ = [
    "peer_tls",
    "_control_plane_session",
    "control_plane",
    "_aws_services_session",
    "aws_services",
    "_guest_daemon_session",
    "guest_daemon",
    "_guest_http_session",
    "guest_http",
    "_guest_services_session",
    "guest_services",
    "_github_session",
    "github",
    "make_peer_env",
    "use_peers",
    "artifact_bucket",
]


@pytest.fixture(scope="session")
def peer_tls(tmp_path_factory):
    """The test CA (peer_tls.ca_pem is what SSL_CERT_FILE names) and the server certificate."""
    return make_tls_material(str(tmp_path_factory.mktemp("peer-tls")))


@pytest.fixture(scope="session")
def _control_plane_session(peer_tls):
    cp = ControlPlaneStandIn(peer_tls).start()
    yield cp
    cp.stop()


@pytest.fixture
def control_plane(_control_plane_session):
    """The control-plane stand-in, emptied for this test."""
    _control_plane_session.reset()
    yield _control_plane_session
    _control_plane_session.reset()


@pytest.fixture(scope="session")
def _aws_services_session(peer_tls):
    aws = AwsServicesStandIn(peer_tls).start()
    yield aws
    aws.stop()


@pytest.fixture
def aws_services(_aws_services_session):
    """moto's S3 and STS behind the TLS front, emptied for this test."""
    _aws_services_session.reset()
    yield _aws_services_session


@pytest.fixture(scope="session")
def _guest_daemon_session(peer_tls):
    daemon = GuestDaemonStandIn(peer_tls).start()
    yield daemon
    daemon.stop()


@pytest.fixture
def guest_daemon(_guest_daemon_session):
    """The guest-daemon stand-in (http and https on 127.0.0.1), back in direct mode with an
    empty guest root, script and journal for this test."""
    _guest_daemon_session.reset()
    yield _guest_daemon_session
    _guest_daemon_session.reset()


@pytest.fixture(scope="session")
def _guest_http_session():
    service = GuestHttpService().start()
    yield service
    service.stop()


@pytest.fixture
def guest_http(_guest_http_session):
    """The guest HTTP service (plain HTTP on 127.0.0.1) with an empty journal for this test."""
    _guest_http_session.reset()
    yield _guest_http_session


@pytest.fixture(scope="session")
def _guest_services_session():
    services = GuestServices()
    yield services
    services.stop()


@pytest.fixture
def guest_services(_guest_services_session):
    """The guest services (echo, sink, source, http) on loopback; `ports` names their ports."""
    _guest_services_session.reset()
    yield _guest_services_session


@pytest.fixture(scope="session")
def _github_session(peer_tls):
    gh = GitHubStandIn(peer_tls).start()
    yield gh
    gh.stop()


@pytest.fixture
def github(_github_session):
    """The GitHub stand-in (github.com, api.github.com and the download host), with no releases,
    attestations, script or journal for this test; `github.connect_to()` gives its connect-to
    entries."""
    _github_session.reset()
    yield _github_session
    _github_session.reset()


@pytest.fixture
def make_peer_env(request, peer_tls):
    """make_peer_env(aws=False, buckets=(), credentials=TEST_CREDENTIALS, region="us-east-1")

    returns the environment dict that sends the library to the stand-ins: TARNWICK_CONNECT_TO,
    SSL_CERT_FILE, static credentials (or none with credentials=None), no metadata service and
    no AWS files. The S3/STS stand-in is started only when aws=True.
    """

    def make(*, aws=False, buckets=(), credentials=TEST_CREDENTIALS, region="us-east-1"):
        cp = request.getfixturevalue("control_plane")
        aws_port = request.getfixturevalue("aws_services").port if aws else None
        connect_to = connect_to_value(control_plane_port=cp.port, aws_port=aws_port, buckets=tuple(buckets))
        return peer_env(ca_pem=peer_tls.ca_pem, connect_to=connect_to, credentials=credentials, region=region)

    return make


@pytest.fixture
def use_peers(make_peer_env, monkeypatch):
    """use_peers(**same as make_peer_env) puts that environment into os.environ for this test."""

    def apply(**kwargs):
        env = make_peer_env(**kwargs)
        for key in list(os.environ):
            if key not in env:
                monkeypatch.delenv(key)
        for key, value in env.items():
            monkeypatch.setenv(key, value)
        return env

    return apply


@pytest.fixture
def artifact_bucket(control_plane, aws_services, use_peers):
    """artifact_bucket(name) sends the library to the control plane and moto's S3 with that
    bucket created; from then on a create's build fails unless its artifact was uploaded."""

    def make(name):
        use_peers(aws=True, buckets=[name])
        aws_services.create_bucket(name)

        def exists(uri):
            bucket, _, key = uri.removeprefix("s3://").partition("/")
            return aws_services.get_object(bucket, key) is not None

        control_plane.artifact_exists = exists

    return make
