"""Build-context collection plus the artifact zip, and the context digest, on a generated tree
(thousands of files, a few hundred MiB of text and random bytes, a .dockerignore), each as a
ratio against a baseline measured in the same run: `zip -X -r -6 -q` and Python's zipfile at
level 6 for the zip, `sha256sum` over the same files for the digest.

Run with `make bench` (IMAGE_BENCH_MIB sets the tree's size). Not a test: it prints figures and
fails only if a step fails."""
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time
import zipfile

TOOLS = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/release/tests/tools")
MIB = int(os.environ.get("IMAGE_BENCH_MIB", "256"))
AARCH64_ELF = b"\x7fELF\x02\x01\x01" + b"\0" * 11 + b"\xb7\x00" + b"\0" * 44


def make_tree(root):
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    budget = MIB << 20
    n = 0
    while budget > 0:
        folder = root / f"d{n % 40:02}" / f"s{n % 7}"
        folder.mkdir(parents=True, exist_ok=True)
        if n % 10 == 0:
            size = min(budget, rng.randint(128 << 10, 1 << 20))
            data = rng.randbytes(size)
        else:
            size = min(budget, rng.randint(1 << 10, 48 << 10))
            parts, total = [], 0
            while total < size:
                w = rng.choice(words)
                parts.append(w)
                total += len(w) + 1
            data = b" ".join(parts)[:size]
        (folder / f"f{n:05}.{'bin' if n % 10 == 0 else 'txt'}").write_bytes(data)
        budget -= len(data)
        n += 1
    (root / "skipped").mkdir()
    (root / "skipped" / "big.tmp").write_bytes(b"x" * 1000)
    (root / ".dockerignore").write_text("skipped\n*.tmp\n")
    return n


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def collected_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "skipped")
        for f in sorted(filenames):
            if f != ".dockerignore" and not f.endswith(".tmp"):
                out.append(pathlib.Path(dirpath) / f)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        ctx = tmp / "ctx"
        ctx.mkdir()
        count = make_tree(ctx)
        daemon = tmp / "redave"
        daemon.write_bytes(AARCH64_ELF)
        files = collected_files(ctx)

        def ours():
            done = subprocess.run([str(TOOLS / "image_inputs")], capture_output=True, text=True, check=True,
                                  input=json.dumps({"op": "pack", "context_dir": str(ctx), "binary_path": str(daemon),
                                                    "out": str(tmp / "ours.zip")}))
            answer = json.loads(done.stdout)
            assert answer["ok"], answer
            return answer

        ours()  # warm the page cache for every contender alike
        answer = ours()
        ours_s = answer["seconds"]["collect"] + answer["seconds"]["zip"]
        info_zip_s = timed(lambda: subprocess.run(["zip", "-X", "-r", "-6", "-q", str(tmp / "infozip.zip"), "."],
                                                  cwd=ctx, check=True))

        def python_zip():
            with zipfile.ZipFile(tmp / "py.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
                for f in files:
                    z.write(f, f.relative_to(ctx).as_posix())

        python_s = timed(python_zip)

        def sha256sum():
            subprocess.run(["sha256sum", *map(str, files)], stdout=subprocess.DEVNULL, check=True)

        sha_s = timed(sha256sum)
        digest_s = answer["seconds"]["digest"]
        total = sum(f.stat().st_size for f in files)
        print(f"image inputs: {count} files, {total / (1 << 20):.0f} MiB collected")
        print(f"  collect+zip {ours_s:.2f}s; zip -X -r -6 {info_zip_s:.2f}s (ratio {ours_s / info_zip_s:.2f}); "
              f"Python zipfile level 6 {python_s:.2f}s (ratio {ours_s / python_s:.2f})")
        print(f"  zip sizes: ours {answer['zip_size'] >> 20} MiB, Info-ZIP {(tmp / 'infozip.zip').stat().st_size >> 20} MiB")
        print(f"  context digest {digest_s:.3f}s; sha256sum {sha_s:.3f}s (ratio {digest_s / sha_s:.2f})")


if __name__ == "__main__":
    main()
