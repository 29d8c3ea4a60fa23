"""An idle `Sandbox.lifecycle` read (one attempt on the sandbox lock, which nobody holds, and a
new str) against a plain Python property read measured in the same run.

Run with `make bench`. Not a test: it prints figures and fails only if a read fails. The
sandbox is made with static test credentials and never launches, so nothing is sent anywhere."""
import os
import statistics
import sys
import time

# A sandbox is made offline: static credentials, no metadata service, no AWS files.
os.environ.update({"AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE", "AWS_SECRET_ACCESS_KEY": "bench-secret",
                   "AWS_EC2_METADATA_DISABLED": "true", "AWS_CONFIG_FILE": os.devnull,
                   "AWS_SHARED_CREDENTIALS_FILE": os.devnull})

import tarnwick  # noqa: E402


class Plain:
    @property
    def lifecycle(self):
        return "PENDING"


def per_read(obj, n, repeats=5):
    """Median seconds per `obj.lifecycle` read over a few repeats."""
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(n):
            obj.lifecycle
        samples.append((time.perf_counter() - start) / n)
    return statistics.median(samples)


def main():
    sandbox = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    assert sandbox.lifecycle == "PENDING"
    plain = per_read(Plain(), 500_000)
    idle = per_read(sandbox, 200_000)
    print(f"plain Python property read     {plain * 1e6:9.3f} us")
    print(f"idle Sandbox.lifecycle read    {idle * 1e6:9.3f} us")
    print()
    print(f"Sandbox.lifecycle / plain read {idle / plain:8.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
