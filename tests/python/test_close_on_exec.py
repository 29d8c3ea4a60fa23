"""Every descriptor the module makes is close-on-exec from its making: a program the process
starts (a credential_process, the user's subprocess or os.system) inherits none of the module's
sockets, pipes or event descriptors. One that did would keep, for as long as it runs, a tunnel's
connection open after the tunnel ended it, or a listener's port taken."""

import json
import os
import sys
import textwrap

import pytest

from peers.sigv4 import TEST_CREDENTIALS
from test_sandbox import in_subprocess

# Records the descriptors it was started with (a JSON object, fd -> what it is) as one line of
# the log file it is given; with "credentials", also answers as a credential_process.
LISTER = """
import json, os, sys, time
held = {}
for name in os.listdir("/proc/self/fd"):
    try:
        held[name] = os.readlink(f"/proc/self/fd/{name}")
    except OSError:  # the listing's own descriptor, closed by now
        pass
with open(sys.argv[1], "a") as log:
    log.write(json.dumps(held) + "\\n")
if sys.argv[2:] == ["credentials"]:
    # Within the refresh window: every signed call asks again.
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 200))
    print(json.dumps({"Version": 1, "AccessKeyId": ACCESS_KEY, "SecretAccessKey": SECRET_KEY, "Expiration": expires}))
"""

# A launch and a session on it, a tunnel with a connection it accepted and relayed, all kept
# open; then a signed call, which runs the credential_process again, and two programs of the
# user's own. Prints how many sockets of the module the process held meanwhile.
PROGRAM = """
import os, socket, subprocess, sys
import tarnwick
R = tarnwick.Region.us_east_1()
sb = tarnwick.Sandbox(R)
session = sb.run(image_identifier={arn!r})
assert session.run_sync(["echo", "hi"]).stdout == "hi\\n"
t = session.tunnel({echo})
host, port = t.local_address.rsplit(":", 1)
c = socket.create_connection((host, int(port)), timeout=30)
c.sendall(b"x")
assert c.recv(1) == b"x"
tarnwick.ControlPlane(R).get(sb.rozuzed_id)
subprocess.run([sys.executable, {lister!r}, {spawned!r}], close_fds=False, check=True)
assert os.system(f"{{sys.executable}} {lister} {system}") == 0
sockets = 0
for name in os.listdir("/proc/self/fd"):
    try:
        sockets += os.readlink(f"/proc/self/fd/{{name}}").startswith("socket:")
    except OSError:  # the listing's own descriptor
        pass
print(sockets - 1)  # less the test's own client
c.close()
t.stop(5)
sb.terminate()
"""


def listings(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def test_no_program_the_process_starts_inherits_a_descriptor_of_the_module(
        tmp_path, control_plane, guest_daemon, guest_services, make_peer_env):
    guest_daemon.serve_launches(control_plane)
    arn = control_plane.add_image("img")
    lister = tmp_path / "lister.py"
    lister.write_text(f"ACCESS_KEY = {TEST_CREDENTIALS.access_key!r}\nSECRET_KEY = {TEST_CREDENTIALS.secret_key!r}\n"
                      + LISTER)
    logs = {name: tmp_path / f"{name}.log" for name in ("credential_process", "subprocess", "os.system")}
    config = tmp_path / "config"
    config.write_text(f"[default]\ncredential_process = {sys.executable} {lister} {logs['credential_process']} "
                      "credentials\n")
    env = dict(make_peer_env(credentials=None), AWS_CONFIG_FILE=str(config))
    program = PROGRAM.format(arn=arn, echo=guest_services.ports["echo"], lister=str(lister),
                             spawned=str(logs["subprocess"]), system=str(logs["os.system"]))
    out, _ = in_subprocess(env, program)
    assert int(out) >= 4, "the module held fewer sockets than the test means to check"

    seen = {name: listings(path) for name, path in logs.items()}
    # The launch's calls, the session's and the last signed call each ran the credential_process.
    assert len(seen["credential_process"]) >= 4
    assert len(seen["subprocess"]) == len(seen["os.system"]) == 1
    for name, runs in seen.items():
        for held in runs:
            # Standard input, output and error, and nothing else.
            assert sorted(held, key=int) == ["0", "1", "2"], (name, held)
