"""Which CAs an https session trusts: the ones SSL_CERT_FILE names when its connection is made,
read again when the variable or the bundle file changes, against two guest-daemon stand-ins
whose certificates come from two different CAs."""

import os

import pytest

import tarnwick
from peers.guest_daemon import GuestDaemonStandIn
from peers.tls import make_tls_material


@pytest.fixture(scope="module")
def other_daemon(tmp_path_factory):
    """A second daemon stand-in whose certificate comes from a CA of its own."""
    daemon = GuestDaemonStandIn(make_tls_material(str(tmp_path_factory.mktemp("other-tls")))).start()
    yield daemon
    daemon.stop()


def reaches(daemon):
    """Whether a new session's health call gets through; False on a certificate refusal."""
    try:
        tarnwick.Session.direct(daemon.url("https"), daemon.agent_token).health()
        return True
    except tarnwick.RetryableError as e:
        assert "certificate verify failed: unable to get local issuer certificate" in str(e), str(e)
        return False


def test_each_session_trusts_the_ca_ssl_cert_file_names_now(guest_daemon, other_daemon, peer_tls, monkeypatch):
    for ca, trusted in [(peer_tls.ca_pem, guest_daemon), (other_daemon.tls.ca_pem, other_daemon),
                        (peer_tls.ca_pem, guest_daemon)]:
        monkeypatch.setenv("SSL_CERT_FILE", ca)
        assert [reaches(guest_daemon), reaches(other_daemon)] == [d is trusted for d in (guest_daemon, other_daemon)]


def replace(bundle, pem):
    fresh = bundle.with_suffix(".new")
    fresh.write_text(pem)
    os.replace(fresh, bundle)


def rewrite_in_place(bundle, pem):
    before = bundle.stat()
    bundle.write_text(pem)
    # As a later rewrite would be: the clock's granularity could otherwise hide this one.
    os.utime(bundle, ns=(before.st_atime_ns, before.st_mtime_ns + 5_000_000_000))


@pytest.mark.parametrize("rewrite", [replace, rewrite_in_place])
def test_a_rewritten_bundle_is_read_again(guest_daemon, other_daemon, peer_tls, tmp_path, monkeypatch, rewrite):
    bundle = tmp_path / "bundle.pem"
    bundle.write_text(open(peer_tls.ca_pem).read())
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    kept = tarnwick.Session.direct(guest_daemon.url("https"), guest_daemon.agent_token)
    kept.health()
    assert [reaches(guest_daemon), reaches(other_daemon)] == [True, False]
    rewrite(bundle, open(other_daemon.tls.ca_pem).read())
    assert [reaches(guest_daemon), reaches(other_daemon)] == [False, True]
    # A pooled connection made before the rewrite carries on.
    assert kept.health().bootstrapped
