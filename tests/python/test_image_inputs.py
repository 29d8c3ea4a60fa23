"""The image-build inputs read back by independent tools: the artifact zip by Python's zipfile
and Info-ZIP, the digests by hashlib from their framing, the default Dockerfiles and the
Dockerfile readers by the `dockerfile` package (the Go parser); driven through image_inputs."""

import hashlib
import json
import os
import random
import struct
import subprocess
import zipfile

import dockerfile
import pytest

from build_tools import tool

AARCH64_ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + b"\xb7\x00" + b"\0" * 44
REF = "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"
ECOSYSTEMS = [("pyproject.toml", "uv.lock"), ("package.json", "package-lock.json"), ("Cargo.toml", "Cargo.lock")]


def run(op, **args):
    done = subprocess.run([tool("image_inputs")], input=json.dumps({"op": op, **args}), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def project(tmp_path):
    """A daemon file, a uv project and a build context with a nested .dockerignore, a symlink,
    a non-ASCII name and an ignored tree."""
    daemon = tmp_path / "redave"
    daemon.write_bytes(AARCH64_ELF)
    proj = tmp_path / "proj"
    proj.mkdir()
    (proj / "pyproject.toml").write_text("[project]\nname = 'x'\n")
    (proj / "uv.lock").write_text("version = 1\n")
    ctx = tmp_path / "ctx"
    (ctx / "src" / "pkg").mkdir(parents=True)
    (ctx / "src" / "pkg" / "mod.py").write_text("print('hi')\n" * 50)
    (ctx / "src" / ".dockerignore").write_text("*\n")
    (ctx / "a.txt").write_text("A")
    (ctx / "über.txt").write_text("umlaut")
    (ctx / "data.bin").write_bytes(random.Random(7).randbytes(70_000))
    (ctx / "logs").mkdir()
    (ctx / "logs" / "x.log").write_text("drop")
    (ctx / "Dockerfile").write_text("FROM ignored\n")
    (ctx / ".dockerignore").write_text("logs\n*.tmp\n")
    (ctx / "junk.tmp").write_text("drop")
    os.symlink("a.txt", ctx / "link")
    return {"binary_path": str(daemon), "project_dir": str(proj), "context_dir": str(ctx), "root": tmp_path}


def pack(project, **extra):
    args = {k: v for k, v in project.items() if k != "root"}
    args.setdefault("out", str(project["root"] / "artifact.zip"))
    args.update(extra)
    answer = run("pack", **args)
    assert answer["ok"], answer
    return answer


def test_zipfile_and_info_zip_read_every_entry(project):
    answer = pack(project)
    path = project["root"] / "artifact.zip"
    names = ["Dockerfile", "redave", "pyproject.toml", "uv.lock", "a.txt", "data.bin", "src/.dockerignore",
             "src/pkg/mod.py", "über.txt"]
    assert answer["entries"] == names[4:]
    assert answer["warnings"] == ["skipped link: it is a symlink, which the build artifact cannot carry; "
                                  "copy the file it points to into the context instead"]
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        infos = z.infolist()
        assert [i.filename for i in infos] == names
        for i in infos:
            assert i.compress_type == zipfile.ZIP_DEFLATED
            assert i.date_time == (1980, 1, 1, 0, 0, 0)
            assert i.create_system == 3
            mode = 0o755 if i.filename == "redave" else 0o644
            assert i.external_attr == (0o100000 + mode) << 16, i.filename
            assert bool(i.flag_bits & 0x800) == (not i.filename.isascii()), i.filename
            assert not i.is_dir()
        assert z.read("redave") == AARCH64_ELF
        assert z.read("Dockerfile").decode() == answer["dockerfile"]
        assert z.read("data.bin") == (pathlib_read(project, "ctx/data.bin"))
    tested = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout
    listing = subprocess.run(["zipinfo", "-1", str(path)], capture_output=True, text=True, check=True)
    assert listing.stdout.splitlines() == names
    long = subprocess.run(["zipinfo", "-l", str(path)], capture_output=True, text=True, check=True).stdout
    assert "-rwxr-xr-x" in long and "defN 80-Jan-01 00:00 redave" in long


def pathlib_read(project, rel):
    return (project["root"] / rel).read_bytes()


def test_packs_are_identical_after_touching_times_and_modes(project):
    first = pack(project, out=str(project["root"] / "one.zip"))
    ctx = project["root"] / "ctx"
    for path in [ctx / "a.txt", ctx / "src" / "pkg" / "mod.py", project["root"] / "proj" / "uv.lock"]:
        os.utime(path, (1_000_000, 2_000_000))
        os.chmod(path, 0o600)
    second = pack(project, out=str(project["root"] / "two.zip"))
    assert (project["root"] / "one.zip").read_bytes() == (project["root"] / "two.zip").read_bytes()
    assert first["image_name"] == second["image_name"]


def test_zip64_records_when_offsets_and_counts_outgrow_their_fields(project):
    # Limits lowered so that a small archive takes the zip64 forms a 4 GiB one would need.
    ctx = project["root"] / "ctx"
    for n in range(40):
        (ctx / f"many-{n:02}.txt").write_text(f"file {n}\n" * n)
    small = pack(project, out=str(project["root"] / "plain.zip"))
    big = pack(project, out=str(project["root"] / "z64.zip"), zip64_offset=3000, zip64_count=20)
    plain = (project["root"] / "plain.zip").read_bytes()
    z64 = (project["root"] / "z64.zip").read_bytes()
    assert b"PK\x06\x06" in z64 and b"PK\x06\x07" in z64 and b"PK\x06\x06" not in plain
    assert big["zip_size"] > small["zip_size"]
    with zipfile.ZipFile(project["root"] / "plain.zip") as a, zipfile.ZipFile(project["root"] / "z64.zip") as b:
        assert b.testzip() is None
        assert [i.filename for i in a.infolist()] == [i.filename for i in b.infolist()]
        for i in b.infolist():
            assert b.read(i) == a.read(i.filename)
        assert any(i.header_offset >= 3000 for i in b.infolist())
        # Entries below the lowered field limit keep their plain central records.
        assert b.infolist()[0].extra == b""
    tested = subprocess.run(["unzip", "-t", str(project["root"] / "z64.zip")], capture_output=True, text=True)
    assert tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout + tested.stderr


def frame(b):
    return struct.pack(">Q", len(b)) + b


def test_digests_follow_their_framing(project):
    answer = pack(project, base_image_version="", log_group="/g", run_hook=12, build_hook=600,
                  repair_guest_identity=True, size_mib=4096, prefix="My Task!")
    h = hashlib.sha256()
    h.update(frame(AARCH64_ELF))
    h.update(frame(answer["dockerfile"].encode()))
    proj = project["root"] / "proj"
    for name in ("pyproject.toml", "uv.lock"):
        h.update(frame(name.encode()) + frame((proj / name).read_bytes()))
    h.update(frame(b"tarnwick-build-context/1") + struct.pack(">Q", len(answer["entries"])))
    ctx = project["root"] / "ctx"
    for name in answer["entries"]:
        h.update(frame(name.encode()) + struct.pack(">I", 0o644) + frame((ctx / name).read_bytes()))
    assert h.hexdigest() == answer["context_digest"]

    r = hashlib.sha256()
    r.update(frame(b"tarnwick-ensure-image/2") + frame(answer["context_digest"].encode()) + frame(b"al2023-1"))
    r.update(frame(struct.pack(">I", 4096)))
    r.update(frame(b"baseImageVersion") + frame(b"\x01") + frame(b""))
    r.update(frame(b"repairGuestIdentity") + frame(b"\x01") + frame(b"inheritWorkdir") + frame(b"\x00"))
    r.update(frame(b"rozuzedHooks") + frame(struct.pack(">I", 12)))
    r.update(frame(b"rozuzedImageHooks") + frame(struct.pack(">I", 600)))
    r.update(frame(b"logGroup") + frame(b"\x01") + frame(b"/g") + frame(b"logStream") + frame(b"\x00"))
    assert r.hexdigest() == answer["recipe_digest"]
    assert answer["image_name"] == "My-Task-" + answer["recipe_digest"][:12]


def test_names_follow_hashed_inputs_only(project):
    base = pack(project)["image_name"]
    assert pack(project, tags={"team": "x"}, name="other")["image_name"] == base
    assert pack(project, log_stream="s", log_group="/g")["image_name"] != base
    (project["root"] / "ctx" / "a.txt").write_text("B")
    assert pack(project)["image_name"] != base


EXPECTED_INSTRUCTIONS = {
    (None, None): ["FROM", "COPY", "RUN", "ENV", "ENV", "EXPOSE", "ENTRYPOINT", "CMD"],
    ("/workspace", None): ["FROM", "COPY", "RUN", "RUN", "WORKDIR", "ENV", "ENV", "EXPOSE", "ENTRYPOINT", "CMD"],
}


@pytest.mark.parametrize("workdir,ecosystem", [(None, None), ("/workspace", None), (None, 0), (None, 1), (None, 2)])
def test_default_dockerfiles_parse_into_the_expected_instructions(workdir, ecosystem):
    text = run("default_dockerfile", port=9000, workdir=workdir, ecosystem=ecosystem)["dockerfile"]
    parsed = dockerfile.parse_string(text)
    got = [(c.cmd, c.value, c.json) for c in parsed]
    want = [("FROM", (REF,), False), ("COPY", ("redave", "/redave"), False), ("RUN", ("chmod 0755 /redave",), False)]
    w = workdir or ("/project" if ecosystem is not None else None)
    if w:
        want += [("RUN", (f"mkdir -p {w}",), False), ("WORKDIR", (w,), False)]
    if ecosystem is not None:
        manifest, lockfile = ECOSYSTEMS[ecosystem]
        want.append(("COPY", (manifest, lockfile, "./"), False))
        install = [c for c in parsed if c.cmd == "RUN"][-1].value[0]
        assert install.startswith("dnf -y --setopt=install_weak_deps=0 install ")
        assert install.endswith(("uv sync --locked", "npm ci", "cargo fetch --locked"))
        want.append(("RUN", (install,), False))
    want += [("ENV", ("REDAVE_PORT", "9000"), False), ("ENV", ("REDAVE_LOG", "info"), False),
             ("EXPOSE", ("9000",), False), ("ENTRYPOINT", (), True), ("CMD", ("/redave",), True)]
    assert got == want
    assert text.endswith('CMD ["/redave"]\n') and not text.endswith("\n\n")
    if (workdir, ecosystem) in EXPECTED_INSTRUCTIONS:
        assert [c.cmd for c in parsed] == EXPECTED_INSTRUCTIONS[(workdir, ecosystem)]


def one_line_dockerfile(rng):
    words = ["img:1", "--platform=linux/arm64", "AS", "b", "x", "[]", "[ ]", '["/redave"]', '["a", "b"]',
             "--from=b", "/redave", "sh -c 'echo hi'"]
    lines = []
    for _ in range(rng.randint(1, 6)):
        cmd = rng.choice(["FROM", "from", "CMD", "cmd", "ENTRYPOINT", "Entrypoint", "RUN", "WORKDIR"])
        args = " ".join(rng.choice(words) for _ in range(rng.randint(1 if cmd.upper().startswith("FROM") else 0, 3)))
        if cmd.upper() in ("CMD", "ENTRYPOINT"):
            # An exec form alone on its line: the Go parser also reads "[] x" as the empty exec
            # form, where our reader (by design) does not.
            args = rng.choice(["[]", "[ ]", '["/redave"]', '[ "a" ]', "", "/redave --flag", "sh -c 'x y'"])
        if cmd.upper() == "FROM" and args.startswith("--") and rng.random() < 0.5:
            args += " base:2"
        lines.append(f"{cmd} {args}".rstrip())
    return "\n".join(lines) + "\n"


def parser_view(text):
    parsed = dockerfile.parse_string(text)
    froms = [c for c in parsed if c.cmd.upper() == "FROM"]
    base = None
    if froms:
        # The parser takes leading "--" words as flags; the first remaining word is the base.
        base = next((v for v in froms[0].value if not v.startswith("--")), None)
    last = {}
    for c in parsed:
        if c.cmd.upper() in ("CMD", "ENTRYPOINT"):
            last[c.cmd.upper()] = c
    return base, last


def test_readers_agree_with_the_go_parser_on_one_line_instructions():
    rng = random.Random(25)
    texts = [one_line_dockerfile(rng) for _ in range(500)]
    for text, ours in zip(texts, run("readers", dockerfiles=texts)["results"]):
        base, last = parser_view(text)
        assert ours["from"] == base, text
        for key, cmd in (("entrypoint", "ENTRYPOINT"), ("cmd", "CMD")):
            theirs = last.get(cmd)
            assert (ours[key] is not None) == (theirs is not None), text
            if theirs is not None:
                assert ours[key] == theirs.original.split(None, 1)[1] if " " in theirs.original else ours[key] == ""
                assert ours[f"{key}_empty_exec"] == (theirs.json and theirs.value == ()), text
