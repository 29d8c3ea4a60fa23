"""Signatures per second: the C++ SigV4 signer (through the test probe) against botocore's
SigV4Auth, on the same control-plane request, as a ratio.

    .venv/bin/python bench/sigv4_sign.py [--n 20000]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ROOT = pathlib.Path(__file__).resolve().parents[1]
URL = "https://lambda.us-east-1.amazonaws.com/2025-09-09/rozuzeds?maxResults=50&nextToken=ab%2Bcd%3D"
BODY = '{"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:image/x","clientToken":"t-1"}'


def botocore_rate(n):
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token")
    start = time.perf_counter()
    for _ in range(n):
        req = AWSRequest(method="POST", url=URL, headers={"content-type": "application/json"}, data=BODY)
        SigV4Auth(creds, "lambda", "us-east-1").add_auth(req)
    return n / (time.perf_counter() - start)


def cpp_rate(n):
    probe = pathlib.Path(os.environ.get("TARNWICK_HTTP_PROBE", ROOT / "build/release/tests/cpp/tarnwick_http_probe"))
    step = {
        "op": "bench_sign",
        "n": n,
        "method": "POST",
        "url": URL,
        "headers": [["content-type", "application/json"]],
        "body": BODY,
        "sign": {"access_key": "AKIDEXAMPLE", "secret_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                 "token": "session-token", "region": "us-east-1", "service": "lambda"},
    }
    out = subprocess.run([str(probe)], input=json.dumps({"threads": 1, "steps": [step]}).encode(),
                         capture_output=True, check=True)
    [result] = json.loads(out.stdout)
    if not result.get("ok"):
        sys.exit(f"probe failed: {result}")
    return n / result["elapsed_s"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=20000)
    args = parser.parse_args()
    botocore_rate(200)  # warm-up
    py = botocore_rate(args.n)
    cpp = cpp_rate(args.n)
    print(f"botocore SigV4Auth: {py:,.0f} signatures/s")
    print(f"tarnwick C++ signer: {cpp:,.0f} signatures/s")
    print(f"ratio (C++ / botocore): {cpp / py:.1f}")


if __name__ == "__main__":
    main()
