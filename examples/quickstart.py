"""Quickstart: one sandbox's whole journey, against local stand-ins of the services.

`make demo` runs this. It starts a control-plane stand-in (TLS under the real host name,
signatures checked), an S3 stand-in and a guest-daemon stand-in that serves every VM the
control plane launches, then: builds an image from a small project, launches a sandbox from
it, runs a command with its output streamed, moves files and a tree, syncs a workspace,
reaches a guest port through a verified tunnel and a port forward, names the VM and adopts it
from the name in a second process, prices the run, and tears it all down. Nothing leaves this
machine: every service address resolves to 127.0.0.1 and the credentials are static test ones.
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import tarnwick  # noqa: E402
from peers.guest_http import GuestHttpService  # noqa: E402
from peers.guest_services import GuestServices  # noqa: E402
from peers.standalone import running_stand_ins  # noqa: E402

REGION = tarnwick.Region.us_east_1()
BUCKET = "tarnwick-demo-artifacts"
# A synthetic aarch64 ELF header: the stand-in never runs the daemon it is handed.
REDAVE = b"\x7fELF\x02\x01\x01" + bytes(11) + b"\xb7\x00" + bytes(44)


def step(title):
    print(f"\n== {title}")


def main():
    with running_stand_ins(aws=True, buckets=(BUCKET,), daemon=True) as peers:
        for key in [k for k in os.environ if k.startswith("AWS_")]:
            del os.environ[key]
        os.environ.update(peers.env)
        peers.aws_services.create_bucket(BUCKET)
        work = tempfile.mkdtemp(prefix="tarnwick-demo-")
        services, web = GuestServices(), GuestHttpService().start()
        try:
            journey(peers, work, services, web)
        finally:
            services.stop()
            web.stop()
            shutil.rmtree(work)


def journey(peers, work, services, web):
    print(f"tarnwick {tarnwick.__version__}; stand-ins on 127.0.0.1")
    started = time.monotonic()

    step("build an image from a small project (uploaded to S3, built by the control plane)")
    project = os.path.join(work, "project")
    os.makedirs(project)
    with open(os.path.join(project, "app.py"), "w") as f:
        f.write("print('hello from the image')\n")
    dockerfile = tarnwick.wrap_dockerfile("FROM public.ecr.aws/docker/library/python:3.12-slim\n"
                                          "COPY app.py /srv/app.py\n")
    sandbox = tarnwick.Sandbox(REGION)
    ensured = sandbox.ensure_image(name_prefix="demo", binary=REDAVE, dockerfile=dockerfile, s3_bucket=BUCKET,
                                   build_role_arn="arn:aws:iam::123456789012:role/demo-build",
                                   context_dir=project)
    print(f"   {ensured!r}")

    step("launch a sandbox from it, with a tunnel identity")
    session = sandbox.run(identity=True)
    print(f"   {sandbox!r}")

    step("run a command, its output streamed as it arrives")
    process = session.spawn(["sh", "-c", "for i in 1 2 3; do echo line $i; sleep 0.1; done"])
    for chunk in process.stdout:
        print(f"   stdout: {chunk!r}")
    print(f"   {process.wait(timeout=30)!r}")

    step("upload a file, download a tree")
    session.upload_file("/workspace/notes/hello.txt", b"hi from the host\n")
    back = os.path.join(work, "back")
    for item in session.download_dir("/workspace/notes", back, ["*.txt"]):
        print(f"   {item!r}")

    step("sync a workspace twice: the second pass moves nothing")
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "src"))
    for name, text in (("README", "demo\n"), ("src/main.py", "print('hi')\n")):
        with open(os.path.join(tree, name), "w") as f:
            f.write(text)
    print(f"   {session.sync_dir(tree)!r}")
    print(f"   {session.sync_dir(tree)!r}")

    step("reach guest ports: a verified tunnel to an echo service, a port forward to a web server")
    with session.tunnel(services.ports["echo"], verify_identity=sandbox.tunnel_identity) as tunnel:
        host, port = tunnel.local_address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=30) as conn:
            conn.sendall(b"ping through the tunnel")
            print(f"   tunnel echo: {conn.recv(64)!r}")
    print(f"   {tunnel.stop()!r}")
    with session.port_forward(web.port) as forward:
        host, port = forward.local_address.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/hello?from=demo")
        reply = conn.getresponse()
        seen = json.loads(reply.read())
        conn.close()
        print(f"   port forward: HTTP {reply.status}; the guest saw {seen['method']} {seen['target']}")
    print(f"   {forward.stop()!r}")

    step("name the VM, then adopt it by name from a second process")
    state_dir = os.path.join(work, "state")
    registry = tarnwick.NameRegistry(state_dir)
    print(f"   {registry.register('demo-web', sandbox)!r}")
    adopter = ("import tarnwick\n"
               f"vm = tarnwick.Sandbox.from_name(tarnwick.Region.us_east_1(), 'demo-web', "
               f"tarnwick.NameRegistry({state_dir!r}))\n"
               "print(vm, vm.session.run_sync(['echo', 'adopted']).stdout.strip())\n"
               "vm.detach()\n")
    out = subprocess.run([sys.executable, "-c", adopter], capture_output=True, text=True, timeout=60, check=True)
    print(f"   second process: {out.stdout.strip()}")

    step("price the run with the cost model")
    report = tarnwick.estimate_run(tarnwick.SizeClass.default_class(),
                                   running_seconds=time.monotonic() - started, label="demo")
    print("   " + str(report).replace("\n", "\n   "))

    step("tear down and read the report")
    print(f"   {sandbox.terminate()!r}")
    print(f"   released names: {registry.release_by_vm(sandbox.rozuzed_id)}")


if __name__ == "__main__":
    main()
