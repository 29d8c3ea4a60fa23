import asyncio
import os
import subprocess
import sys
import textwrap


def run_fresh(code, prefix=(), timeout=120, preamble=""):
    """Runs code in a fresh interpreter (optionally under a command prefix such as taskset)
    and answers its stdout; fails the test with its stderr when it exits non-zero."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": ":".join(sys.path),
           "AWS_EC2_METADATA_DISABLED": "true", "AWS_CONFIG_FILE": os.devnull,
           "AWS_SHARED_CREDENTIALS_FILE": os.devnull}
    out = subprocess.run([*prefix, sys.executable, "-c", preamble + textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


THREADS = """
import os
def thread_names():
    names = []
    for t in os.listdir('/proc/self/task'):
        try:
            names.append(open(f'/proc/self/task/{t}/comm').read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended after the listing
            pass
    return names
def runtime_threads():
    return thread_names().count('tarnwick-py')
"""


def seconds_on_threads(target, *args, count=2):
    """Runs target(*args) on `count` threads at once; answers the seconds until all ended."""
    import threading
    import time

    threads = [threading.Thread(target=target, args=args) for _ in range(count)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - started


def cancel_after(awaitable, seconds, may_finish=False):
    """Runs the awaitable as a task on a new event loop, cancels it after `seconds` (0: once
    its first step ran) and checks that the cancellation is what ended it (or, with
    `may_finish`, that it ended one way or the other)."""

    async def main():
        task = asyncio.ensure_future(awaitable)
        await asyncio.sleep(seconds)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return
        if not may_finish:
            raise AssertionError("the task ended before it was cancelled")

    asyncio.run(main())


def cancel_when(awaitable, ready, timeout=30.0):
    """Runs the awaitable as a task on a new event loop, cancels it once `ready()` is true
    (polled; a timeout fails the test) and checks that the cancellation is what ended it."""

    async def main():
        task = asyncio.ensure_future(awaitable)
        deadline = asyncio.get_running_loop().time() + timeout
        while not ready():
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("the awaited condition never came")
            await asyncio.sleep(0.02)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return
        raise AssertionError("the task ended before it was cancelled")

    asyncio.run(main())
