"""provision_redave against the GitHub stand-in: the download road, the attestation lookup's
outcomes, where the token goes, the size cap, concurrent provisionings, and (through
tests/tools/release_check with the generator's test root) the attestation road itself."""

import asyncio
import json
import os
import pathlib
import subprocess
import threading
import time

import _tarnwick_testing as tw
import pytest

import tarnwick
from build_tools import tool
from peers.env import connect_to_value, peer_env
from peers.github import Fault
from peers.scripting import Answer
from provision_support import CAP, REPO, TAG, cache_dir, clean_env, elf, sha  # noqa: F401

SIGSTORE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sigstore"
TEST_REPO = "tarnwick-test/redave"  # the identity the offline fixtures were signed for
RELEASE = f"https://github.com/{REPO}/releases/download/{TAG}"
UNREACHABLE = Answer(disconnect=True)


@pytest.fixture
def gh(github, peer_tls, clean_env, tmp_path):
    """The stand-in reached through TARNWICK_CONNECT_TO; the state directory is tmp_path/state."""
    env = peer_env(ca_pem=peer_tls.ca_pem, connect_to=connect_to_value(extra=github.connect_to()), credentials=None)
    for key in ("TARNWICK_CONNECT_TO", "SSL_CERT_FILE"):
        clean_env.setenv(key, env[key])
    github.state = tmp_path / "state"
    github.env = env
    return github


def unreachable_attestations(gh):
    gh.script.add("release:redave.sigstore.json", UNREACHABLE)
    gh.script.add("attestations", UNREACHABLE)


def sums_for(data):
    return f"{sha(data)}  redave\n".encode()


def test_checksum_road_then_cache(gh):
    data = elf(size=4096)
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": sums_for(data)})
    unreachable_attestations(gh)
    report = tarnwick.provision_redave_report(state_dir=gh.state)
    assert (report.source, report.verification, report.version) == ("fetched", "checksum", "1.1.1")
    assert report.data == data and report.sha256 == sha(data)
    d = pathlib.Path(cache_dir(str(gh.state)))
    assert sorted(os.listdir(d)) == ["redave", "redave.verified.json"]
    assert (d / "redave.verified.json").read_bytes() == (
        '{"sha256":"%s","verification":"checksum","version":"1.1.1"}' % sha(data)).encode()
    # The release file went through the redirect to the download host.
    ops = [e.operation for e in gh.requests()]
    assert ops[:2] == ["release:redave", "download:redave"] and "release:SHA256SUMS" in ops
    gh.journal.clear()
    again = tarnwick.provision_redave_report(state_dir=gh.state)
    assert (again.source, again.verification, again.path) == ("cache", "checksum", str(d / "redave"))
    assert gh.requests() == []


def test_checksum_mismatch_and_unreachable_sums(gh):
    data = elf(size=256)
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": b"%s  redave\n" % (b"0" * 64)})
    unreachable_attestations(gh)
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    assert f"SHA256 mismatch for redave: the release says {'0' * 64}, the download hashed to {sha(data)}." in str(e.value)
    assert os.listdir(cache_dir(str(gh.state))) == []
    unreachable_attestations(gh)
    gh.script.add("release:SHA256SUMS", UNREACHABLE)
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    assert "but could neither fetch an attestation for it (the redave.sigstore.json asset: GET " in str(e.value)
    assert "Releases before v0.5.0 ship no SHA256SUMS; for those" in str(e.value)


def test_a_test_root_bundle_does_not_verify_against_the_embedded_root(gh):
    data = (SIGSTORE / "artifact.bin").read_bytes()
    bundle = (SIGSTORE / "bundles" / "v0.3-certificate.json").read_bytes()
    gh.publish(REPO, TAG, {"redave": data, "redave.sigstore.json": bundle, "SHA256SUMS": sums_for(data)})
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    assert str(e.value).startswith("could not provision the redave daemon binary for v1.1.1: the attestation for "
                                   "redave v1.1.1 did not verify: ")
    assert "The bytes were discarded; do not retry with verification off." in str(e.value)
    assert os.listdir(cache_dir(str(gh.state))) == []
    assert "release:SHA256SUMS" not in [r.operation for r in gh.requests()]


LOOKUP = f"GET https://api.github.com/repos/{REPO}/attestations/sha256:"
ANSWERED = [
    (None, "HTTP 404"),
    (Answer(status=200, body={"attestations": []}), "no attestation for the digest"),
    (Answer(status=200, body={"attestations": [{"repository_id": 1}, {"bundle": "text"}]}),
     "the response lists attestations with no inline bundle"),
    (Answer(status=200, body="<html>"), "the response is not JSON: "),
    (Answer(status=200, body={"attestation": []}), "the response has no `attestations` list"),
    (Answer(status=403, body={"message": "rate"}),
     "HTTP 403 (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)"),
    (Answer(status=429), "HTTP 429 (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)"),
    (Answer(status=500), "HTTP 500"),
]


@pytest.mark.parametrize("answer,text", ANSWERED, ids=[t.split(":")[0][:30] for _, t in ANSWERED])
def test_answered_lookups_fail_closed_without_sha256sums(gh, answer, text):
    # No bundle file (404), so every lookup failure is definite; SHA256SUMS would match.
    data = elf()
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": sums_for(data)})
    if answer is not None:
        gh.script.add("attestations", answer)
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    message = str(e.value)
    assert message.startswith(
        f"could not provision the redave daemon binary for v1.1.1: release v1.1.1 publishes no attestation for the "
        f"redave it served (the redave.sigstore.json asset: GET {RELEASE}/redave.sigstore.json: HTTP 404; the "
        f"attestations API: ")
    assert text in message
    assert "release:SHA256SUMS" not in [r.operation for r in gh.requests()]


def test_found_bundles_that_fail_join_their_texts(gh):
    data = elf()
    gh.publish(REPO, TAG, {"redave": data})
    gh.attest(REPO, data, [{"mediaType": "nonsense"}, {"no_bundle": True}, {"mediaType": "also"}])
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    detail = str(e.value).split("did not verify: ", 1)[1]
    assert detail.count("; ") >= 1 and "the bundle doesn't parse" in detail


def test_only_the_lookup_carries_the_token_and_never_across_origins(gh, clean_env):
    clean_env.setenv("GITHUB_TOKEN", "ghp_secret_value")
    data = elf()
    gh.publish(REPO, TAG, {"redave": data})
    gh.script.add("attestations", Answer(status=302, headers={"Location": "https://objects.githubusercontent.com/redirected"}))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    assert "no attestation for the digest" in str(e.value) and "ghp_secret_value" not in str(e.value)
    by_op = {r.operation: r for r in gh.requests()}
    lookup, redirected = by_op["attestations"], by_op["redirected"]
    assert lookup.header("Authorization") == "Bearer ghp_secret_value"
    assert lookup.header("Accept") == "application/vnd.github+json"
    assert lookup.header("X-GitHub-Api-Version") == "2022-11-28"
    assert redirected.header("Authorization") is None
    for r in gh.requests():
        assert r.header("User-Agent") == "crates/tarnwick-edges/1.1.1"
        if r.operation.startswith(("release:", "download:")):
            assert (r.header("Authorization"), r.header("Accept"), r.header("X-GitHub-Api-Version")) == (None,) * 3


def test_an_illegal_token_stays_out_of_the_message(gh, clean_env):
    clean_env.setenv("GITHUB_TOKEN", "ghp_bad\rvalue")
    data = elf()
    gh.publish(REPO, TAG, {"redave": data})
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    assert "ghp_bad" not in str(e.value) and "value of header Authorization" in str(e.value)
    assert "attestations" not in [r.operation for r in gh.requests()]


def test_a_lookup_answer_that_quotes_the_token_never_shows_it(gh, clean_env):
    clean_env.setenv("GITHUB_TOKEN", "ghp_secret_value")
    data = elf()
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": sums_for(data)})
    # Cut off inside a string: the parser's complaint quotes what it last read.
    gh.script.add("attestations", Fault(status=200, body_from=lambda e: '{"for": "' + e.header("Authorization")))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    message = str(e.value)
    assert "the response is not JSON: " in message and "Bearer <redacted>" in message, message
    assert "ghp_secret_value" not in message


def test_a_verdict_on_a_bundle_that_quotes_the_token_never_shows_it(gh, clean_env):
    clean_env.setenv("GITHUB_TOKEN", "ghp_secret_value")
    data = elf()
    gh.publish(REPO, TAG, {"redave": data})
    # The bundle the lookup answered names its media type with the request's token.
    bundle = lambda e: {"attestations": [{"bundle": {"mediaType": "type " + e.header("Authorization")}}]}
    gh.script.add("attestations", Fault(status=200, body_from=lambda e: json.dumps(bundle(e))))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=gh.state)
    message = str(e.value)
    assert "did not verify: " in message and "media type \"type Bearer <redacted>\"" in message, message
    assert "ghp_secret_value" not in message


@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "read"])
def test_the_asset_cap_over_the_wire(gh, chunked):
    exact = elf(size=CAP)
    gh.publish(REPO, TAG, {"redave": exact, "SHA256SUMS": sums_for(exact)})
    unreachable_attestations(gh)
    if chunked:
        gh.script.add("download:redave", Fault(status=200, chunks=[exact[: CAP // 2], exact[CAP // 2:]]))
    assert tarnwick.provision_redave_report(state_dir=gh.state).data == exact
    over = exact + b"\0"
    if chunked:
        gh.script.add("download:redave", Fault(status=200, chunks=[over[: CAP // 2], over[CAP // 2:]]))
    else:
        gh.publish(REPO, TAG, {"redave": over})
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave("1.1.1", gh.state / "other")
    assert f"could not download redave v1.1.1 from {REPO}: GET {RELEASE}/redave: the body is over 67108864 bytes" \
        in str(e.value)


def test_the_asset_cap_from_a_release_directory(clean_env, tmp_path):
    releases = tmp_path / "releases"
    (releases / TAG).mkdir(parents=True)
    clean_env.setenv("TARNWICK_RELEASE_DIR", str(releases))
    asset = releases / TAG / "redave"
    asset.write_bytes(elf(size=CAP))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=tmp_path / "state")
    # Read whole, then refused for want of an attestation (never the SHA256SUMS road here).
    assert "publishes no attestation for the redave it served ($TARNWICK_RELEASE_DIR: could not open " in str(e.value)
    asset.write_bytes(elf(size=CAP + 1))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=tmp_path / "state")
    assert f"from {REPO}: $TARNWICK_RELEASE_DIR: {asset} is over 67108864 bytes" in str(e.value)


def test_two_threads_provisioning_one_version(gh):
    data = elf(size=1 << 20)
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": sums_for(data)})
    for _ in range(2):
        unreachable_attestations(gh)
        gh.script.add("download:redave", Answer(delay=0.4))
    results = []

    def run():
        results.append(tarnwick.provision_redave_report(state_dir=gh.state))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(r.source for r in results) == ["cache", "fetched"]
    d = pathlib.Path(cache_dir(str(gh.state)))
    side = json.loads((d / "redave.verified.json").read_text())
    assert side["sha256"] == sha((d / "redave").read_bytes()) == sha(data)
    assert sorted(os.listdir(d)) == ["redave", "redave.verified.json"]


def test_a_slow_twin_leaves_the_runtime_free(gh):
    data = elf()
    gh.publish(REPO, TAG, {"redave": data, "SHA256SUMS": sums_for(data)})
    slow = (os.cpu_count() or 1) + 1
    for _ in range(slow):
        unreachable_attestations(gh)
        gh.script.add("download:redave", Answer(delay=1.5))

    async def main():
        tasks = [asyncio.ensure_future(tarnwick.provision_redave_async(state_dir=gh.state / str(i)))
                 for i in range(slow)]
        await asyncio.sleep(0.2)
        start = time.monotonic()
        for _ in range(3):
            await tw.noop_async()
        quick = time.monotonic() - start
        assert not any(t.done() for t in tasks)
        return quick, await asyncio.gather(*tasks)

    quick, answers = asyncio.run(main())
    assert quick < 1.0 and all(a == data for a in answers)


# ---- the attestation road, with the generator's test root ----

def release_check(gh, **call):
    out = subprocess.run([tool("release_check")], input=json.dumps(call), capture_output=True, text=True,
                         timeout=120, env=gh.env, check=True)
    return json.loads(out.stdout)


def verify_call(gh, tmp_path, **more):
    return dict(op="verify", root=str(SIGSTORE / "root.json"), repository=TEST_REPO, tag=TAG,
                destination=str(tmp_path / "out"), **more)


def bundle(name):
    return json.loads((SIGSTORE / "bundles" / f"{name}.json").read_text())


def test_attested_release_answers_attestation(gh, tmp_path):
    data = (SIGSTORE / "artifact.bin").read_bytes()
    gh.publish(TEST_REPO, TAG, {"redave": data})
    gh.attest(TEST_REPO, data, [bundle("v0.3-certificate")])
    out = release_check(gh, **verify_call(gh, tmp_path))
    assert out == {"ok": True, "verification": "attestation", "sha256": sha(data),
                   "notes": ["downloaded redave v1.1.1; verifying its attestation"]}
    assert (tmp_path / "out").read_bytes() == data
    # The same bundle as a release file: the lookup is not asked.
    gh.journal.clear()
    gh.publish(TEST_REPO, TAG, {"redave.sigstore.json": json.dumps(bundle("v0.1-chain-set")).encode()})
    assert release_check(gh, **verify_call(gh, tmp_path))["verification"] == "attestation"
    assert "attestations" not in [r.operation for r in gh.requests()]


def test_failing_then_verifying_bundles(gh, tmp_path):
    data = (SIGSTORE / "artifact.bin").read_bytes()
    gh.publish(TEST_REPO, TAG, {"redave": data})
    gh.attest(TEST_REPO, data, [bundle("certificate-by-other-workflow"), bundle("v0.2-chain-set-proof")])
    assert release_check(gh, **verify_call(gh, tmp_path))["verification"] == "attestation"
    gh.attest(TEST_REPO, data, [bundle("certificate-by-other-workflow"), bundle("signature-tampered"),
                                 bundle("payload-tampered")])
    out = release_check(gh, **verify_call(gh, tmp_path / "nothing"))
    assert not out["ok"] and not (tmp_path / "nothing").exists()
    detail = out["message"].removeprefix("the attestation for redave v1.1.1 did not verify: ")
    detail = detail.removesuffix(". The bytes were discarded; do not retry with verification off.")
    texts = detail.split("; ")
    assert len(texts) == 3 and texts[0].startswith("identity mismatch: expected https://github.com/tarnwick-test/")


DOWNLOAD_FAULTS = [
    (Fault(status=200, body=b"x" * 10, content_length=(1 << 20) + 1), "the body is over 1048576 bytes", 200),
    (Fault(status=200, body=b"x" * 1000, content_length=5000), "GET ", 200),
    (Fault(status=200, body=b"x" * 10, stall_after=5), "GET ", 200),
    (Answer(status=500), "HTTP 500", 500),
    (Answer(disconnect=True), "GET ", None),
]


@pytest.mark.parametrize("fault,text,status", DOWNLOAD_FAULTS, ids=["over-cap", "cut", "stall", "500", "dropped"])
def test_download_faults(gh, fault, text, status):
    gh.publish(REPO, TAG, {"SHA256SUMS": b"x" * 10})
    gh.script.add("download:SHA256SUMS", fault)
    start = time.monotonic()
    out = release_check(gh, op="download", url=f"{RELEASE}/SHA256SUMS", cap=1 << 20, connect_ms=2000, request_ms=1500)
    assert time.monotonic() - start < 30
    assert not out["ok"] and out["status"] == status and text in out["message"]
    assert out["message"].startswith(f"GET {RELEASE}/SHA256SUMS: ")


def test_an_unusable_root_asks_no_source(gh, tmp_path):
    broken = tmp_path / "root.json"
    broken.write_text('{"mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1"}')
    out = release_check(gh, **dict(verify_call(gh, tmp_path), root=str(broken)))
    assert not out["ok"] and out["notes"] == []
    assert gh.requests() == []
