"""Per-bundle cost of our Sigstore attestation check against sigstore-python's `verify_dsse`,
on the same fixture bundle and test root, measured in one run.

Run with `make bench`. Not a test: it prints figures and fails only if a verification fails.
Ours is timed inside tests/tools/sigstore_verify (the root read once, the bundle read and
verified every round); sigstore-python is timed on a parsed bundle, so its figure leaves out
its own bundle parse and ours includes it."""
import pathlib
import statistics
import subprocess
import sys
import time

from sigstore.models import Bundle, TrustedRoot
from sigstore.verify import Verifier
from sigstore.verify.policy import Identity

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIXTURES = ROOT / "tests" / "fixtures" / "sigstore"
TOOL = ROOT / "build" / "release" / "tests" / "tools" / "sigstore_verify"
IDENTITY = "https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1"
ISSUER = "https://token.actions.githubusercontent.com"
PREDICATE = "https://slsa.dev/provenance/v1"


def ours(bundle, rounds):
    out = subprocess.run([str(TOOL), "--bench", str(rounds), str(FIXTURES / "root.json"), str(FIXTURES / bundle),
                          str(FIXTURES / "artifact.bin"), IDENTITY, ISSUER, PREDICATE],
                         check=True, capture_output=True, text=True)
    return float(out.stdout)


def theirs(bundle, rounds):
    verifier = Verifier(trusted_root=TrustedRoot.from_file(str(FIXTURES / "root.json")))
    parsed = Bundle.from_json((FIXTURES / bundle).read_bytes())
    policy = Identity(identity=IDENTITY, issuer=ISSUER)
    start = time.perf_counter()
    for _ in range(rounds):
        verifier.verify_dsse(parsed, policy)
    return (time.perf_counter() - start) / rounds


def main():
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build it with `make build`")
    for bundle in ("bundles/v0.3-certificate.json", "bundles/v0.3-rekor-v2-tsa.json"):
        mine = statistics.median(ours(bundle, 200) for _ in range(3))
        other = statistics.median(theirs(bundle, 50) for _ in range(3))
        print(f"sigstore {bundle}: ours {mine * 1e6:.0f} us, sigstore-python verify_dsse {other * 1e6:.0f} us, "
              f"ratio ours/theirs {mine / other:.3f}")


if __name__ == "__main__":
    main()
