"""The workspace's full-sync work (hash every entry, then pack every key) over a generated
tree, against `sha256sum` plus GNU tar over the same tree in the same run, as a ratio.

GNU tar skips reading files when it writes to /dev/null, so its archive goes through a pipe.
Run with `make bench`. Not a test: it prints figures and fails only if a command fails."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 3000
TOTAL = 256 * 1024 * 1024


def make_tree(root):
    rng = random.Random(18)
    sizes = [rng.paretovariate(1.2) for _ in range(FILES)]
    scale = TOTAL / sum(sizes)
    block = rng.randbytes(1 << 20)
    for i, s in enumerate(sizes):
        d = os.path.join(root, f"pkg{i % 40}", f"mod{i % 7}")
        os.makedirs(d, exist_ok=True)
        n = int(s * scale)
        with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
            while n > 0:
                f.write(block[: min(n, len(block))])
                n -= len(block)


def timed(cmd, repeats=3, shell=False):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL, timeout=600)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-") as root:
        make_tree(root)
        # Warm the page cache with one pass of each side before measuring.
        subprocess.run(["tar", "-cf", "-", "-C", root, "."], check=True, stdout=subprocess.PIPE)
        ours = timed([tool, "hashpack", root])
        sha = timed(f"find {root} -type f -print0 | xargs -0 sha256sum", shell=True)
        tar = timed(f"tar -cf - -C {root} . | cat", shell=True)
    print(f"workspace hash+pack of {FILES} files, {TOTAL >> 20} MiB: {ours * 1e3:.0f} ms")
    print(f"sha256sum {sha * 1e3:.0f} ms + GNU tar through a pipe {tar * 1e3:.0f} ms = {(sha + tar) * 1e3:.0f} ms")
    print(f"ratio (ours / baseline): {ours / (sha + tar):.2f}")


if __name__ == "__main__":
    main()
