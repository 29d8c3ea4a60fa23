"""Leaving the interpreter while the runtime's workers still wake awaiting tasks: the workers
must stay out of a finalizing interpreter, which would otherwise end them half-way through a
call and abort the process."""
import os
import pathlib
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
import sys

import pytest
from provision_support import clean_env  # noqa: F401

HERE = pathlib.Path(__file__).parent

STORM = """
import asyncio, sys, tempfile
sys.path.insert(0, {here!r})
from provision_support import elf, sidecar, write_cache
import tarnwick
state = tempfile.mkdtemp()
write_cache(state, elf(), sidecar(elf()))
loop = asyncio.new_event_loop()
tasks = [loop.create_task(tarnwick.provision_redave_async(state_dir=state)) for _ in range(64)]
loop.run_until_complete(asyncio.sleep(0.001))
print("leaving")
"""


@pytest.mark.parametrize("run", range(12))
def test_exit_with_wakers_in_flight_is_clean(run, clean_env, tmp_path):
    out = subprocess.run([sys.executable, "-c", STORM.format(here=str(HERE))], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "leaving\n"


# Daemon threads inside each kind of blocking call while the main thread returns: a thread that
# comes back into a finalizing interpreter must wait there for the process to end, never be
# unwound through the module's frames (an abort: "terminate called without an active exception").
DAEMON_THREADS = """
import threading, time, tarnwick
s = tarnwick.Session.direct({url!r}, {token!r})
s.health()
def health():
    while True:
        s.health()
def wait():
    while True:
        s.run(["sleep", "0.05"]).wait()
def completion():
    while True:
        s.run_to_completion(["sh", "-c", "seq 300"], on_output=lambda chunk: None)
def stream():
    while True:
        for item in s.run(["sh", "-c", "for i in $(seq 100); do echo $i; sleep 0.002; done"]).stream():
            pass
for _ in range(3):
    threading.Thread(target={kind}, daemon=True).start()
time.sleep({linger})
print("leaving")
"""


def assert_clean_exits(programs, env):
    """Runs each program in its own interpreter, four at a time: each must reach its last line
    and end with status 0 and nothing on stderr."""
    def run(program):
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60, env=env)

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run, programs))
    bad = [(o.returncode, o.stderr[-500:]) for o in outcomes
           if o.returncode != 0 or o.stderr or not o.stdout.endswith("leaving\n")]
    assert not bad, f"{len(bad)} of {len(outcomes)} exits were not clean: {bad}"


@pytest.mark.parametrize("kind", ["health", "wait", "completion", "stream"])
def test_exit_with_daemon_threads_inside_blocking_calls_is_clean(kind, guest_daemon):
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}
    assert_clean_exits([DAEMON_THREADS.format(url=guest_daemon.url(), token=guest_daemon.agent_token, kind=kind,
                                              linger=0.2 + 0.01 * (i % 10)) for i in range(20)], env)


# The same storm with native work under way on the runtime's threads as the interpreter ends:
# sixteen twins hash a large cached executable on the blocking pool. The process's own exit-time
# cleanup (OpenSSL's among it) runs while those threads are still inside it, so the exit must
# not pull library state out from under them: every exit, wherever it lands in the hashing, is
# a quiet one.
HASHING = """
import asyncio, time, tarnwick
loop = asyncio.new_event_loop()
tasks = [loop.create_task(tarnwick.provision_redave_async(state_dir={state!r})) for _ in range(16)]
loop.run_until_complete(asyncio.sleep(0))
time.sleep({delay})
print("leaving")
"""


@pytest.fixture(scope="module")
def large_cache(tmp_path_factory):
    """A state directory whose cache holds a valid 8 MiB executable (hashing it takes a while)."""
    from provision_support import elf, sidecar, write_cache

    state = str(tmp_path_factory.mktemp("large-cache"))
    data = elf(size=8 << 20)
    write_cache(state, data, sidecar(data))
    return state


@pytest.mark.parametrize("delay", [0, 0.001, 0.005, 0.02, 0.1])
def test_exit_while_the_blocking_pool_hashes_is_clean(delay, clean_env, large_cache):
    env = {**os.environ, "PYTHONPATH": ":".join(sys.path)}
    assert_clean_exits([HASHING.format(state=large_cache, delay=delay)] * 24, env)


# Requests over TLS in flight as the main thread returns: awaited twins left pending on a loop
# that no longer runs, and daemon threads inside blocking calls. Their handshakes, reads and
# writes are OpenSSL's work on the runtime's threads.
TLS_IN_FLIGHT = """
import asyncio, threading, time, tarnwick
s = tarnwick.Session.direct({url!r}, {token!r})
s.health()
def requests():
    while True:
        s.health()
        s.run_to_completion(["sh", "-c", "seq 200"], on_output=lambda chunk: None)
        tarnwick.Session.direct({url!r}, {token!r}).health()  # a new connection: a handshake
for _ in range(3):
    threading.Thread(target=requests, daemon=True).start()
loop = asyncio.new_event_loop()
fresh = [tarnwick.Session.direct({url!r}, {token!r}) for _ in range(4)]
tasks = [loop.create_task(c.health_async()) for c in [s] * 8 + fresh]
loop.run_until_complete(asyncio.sleep({linger}))
print("leaving")
"""


def test_exit_with_tls_requests_in_flight_is_clean(guest_daemon, make_peer_env):
    env = {**make_peer_env(), "PYTHONPATH": ":".join(sys.path)}
    programs = [TLS_IN_FLIGHT.format(url=guest_daemon.url("https"), token=guest_daemon.agent_token,
                                     linger=0.002 * (i % 5) + 0.05 * (i % 2)) for i in range(20)]
    assert_clean_exits(programs, env)


# Bytes flowing through a tunnel over TLS as the main thread returns: the tunnel's connections
# relay, and open their own connections to the daemon, on the runtime's threads. The clients
# live in the test's process, so the traffic goes on while the interpreter finalizes and its
# own threads stand still.
TUNNEL_IN_FLIGHT = """
import sys, time, tarnwick
s = tarnwick.Session.direct({url!r}, {token!r})
t = s.tunnel({port})
print(t.local_address, flush=True)
sys.stdin.readline()  # the test's clients are sending
time.sleep({linger})
print("leaving")
"""


def pump_echoes(address, until, size, per_connection):
    """Sends `size` bytes through the echo service and reads them back, `per_connection` times
    on each connection, on one connection after another (each makes the tunnel open its own
    connection to the daemon: a TLS handshake) until the tunnel goes away or `until` is set."""
    payload = os.urandom(size)
    try:
        while not until.is_set():
            # A connect that finds the listener's queue full waits a second for its retry: past
            # the exit, only a refusal would come of it.
            with socket.create_connection(address, timeout=0.3) as c:
                c.settimeout(10)
                for _ in range(per_connection):
                    c.sendall(payload)
                    got = 0
                    while got < len(payload):
                        chunk = c.recv(1 << 16)
                        if not chunk:
                            return
                        got += len(chunk)
    except OSError:
        pass


def test_exit_with_tunnel_traffic_in_flight_is_clean(guest_daemon, guest_services, make_peer_env):
    env = {**make_peer_env(), "PYTHONPATH": ":".join(sys.path)}

    def run(i):
        program = TUNNEL_IN_FLIGHT.format(url=guest_daemon.url("https"), token=guest_daemon.agent_token,
                                          port=guest_services.ports["echo"], linger=0.005 * (i % 5))
        p = subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
        done = threading.Event()
        pumps = []
        stuck = threading.Timer(60, p.kill)  # one that never prints its address
        stuck.start()
        try:
            host, _, port = p.stdout.readline().strip().rpartition(":")
            if port.isdigit():
                address = (host.strip("[]"), int(port))
                # Connections closed as soon as they are made (each still has the tunnel open, then
                # drop, a TLS connection to the daemon), beside one that carries bulk.
                pumps = [threading.Thread(target=pump_echoes, args=(address, done, *how))
                         for how in [(0, 1)] * 8 + [(1 << 16, 1000)]]
                for t in pumps:
                    t.start()
                time.sleep(0.05)  # bytes on their way through every connection
            out, err = p.communicate("go\n", timeout=60)
        finally:
            stuck.cancel()
            done.set()
            p.kill()
            p.wait()
            for t in pumps:
                t.join()
        return p.returncode, err, out

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run, range(60)))
    bad = [(code, err[-500:]) for code, err, out in outcomes if code != 0 or err or not out.endswith("leaving\n")]
    assert not bad, f"{len(bad)} of {len(outcomes)} exits were not clean: {bad}"
