"""provision_redave and ProvisionedRedave without the network: the version rule, the caller's
own file, the cache and its sidecar, and the file-system refusals (made with a directory where
a file belongs, since the suite runs as root)."""

import asyncio
import os
import pathlib

import pytest

import tarnwick
from provision_support import REPO, cache_dir, clean_env, elf, sha, sidecar, write_cache  # noqa: F401

BUILD_HINT = "\n  - build one: cargo build --release --package redave --target aarch64-unknown-linux-musl"
ENV_HINTS = ("\n  - unset TARNWICK_REDAVE to provision the release asset instead"
             "\n  - or point it at a real aarch64 redave binary")
FS_HINT = "\n  - the failure is on this machine's filesystem; the platform was not involved"


@pytest.fixture
def binary(tmp_path):
    path = tmp_path / "redave"
    path.write_bytes(elf())
    return path


@pytest.fixture
def offline(clean_env, tmp_path):
    """A release directory with nothing in it: any fetch fails at once, on this machine."""
    empty = tmp_path / "no-releases"
    empty.mkdir()
    clean_env.setenv("TARNWICK_RELEASE_DIR", str(empty))
    return empty


VALID_VERSIONS = [("1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"), ("vv2", "v2"), ("7" * 64, "7" * 64)]
INVALID_VERSIONS = ["", "v", "1..2", ".1", "-1", "+1", "1/2", "1 2", "8" * 65, 'a"b\\c\n']


@pytest.mark.parametrize("given,version", VALID_VERSIONS)
def test_versions_that_follow_the_rule(clean_env, binary, given, version):
    report = tarnwick.provision_redave_report(given, binary=binary)
    assert report.version == version


@pytest.mark.parametrize("given", INVALID_VERSIONS)
def test_versions_that_break_the_rule_are_refused_even_with_a_binary(clean_env, binary, given):
    with pytest.raises(tarnwick.InvalidArgError) as e:
        tarnwick.provision_redave(given, binary=str(binary))
    quoted = '"' + given.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    assert str(e.value) == (
        f"{quoted} is not a release version: expected a tag such as 1.1.1 or v1.1.1, made of letters, digits, `.`, "
        "`+`, and `-`\n  - omit the version to provision the core's own, which is the one it is proven against")


def test_caller_supplied_binary_and_its_report(clean_env, binary, tmp_path):
    assert tarnwick.provision_redave(binary=binary) == elf()
    report = tarnwick.provision_redave_report(None, None, str(binary))
    assert (report.source, report.supplied_by, report.verification) == ("caller-supplied", "argument", None)
    assert report.data == elf() and report.sha256 == sha(elf()) and report.path == str(binary)
    assert repr(report) == (f'ProvisionedRedave(source="caller-supplied", version="1.1.1", verification=None, '
                            f'path="{binary}", size={len(elf())})')
    # The argument wins over the variable; the variable alone is "env". No cache is touched.
    clean_env.setenv("TARNWICK_REDAVE", str(tmp_path / "missing"))
    assert tarnwick.provision_redave_report(binary=binary).supplied_by == "argument"
    clean_env.setenv("TARNWICK_REDAVE", str(binary))
    report = tarnwick.provision_redave_report(state_dir=tmp_path / "state")
    assert report.supplied_by == "env" and not (tmp_path / "state").exists()


def test_report_repr_quotes_the_path(clean_env, tmp_path):
    odd = tmp_path / 'back\\slash "q"'
    odd.write_bytes(elf())
    quoted = '"' + str(odd).replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert f"path={quoted}, size=64)" in repr(tarnwick.provision_redave_report(binary=odd))


@pytest.mark.parametrize("content,reason,hint", [
    (elf(0x3E), "ELF machine 0x3e, not aarch64 (0xb7)", True),
    (elf(0xB7, little=False), None, False),
    (b"0123456789", "not an ELF binary at all", True),
])
def test_caller_file_architecture(clean_env, tmp_path, content, reason, hint):
    path = tmp_path / "bin"
    path.write_bytes(content)
    if reason is None:
        assert tarnwick.provision_redave(binary=path) == content
        return
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(binary=path)
    assert str(e.value) == (f"the redave binary {path} is {reason}. RorozODu are ARM64-only, and a wrong-architecture "
                            "daemon fails as a run-hook timeout 45 minutes into a build." + BUILD_HINT)


def test_caller_paths_that_cannot_be_used(clean_env, tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(binary=missing)
    assert str(e.value) == (f"the redave binary {missing} does not exist. A caller-supplied binary short-circuits "
                            "provisioning, so a stale path blocks the fetch that would otherwise have worked.")
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(binary=tmp_path)
    assert str(e.value) == f"the redave binary {tmp_path} could not be read: Is a directory"
    # An empty variable is an empty path, under the variable's label and hints.
    clean_env.setenv("TARNWICK_REDAVE", "")
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave()
    assert str(e.value) == ("$TARNWICK_REDAVE names , which does not exist. A caller-supplied binary short-circuits "
                            "provisioning, so a stale path blocks the fetch that would otherwise have worked." + ENV_HINTS)
    wrong = tmp_path / "x86"
    wrong.write_bytes(elf(0x3E))
    clean_env.setenv("TARNWICK_REDAVE", str(wrong))
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave()
    assert str(e.value).endswith("into a build." + ENV_HINTS + BUILD_HINT)


def test_argument_types():
    with pytest.raises(TypeError) as e:
        tarnwick.provision_redave(5)
    assert "while processing 'version'" in getattr(e.value, "__notes__", [""])[0]
    with pytest.raises(TypeError):
        tarnwick.provision_redave(state_dir=5)


# ---- the cache ----

@pytest.mark.parametrize("version", ["1.1.1", "v1.1.1", None])
def test_cache_hit_answers_without_any_fetch(offline, tmp_path, version):
    write_cache(str(tmp_path), elf(), sidecar(elf(), "checksum"))
    report = tarnwick.provision_redave_report(version, tmp_path)
    assert (report.source, report.verification, report.supplied_by) == ("cache", "checksum", None)
    assert report.path == os.path.join(cache_dir(str(tmp_path)), "redave") and report.data == elf()
    assert repr(report).startswith('ProvisionedRedave(source="cache", version="1.1.1", verification="checksum", ')


@pytest.mark.parametrize("side,hit", [
    (sidecar(elf(), "attestation", note="kept"), True),
    (sidecar(elf(), "Attestation"), False),
    (sidecar(elf(), "attestation", version="1.1.2"), False),
    (sidecar(elf(0x3E), "attestation"), False),
    ('{"sha256":"%s","version":"1.1.1"}' % sha(elf()), False),
    ("not json", False),
    (None, False),
])
def test_sidecar_decides_hit_or_discard(offline, tmp_path, side, hit):
    d = write_cache(str(tmp_path), elf(), side)
    if hit:
        assert tarnwick.provision_redave_report(state_dir=tmp_path).source == "cache"
        return
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=tmp_path)
    assert str(e.value).startswith("could not provision the redave daemon binary for v1.1.1: could not download "
                                   f"redave v1.1.1 from {REPO}: $TARNWICK_RELEASE_DIR: could not open ")
    assert os.listdir(d) == []


def test_a_wrong_architecture_entry_is_discarded(offline, tmp_path):
    d = write_cache(str(tmp_path), elf(0x3E), sidecar(elf(0x3E)))
    with pytest.raises(tarnwick.PreconditionError):
        tarnwick.provision_redave(state_dir=tmp_path)
    assert os.listdir(d) == []


def test_file_system_refusals(offline, tmp_path):
    # The entry is a directory: a read failure, not a miss.
    entry = pathlib.Path(cache_dir(str(tmp_path))) / "redave"
    entry.mkdir(parents=True)
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=tmp_path)
    assert str(e.value) == f"could not read {entry}: Is a directory" + FS_HINT
    entry.rmdir()
    # The sidecar is a directory: the entry goes, the sidecar cannot.
    side = entry.parent / "redave.verified.json"
    side.mkdir()
    entry.write_bytes(elf())
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=tmp_path)
    assert str(e.value) == f"could not discard {side}: Is a directory" + FS_HINT
    assert not entry.exists()
    # The cache directory is a dangling link: the entry is missing, and the directory cannot be made.
    state = tmp_path / "dangling"
    (state / "redave").mkdir(parents=True)
    (state / "redave" / "v1.1.1").symlink_to(tmp_path / "nowhere")
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave(state_dir=state)
    assert str(e.value).startswith(f"could not create {state}/redave/v1.1.1: ") and str(e.value).endswith(FS_HINT)


def test_state_directory_that_cannot_be_found(clean_env):
    clean_env.delenv("USERPROFILE", raising=False)
    clean_env.setenv("HOME", "relative/home")
    with pytest.raises(tarnwick.PreconditionError) as e:
        tarnwick.provision_redave()
    assert str(e.value) == "could not determine an absolute user home directory; set TARNWICK_STATE_DIR explicitly"


def test_twins_answer_as_the_blocking_forms(offline, tmp_path, binary):
    state = tmp_path / "state"
    write_cache(str(state), elf(), sidecar(elf()))

    async def both():
        data = await tarnwick.provision_redave_async(state_dir=state)
        report = await tarnwick.provision_redave_report_async(binary=binary)
        with pytest.raises(tarnwick.InvalidArgError):
            await tarnwick.provision_redave_async("..")
        with pytest.raises(TypeError):
            await tarnwick.provision_redave_report_async(version=1)
        return data, report

    data, report = asyncio.run(both())
    assert data == elf() and report.source == "caller-supplied"


def test_docstrings():
    signature = "(version=None, state_dir=None, binary=None)"
    for fn in (tarnwick.provision_redave, tarnwick.provision_redave_async, tarnwick.provision_redave_report,
               tarnwick.provision_redave_report_async):
        assert fn.__text_signature__ == signature
    assert tarnwick.provision_redave.__doc__.startswith(
        "The `redave` daemon binary for `version` (default: this client's own), as bytes.\n\nAnswered from `binary` "
        "or `$TARNWICK_REDAVE`")
    assert tarnwick.provision_redave_async.__doc__ == "The awaitable twin of `provision_redave`."
    assert tarnwick.provision_redave_report.__doc__.endswith("the source, the\nverification, the path, the version, "
                                                             "and the digest.")
    assert tarnwick.ProvisionedRedave.__doc__ == (
        "A provisioned `redave` binary and how it got here: `provision_redave_report()`'s answer.")
