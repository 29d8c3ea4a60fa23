"""A longer tour of tarnwick, against local stand-ins of the services.

`make demo` runs this after the quickstart. It starts the control-plane stand-in on loopback (TLS under the real
host name, signatures checked) and a guest-daemon stand-in that serves every VM it launches,
points the library at them, administers a few VMs and images by identifier, then drives one
sandbox through its whole life. Nothing leaves this machine: the connection to
lambda.us-east-1.amazonaws.com is made to 127.0.0.1, and the credentials are static test
ones.
"""

import asyncio
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import tarnwick  # noqa: E402
from peers.guest_daemon import GuestDaemonStandIn  # noqa: E402
from peers.guest_http import GuestHttpService  # noqa: E402
from peers.guest_services import GuestServices  # noqa: E402
from peers.standalone import running_stand_ins  # noqa: E402


def step(title):
    print()
    print(f"== {title}")


def show_vm(vm):
    started = "never" if vm.started_at is None else f"{vm.started_at:.0f} (Unix seconds)"
    print(f"   {vm!r}")
    print(f"     image      {vm.image_arn} version {vm.image_version}")
    print(f"     endpoint   {vm.endpoint}")
    print(f"     started at {started}")
    if vm.terminated_at is not None:
        print(f"     ended at   {vm.terminated_at:.0f} (Unix seconds)")
    if vm.state_reason:
        print(f"     reason     {vm.state_reason}")


def use_stand_ins(env):
    # Only the stand-ins' environment: no AWS profile or key of this machine may leak in.
    for key in [k for k in os.environ if k.startswith("AWS_")]:
        del os.environ[key]
    os.environ.update(env)


def main():
    with running_stand_ins(aws=True, buckets=(DEMO_BUCKET,), daemon=True) as peers:
        cp = peers.control_plane
        use_stand_ins(peers.env)
        print(f"tarnwick {tarnwick.__version__}")
        print(f"Control-plane stand-in on 127.0.0.1:{cp.port}, answering as {cp.host()} over TLS")
        print(f"TARNWICK_CONNECT_TO={os.environ['TARNWICK_CONNECT_TO'].split(',')[0]},...")

        step("Preflight: can a launch in this region proceed?")
        report = tarnwick.preflight()
        print(f"   {report!r}")
        for check in report.checks:
            print(f"     {check.name:<12} {'ok' if check.ok else 'FAILED'}  {check.detail}")

        step("A task's own Dockerfile, wrapped so the image pipeline can build it")
        task = "FROM public.ecr.aws/docker/library/python:3.12-slim\nUSER app\nWORKDIR /srv\n"
        wrapped = tarnwick.wrap_dockerfile(task, inherit_workdir=True)
        print("   " + wrapped.rstrip("\n").replace("\n", "\n   "))
        print(f"   egress posture of a launch with egress on: {tarnwick.egress_posture_for(egress=True)}")

        # What the service already holds: one image with two versions, and two VMs of it.
        image = cp.add_image("quickstart-web", versions=("1.0", "2.0"))
        cp.add_image("quickstart-worker")
        first = cp.add_vm(image=image, image_version="2.0", state="RUNNING")
        cp.add_vm(image=image, image_version="1.0", state="SUSPENDED")

        plane = tarnwick.ControlPlane(tarnwick.Region.us_east_1())
        step(f"{plane!r}: list the VMs")
        for summary in plane.list():
            print(f"   {summary.id}  {summary.state:<10} version {summary.image_version}")

        step(f"get {first}")
        show_vm(plane.get(first))

        # The registry of named VMs: one JSON file per name, shared with the command-line tool.
        state_dir = tempfile.mkdtemp(prefix="tarnwick-demo-")
        registry = tarnwick.NameRegistry(state_dir)
        running = plane.get(first)
        step(f"name it \"web\" in {registry!r}")
        record = tarnwick.NameRecord("web", running.id, running.endpoint, "demo-agent-token",
                                     tarnwick.Region.us_east_1())
        registry.put(record)
        for named in registry.list():
            print(f"   {named!r}")
        with open(os.path.join(registry.directory, "web.json")) as f:
            print("   " + f.read().replace("demo-agent-token", "<redacted>").replace("\n", "\n   "))

        step("suspend it, then wait for SUSPENDED")
        plane.suspend(first)
        vm = plane.wait_for_state(first, ["SUSPENDED"], poll_interval=0.2, timeout=30)
        print(f"   now {vm.state}")

        step("resume it, then wait for RUNNING")
        plane.resume(first)
        vm = plane.wait_for_state(first, ["RUNNING"], fail_on=["TERMINATED"], poll_interval=0.2, timeout=30)
        print(f"   now {vm.state}")

        step("terminate it (awaited this time), then wait for TERMINATED")

        async def terminate():
            await plane.terminate_async(first)
            return await plane.wait_for_state_async(first, ["TERMINATED"], poll_interval=0.2, timeout=30)

        vm = asyncio.run(terminate())
        show_vm(vm)
        print(f"   released its names: {registry.release_by_vm(first)}")

        step("a terminated VM cannot be resumed")
        try:
            plane.resume(first)
        except tarnwick.WindowClosedError as e:
            print(f"   WindowClosedError: {e}")

        step("list the images and the versions of one")
        for img in plane.list_images():
            print(f"   {img.name:<18} {img.state:<10} {img.image_arn}")
        for version in plane.list_image_versions(image):
            print(f"   {version!r}  memory {version.minimum_memory_mib} MiB")

        step("retire version 1.0 of quickstart-web (read back to prove it)")
        print(f"   {plane.set_image_version_status(image, '1.0', 'INACTIVE')!r}")

        sandbox_life(image)
        verified_tunnel(image)
        port_forward(image)
        ensure_and_launch(peers)
        agent_vm(peers)
        run_in_a_vm(peers)

        requests = cp.requests()
        signed = sum(1 for r in requests if r.signature_ok)
        print()
        print(f"The stand-in answered {len(requests)} requests; {signed} carried a SigV4 signature it verified.")
        shutil.rmtree(state_dir)


def sandbox_life(image):
    """One sandbox: launch, suspend, resume and tear down, each step under the sandbox's lock."""
    sandbox = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    step(f"a sandbox: {sandbox!r}")
    session = sandbox.run(image_identifier=image)
    print(f"   launched and bootstrapped: {sandbox!r}")
    print(f"   endpoint {sandbox.endpoint}, token installed {sandbox.token_installed}")
    result = session.run_sync(["uname", "-s"])
    print(f"   {session!r} ran `uname -s`: exit {result.exit_code}, stdout {result.stdout.strip()!r}")

    step("suspend it, then resume it")
    print(f"   suspend() -> {sandbox.suspend()}")
    resumed = sandbox.resume()
    print(f"   resume()  -> {sandbox.lifecycle}; the session minted {resumed.proxy_mint_count} proxy token(s) so far")
    print(f"   and it still runs commands: {resumed.run_sync(['echo', 'thawed']).stdout.strip()!r}, "
          f"now {resumed.proxy_mint_count} token(s)")

    step("hand a second one off with detach(); the adopter sees the same VM")
    other = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    other.run(image_identifier=image)
    handed = other.detach()
    print(f"   {handed!r}")
    adopted = tarnwick.Sandbox.adopt(handed.region, handed.rozuzed_id, handed.endpoint, handed.agent_token)
    print(f"   adopted: {adopted!r}, adopted={adopted.adopted}")

    state_dir = tempfile.mkdtemp(prefix="tarnwick-demo-names-")
    registry = tarnwick.NameRegistry(state_dir)
    step(f"register the first one's VM by name in {registry!r}, then adopt it by that name")
    print(f"   {registry.register('quickstart-box', sandbox)!r}")
    for named in registry.list():
        print(f"   listed: {named.name} -> {named.rozuzed_id} ({named.egress_posture})")
    by_name = tarnwick.Sandbox.from_name(tarnwick.Region.us_east_1(), "quickstart-box", registry)
    print(f"   from_name: {by_name!r}, the same VM: {by_name.rozuzed_id == sandbox.rozuzed_id}")
    by_name.detach()  # the first sandbox tears it down below

    step("terminate both and read the reports")
    for s in (sandbox, adopted):
        report = s.terminate()
        print(f"   {report!r}")
        print(f"   {report.to_dict()}")
    print(f"   released its names: {registry.release_by_vm(sandbox.rozuzed_id)}")
    shutil.rmtree(state_dir)


def verified_tunnel(image):
    """A local port whose connections reach an echo service on a guest port, each one first
    proving that the far end is the daemon of the VM launched with this identity."""
    services = GuestServices()
    sandbox = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    try:
        sandbox.run(image_identifier=image, identity=True)
        step(f"a verified tunnel to the echo service on guest port {services.ports['echo']}")
        with sandbox.session.tunnel(services.ports["echo"], verify_identity=sandbox.tunnel_identity) as tunnel:
            print(f"   {tunnel!r}")
            host, port = tunnel.local_address.rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=30) as c:
                c.sendall(b"one round trip")
                print(f"   sent b'one round trip', got back {c.recv(64)!r}")
        report = tunnel.stop()
        print(f"   {report!r}, {report.proxy_token_mints} proxy token(s) minted, ended {report.ended}")
    finally:
        sandbox.terminate()
        services.stop()


def port_forward(image):
    """A local HTTP and WebSocket port that reaches a web server on a guest port through the
    endpoint proxy, each request carrying the session's proxy credential."""
    from websockets.sync.client import connect

    web = GuestHttpService().start()
    sandbox = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    try:
        sandbox.run(image_identifier=image)
        step(f"a port forward to the web server on guest port {web.port}")
        with sandbox.session.port_forward(web.port) as forward:
            print(f"   {forward!r}")
            host, port = forward.local_address.rsplit(":", 1)
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            conn.request("GET", "/hello?from=demo")
            reply = conn.getresponse()
            echoed = json.loads(reply.read())
            conn.close()
            print(f"   GET /hello?from=demo -> {reply.status}; the guest saw {echoed['method']} {echoed['target']}")
            with connect(f"ws://{forward.local_address}/ws") as ws:
                ws.send("hello over a WebSocket")
                print(f"   WebSocket echo: {ws.recv()!r}")
        report = forward.stop()
        print(f"   {report!r}, {report.proxy_token_mints} proxy token(s) minted, ended {report.ended}")
    finally:
        sandbox.terminate()
        web.stop()


DEMO_BUCKET = "tarnwick-demo-artifacts"
# A synthetic aarch64 ELF header: the stand-in never runs the daemon it is handed.
DEMO_REDAVE = b"\x7fELF\x02\x01\x01" + bytes(11) + b"\xb7\x00" + bytes(44)


def ensure_and_launch(peers):
    """An image named after its content: built once through the S3 stand-in (moto), reused
    the second time, then launched."""
    peers.aws_services.create_bucket(DEMO_BUCKET)

    def uploaded(uri):
        bucket, _, key = uri.removeprefix("s3://").partition("/")
        return peers.aws_services.get_object(bucket, key) is not None

    # A build whose artifact never reached the bucket fails, as the service's would.
    peers.control_plane.artifact_exists = uploaded
    project = tempfile.mkdtemp(prefix="tarnwick-demo-project-")
    with open(os.path.join(project, "hello.txt"), "w") as f:
        f.write("hello from the image\n")
    task = "FROM public.ecr.aws/docker/library/python:3.12-slim\nCOPY hello.txt /srv/hello.txt\n"
    kw = dict(name_prefix="quickstart", binary=DEMO_REDAVE, dockerfile=tarnwick.wrap_dockerfile(task),
              s3_bucket=DEMO_BUCKET, build_role_arn="arn:aws:iam::123456789012:role/quickstart-build",
              context_dir=project, s3_key_prefix="demo")
    sandbox = tarnwick.Sandbox(tarnwick.Region.us_east_1())
    step("ensure an image from a small project")
    first = sandbox.ensure_image(**kw)
    print(f"   {first!r}")
    print(f"   {first.image!r}")
    print(f"   artifact {first.artifact_uri}")
    print(f"   in the bucket: {peers.aws_services.list_keys(DEMO_BUCKET)}")
    again = tarnwick.Sandbox(tarnwick.Region.us_east_1()).ensure_image(**kw)
    print(f"   the same inputs again: {again!r}")

    step("launch from the ensured image")
    session = sandbox.run()
    print(f"   {sandbox!r} launched {sandbox.launch_image_arn}")
    print(f"   it runs commands: {session.run_sync(['echo', 'built']).stdout.strip()!r}")
    print(f"   {sandbox.terminate()!r}")
    shutil.rmtree(project)


def agent_vm(peers):
    """A VM with a coding agent in it: its content-addressed image ensured, launched with
    egress, given Bedrock access with a token minted locally from the demo's static
    credentials, and prompted once. The agent itself cannot run here: the daemon stand-in
    answers its command (and the hand-off's chown) with a scripted outcome."""
    daemon = peers.guest_daemon
    vm = tarnwick.AgentVm(tarnwick.Region.us_east_1(), [tarnwick.AgentSpec.claude_code()])
    step(f"an agent VM: {vm!r}")
    print(f"   carries {[spec.agent for spec in vm.agents]}; its Dockerfile has {len(vm.dockerfile().splitlines())} "
          "lines")
    kw = dict(binary=DEMO_REDAVE, build_role_arn="arn:aws:iam::123456789012:role/quickstart-build")
    print(f"   image name {vm.image_name(**kw)}; found before the ensure: {vm.find_image(**kw)}")
    ensured = vm.ensure_image(s3_bucket=DEMO_BUCKET, **kw)
    print(f"   {ensured!r}, artifact {ensured.artifact_uri}")

    step("launch it with egress, install Bedrock access, prompt it")
    session = vm.launch(image_identifier=ensured.image.identifier)
    print(f"   {vm!r} on {session!r}")
    daemon.exec_settings.substitutes[("chown -R 1000:1000 /workspace",)] = ["exit 0"]
    token = vm.install_access()
    print(f"   installed {token!r}: good for {token.expires_at - time.time():.0f} s more")
    with open(daemon.guest_path("/workspace/.agent-vm.json")) as f:
        print(f"   the VM's marker: {json.dumps(json.load(f))}")
    task = "summarise the repository"
    command = vm.agents[0].headless_command.replace("<TASK>", task)
    daemon.exec_settings.substitutes[(command,)] = ["echo 'The repository holds one README.'; exit 0"]
    result = vm.prompt_sync("claude-code", task, timeout=60.0)
    print(f"   prompt_sync -> {result!r}")
    print(f"   the agent answered {result.stdout.strip()!r}")
    print(f"   {vm.terminate()!r}; now {vm!r}")


def run_in_a_vm(peers):
    """Attach to a running VM with the caller's credentials and run commands in it: the
    daemon stand-in plays the VM's guest daemon behind the endpoint proxy, admitting only
    proxy tokens the control plane minted for this VM."""
    daemon = GuestDaemonStandIn(peers.tls).start()
    try:
        vm = peers.control_plane.add_vm(state="RUNNING")
        daemon.bind_proxy(peers.control_plane, vm)
        endpoint = peers.control_plane.vm(vm).endpoint
        session = tarnwick.Session.attach(tarnwick.Region.us_east_1(), vm, endpoint, daemon.agent_token)
        step(f"attach to {vm}: {session!r}")
        print(f"   proxy tokens minted so far: {session.proxy_mint_count}")

        step("run_sync: start, wait, ack")
        result = session.run_sync(["sh", "-c", "echo hello from the guest; echo to stderr >&2; exit 3"], timeout=30)
        print(f"   {result!r}")
        print(f"   stdout {result.stdout!r}, stderr {result.stderr!r}, ok {result.ok}")

        step("run with stdin, feed it, then wait and ack through a handle rebuilt from the id")
        handle = session.run(["sh", "-c", "read line; echo got $line"], stdin=True)
        ack = handle.write_stdin(b"a line\n", eof=True)
        print(f"   {handle!r}: {ack!r}")
        print(f"   {session.exec(handle.exec_id).wait_and_ack(timeout=30).stdout!r}")

        step("follow a command's output as it arrives; spawn another as two byte iterators")
        ticker = session.run(["sh", "-c", "for i in 1 2 3; do echo tick $i; sleep 0.2; done"])
        for item in ticker.stream():
            print(f"   {item!r}" + (f" {item.text()!r}" if item.kind == "output" else ""))
        proc = session.spawn(["sh", "-c", "echo out; echo err >&2; exit 2"])
        out, err = b"".join(proc.stdout), b"".join(proc.stderr)
        print(f"   {proc!r}: stdout {out!r}, stderr {err!r}, exit {proc.wait(timeout=30).exit_code}")

        step("run to completion, printing output as it comes, inside a keep_awake block")
        with session.keep_awake(interval=1) as awake:
            done = session.run_to_completion(
                "for i in 1 2 3; do echo tick $i; sleep 0.2; done", shell=True,
                on_output=lambda chunk: print(f"   [{chunk.stream}] {chunk.data.decode().rstrip()}"))
            print(f"   {done!r}, notes {done.notes}; {awake!r}")
        print(f"   {awake.wait()!r}")

        step("a backgrounded child outlives its command; procs shows it and kill ends it")
        background = session.run(["sh", "-c", "sleep 30 >/dev/null 2>&1 & echo started"])
        print(f"   {background.wait(timeout=30)!r}")
        for group in session.procs():
            print(f"   {group!r}")
            if group.child_exited and group.pids:
                print(f"   kill {group.exec_id}: {session.kill(group.exec_id)}")

        step("sync a small tree into /workspace, change it, sync again, bring a file back")
        local = tempfile.mkdtemp(prefix="tarnwick-demo-")
        try:
            os.makedirs(os.path.join(local, "src"))
            for name, text in (("README", "demo tree\n"), ("src/main.py", "print('hi')\n")):
                with open(os.path.join(local, name), "w") as f:
                    f.write(text)
            print(f"   {session.sync_dir(local)!r}")
            print(f"   {session.sync_dir(local)!r}")
            os.remove(os.path.join(local, "README"))
            print(f"   {session.sync_dir(local)!r}")
            back = os.path.join(local, "back")
            for item in session.download_dir("/workspace", back, ["src/*.py"]):
                print(f"   {item!r}: {open(os.path.join(back, item.path)).read()!r}")
            print(f"   exists /workspace/README: {session.file_exists('/workspace/README')}")
        finally:
            shutil.rmtree(local)
        print(f"   proxy tokens minted in all: {session.proxy_mint_count}")
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
