"""Our Sigstore attestation check against sigstore-python on the offline fixtures.

tests/tools/sigstore_fixtures.py writes the fixtures: a test trusted root, bundles shaped like
the public instance's, and cases.json. sigstore-python is the oracle: a case passes only when
`verify_dsse` accepts the bundle under the exact identity and issuer, the payload type is
in-toto, a subject's sha256 is the artifact's, and the predicate type is the expected one (the
checks its command line makes). Cases marked `oracle: false` are ones where ours is stricter by
design; their reason is in the case, and only ours is held to them there.
"""

import hashlib
import json
import pathlib
import subprocess

import pytest
from sigstore.models import Bundle, TrustedRoot
from sigstore.verify import Verifier
from sigstore.verify.policy import Identity

from build_tools import tool

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "sigstore"
CASES = json.loads((FIXTURES / "cases.json").read_text())["cases"]


def oracle_verdict(case):
    """sigstore-python's verdict and, on failure, its reason."""
    try:
        verifier = Verifier(trusted_root=TrustedRoot.from_file(str(FIXTURES / case["root"])))
        bundle = Bundle.from_json((FIXTURES / case["bundle"]).read_bytes())
        payload_type, payload = verifier.verify_dsse(bundle, Identity(identity=case["identity"], issuer=case["issuer"]))
        if payload_type != "application/vnd.in-toto+json":
            return "fail", f"payload type {payload_type}"
        statement = json.loads(payload)
        digest = hashlib.sha256((FIXTURES / case["artifact"]).read_bytes()).hexdigest()
        if not any(s.get("digest", {}).get("sha256") == digest for s in statement.get("subject", [])):
            return "fail", "no subject has the artifact's digest"
        if statement.get("predicateType") != case["predicate_type"]:
            return "fail", "predicate type"
        return "pass", ""
    except Exception as exc:  # every refusal of the oracle counts as a failure
        return "fail", f"{type(exc).__name__}: {exc}"


@pytest.fixture(scope="module")
def ours():
    """Our verdict per case, from one run of the C++ check over the whole table."""
    out = subprocess.run([tool("sigstore_verify"), str(FIXTURES / "cases.json")], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    verdicts = {}
    for line in out.splitlines():
        name, verdict, *text = line.split("\t")
        verdicts[name] = ("pass" if verdict == "ok" else "fail", text[0] if text else "")
    return verdicts


def test_table_covers_the_required_shapes():
    positives = [c for c in CASES if c["expect"] == "pass" and c["oracle"]]
    mutations = [c for c in CASES if c["expect"] == "fail" and c["oracle"]]
    assert len(positives) >= 8
    assert len(mutations) >= 30
    media = {json.loads((FIXTURES / c["bundle"]).read_text())["mediaType"] for c in positives}
    assert len(media) == 4
    for case in CASES:
        if not case["oracle"]:
            assert case.get("why"), case["name"]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_case(case, ours):
    verdict, text = ours[case["name"]]
    assert verdict == case["expect"], f"ours: {text}"
    if case["oracle"]:
        oracle, reason = oracle_verdict(case)
        assert oracle == case["expect"], f"sigstore-python: {reason}"
